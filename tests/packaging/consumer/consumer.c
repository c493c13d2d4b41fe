/*
 * A tiny host built against an installed copy of the driver, the way a host
 * developer would build one: it includes <plcrtu/plcrtu.h>, links the library
 * and calls DllFun. It reads ten words of area N from element 100 at station
 * 1, checks the frame and plan against the bytes worked out by hand, then
 * checks a good and a corrupted reply.
 *
 * Plain C99, so it also shows that the installed header is C.
 */
#include <stdio.h>
#include <string.h>

#include <plcrtu/plcrtu.h>

#ifndef EXPECTED_VERSION
#error "build with -DEXPECTED_VERSION=\"x.y.z\", the version of the package found"
#endif

static PlcRequest request;
static unsigned char sendbuf[SENDBUF_MINSIZE];
static unsigned char recvbuf[256];

static void PLCRTU_CDECL Bind(unsigned char **sendcell, PlcRequest **requestcell,
                              unsigned char **recvcell, unsigned char **blockcell,
                              void **spare1, void **spare2, PlcRequest **reqtable) {
    (void)blockcell;
    (void)spare1;
    (void)spare2;
    (void)reqtable;
    *sendcell = sendbuf;
    *requestcell = &request;
    *recvcell = recvbuf;
}

static int failures = 0;

static void Expect(int ok, const char *what, long got, long want) {
    if (!ok) {
        fprintf(stderr, "consumer: %s is %ld, expected %ld\n", what, got, want);
        ++failures;
    }
}

static void PrintHex(const char *label, const unsigned char *p, size_t n) {
    size_t i;
    fprintf(stderr, "  %s:", label);
    for (i = 0; i < n; ++i) fprintf(stderr, " %02X", p[i]);
    fprintf(stderr, "\n");
}

int main(void) {
    /* 01 03 | 00 64 first register | 00 0A registers | CRC 84 12, low byte first */
    static const unsigned char frame[8] = {0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12};
    /* The reply: 01 03, 20 data bytes 11..24, CRC EF7A low byte first. */
    static const unsigned char reply[25] = {0x01, 0x03, 0x14, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                                            0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
                                            0x20, 0x21, 0x22, 0x23, 0x24, 0x7A, 0xEF};
    unsigned i;
    size_t off;

    if (strcmp(PLCRTU_VERSION, EXPECTED_VERSION) != 0) {
        fprintf(stderr, "consumer: header says version %s, the package found is %s\n",
                PLCRTU_VERSION, EXPECTED_VERSION);
        ++failures;
    }

    request.area = 'N';
    request.station = 1;
    request.addr = 100;
    request.count = 10;
    request.opcode = OP_READ;
    Expect(DllFun(Bind) == 0, "DllFun's result", 1, 0);
    Expect(request.framenum == 1, "framenum", request.framenum, 1);
    Expect(request.sendlen[0] == 8, "sendlen[0]", request.sendlen[0], 8);
    Expect(request.recvlen[0] == 25, "recvlen[0]", request.recvlen[0], 25);
    Expect(request.dataoff[0] == 3, "dataoff[0]", request.dataoff[0], 3);
    Expect(request.datalen[0] == 20, "datalen[0]", request.datalen[0], 20);
    off = request.sendoff[0] <= sizeof sendbuf - sizeof frame ? request.sendoff[0] : 0;
    if (off != request.sendoff[0] || memcmp(sendbuf + off, frame, sizeof frame) != 0) {
        fprintf(stderr, "consumer: wrong frame for N station 1 element 100, 10 words (sendoff %u)\n",
                (unsigned)request.sendoff[0]);
        PrintHex("got ", sendbuf + off, sizeof frame);
        PrintHex("want", frame, sizeof frame);
        ++failures;
    }

    memcpy(recvbuf, reply, sizeof reply);
    request.curframe = 1;
    request.opcode = OP_CHECK;
    DllFun(Bind);
    Expect(request.recvok == 1, "recvok for a good reply", request.recvok, 1);
    if (memcmp(recvbuf, reply + 3, 20) != 0) {
        fprintf(stderr, "consumer: the reply's data were not moved to the front\n");
        PrintHex("got ", recvbuf, 20);
        PrintHex("want", reply + 3, 20);
        ++failures;
    }

    memcpy(recvbuf, reply, sizeof reply);
    recvbuf[10] ^= 0x01;
    DllFun(Bind);
    Expect(request.recvok == 0, "recvok for a reply with one bit flipped", request.recvok, 0);

    if (failures) {
        fprintf(stderr, "consumer: %d check(s) failed\n", failures);
        return 1;
    }
    printf("consumer: plcrtu %s:", PLCRTU_VERSION);
    for (i = 0; i < sizeof frame; ++i) printf(" %02X", sendbuf[off + i]);
    printf(", reply checked\n");
    return 0;
}

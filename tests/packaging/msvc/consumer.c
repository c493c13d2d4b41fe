/*
 * The host a developer with Microsoft's tools builds: compiled in MSVC mode
 * (clang --target=*-pc-windows-msvc), freestanding, including only the
 * installed plcrtu.h, and linked by an MSVC-style linker against the import
 * library for MSVC. It has no C runtime: its entry point is called directly,
 * and it writes its report with three kernel32 functions it declares itself.
 *
 * It reads ten words of area N from element 100 at station 1, checks the frame
 * and plan against the bytes worked out by hand, then checks a good and a
 * corrupted reply. Exit status 0 means every check held.
 */
#include <plcrtu/plcrtu.h>

#define K32 __declspec(dllimport) __stdcall
K32 void *GetStdHandle(unsigned long which);
K32 int WriteFile(void *file, const void *data, unsigned long n, unsigned long *written, void *overlapped);
K32 __declspec(noreturn) void ExitProcess(unsigned int code);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

/* The record holds a double, and MSVC-mode objects that hold floating point
 * name this symbol, which the C runtime would define. */
int _fltused = 0;

static PlcRequest request;
static unsigned char sendbuf[SENDBUF_MINSIZE];
static unsigned char recvbuf[256];
static int failures = 0;

static void Say(const char *s) {
    unsigned long n = 0, written = 0;
    while (s[n]) ++n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, n, &written, 0);
}

static void SayHex(const unsigned char *p, unsigned n) {
    static const char digits[] = "0123456789ABCDEF";
    char b[4];
    unsigned i;
    for (i = 0; i < n; ++i) {
        b[0] = digits[p[i] >> 4];
        b[1] = digits[p[i] & 15];
        b[2] = i + 1 < n ? ' ' : 0;
        b[3] = 0;
        Say(b);
    }
}

static void Expect(int ok, const char *what) {
    if (!ok) {
        Say("msvc consumer: wrong ");
        Say(what);
        Say("\n");
        ++failures;
    }
}

static void PLCRTU_CDECL Bind(unsigned char **sendcell, PlcRequest **requestcell, unsigned char **recvcell,
                              unsigned char **blockcell, void **spare1, void **spare2, PlcRequest **reqtable) {
    (void)blockcell;
    (void)spare1;
    (void)spare2;
    (void)reqtable;
    *sendcell = sendbuf;
    *requestcell = &request;
    *recvcell = recvbuf;
}

void start(void) {
    /* 01 03 | 00 64 first register | 00 0A registers | CRC 84 12, low byte first */
    static const unsigned char frame[8] = {0x01, 0x03, 0x00, 0x64, 0x00, 0x0A, 0x84, 0x12};
    /* The reply: 01 03, 20 data bytes 11..24, CRC EF7A low byte first. */
    static const unsigned char reply[25] = {0x01, 0x03, 0x14, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16,
                                            0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
                                            0x20, 0x21, 0x22, 0x23, 0x24, 0x7A, 0xEF};
    unsigned i, same;

    Say(sizeof(void *) == 8 ? "msvc consumer, x64: " : "msvc consumer, x86: ");
    request.area = 'N';
    request.station = 1;
    request.addr = 100;
    request.count = 10;
    request.opcode = OP_READ;
    Expect(DllFun(Bind) == 0, "result of DllFun");
    Expect(request.framenum == 1, "framenum");
    Expect(request.sendlen[0] == 8, "sendlen[0]");
    Expect(request.recvlen[0] == 25, "recvlen[0]");
    Expect(request.dataoff[0] == 3, "dataoff[0]");
    Expect(request.datalen[0] == 20, "datalen[0]");
    Expect(request.sendoff[0] == 0, "sendoff[0]");
    for (i = 0, same = 1; i < sizeof frame; ++i) same &= sendbuf[i] == frame[i];
    Expect(same, "frame");
    SayHex(sendbuf, 8);

    for (i = 0; i < sizeof reply; ++i) recvbuf[i] = reply[i];
    request.opcode = OP_CHECK;
    request.curframe = 1;
    DllFun(Bind);
    Expect(request.recvok == 1, "recvok for the good reply");
    for (i = 0, same = 1; i < 20; ++i) same &= recvbuf[i] == 0x11 + i;
    Expect(same, "data moved to the front of the receive buffer");

    for (i = 0; i < sizeof reply; ++i) recvbuf[i] = reply[i];
    recvbuf[10] ^= 0x01;
    request.recvok = 0xEE;
    DllFun(Bind);
    Expect(request.recvok == 0, "recvok for the corrupted reply");

    Say(failures ? "; FAILED\n" : ", reply checked\n");
    ExitProcess(failures ? 1u : 0u);
}

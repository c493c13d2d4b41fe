/*
 * plcrtu: Modbus RTU frame builder and reply checker for a host application.
 *
 * The host owns the serial line, the timing, the retries, the buffers and the
 * request records. The driver owns the protocol: it turns a request into
 * ready-to-send Modbus RTU frames plus a frame plan, and checks each reply's
 * CRC and moves the reply's data to the front of the receive buffer.
 *
 * One function is exported, DllFun. Every call first lets the host bind the
 * driver's seven slots through the host's callback (BindFun), then acts on the
 * current request according to its operation code. DllFun always returns 0;
 * the outcome of a reply check is the recvok field.
 *
 * This header is plain C. It compiles as C99 and as C++.
 *
 * All offsets are decimal byte offsets. Multi-byte fields of PlcRequest are in
 * the machine's own byte order (little-endian on x86). The block buffer header
 * and every Modbus frame are big-endian. The driver accepts records and buffers
 * at any address, odd ones included.
 */
#ifndef PLCRTU_PLCRTU_H
#define PLCRTU_PLCRTU_H

#include <stddef.h>
#include <stdint.h>

#include "plcrtu/plcrtu_version.h"

#if defined(_WIN32)
#define PLCRTU_CDECL __cdecl
#else
#define PLCRTU_CDECL
#endif

#if defined(PLCRTU_BUILDING)
#if defined(_WIN32)
#define PLCRTU_API __declspec(dllexport)
#else
#define PLCRTU_API __attribute__((visibility("default")))
#endif
#else
#define PLCRTU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Operation codes (PlcRequest.opcode) ------------------------------ */

#define OP_READ 0       /* read words or bits, routed by the area letter      */
#define OP_WRITE 1      /* write words or one bit, routed by the area letter  */
#define OP_CHECK 2      /* check the reply to frame curframe                  */
#define OP_WRITEWORDS 3 /* word write whatever the area letter                */
#define OP_READWORDS 4  /* word read whatever the area letter                 */
#define OP_BLOCKWRITE 5 /* block write from the block buffer                  */
#define OP_BLOCKREAD 6  /* block read of up to MAXWORDS registers             */
/* Codes 10 to 13 act exactly as OP_READ. Every other code does nothing.      */

/* ---- Limits ----------------------------------------------------------- */

#define MAXWORDS 640   /* words per word write and per block read            */
#define FRAMEWORDS 32  /* registers per block-read and block-write frame     */
#define MAXFRAMES 100  /* frames in one plan; so 3200 words per block write  */
#define MAXBLOCKWORDS (MAXFRAMES * FRAMEWORDS)
#define MAXREADFRAMES (MAXWORDS / FRAMEWORDS) /* entries of frameaddr, framewords */

/* A function-16 request of n words: station, function, address, quantity and
 * byte count (7 bytes), two bytes a word, and the CRC (2 bytes). */
#define WRITEFRAME_LEN(n) (7 + 2 * (n) + 2)
/* Bytes between block-write frames in the send buffer (73): room for a full
 * frame of FRAMEWORDS words. */
#define BLOCKSTRIDE WRITEFRAME_LEN(FRAMEWORDS)

/* Sizes a host must provide for every operation to fit. The record ends with
 * writedata (2425 bytes); the driver touches no byte beyond. */
#define PLCREQUEST_MINSIZE (REQ_OFF_WRITEDATA + 2 * MAXWORDS)
/* The send buffer holds MAXFRAMES block-write frames (7300 bytes); a host that
 * never asks for block writes needs room only for a word write of MAXWORDS
 * words (1289 bytes), its largest frame. */
#define SENDBUF_MINSIZE (MAXFRAMES * BLOCKSTRIDE)
#define SENDBUF_NOBLOCK_MINSIZE WRITEFRAME_LEN(MAXWORDS)
#define BLOCKBUF_SIZE(n) (BLOCK_OFF_DATA + 2 * (n)) /* block buffer for n words */

/* ---- The request record ------------------------------------------------
 *
 * Written by the host (h) or the driver (d) as marked. Fields marked
 * "reserved" are never read or written by the driver; the host may keep
 * anything there. The record holds no pointers, so its layout does not depend
 * on the pointer width.
 */
typedef struct PlcRequest {
    uint8_t area;          /*    0 h  area letter, case-sensitive (N, d, M, Y...) */
    uint8_t station;       /*    1 h  Modbus station, byte 0 of every frame     */
    uint8_t reserved2[2];  /*  2-3    reserved                                  */
    int32_t addr;          /*  4-7 h  first element number, before the area base */
    uint16_t count;        /*  8-9 h  words, or 16-bit groups for a bit read    */
    uint8_t reserved10[3]; /* 10-12   reserved                                  */
    uint8_t opcode;        /*   13 h  operation code; the driver never writes it */

    /* The frame plan, written by every build. Frame i is entry i. Entries from
     * framenum on keep what an earlier plan left there: go by framenum. */
    uint16_t sendlen[MAXFRAMES];         /*   14-213 d  frame length, CRC included   */
    uint16_t sendoff[MAXFRAMES];         /*  214-413 d  frame offset in send buffer  */
    uint8_t reserved414[2];              /*  414-415    reserved                     */
    int32_t frameaddr[MAXREADFRAMES];    /*  416-495 d  first element a read frame reads, before the base */
    uint8_t framewords[MAXREADFRAMES];   /*  496-515 d  registers of block-read frame i, 1..32 */
    uint16_t framenum;                   /*  516-517 d  frames in the plan           */
    uint16_t recvlen[MAXFRAMES];         /*  518-717 d  normal reply length, CRC included */
    uint16_t dataoff[MAXFRAMES];         /*  718-917 d  offset of the data in the reply */
    uint16_t datalen[MAXFRAMES];         /*  918-1117 d data bytes in the reply      */
    uint8_t reserved1118[9];             /* 1118-1126   reserved                     */
    uint8_t curframe;                    /*     1127 d/h 0 after a build; before a check the
                                                        host sets the frame number, from 1 */
    uint8_t reserved1128[8];             /* 1128-1135   reserved                     */
    double bitvalue;                     /* 1136-1143 h 1.0 switches a bit on, 0.0 off */
    uint8_t recvok;                      /*     1144 d  1 when the last checked reply's CRC matched */
    uint8_t writedata[2 * MAXWORDS];     /* 1145-2424 h words to write, word k low byte
                                                        at 1145 + 2k, high byte at 1146 + 2k */
} PlcRequest;

/* Byte offsets of the record's fields, for hosts that lay the record out
 * themselves (other languages, packed buffers). */
#define REQ_OFF_AREA 0
#define REQ_OFF_STATION 1
#define REQ_OFF_ADDR 4
#define REQ_OFF_COUNT 8
#define REQ_OFF_OPCODE 13
#define REQ_OFF_SENDLEN 14
#define REQ_OFF_SENDOFF 214
#define REQ_OFF_FRAMEADDR 416
#define REQ_OFF_FRAMEWORDS 496
#define REQ_OFF_FRAMENUM 516
#define REQ_OFF_RECVLEN 518
#define REQ_OFF_DATAOFF 718
#define REQ_OFF_DATALEN 918
#define REQ_OFF_CURFRAME 1127
#define REQ_OFF_BITVALUE 1136
#define REQ_OFF_RECVOK 1144
#define REQ_OFF_WRITEDATA 1145

/* ---- The block buffer (slot 4), the input of a block write -------------
 *
 *   0-1  blockcount    number of words N, high byte first
 *   2-3                not read
 *   4    blockstation  Modbus station of every frame
 *   5-8  blockaddr     first element number, high byte first
 *   9..  blockdata     N words; word k low byte at 9 + 2k, high byte at 10 + 2k
 */
#define BLOCK_OFF_COUNT 0
#define BLOCK_OFF_STATION 4
#define BLOCK_OFF_ADDR 5
#define BLOCK_OFF_DATA 9

/* ---- Binding ----------------------------------------------------------
 *
 * DllFun calls the host's BindFun once per call, before doing anything else,
 * with the addresses of the driver's cells. The host writes its pointers into
 * the cells it needs: request always; sendbuf for a build; recvbuf for a
 * check; blockbuf for a block write. A cell left alone keeps the value of the
 * previous call. spare1 and spare2 are the host's; the driver never reads them.
 *
 * reqtable is the address of the first entry of a two-entry table. The driver
 * writes entry 1 (the current request) on every call and reads the record only
 * through it; entry 0 is never read or written by the driver.
 */
#define REQTABLE_ENTRIES 2

typedef void(PLCRTU_CDECL *BindFun)(unsigned char **sendbuf, PlcRequest **request,
                                    unsigned char **recvbuf, unsigned char **blockbuf,
                                    void **spare1, void **spare2, PlcRequest **reqtable);

/* Bind, then build or check the current request. Always returns 0. A null
 * callback does nothing at all. */
PLCRTU_API int32_t PLCRTU_CDECL DllFun(BindFun callback);

/* ---- Layout checks, in C99 and C++ alike ------------------------------ */

#define PLCRTU_LAYOUT_CHECK(name, cond) typedef char plcrtu_layout_##name[(cond) ? 1 : -1]
PLCRTU_LAYOUT_CHECK(area, offsetof(PlcRequest, area) == REQ_OFF_AREA);
PLCRTU_LAYOUT_CHECK(station, offsetof(PlcRequest, station) == REQ_OFF_STATION);
PLCRTU_LAYOUT_CHECK(reserved2, offsetof(PlcRequest, reserved2) == 2);
PLCRTU_LAYOUT_CHECK(addr, offsetof(PlcRequest, addr) == REQ_OFF_ADDR);
PLCRTU_LAYOUT_CHECK(count, offsetof(PlcRequest, count) == REQ_OFF_COUNT);
PLCRTU_LAYOUT_CHECK(reserved10, offsetof(PlcRequest, reserved10) == 10);
PLCRTU_LAYOUT_CHECK(opcode, offsetof(PlcRequest, opcode) == REQ_OFF_OPCODE);
PLCRTU_LAYOUT_CHECK(sendlen, offsetof(PlcRequest, sendlen) == REQ_OFF_SENDLEN);
PLCRTU_LAYOUT_CHECK(sendoff, offsetof(PlcRequest, sendoff) == REQ_OFF_SENDOFF);
PLCRTU_LAYOUT_CHECK(reserved414, offsetof(PlcRequest, reserved414) == 414);
PLCRTU_LAYOUT_CHECK(frameaddr, offsetof(PlcRequest, frameaddr) == REQ_OFF_FRAMEADDR);
PLCRTU_LAYOUT_CHECK(framewords, offsetof(PlcRequest, framewords) == REQ_OFF_FRAMEWORDS);
PLCRTU_LAYOUT_CHECK(framenum, offsetof(PlcRequest, framenum) == REQ_OFF_FRAMENUM);
PLCRTU_LAYOUT_CHECK(recvlen, offsetof(PlcRequest, recvlen) == REQ_OFF_RECVLEN);
PLCRTU_LAYOUT_CHECK(dataoff, offsetof(PlcRequest, dataoff) == REQ_OFF_DATAOFF);
PLCRTU_LAYOUT_CHECK(datalen, offsetof(PlcRequest, datalen) == REQ_OFF_DATALEN);
PLCRTU_LAYOUT_CHECK(reserved1118, offsetof(PlcRequest, reserved1118) == 1118);
PLCRTU_LAYOUT_CHECK(curframe, offsetof(PlcRequest, curframe) == REQ_OFF_CURFRAME);
PLCRTU_LAYOUT_CHECK(reserved1128, offsetof(PlcRequest, reserved1128) == 1128);
PLCRTU_LAYOUT_CHECK(bitvalue, offsetof(PlcRequest, bitvalue) == REQ_OFF_BITVALUE);
PLCRTU_LAYOUT_CHECK(recvok, offsetof(PlcRequest, recvok) == REQ_OFF_RECVOK);
PLCRTU_LAYOUT_CHECK(writedata, offsetof(PlcRequest, writedata) == REQ_OFF_WRITEDATA);
PLCRTU_LAYOUT_CHECK(size, sizeof(PlcRequest) >= PLCREQUEST_MINSIZE);
PLCRTU_LAYOUT_CHECK(writedata_ends_the_record, offsetof(PlcRequest, writedata) + sizeof(((PlcRequest *)0)->writedata) == PLCREQUEST_MINSIZE);
/* The derived sizes are part of the contract: a change to a name they come
 * from must not move them unnoticed. */
PLCRTU_LAYOUT_CHECK(blockstride, BLOCKSTRIDE == 73);
PLCRTU_LAYOUT_CHECK(record_size, PLCREQUEST_MINSIZE == 2425);
PLCRTU_LAYOUT_CHECK(sendbuf_size, SENDBUF_MINSIZE == 7300);
PLCRTU_LAYOUT_CHECK(sendbuf_noblock_size, SENDBUF_NOBLOCK_MINSIZE == 1289);
PLCRTU_LAYOUT_CHECK(blockbuf_size, BLOCKBUF_SIZE(MAXBLOCKWORDS) == 6409);
PLCRTU_LAYOUT_CHECK(maxblockwords, MAXBLOCKWORDS == 3200 && MAXREADFRAMES == 20);
PLCRTU_LAYOUT_CHECK(double_size, sizeof(double) == 8);
#undef PLCRTU_LAYOUT_CHECK

#ifdef __cplusplus
}
#endif

#endif /* PLCRTU_PLCRTU_H */

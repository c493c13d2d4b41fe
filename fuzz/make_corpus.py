#!/usr/bin/env python3
"""Writes the seed corpus of plcrtu_fuzz_dllfun into fuzz/corpus/.

Each seed is one request of the worked examples, laid out as the fuzz target
reads its input (see the comment at the top of dllfun_fuzz.cpp), with the
example's reply where it has one. Run it again after changing the layout.
"""
import os
import struct

NULLSEND, NULLRECV, NULLBLOCK, SEAL, AIM = 1, 2, 4, 8, 16


def hexbytes(s):
    return bytes.fromhex(s.replace(" ", ""))


def seed(opcode, area, station=1, addr=0, count=0, bitvalue=0.0, flags=AIM, curframe=1,
         stale=(0, 0, 0, 0), fill=0, block=b"", reply=b""):
    framenum, recvlen, dataoff, datalen = stale
    head = struct.pack("<BBBBBiHdHHHHB", opcode, area if isinstance(area, int) else ord(area), station, flags,
                       curframe, addr, count, bitvalue, framenum, recvlen, dataoff, datalen, fill)
    block = (block + bytes(9))[:9]
    assert len(head) == 28
    return head + block + reply


def blockhdr(count, station, addr):
    return struct.pack(">HxxBI", count, station, addr)


SEEDS = {
    # Word reads: the overview's and the reply check's examples.
    "wordread_N_10": seed(0, "N", addr=100, count=10, flags=AIM | SEAL),
    "wordread_P_2_reply": seed(0, "P", addr=100, count=2, reply=hexbytes("01 03 04 12 34 56 78 81 07")),
    "wordread_j_wrap": seed(4, "j", addr=3000, count=1, flags=AIM | SEAL),
    "wordread_count_32766": seed(0, "N", addr=0, count=32766),
    # Word writes: function 06, function 16, the clamp at 640 words.
    "wordwrite_N_1": seed(1, "N", addr=100, count=1, reply=hexbytes("01 06 00 64 12 34 C5 62")),
    "wordwrite_N_0": seed(1, "N", count=0),
    "wordwrite_j_700": seed(3, "j", station=2, addr=4096, count=700, flags=AIM | SEAL),
    # Bit reads and bit writes, the invalid bit values included.
    "bitread_X_2": seed(0, "X", count=2, flags=AIM | SEAL),
    "bitread_Y_125": seed(0, "Y", addr=16, count=125, flags=AIM | SEAL),
    "bitread_C_4096": seed(0, "C", count=4096),
    "bitwrite_Y_on": seed(1, "Y", addr=5, bitvalue=1.0, reply=hexbytes("01 05 60 05 FF 00 82 3B")),
    "bitwrite_Y_off": seed(1, "Y", addr=5, bitvalue=-0.0, flags=AIM | SEAL),
    "bitwrite_half": seed(1, "p", addr=3, bitvalue=0.5),
    "bitwrite_nan": seed(1, "M", addr=8000, bitvalue=float("nan")),
    "bitwrite_X": seed(1, "X", bitvalue=1.0),
    # Block reads: the three-frame example with its third reply, and 640 words.
    "blockread_d_70": seed(6, "d", addr=100, count=70, curframe=3,
                           reply=hexbytes("01 03 0C 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 01 9E")),
    "blockread_N_640": seed(6, "N", addr=65520, count=640, curframe=20, flags=AIM | SEAL),
    "blockread_0": seed(6, "M", count=0),
    # Block writes: one frame, the stride, the full plan, one word too many.
    "blockwrite_N_3": seed(5, "N", block=blockhdr(3, 1, 100), flags=AIM | SEAL),
    "blockwrite_R_33": seed(5, "R", block=blockhdr(33, 2, 16), curframe=2,
                            reply=hexbytes("02 10 50 30 00 01 10 F5")),
    "blockwrite_3200": seed(5, "N", block=blockhdr(3200, 1, 0), curframe=100, flags=AIM | SEAL),
    "blockwrite_3201": seed(5, "N", block=blockhdr(3201, 1, 0)),
    # A check straight away, against a plan left in the record.
    "check_stale": seed(2, 0, curframe=1, flags=0, stale=(1, 9, 3, 4),
                        reply=hexbytes("01 03 04 12 34 56 78 81 07")),
    "check_curframe_0": seed(2, "N", curframe=0, flags=0, stale=(3, 69, 3, 64)),
    "check_wide": seed(2, "N", curframe=2, flags=SEAL, stale=(5, 65535, 65535, 65535)),
    # Requests that route nowhere, and missing buffers.
    "nothing_D": seed(0, "D", count=5),
    "nothing_op7": seed(7, "N", count=5),
    "nullsend": seed(6, "N", count=70, flags=AIM | NULLSEND),
    "nullblock": seed(5, "N", block=blockhdr(10, 1, 0), flags=AIM | NULLBLOCK),
    "nullrecv": seed(0, "N", count=2, flags=AIM | SEAL | NULLRECV),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {out}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""pymodbus's RTU framer (Debian's python3-pymodbus) on the rows of
plcrtu_peers: the same requests, the same replies.

    peers_pymodbus.py CASES OUT.json [--reps N]

CASES is what `plcrtu_peers --cases` writes: key, label, the driver's
request and the reply, in hex. Each row builds its request with the framer's
buildPacket and compares it byte for byte with the driver's, and hands the
reply to processIncomingPacket, whose callback must get the decoded registers
(or the write's echo) right. Times: the median over N runs of the time per
call, in ns.
"""
import argparse
import json
import statistics
import sys
import timeit

from pymodbus.bit_write_message import WriteSingleCoilRequest
from pymodbus.factory import ClientDecoder
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.register_read_message import ReadHoldingRegistersRequest
from pymodbus.register_write_message import WriteMultipleRegistersRequest

STATION = 1
ADDRESS = 100


def values(n, start):
    """The register values of plcrtu_peers: start, then 0x0101 more each."""
    return [(start + 0x0101 * i) & 0xFFFF for i in range(n)]


class Row:
    def __init__(self, key, label, request, reply):
        self.key, self.label = key, label
        self.request, self.reply = bytes.fromhex(request), bytes.fromhex(reply)
        self.framer = ModbusRtuFramer(ClientDecoder())
        self.got = None

    def callback(self, message):
        self.got = message

    def receive(self):
        self.got = None
        self.framer.processIncomingPacket(self.reply, self.callback, unit=STATION)
        return self.got


def make(row):
    """The row's body and the check of its outcome."""
    kind, _, n = row.key.rpartition("_")
    if row.key.startswith(("build_read_", "check_read_", "txn_read_")):
        n = int(n)
        want = values(n, 0x1234)

        def request():
            return ReadHoldingRegistersRequest(ADDRESS, n, unit=STATION)

        def read_ok(m):
            return m is not None and getattr(m, "registers", None) == want

        if kind == "build_read":
            body = lambda: row.framer.buildPacket(request())
            return body, lambda out: out == row.request
        if kind == "check_read":
            return row.receive, read_ok

        def txn():
            packet = row.framer.buildPacket(request())
            return packet, row.receive()

        return txn, lambda out: out[0] == row.request and read_ok(out[1])
    if row.key == "write_123":
        words = values(123, 0x0A0B)

        def body():
            packet = row.framer.buildPacket(WriteMultipleRegistersRequest(ADDRESS, words, unit=STATION))
            return packet, row.receive()

        return body, lambda out: (out[0] == row.request and out[1] is not None
                                  and (out[1].address, out[1].count) == (ADDRESS, 123))
    if row.key == "write_coil":
        def body():
            packet = row.framer.buildPacket(WriteSingleCoilRequest(ADDRESS, True, unit=STATION))
            return packet, row.receive()

        return body, lambda out: (out[0] == row.request and out[1] is not None
                                  and (out[1].address, out[1].value) == (ADDRESS, True))
    sys.exit(f"peers_pymodbus.py: no pymodbus body for row {row.key}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cases")
    ap.add_argument("out")
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    rows = []
    with open(a.cases) as f:
        for line in f:
            key, label, request, reply = line.rstrip("\n").split("\t")
            rows.append(Row(key, label, request, reply))
    result = {}
    for row in rows:
        body, ok = make(row)
        if not ok(body()):
            sys.exit(f"peers_pymodbus.py: {row.key}: pymodbus's frame or decoded reply is not the driver's")
        # About 0.1 s a run, like the C++ rows.
        once = timeit.timeit(body, number=20) / 20
        number = max(20, int(0.1 / once))
        runs = [timeit.timeit(body, number=number) / number * 1e9 for _ in range(a.reps)]
        if not ok(body()):
            sys.exit(f"peers_pymodbus.py: {row.key}: wrong after timing")
        result[row.key] = {"ns": statistics.median(runs), "min": min(runs), "max": max(runs), "runs": a.reps}
        print(f"{row.key:16} {result[row.key]['ns']:12,.0f} ns")
    with open(a.out, "w") as f:
        json.dump(result, f, indent=1)


if __name__ == "__main__":
    main()

"""Plain runs of the plcrtu tool, natively or under Wine (--wine): the
demonstration against the built-in simulator, the frames and decode commands
against bytes written down by hand, the error messages for bad input and
failed replies, and the tool serving its simulator over TCP to itself.

  tool_cli.py TOOL [--wine WINE]
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import Failures, Tool, stop, wait_line  # noqa: E402

DEMO = ["write", "d100", "11", "22", "0x1234", "then", "read", "d100", "3", "then", "set", "Y5", "on",
        "then", "read", "Y0", "1", "then", "block-read", "d100", "70"]


def demo(tool, link, fail, what):
    res = tool.json(link + DEMO, fail, what)
    if not res:
        return
    fail.equal([r["command"] for r in res], ["write", "read", "set", "read", "block-read"], f"{what}: steps")
    fail.equal(res[1]["values"], [11, 22, 0x1234], f"{what}: read-back of the word write")
    fail.equal(res[3]["values"], [0] * 5 + [1] + [0] * 10, f"{what}: Y0..Y15 after set Y5 on")
    fail.equal(res[4]["values"], [11, 22, 0x1234] + [0] * 67, f"{what}: block read of 70 words")


# Frames as the controllers' tables and a hand CRC give them:
# (arguments, [(sendoff, bytes, recvlen, datalen, frameaddr, framewords)]).
FRAMES = [
    (["read", "N100", "10"], [(0, "01 03 00 64 00 0A 84 12", 25, 20, 100, None)]),
    (["read", "P100", "2"], [(0, "01 03 70 64 00 02 9F 14", 9, 4, 100, None)]),
    (["read", "j3000"], [(0, "01 03 00 78 00 01 04 13", 7, 2, 3000, None)]),
    (["write", "N100", "0x1234"], [(0, "01 06 00 64 12 34 C5 62", 8, 0, None, None)]),
    (["write", "N100", "10", "0x0102"], [(0, "01 10 00 64 00 02 04 00 0A 01 02 54 27", 8, 0, None, None)]),
    (["--station", "3", "write", "d10", "1", "2", "3"],
     [(0, "03 10 A0 0A 00 03 06 00 01 00 02 00 03 1F E1", 8, 0, None, None)]),
    (["--station", "2", "write", "j4096", "1"], [(0, "02 06 04 C0 00 01 49 35", 8, 0, None, None)]),
    (["set", "Y5", "on"], [(0, "01 05 60 05 FF 00 82 3B", 8, 0, None, None)]),
    (["set", "Y5", "off"], [(0, "01 05 60 05 00 00 C3 CB", 8, 0, None, None)]),
    (["set", "p3", "on"], [(0, "01 05 C0 83 FF 00 41 D2", 8, 0, None, None)]),
    (["set", "M8000", "on"], [(0, "01 05 1F 40 FF 00 8A 3A", 8, 0, None, None)]),
    (["read", "X0", "2"], [(0, "01 01 50 00 00 20 2C D2", 9, 4, 0, None)]),
    (["read", "M7999", "1"], [(0, "01 01 1F 3F 00 10 0A 1E", 7, 2, 7999, None)]),
    (["--station", "2", "read", "M100", "4"], [(0, "02 01 00 64 00 40 7C 16", 13, 8, 100, None)]),
    (["read", "Y16", "125"], [(0, "01 01 60 10 07 D0 20 63", 255, 250, 16, None)]),
    (["block-read", "d100", "70"], [(0, "01 03 A0 64 00 20 27 CD", 69, 64, 100, 32),
                                    (8, "01 03 A0 84 00 20 26 3B", 69, 64, 132, 32),
                                    (16, "01 03 A0 A4 00 06 A6 2B", 17, 12, 164, 6)]),
    (["block-write", "N100", "0x1234", "0x5678", "0x9ABC"],
     [(0, "01 10 00 64 00 03 06 12 34 56 78 9A BC EC DD", 8, 0, None, None)]),
    (["--station", "2", "block-write", "R16"] + [str(k) for k in range(1, 34)],
     [(0, "02 10 50 10 00 20 40 " + " ".join(f"00 {k:02X}" for k in range(1, 33)) + " EC 6D", 8, 0, None, None),
      (73, "02 10 50 30 00 01 02 00 21 27 4D", 8, 0, None, None)]),
]

# decode: (bytes, fields the explanation must hold).
DECODES = [
    ("01 03 00 64 00 0A 84 12", {"station": 1, "function": 3, "kind": "request", "address": 100, "element": "N100",
                                 "quantity": 10, "crc": True}),
    ("01 03 04 12 34 56 78 81 07", {"kind": "reply", "byte_count": 4, "registers": [0x1234, 0x5678], "crc": True}),
    ("01 03 04 12 34 56 78 07 81", {"kind": "reply", "crc": False}),
    ("01 03 0C 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 01 9E", {"registers": [10, 11, 12, 13, 14, 15], "crc": True}),
    ("01 83 02 C0 F1", {"kind": "exception reply", "exception": 2, "crc": True}),
    ("02 10 50 30 00 01 10 F5", {"station": 2, "function": 16, "kind": "reply", "element": "R48", "quantity": 1,
                                 "crc": True}),
    ("01 05 60 05 FF 00 82 3B", {"function": 5, "element": "Y5", "value": 1, "crc": True}),
    ("01 06 70 64 12 34 DF A2", {"function": 6, "element": "P100", "value": 0x1234, "crc": True}),
    ("01 01 1F 40 00 10 3B C6", {"function": 1, "kind": "request", "element": "M8000", "quantity": 16, "crc": True}),
    ("01030064000A8412", {"address": 100, "crc": True}),  # the bytes run together
]

# (arguments, exit code, words the message must hold). The in-process
# simulator's faults stand in for a misbehaving controller.
ERRORS = [
    (["read", "b10"], 2, "unknown area letter 'b' in 'b10'"),
    (["read", "N"], 2, "bad element number in 'N'"),
    (["write", "Y5", "1"], 2, "Y is a bit area"),
    (["set", "N5", "on"], 2, "N is a word area"),
    (["set", "X1", "on"], 2, "X is an input area"),
    (["set", "Y1", "maybe"], 2, "bad value 'maybe'"),
    (["read", "N1", "126"], 2, "bad count '126'"),
    (["block-read", "d0", "641"], 2, "bad count '641'"),
    (["write", "N1", "0x10000"], 2, "bad value '0x10000' (value 1)"),
    (["write", "N1", "5", "-32769"], 2, "bad value '-32769' (value 2)"),
    (["--station", "0", "read", "N1"], 2, "bad station 0"),
    (["--parity", "X", "read", "N1"], 2, "bad value 'X' for --parity"),
    (["--frob", "read", "N1"], 2, "unknown option --frob"),
    (["frobnicate", "N1"], 2, "unknown command 'frobnicate'"),
    (["write", "N1", "1", "then"], 2, "'then' with no command after it"),
    (["--fault", "boom=1", "read", "N1"], 2, "unknown fault 'boom'"),
    (["--fault", "drop=0.7,corrupt=0.7", "read", "N1"], 2, "add up to more than 1"),
    (["block-write", "R0", "--from", "/nonexistent/values.txt"], 2, "cannot open --from file /nonexistent/values.txt"),
    (["--from", "values.txt", "write", "N1"], 2, "--from values.txt: values from a file are for block-write"),
    (["decode", "01", "0G"], 2, "bad byte '0G' (argument 2)"),
    (["--driver", "/nonexistent/libplcrtu.so", "read", "N1"], 1, "cannot load the driver /nonexistent/libplcrtu.so"),
    (["read", "N65530", "10"], 1, "exception 02 (illegal data address) from station 1"),
    (["--fault", "exception=1", "read", "N100", "10"], 1, "exception 04 (server device failure) from station 1"),
    (["--fault", "exception=1,excode=6", "set", "Y1", "on"], 1, "exception 06 (server device busy) from station 1"),
    (["--fault", "drop=1", "read", "N100", "10"], 1, "timeout after 3 tries waiting for 25 bytes from station 1"),
    (["--fault", "drop=1", "--retries", "5", "write", "N1", "7"], 1,
     "timeout after 5 tries waiting for 8 bytes from station 1"),
    (["--fault", "delay=1,delayms=5000", "read", "N1"], 1, "timeout after 3 tries waiting for 7 bytes from station 1"),
    (["--fault", "truncate=1", "read", "N100", "10"], 1, "(last try got"),
    (["--fault", "corrupt=1", "read", "N100", "10"], 1, "reply CRC bad from station 1 after 3 tries"),
    (["--fault", "station=1", "read", "N1"], 1, "discarded 3 replies from other stations"),
    (["--fault", "drop=1", "block-read", "d0", "70"], 1, "(frame 1 of 3)"),
    (["write", "N1", "5", "then", "read", "N65535", "2"], 1, "read N65535 2: exception 02"),
]


def frames(tool, fail):
    for args, want in FRAMES:
        res = tool.json(["frames"] + args, fail, "frames " + " ".join(args[:4]))
        if not res:
            continue
        got = [(f["sendoff"], f["hex"], f["recvlen"], f["datalen"], f["frameaddr"], f["framewords"])
               for f in res[0]["frames"]]
        fail.equal(got, want, "frames " + " ".join(args[:6]))
        fail.equal(res[0]["framenum"], len(want), "framenum of frames " + " ".join(args[:6]))


def decodes(tool, fail):
    for hexbytes, want in DECODES:
        res = tool.json(["decode"] + hexbytes.split(), fail, "decode " + hexbytes)
        if res:
            got = {k: res[0].get(k) for k in want}
            fail.equal(got, want, "decode " + hexbytes)
    rc, out, _ = tool.run(["decode", "01", "03", "00", "64", "00", "0A", "84", "12"])
    fail.check(rc == 0 and "element    N100" in out and "crc        0x1284 good" in out,
               f"decode as text names the element and the CRC: {out!r}")


def errors(tool, fail, work):
    bad = os.path.join(work, "bad.txt")
    with open(bad, "w") as f:
        f.write("1 2 3\n4, zz\n")
    cases = ERRORS + [(["block-write", "R0", "--from", bad], 2, f"{bad}:2: bad value 'zz'")]
    if not tool.windows:
        cases.append((["--serial", "/nonexistent/tty", "read", "N1"], 1, "cannot open serial device /nonexistent/tty"))
    for args, code, words in cases:
        rc, out, err = tool.run(args)
        what = " ".join(args)
        fail.equal(rc, code, f"exit code of {what}")
        fail.check(words in err, f"message of {what} holds {words!r}: {err.strip()!r}")
        # A failed reply leaves nothing on stdout but the steps that succeeded.
        if code == 1 and "then" not in args:
            fail.equal(out, "", f"stdout of {what}")


def retries(tool, fail, work):
    # Faults that a retry mends: the data still arrive, and the trace shows the failed tries.
    rc, out, err = tool.run(["--json", "--trace", "--fault", "drop=0.3,corrupt=0.2,truncate=0.2,station=0.1",
                             "--seed", "5", "--retries", "20", "write", "N10", "1", "2", "3", "then",
                             "block-read", "N0", "100"])
    fail.equal(rc, 0, f"faulty but recoverable exchange: {err.strip()[-200:]!r}")
    if rc == 0:
        fail.equal(json.loads(out)[1]["values"], [0] * 10 + [1, 2, 3] + [0] * 87, "data after retries")
        fail.check("failed:" in err, "the trace shows failed tries")
    # A word write of 640, whose byte count field wraps: the simulator goes by the quantity.
    words = [str(k) for k in range(1, 641)]
    res = tool.json(["write", "N0"] + words + ["then", "block-read", "N0", "640"], fail, "write of 640 words")
    if res:
        fail.equal(res[1]["values"], list(range(1, 641)), "read-back of a 640-word write")
    # Values from a file with comments and commas, written as a block and read back.
    path = os.path.join(work, "values.txt")
    with open(path, "w") as f:
        f.write("# three lines of values\n1, 2, 3\n0x10 -1\n\n65535  # last\n")
    res = tool.json(["--from", path, "block-write", "R16", "then", "block-read", "R16", "6"], fail, "--from")
    if res:
        fail.equal(res[0]["count"], 6, "words taken from the file")
        fail.equal(res[1]["values"], [1, 2, 3, 16, 65535, 65535], "block read of the words from the file")


def trace(tool, fail):
    rc, out, err = tool.run(["--trace", "read", "N100", "10"])
    lines = [ln for ln in err.splitlines() if "bytes" in ln]
    fail.check(rc == 0 and len(lines) == 2, f"trace of a read shows one frame each way: {err!r}")
    if len(lines) == 2:
        fail.check(lines[0].startswith("[") and "-> " in lines[0] and "01 03 00 64 00 0A 84 12" in lines[0],
                   f"trace of the request: {lines[0]!r}")
        fail.check("<- " in lines[1] and " 25 bytes" in lines[1], f"trace of the reply: {lines[1]!r}")
    fail.check("N100" in out and "N109" in out, f"table of the read: {out!r}")


def crc16(data):
    """CRC-16/MODBUS, written out here so that the simulator's answers are
    checked against a CRC other than its own."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(text):
    body = bytes.fromhex(text)
    c = crc16(body)
    return body + bytes([c & 0xFF, c >> 8])


# Raw requests to the simulator and its answers, None for silence.
SIM_FRAMES = [
    ("01 2B 0E 01 00", "01 AB 01"),            # unknown function: exception 01
    ("01 03 00 00 00 7E", "01 83 03"),         # 126 registers: more than one reply holds
    ("01 03 FF FF 00 02", "01 83 02"),         # past the last register
    ("01 01 00 00 00 00", "01 81 03"),         # no coils
    ("01 01 FF F0 00 20", "01 81 02"),         # coils past the last
    ("01 05 00 00 12 34", "01 85 03"),         # a coil value other than FF 00 / 00 00
    ("01 10 00 00 02 81 00" + " 00 00" * 641, "01 90 03"),  # 641 registers: one more than the controllers take
    ("02 03 00 00 00 01", None),               # another station
    ("00 06 00 05 12 34", None),               # broadcast: carried out, not answered
    ("01 03 00 05 00 01", "01 03 02 12 34"),   # ... as the read shows
    # 200 registers; the byte count holds only the low 8 bits of 400 (0x90)
    # and the quantity decides.
    ("01 10 01 00 00 C8 90" + "".join(f" {k >> 8:02X} {k & 0xFF:02X}" for k in range(200)), "01 10 01 00 00 C8"),
    ("01 03 01 C7 00 01", "01 03 02 00 C7"),   # word 199 of that write
    ("01 05 60 05 FF 00", "01 05 60 05 FF 00"),
    ("01 01 60 00 00 10", "01 01 02 20 00"),   # Y5 on: bit 5 of the first byte
]


def sim_frames(tool, fail):
    import socket
    fail.equal(crc16(b"123456789"), 0x4B37, "the test's own CRC check value")
    sim = tool.start(["sim", "--tcp", "127.0.0.1:0"])
    try:
        port = int(wait_line(sim, "plcrtu sim --tcp", timeout=60).rsplit(":", 1)[1])
        s = socket.create_connection(("127.0.0.1", port), 10)
        for req, want in SIM_FRAMES:
            s.sendall(frame(req))
            s.settimeout(0.5 if want is None else 5)
            got = b""
            expect = len(frame(want)) if want else 1
            try:
                while len(got) < expect:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except socket.timeout:
                pass
            fail.equal(got.hex(" ").upper(), frame(want).hex(" ").upper() if want else "",
                       f"simulator's answer to {req[:30]}")
        # A request with a bad CRC is ignored like one for another station.
        bad = bytearray(frame("01 03 00 00 00 01"))
        bad[-1] ^= 0xFF
        s.sendall(bytes(bad))
        s.settimeout(0.5)
        try:
            got = s.recv(4096)
        except socket.timeout:
            got = b""
        fail.equal(got, b"", "simulator's answer to a bad CRC")
        s.close()
    finally:
        stop(sim)


def over_tcp(tool, fail):
    sim = tool.start(["sim", "--tcp", "127.0.0.1:0"])
    try:
        line = wait_line(sim, "plcrtu sim --tcp", timeout=60)
        port = line.rsplit(":", 1)[1]
        link = ["--tcp", f"127.0.0.1:{port}", "--timeout", "3000"]
        demo(tool, link, fail, "demonstration over TCP")
        # The simulator keeps its memory from one connection to the next.
        res = tool.json(link + ["read", "d100", "3"], fail, "second connection")
        if res:
            fail.equal(res[0]["values"], [11, 22, 0x1234], "memory kept across connections")
        rc, out, err = tool.run(link + ["read", "N65535", "2"])
        fail.check(rc == 1 and "exception 02 (illegal data address) from station 1" in err and out == "",
                   f"exception over TCP: {err.strip()!r}")
    finally:
        stop(sim)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("tool")
    p.add_argument("--wine")
    a = p.parse_args()
    tool = Tool(a.tool, a.wine)
    fail = Failures()
    work = tempfile.mkdtemp(prefix="plcrtu-cli-")
    demo(tool, [], fail, "demonstration against the simulator")
    frames(tool, fail)
    decodes(tool, fail)
    errors(tool, fail, work)
    retries(tool, fail, work)
    trace(tool, fail)
    sim_frames(tool, fail)
    over_tcp(tool, fail)
    fail.finish("tool" + (" under Wine" if a.wine else ""))


if __name__ == "__main__":
    main()

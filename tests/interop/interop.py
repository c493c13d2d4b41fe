"""Interop: the plcrtu tool against independent Modbus stacks.

  interop.py libmodbus TOOL SERVER   libmodbus RTU server on a socat pty pair, plcrtu --serial
  interop.py pymodbus TOOL [--tcp] [--wine WINE]
                                     pymodbus RTU server on a pty pair, or on TCP (RTU framing);
                                     under Wine the pty is reached as a COM port
  interop.py mbpoll TOOL             mbpoll (libmodbus master) against plcrtu sim --pty

Each peer is skipped (exit 77) only when it is not installed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (BIT_BASES, READ_ONLY_BITS, WORD_BASES, Failures, PtyPair, Tool, free_port, read_dump,  # noqa: E402
                    skip, stop, wait_line)


def chain(commands):
    """Joins commands with 'then' so that they share one connection."""
    out = []
    for c in commands:
        out += (["then"] if out else []) + c
    return out


class Model:
    """What the controller should hold, by Modbus address, worked out from the
    area bases above and nothing the tool says."""

    def __init__(self):
        self.regs, self.coils = {}, set()

    def write(self, area, elem, words):
        for k, w in enumerate(words):
            self.regs[(WORD_BASES[area] + elem + k) & 0xFFFF] = w

    def words(self, area, elem, n):
        return [self.regs.get((WORD_BASES[area] + elem + k) & 0xFFFF, 0) for k in range(n)]

    def set(self, area, elem, on):
        a = (BIT_BASES[area] + elem) & 0xFFFF
        (self.coils.add if on else self.coils.discard)(a)

    def bits(self, area, elem, groups):
        return [int(((BIT_BASES[area] + elem + k) & 0xFFFF) in self.coils) for k in range(16 * groups)]


def exchange(tool, link, fail, dump, max_write, workdir):
    """The common exchange: every area kind, word writes around the peer's
    limit, bits on and off, block reads and a block write of 3200 words; every
    value read back and compared, and the peer's memory compared at the end."""
    m = Model()

    def run(commands, what):
        return tool.json(link + chain(commands), fail, what) or []

    def compare_reads(commands, expected, what):
        for cmd, res, want in zip(commands, run(commands, what), expected):
            fail.equal(res["values"], want, f"{what}: {' '.join(cmd)}")

    # Every word area: two words each, then a read of four around them.
    writes, reads, want = [], [], []
    for i, area in enumerate(sorted(WORD_BASES)):
        e, words = 10 + i, [0x1000 + i, 0xF000 - i]
        writes.append(["write", f"{area}{e}"] + [str(w) for w in words])
        m.write(area, e, words)
    run(writes, "word writes in every word area")
    for i, area in enumerate(sorted(WORD_BASES)):
        reads.append(["read", f"{area}{9 + i}", "4"])
        want.append(m.words(area, 9 + i, 4))
    compare_reads(reads, want, "word reads in every word area")

    # Every bit area: one bit on in each writable area; the two input areas
    # are reached through the writable areas that share their coils
    # (q0 is X256, I0 is r2000).
    sets = []
    for i, area in enumerate(sorted(BIT_BASES)):
        if area in READ_ONLY_BITS:
            continue
        sets.append(["set", f"{area}{3 + i}", "on"])
        m.set(area, 3 + i, True)
    sets += [["set", "q0", "on"], ["set", "I0", "on"], ["set", "Y20", "on"], ["set", "Y20", "off"]]
    m.set("q", 0, True)
    m.set("I", 0, True)
    run(sets, "bit sets in every writable bit area")
    reads = [["read", f"{a}0", "2"] for a in sorted(BIT_BASES)] + [["read", "X256", "1"], ["read", "r2000", "1"]]
    want = [m.bits(a, 0, 2) for a in sorted(BIT_BASES)] + [m.bits("X", 256, 1), m.bits("r", 2000, 1)]
    fail.check(m.bits("X", 256, 1)[0] == 1 and m.bits("r", 2000, 1)[0] == 1, "model: q0 is X256, I0 is r2000")
    compare_reads(reads, want, "bit reads in every bit area")

    # Word writes of 1, 2 and the peer's most; one more is refused with an exception.
    big = [(k * 257 + 1) & 0xFFFF for k in range(max_write)]
    run([["write", "d1000", "0xBEEF"], ["write", "d1100", "1", "65535"],
         ["write", "d1200"] + [str(w) for w in big]], "word writes of 1, 2 and the most")
    m.write("d", 1000, [0xBEEF])
    m.write("d", 1100, [1, 65535])
    m.write("d", 1200, big)
    compare_reads([["read", "d1000", "1"], ["read", "d1100", "2"], ["block-read", "d1200", str(max_write)]],
                  [m.words("d", 1000, 1), m.words("d", 1100, 2), m.words("d", 1200, max_write)],
                  "read-back of the word writes")
    over = [str(k) for k in range(1, max_write + 2)]
    rc, out, err = tool.run(link + ["write", "d2000"] + over)
    fail.equal(rc, 1, f"write of {max_write + 1} words: exit code")
    fail.check("exception 03 (illegal data value) from station 1" in err,
               f"write of {max_write + 1} words names the exception: {err.strip()!r}")
    fail.equal(out, "", f"write of {max_write + 1} words prints no result")

    # A block write of 3200 words from a file, and block reads of 70 and 640.
    block = [(k * 37 + 11) & 0xFFFF for k in range(3200)]
    path = os.path.join(workdir, "block.txt")
    with open(path, "w") as f:
        f.write("# 3200 words for R0..R3199\n")
        for k in range(0, 3200, 10):
            f.write(", ".join(str(w) for w in block[k:k + 10]) + "\n")
    run([["--from", path, "block-write", "R0"]], "block write of 3200 words")
    m.write("R", 0, block)
    compare_reads([["block-read", "R100", "70"], ["block-read", "R1000", "640"], ["block-read", "R2560", "640"]],
                  [m.words("R", 100, 70), m.words("R", 1000, 640), m.words("R", 2560, 640)],
                  "block reads of 70 and 640 words")

    # The peer's own memory: exactly what the model says, nothing more.
    regs, coils = read_dump(dump)
    expect_regs = {a: v for a, v in m.regs.items() if v}
    fail.equal(len(regs), len(expect_regs), "registers set in the peer")
    wrong = [(a, regs.get(a), v) for a, v in expect_regs.items() if regs.get(a) != v]
    fail.check(not wrong, f"peer registers differ from the model at {len(wrong)} addresses, first {wrong[:5]}")
    fail.equal(sorted(coils), sorted(m.coils), "coils set in the peer")


def libmodbus(a, fail):
    if not os.path.exists(a.server):
        skip("the libmodbus server was not built (Debian package libmodbus-dev)")
    tool = Tool(a.tool)
    pair = PtyPair()
    work = tempfile.mkdtemp(prefix="plcrtu-interop-")
    dump = os.path.join(work, "dump")
    server = subprocess.Popen([a.server, pair.a, "1", dump], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_line(server, "libmodbus server")
        exchange(tool, ["--serial", pair.b, "--baud", "19200", "--parity", "N", "--stop", "1"], fail, dump, 123, work)
    finally:
        stop(server)
        pair.close()
        shutil.rmtree(work, ignore_errors=True)


def pymodbus(a, fail):
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    probe = subprocess.run([python, "-c", "import pymodbus.server, serial"], capture_output=True)
    if probe.returncode != 0:
        skip("pymodbus is not installed (Debian packages python3-pymodbus, python3-serial)")
    tool = Tool(a.tool, a.wine)
    work = tempfile.mkdtemp(prefix="plcrtu-interop-")
    dump = os.path.join(work, "dump")
    here = os.path.dirname(os.path.abspath(__file__))
    pair, comlink = None, None
    if a.tcp:
        port = free_port()
        where = ["--tcp", f"127.0.0.1:{port}"]
        link = ["--tcp", f"127.0.0.1:{port}", "--timeout", "3000"]
    else:
        pair = PtyPair()
        where = ["--serial", pair.a]
        device = pair.b
        if a.wine:
            # Wine maps COMn onto the Unix device its dosdevices link names, so
            # plcrtu.exe opens the pty through the Win32 communications API.
            prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
            device = f"COM{100 + os.getpid() % 100}"
            comlink = os.path.join(prefix, "dosdevices", device.lower())
            if os.path.lexists(comlink):
                os.unlink(comlink)
            os.symlink(pair.b, comlink)
        link = ["--serial", device, "--timeout", "2000"]
    server = subprocess.Popen([python, os.path.join(here, "pymodbus_server.py"), "--dump", dump] + where,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_line(server, "pymodbus server")
        if a.tcp:
            import socket
            import time
            for _ in range(100):  # the port opens a moment after the banner
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.1)
        # pymodbus, like libmodbus, takes at most 123 registers in one write.
        exchange(tool, link, fail, dump, 123, work)
    finally:
        stop(server)
        if comlink and os.path.lexists(comlink):
            os.unlink(comlink)
        if pair:
            pair.close()
        shutil.rmtree(work, ignore_errors=True)


def mbpoll(a, fail):
    if not shutil.which("mbpoll"):
        skip("mbpoll is not installed (Debian package mbpoll)")
    tool = Tool(a.tool)
    work = tempfile.mkdtemp(prefix="plcrtu-interop-")
    path = os.path.join(work, "sim")
    sim = tool.start(["sim", "--pty", "--link", path])

    def poll(*args):
        p = subprocess.run(["mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "1", "-0", "-1", *args[:-1], path,
                            *args[-1]], capture_output=True, text=True, timeout=30)
        return p.returncode, p.stdout, p.stderr

    def values(out):
        got = {}
        for line in out.splitlines():
            if line.startswith("[") and "]:" in line:
                ref, val = line.split("]:")
                got[int(ref[1:])] = int(val.strip())
        return got

    try:
        wait_line(sim, "plcrtu sim")
        # mbpoll writes, mbpoll and plcrtu read.
        rc, _, err = poll("-t", "4", "-r", "100", ["11", "22", "33"])
        fail.equal(rc, 0, f"mbpoll write of N100..N102 ({err.strip()})")
        rc, _, err = poll("-t", "0", "-r", str(BIT_BASES["Y"] + 5), ["1"])
        fail.equal(rc, 0, f"mbpoll write of coil Y5 ({err.strip()})")
        rc, out, _ = poll("-t", "4", "-r", "100", "-c", "3", [])
        fail.equal(values(out), {100: 11, 101: 22, 102: 33}, "mbpoll read of N100..N102")
        res = tool.json(["--serial", path] + chain([["read", "N100", "3"], ["read", "Y0", "1"]]), fail, "plcrtu reads")
        if res:
            fail.equal(res[0]["values"], [11, 22, 33], "plcrtu read of what mbpoll wrote")
            fail.equal(res[1]["values"], [0] * 5 + [1] + [0] * 10, "plcrtu read of the coil mbpoll set")

        # plcrtu writes, mbpoll reads.
        block = [str(1000 + k) for k in range(100)]
        tool.json(["--serial", path] + chain([["write", "d10", "7", "8", "9"], ["set", "M3", "on"],
                                               ["block-write", "d200"] + block]), fail, "plcrtu writes")
        rc, out, _ = poll("-t", "4", "-r", str(WORD_BASES["d"] + 10), "-c", "3", [])
        fail.equal(values(out), {0xA00A: 7, 0xA00B: 8, 0xA00C: 9}, "mbpoll read of d10..d12")
        rc, out, _ = poll("-t", "0", "-r", "0", "-c", "8", [])
        fail.equal(values(out), {0: 0, 1: 0, 2: 0, 3: 1, 4: 0, 5: 0, 6: 0, 7: 0}, "mbpoll read of coils M0..M7")
        rc, out, _ = poll("-t", "4", "-r", str(WORD_BASES["d"] + 200), "-c", "100", [])
        fail.equal(values(out), {WORD_BASES["d"] + 200 + k: 1000 + k for k in range(100)},
                   "mbpoll read of the block d200..d299")
        # The simulator's exception reaches mbpoll too.
        rc, out, err = poll("-t", "4", "-r", "65535", "-c", "2", [])
        fail.check(rc != 0 and "Illegal data address" in out + err,
                   f"mbpoll read past the last register gets illegal data address ({(out + err).strip()[-80:]!r})")
    finally:
        stop(sim)
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("peer", choices=["libmodbus", "pymodbus", "mbpoll"])
    p.add_argument("tool")
    p.add_argument("server", nargs="?")
    p.add_argument("--tcp", action="store_true")
    p.add_argument("--wine")
    a = p.parse_args()
    fail = Failures()
    {"libmodbus": libmodbus, "pymodbus": pymodbus, "mbpoll": mbpoll}[a.peer](a, fail)
    fail.finish(f"interop {a.peer}{' tcp' if a.tcp else ''}")


if __name__ == "__main__":
    main()

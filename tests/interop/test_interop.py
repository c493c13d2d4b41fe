"""Interop: the plcrtu tool against independent Modbus servers: RTU servers
on one end of a socat pty pair or on TCP (RTU framing), and Modbus TCP
servers (MBAP, through --modbus-tcp), natively or under Wine, where the pty
is reached as a COM port.

  python3 -m pytest test_interop.py --tool TOOL [--wine WINE] [--peer PEER]
                                    [--libmodbus-server SERVER]

A peer's tests skip only when it is not installed.
"""
import contextlib
import os
import socket
import subprocess
import sys
import time

import pytest

from tooltest import BIT_BASES, READ_ONLY_BITS, WORD_BASES, PtyPair, free_port, read_dump, stop, wait_line, wait_port

SERVERS = ["libmodbus", "pymodbus", "pymodbus-tcp", "libmodbus-mbap", "pymodbus-mbap"]
TCP_SERVERS = {"pymodbus-tcp": "--tcp", "libmodbus-mbap": "--modbus-tcp", "pymodbus-mbap": "--modbus-tcp"}
# libmodbus and pymodbus both take at most 123 registers in one write.
MAX_WRITE = 123
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_generate_tests(metafunc):
    if "server" in metafunc.fixturenames:
        chosen = metafunc.config.getoption("--peer") or SERVERS
        metafunc.parametrize("server", [s for s in SERVERS if s in chosen], scope="module")


def chain(commands):
    """Joins commands with 'then' so that they share one connection."""
    out = []
    for c in commands:
        out += (["then"] if out else []) + c
    return out


class Model:
    """What the controller should hold, by Modbus address, worked out from the
    area bases and nothing the tool says."""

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

    def bits(self, area, elem, count):
        return [int(((BIT_BASES[area] + elem + k) & 0xFFFF) in self.coils) for k in range(count)]


class Exchange:
    """The common exchange, run once per server: every area kind, word writes
    around the server's limit, bits on and off, block reads and a block write
    of 3200 words. Each read is kept as a named row (what came back, what the
    model says) for the tests below; a step that failed keeps its message."""

    def __init__(self, tool, link, dump, work):
        self.tool, self.link, self.dump, self.work = tool, link, dump, work
        self.model = Model()
        self.rows = {}
        self.refused = None
        for step in (self.word_areas, self.bit_areas, self.word_writes, self.over_limit, self.blocks):
            try:
                step()
            except AssertionError as e:
                self.rows.setdefault("failed steps", []).append(f"{step.__name__}: {e}")

    def run(self, commands):
        return self.tool.json(self.link + chain(commands))

    def reads(self, named):
        """named: [(row, command, expected)]; one connection for all."""
        for (row, _, want), res in zip(named, self.run([c for _, c, _ in named])):
            self.rows[row] = (res["values"], want)

    def word_areas(self):
        # Two words in each, then a read of four around them.
        m = self.model
        writes = []
        for i, area in enumerate(sorted(WORD_BASES)):
            words = [0x1000 + i, 0xF000 - i]
            writes.append(["write", f"{area}{10 + i}"] + [str(w) for w in words])
            m.write(area, 10 + i, words)
        self.run(writes)
        self.reads([(f"word {area}", ["read", f"{area}{9 + i}", "4"], m.words(area, 9 + i, 4))
                    for i, area in enumerate(sorted(WORD_BASES))])

    def bit_areas(self):
        # One bit on in each writable area; the two input areas are reached
        # through the writable areas that share their coils (q0 is X256, I0 is r2000).
        m = self.model
        sets = []
        for i, area in enumerate(sorted(BIT_BASES)):
            if area not in READ_ONLY_BITS:
                sets.append(["set", f"{area}{3 + i}", "on"])
                m.set(area, 3 + i, True)
        sets += [["set", "q0", "on"], ["set", "I0", "on"], ["set", "Y20", "on"], ["set", "Y20", "off"]]
        m.set("q", 0, True)
        m.set("I", 0, True)
        assert m.bits("X", 256, 1)[0] == 1 and m.bits("r", 2000, 1)[0] == 1, "model: q0 is X256, I0 is r2000"
        self.run(sets)
        # 20 bits: two groups of 16 on the line, the first 20 bits shown.
        self.reads([(f"bit {a}", ["read", f"{a}0", "20"], m.bits(a, 0, 20)) for a in sorted(BIT_BASES)]
                   + [("bit X256", ["read", "X256", "1"], m.bits("X", 256, 1)),
                      ("bit r2000", ["read", "r2000", "1"], m.bits("r", 2000, 1))])

    def word_writes(self):
        m = self.model
        big = [(k * 257 + 1) & 0xFFFF for k in range(MAX_WRITE)]
        self.run([["write", "d1000", "0xBEEF"], ["write", "d1100", "1", "65535"],
                  ["write", "d1200"] + [str(w) for w in big]])
        m.write("d", 1000, [0xBEEF])
        m.write("d", 1100, [1, 65535])
        m.write("d", 1200, big)
        self.reads([("write of 1", ["read", "d1000", "1"], m.words("d", 1000, 1)),
                    ("write of 2", ["read", "d1100", "2"], m.words("d", 1100, 2)),
                    (f"write of {MAX_WRITE}", ["block-read", "d1200", str(MAX_WRITE)],
                     m.words("d", 1200, MAX_WRITE))])

    def over_limit(self):
        self.refused = self.tool.run(self.link + ["write", "d2000"] + [str(k) for k in range(1, MAX_WRITE + 2)])

    def blocks(self):
        # A block write of 3200 words from a file, and block reads of 70 and 640.
        block = [(k * 37 + 11) & 0xFFFF for k in range(3200)]
        path = os.path.join(self.work, "block.txt")
        with open(path, "w") as f:
            f.write("# 3200 words for R0..R3199\n")
            for k in range(0, 3200, 10):
                f.write(", ".join(str(w) for w in block[k:k + 10]) + "\n")
        self.run([["--from", path, "block-write", "R0"]])
        m = self.model
        m.write("R", 0, block)
        self.reads([(f"block R{e} {n}", ["block-read", f"R{e}", str(n)], m.words("R", e, n))
                    for e, n in ((100, 70), (1000, 640), (2560, 640))])


@contextlib.contextmanager
def serial_device(tool, device):
    """The device the tool opens: the pty itself, or under Wine a COM port
    that Wine maps onto it through a link in the prefix's dosdevices, so
    that plcrtu.exe uses the Win32 communications API."""
    if not tool.windows:
        yield device
        return
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")
    port = f"COM{100 + os.getpid() % 100}"
    link = os.path.join(prefix, "dosdevices", port.lower())
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(device, link)
    try:
        yield port
    finally:
        if os.path.lexists(link):
            os.unlink(link)


@pytest.fixture(scope="module")
def exchange(server, tool, request, tmp_path_factory):
    work = str(tmp_path_factory.mktemp(server))
    dump = os.path.join(work, "dump")
    with contextlib.ExitStack() as stack:
        port = free_port()
        if server.startswith("libmodbus"):
            path = request.config.getoption("--libmodbus-server")
            if not path or not os.path.exists(path):
                pytest.skip("the libmodbus server was not built (Debian package libmodbus-dev)")
            if server == "libmodbus":
                pair = PtyPair()
                stack.callback(pair.close)
                command = [path, pair.a, "1", dump]
            else:
                command = [path, f"tcp:{port}", "1", dump]
        else:
            probe = subprocess.run([PYTHON, "-c", "import pymodbus.server, serial"], capture_output=True)
            if probe.returncode != 0:
                pytest.skip("pymodbus is not installed (Debian packages python3-pymodbus, python3-serial)")
            command = [PYTHON, os.path.join(HERE, "pymodbus_server.py"), "--dump", dump]
            if server in TCP_SERVERS:
                command += ["--tcp", f"127.0.0.1:{port}"] + (["--mbap"] if server == "pymodbus-mbap" else [])
            else:
                pair = PtyPair()
                stack.callback(pair.close)
                command += ["--serial", pair.a]
        if server in TCP_SERVERS:
            link = [TCP_SERVERS[server], f"127.0.0.1:{port}", "--timeout", "3000"]
        else:
            device = stack.enter_context(serial_device(tool, pair.b))
            link = ["--serial", device, "--baud", "19200", "--parity", "N", "--stop", "1", "--timeout", "2000"]
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        stack.callback(stop, proc)
        wait_line(proc, f"{server} server")
        if server in TCP_SERVERS:
            wait_port(port)
        yield Exchange(tool, link, dump, work)


def row(exchange, name):
    assert "failed steps" not in exchange.rows or name in exchange.rows, exchange.rows.get("failed steps")
    got, want = exchange.rows[name]
    assert got == want


def test_every_step_ran(exchange):
    assert exchange.rows.get("failed steps") is None


@pytest.mark.parametrize("area", sorted(WORD_BASES))
def test_word_area(exchange, area):
    row(exchange, f"word {area}")


@pytest.mark.parametrize("area", sorted(BIT_BASES) + ["X256", "r2000"])
def test_bit_area(exchange, area):
    row(exchange, f"bit {area}")


@pytest.mark.parametrize("count", [1, 2, MAX_WRITE])
def test_word_write(exchange, count):
    row(exchange, f"write of {count}")


def test_word_write_over_the_limit_is_refused(exchange):
    assert exchange.refused is not None
    rc, out, err = exchange.refused
    assert rc == 1, err
    assert "exception 03 (illegal data value) from station 1" in err
    assert out == ""


@pytest.mark.parametrize("where", ["R100 70", "R1000 640", "R2560 640"])
def test_block(exchange, where):
    row(exchange, f"block {where}")


def test_server_memory_is_the_model(exchange):
    # The server's own memory: exactly what the model says, nothing more.
    regs, coils = read_dump(exchange.dump)
    want = {a: v for a, v in exchange.model.regs.items() if v}
    wrong = [(a, regs.get(a), v) for a, v in want.items() if regs.get(a) != v]
    assert not wrong, f"{len(wrong)} registers differ from the model, first {wrong[:5]}"
    assert len(regs) == len(want), "registers set in the server"
    assert sorted(coils) == sorted(exchange.model.coils)

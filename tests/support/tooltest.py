"""Shared pieces of the Python tests that run the plcrtu tool (interop, field,
polling, the plant): running the tool (natively or under Wine), pty pairs made
by socat, the simulator on a pty, background peers, the dump files the
servers write, a CRC-16/MODBUS of their own, and the area bases as the
controllers define them."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from ports import free_port, wait_port  # noqa: F401 (the tests take them from here)

# Modbus address of element 0 of each area, written down from the controllers'
# area tables (not taken from the tool).
WORD_BASES = {
    "N": 0x0000, "O": 0xA080, "P": 0x7000, "Q": 0xB880, "R": 0x5000, "a": 0x8000, "c": 0x9000,
    "d": 0xA000, "e": 0xBC80, "f": 0xC080, "g": 0xC480, "h": 0xC4C0, "i": 0xE4C0, "j": 0xF4C0,
    "k": 0x29F0, "l": 0x0AB0, "m": 0x39F0, "n": 0x1AB0, "s": 0x6000,
}
BIT_BASES = {
    "C": 0xE100, "E": 0xE900, "F": 0x38D0, "H": 0x7000, "I": 0x48D0, "J": 0xD900, "K": 0x9000,
    "L": 0xC100, "M": 0x0000, "S": 0xE500, "T": 0xA000, "U": 0xC000, "V": 0xB000, "X": 0x5000,
    "Y": 0x6000, "p": 0xC080, "q": 0x5100, "r": 0x4100,
}
READ_ONLY_BITS = {"X", "r"}


class Tool:
    """The plcrtu program; under Wine when wine is given."""

    def __init__(self, path, wine=None):
        self.prefix = ([wine] if wine else []) + [path]
        self.windows = bool(wine)
        if wine:
            # One Wine server for all the runs of a test, instead of a boot per run.
            server = shutil.which("wineserver") or os.path.join(os.path.dirname(wine), "wineserver")
            if os.path.exists(server):
                subprocess.run([server, "-p30"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The first run boots Wine's services, which inherit the run's
            # output; with pipes there, every later read would wait for them.
            subprocess.run(self.prefix + ["--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, args, timeout=120):
        p = subprocess.run(self.prefix + list(args), capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def json(self, args):
        """Runs with --json; returns the list of step results (one per chained
        step). A failed run is a failed test, with the tool's message."""
        rc, out, err = self.run(["--json"] + list(args))
        if self.windows and rc != 0 and not out and not err:
            # With --json the tool always prints a result; a run that printed
            # nothing at all never got to start (Wine, on a loaded machine,
            # now and then fails to launch a program). Once more, then judge.
            rc, out, err = self.run(["--json"] + list(args))
        assert rc == 0, f"plcrtu {' '.join(args[:8])}: exit {rc}: {err.strip()[-400:]}"
        data = json.loads(out)
        assert data["ok"] is True and data["exit"] == 0 and data["error"] is None, data
        assert all(step["ok"] is True for step in data["steps"]), data
        return data["steps"]

    def start(self, args, env=None):
        return subprocess.Popen(self.prefix + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env)


def wait_line(proc, what, timeout=30):
    """The first line a background peer prints, once it is ready."""
    import select
    deadline = time.time() + timeout
    while time.time() < deadline:
        r, _, _ = select.select([proc.stdout], [], [], 0.2)
        if r:
            line = proc.stdout.readline()
            if line:
                return line.strip()
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}: {proc.stderr.read().strip()}")
    raise RuntimeError(f"{what} did not get ready in {timeout} s")


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class PtyPair:
    """Two linked pseudo-terminals made by socat: what one end writes the other
    reads, through the real termios layer on both sides."""

    def __init__(self):
        if not shutil.which("socat"):
            pytest.skip("socat is not installed (Debian package socat)")
        self.dir = tempfile.mkdtemp(prefix="plcrtu-pty-")
        self.a = os.path.join(self.dir, "a")
        self.b = os.path.join(self.dir, "b")
        self.proc = subprocess.Popen(["socat", f"pty,raw,echo=0,link={self.a}", f"pty,raw,echo=0,link={self.b}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.time() > deadline or self.proc.poll() is not None:
                raise RuntimeError("socat made no pty pair")
            time.sleep(0.05)

    def close(self):
        stop(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class PtySim:
    """plcrtu sim --pty: the simulated controller behind a pseudo-terminal,
    with a symbolic link at path for a serial line to open, as a controller
    on a serial port would be. pause() makes its stations go silent (SIGSTOP:
    the terminal stays open, nothing answers), resume() brings them back."""

    def __init__(self, tool, path, stations=(1,)):
        if tool.windows or not hasattr(os, "openpty"):
            pytest.skip("sim --pty needs a POSIX pseudo-terminal")
        self.path = str(path)
        self.proc = tool.start(["--stations", ",".join(str(s) for s in stations), "sim", "--pty", "--link", self.path])
        self.paused = False
        try:
            wait_line(self.proc, "plcrtu sim --pty")
        except BaseException:
            stop(self.proc)
            raise

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)
        self.paused = True

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)
        self.paused = False

    def close(self):
        if self.paused:
            self.resume()
        stop(self.proc)


def read_dump(path, wait=5.0):
    """Registers and coils a server mirrored into its dump file."""
    deadline = time.time() + wait
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.05)
    regs, coils = {}, set()
    with open(path) as f:
        for line in f:
            kind, addr, value = line.split()
            if kind == "R":
                regs[int(addr)] = int(value)
            else:
                coils.add(int(addr))
    return regs, coils


def crc16(data):
    """CRC-16/MODBUS, written out here so that the tool's and the simulator's
    frames are checked against a CRC other than their own."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def sealed(text):
    """The bytes of a hex string, followed by their CRC, low byte first."""
    body = bytes.fromhex(text)
    c = crc16(body)
    return body + bytes([c & 0xFF, c >> 8])

"""Shared pieces of the gateway tests: `plcrtu serve` in the background with
its ports, the two kinds of line it serves (the built-in simulator, and a
libmodbus RTU server on a socat pty pair), and a small Modbus TCP client of
our own, written apart from the gateway, for the checks and the hostile
clients."""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tooltest import WORD_BASES, BIT_BASES, PtyPair, read_dump, stop  # noqa: E402,F401

D100 = WORD_BASES["d"] + 100  # 0xA064
Y0 = BIT_BASES["Y"]


class Gateway:
    """plcrtu serve ARGS on ephemeral ports; ready once it has said so."""

    def __init__(self, tool, args, timeout=60):
        import queue
        import threading
        self.proc = tool.start(["serve", "--modbus-tcp", "127.0.0.1:0", "--rtu-tcp", "127.0.0.1:0", "--http", "127.0.0.1:0"]
                               + list(args))
        self.ports = {}
        self.lines = []
        self.errors = []
        lines = queue.Queue()

        # Both pipes are drained all along, so that a chatty gateway (--trace)
        # never blocks on a full pipe.
        def drain(stream, sink, q):
            for ln in stream:
                sink.append(ln.rstrip("\n"))
                if q:
                    q.put(ln.strip())
            if q:
                q.put(None)

        threading.Thread(target=drain, args=(self.proc.stdout, self.lines, lines), daemon=True).start()
        threading.Thread(target=drain, args=(self.proc.stderr, self.errors, None), daemon=True).start()
        deadline = time.time() + timeout
        while True:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.time()))
            except queue.Empty:
                stop(self.proc)
                raise RuntimeError(f"plcrtu serve did not get ready in {timeout} s: {self.lines} {self.errors}")
            if line is None:
                self.proc.wait(5)
                raise RuntimeError(f"plcrtu serve exited with {self.proc.returncode}: {self.errors}")
            parts = line.split()
            if len(parts) == 4 and parts[2] in ("modbus-tcp", "rtu-tcp", "http"):
                self.ports[parts[2]] = int(parts[3].rsplit(":", 1)[1])
            if line == "plcrtu serve: ready":
                break
        self.port = self.ports["modbus-tcp"]

    def status(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ports['http']}/status.json", timeout=10) as r:
            return json.loads(r.read())

    def station(self, n):
        for s in self.status()["lines"][0]["stations"]:
            if s["station"] == n:
                return s
        return None

    def close(self):
        stop(self.proc)


def serve(tool, args):
    """plcrtu ARGS (a serve) with its ports once ready. Its output is read as
    bytes: it may say a path that is not UTF-8."""
    # Unbuffered, so that select sees every line that is not read yet.
    proc = subprocess.Popen(tool.prefix + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    ports, said = {}, []
    deadline = time.time() + 30
    while time.time() < deadline and proc.poll() is None:
        if not select.select([proc.stdout], [], [], 0.5)[0]:
            continue
        line = proc.stdout.readline().decode("utf-8", "backslashreplace").strip()
        said.append(line)
        parts = line.split()
        if len(parts) == 4 and parts[2] in ("modbus-tcp", "http"):
            ports[parts[2]] = int(parts[3].rsplit(":", 1)[1])
        if line == "plcrtu serve: ready":
            for stream in (proc.stdout, proc.stderr):
                threading.Thread(target=lambda st=stream: [None for _ in st], daemon=True).start()
            return proc, ports
    stop(proc)
    raise RuntimeError(f"serve did not get ready: {said} {proc.stderr.read().decode('utf-8', 'backslashreplace')}")


class Raw:
    """A Modbus TCP client that sends exactly what it is given."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tx = 0

    @staticmethod
    def adu(tx, unit, pdu):
        return struct.pack(">HHHB", tx, 0, len(pdu) + 1, unit) + pdu

    def recv_exact(self, n):
        b = b""
        while len(b) < n:
            chunk = self.sock.recv(n - len(b))
            if not chunk:
                raise ConnectionError("closed by the gateway")
            b += chunk
        return b

    def answer(self):
        """(tx, unit, pdu) of the next answer."""
        tx, proto, length, unit = struct.unpack(">HHHB", self.recv_exact(7))
        assert proto == 0
        return tx, unit, self.recv_exact(length - 1)

    def ask(self, unit, pdu):
        self.tx = (self.tx + 1) & 0xFFFF
        self.sock.sendall(self.adu(self.tx, unit, pdu))
        tx, u, answer = self.answer()
        assert (tx, u) == (self.tx, unit), "answer to another transaction"
        return answer

    def read_regs(self, unit, addr, n):
        a = self.ask(unit, struct.pack(">BHH", 3, addr, n))
        assert a[0] == 3 and a[1] == 2 * n, f"read of {n} registers at {addr:#06x}: {a.hex()}"
        return list(struct.unpack(f">{n}H", a[2:]))

    def write_regs(self, unit, addr, values):
        a = self.ask(unit, struct.pack(f">BHHB{len(values)}H", 16, addr, len(values), 2 * len(values), *values))
        assert a == struct.pack(">BHH", 16, addr, len(values)), f"write at {addr:#06x}: {a.hex()}"

    def closed(self, wait=5.0):
        """True when the gateway closes the connection within wait seconds."""
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


class SimLine:
    """The built-in simulator, stations 1 and 2. Its memory is checked through
    the gateway with the Raw client."""
    name = "sim"
    station = 1

    def __init__(self, tool, tmp):
        self.args = ["--sim", "--stations", "1,2"]

    def registers(self, gw, addr, want):
        """The registers from addr on, as many as want has, once they are want
        (or after a few seconds, whatever they are)."""
        c = Raw(gw.port)
        try:
            return c.read_regs(self.station, addr, len(want))
        finally:
            c.close()

    def close(self):
        pass


class LibmodbusLine:
    """A libmodbus RTU server, station 1, on one end of a socat pty pair; the
    gateway opens the other end as its serial line. The server's dump file
    says what landed where, without asking the gateway."""
    name = "libmodbus"
    station = 1

    def __init__(self, tool, tmp, server):
        if not server:
            pytest.skip("no libmodbus server built (Debian package libmodbus-dev)")
        self.pty = PtyPair()
        self.dump = str(tmp / "libmodbus.dump")
        self.proc = subprocess.Popen([server, self.pty.a, str(self.station), self.dump], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        from tooltest import wait_line
        wait_line(self.proc, "libmodbus server")
        self.args = ["--serial", self.pty.b, "--baud", "19200"]

    def registers(self, gw, addr, want):
        # The server writes its dump just after its answer: give it a moment.
        deadline = time.time() + 5
        while True:
            regs, _ = read_dump(self.dump)
            got = [regs.get(a, 0) for a in range(addr, addr + len(want))]
            if got == want or time.time() > deadline:
                return got
            time.sleep(0.05)

    def close(self):
        stop(self.proc)
        self.pty.close()


def open_line(kind, tool, tmp, server):
    return SimLine(tool, tmp) if kind == "sim" else LibmodbusLine(tool, tmp, server)


def proc_figures(pid):
    """Resident memory (kB) and open descriptors of a Linux process."""
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))

"""plcrtu serve under a stand-in for systemd: a unix datagram socket of our
own as $NOTIFY_SOCKET. READY=1 comes only once the listeners are bound (a
client connects and is answered the moment it arrives, and a listener that
cannot bind sends none); WATCHDOG=1 comes while the line's loop comes round
and stops while the line is stuck in an exchange, then comes back; STATUS=
says what runs.

  python3 -m pytest test_service.py --tool TOOL
"""
import os
import socket
import struct
import threading
import time

import pytest

from gwcommon import Raw, D100, stop
from ports import free_port

WATCHDOG_S = 0.6


class FakeSystemd:
    """The notify socket: every datagram with the time it came."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        self.sock.settimeout(0.1)
        self.path = str(path)
        self.got = []  # (time, {key: value})

    def wait(self, key, timeout):
        """The first message with key, waiting at most timeout; None when none came."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t, m in self.got:
                if key in m:
                    return t, m
            self.pump()
        return None

    def pump(self):
        try:
            data = self.sock.recv(4096).decode()
        except socket.timeout:
            return
        self.got.append((time.monotonic(), dict(kv.split("=", 1) for kv in data.split("\n") if "=" in kv)))

    def collect(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump()

    def pings(self, since, until):
        return [t for t, m in self.got if "WATCHDOG" in m and since <= t < until]

    def close(self):
        self.sock.close()


class SilentDevice:
    """A serial device server that takes the connection and every byte, and never answers."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.conns = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self.drain, args=(c,), daemon=True).start()

    @staticmethod
    def drain(c):
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass

    def close(self):
        self.server.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def systemd(tmp_path, tool):
    if tool.windows:
        pytest.skip("systemd's notify protocol is Linux's")
    s = FakeSystemd(tmp_path / "notify")
    yield s
    s.close()


def start(tool, systemd, args, watchdog=True):
    env = dict(os.environ, NOTIFY_SOCKET=systemd.path)
    if watchdog:
        env["WATCHDOG_USEC"] = str(int(WATCHDOG_S * 1e6))
    return tool.start(["serve"] + args, env=env)


def test_ready_only_once_the_listeners_are_bound(tool, systemd):
    port = free_port()
    p = start(tool, systemd, ["--sim", "--modbus-tcp", f"127.0.0.1:{port}"], watchdog=False)
    try:
        ready = systemd.wait("READY", 30)
        assert ready, f"no READY=1: {systemd.got}"
        # At READY the listener is there and the line answers: no retry, no wait.
        c = Raw(port)
        assert c.read_regs(1, D100, 1) == [0]
        c.close()
        assert ready[1]["MAINPID"] == str(p.pid)
        assert "1 line open, 0 down" in ready[1]["STATUS"]
        assert not systemd.pings(0, time.monotonic() + 1), "WATCHDOG=1 without a watchdog asked for"
    finally:
        stop(p)
    assert systemd.wait("STOPPING", 5), "no STOPPING=1 on SIGTERM"

    # A listener that cannot bind: the service fails, and never says ready.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    systemd.got.clear()
    p = start(tool, systemd, ["--sim", "--modbus-tcp", f"127.0.0.1:{taken.getsockname()[1]}"])
    try:
        assert p.wait(30) != 0
        systemd.collect(0.3)
        assert not [m for _, m in systemd.got if "READY" in m], systemd.got
    finally:
        stop(p)
        taken.close()


def test_the_watchdog_stops_while_a_line_is_stuck(tool, systemd):
    device = SilentDevice()
    port = free_port()
    # One exchange with the silent device holds the line for 3 s, five
    # watchdog intervals: the line's loop does not come round meanwhile. (The
    # deadline is longer, or the gateway would cut the try to fit it.)
    p = start(tool, systemd, ["--tcp", f"127.0.0.1:{device.port}", "--timeout", "3000", "--retries", "1",
                              "--request-deadline", "10000",
                              "--modbus-tcp", f"127.0.0.1:{port}"])
    try:
        assert systemd.wait("READY", 30), f"no READY=1: {systemd.got}"
        t0 = time.monotonic()
        systemd.collect(1.5)
        alive = systemd.pings(t0, t0 + 1.5)
        assert len(alive) >= 4, f"{len(alive)} pings in 1.5 s with a watchdog of {WATCHDOG_S} s"

        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, D100, 1))
        stuck = time.monotonic()
        systemd.collect(2.8)
        # Pings may run out for up to one interval; after that none while stuck.
        late = systemd.pings(stuck + WATCHDOG_S + 0.25, stuck + 2.8)
        assert not late, f"WATCHDOG=1 while the line was stuck: {[round(t - stuck, 2) for t in late]}"
        statuses = [m["STATUS"] for t, m in systemd.got if t > stuck and "STATUS" in m]
        assert any(s.startswith("stuck: line ") for s in statuses), statuses

        # The exchange times out, the line comes round, the pings come back.
        systemd.collect(2.5)
        assert systemd.pings(stuck + 3.0, stuck + 5.3), "the watchdog did not come back after the line did"
        c.close()
    finally:
        stop(p)
        device.close()

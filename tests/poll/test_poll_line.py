"""plcrtu poll in a plant: a device server that restarts mid-poll, a line
that never comes back, and stopping with Ctrl-C or SIGTERM, timed, in the
middle of a wait for a silent station and between scans, and a second Ctrl-C
when the first cannot finish.

The device server here is an RTU-over-TCP server of the test's own that
answers every read from one memory, register a = value(a), on a free
loopback port that it can give up and take again."""
import json
import queue
import signal
import socket
import struct
import threading
import time

import pytest

from tooltest import sealed, stop
from test_poll import stats


def value(addr):
    return (addr * 7 + 3) & 0xFFFF


def answer(req):
    st, fc = req[0], req[1]
    addr, qty = struct.unpack(">HH", req[2:6])
    if fc == 3:
        data = b"".join(struct.pack(">H", value(addr + i)) for i in range(qty))
        return sealed(bytes([st, fc, len(data)]).hex() + data.hex())
    return sealed(bytes([st, fc | 0x80, 1]).hex())


class DeviceServer:
    """RTU frames over TCP on 127.0.0.1:port. silent: it takes the requests
    and never answers. down() closes the listener and every connection, as a
    restarting device server does; up() listens on the same port again."""

    def __init__(self, silent=False):
        self.silent = silent
        self.port = 0
        self.requests = 0
        self.done = threading.Event()
        self.conns = []
        self.lock = threading.Lock()
        self.listener = None
        self.up()

    def up(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(4)
        s.settimeout(0.05)
        self.port = s.getsockname()[1]
        self.listener = s
        self.running = threading.Event()
        self.running.set()
        self.thread = threading.Thread(target=self.accept, args=(s, self.running), daemon=True)
        self.thread.start()

    def accept(self, s, running):
        while running.is_set() and not self.done.is_set():
            try:
                conn, _ = s.accept()
            except OSError:
                continue
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self.serve, args=(conn, running), daemon=True).start()

    def serve(self, conn, running):
        conn.settimeout(0.05)
        buf = b""
        deadline = time.time() + 60
        while running.is_set() and time.time() < deadline:
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while len(buf) >= 8:
                req, buf = buf[:8], buf[8:]
                self.requests += 1
                if not self.silent:
                    try:
                        conn.sendall(answer(req))
                    except OSError:
                        return

    def down(self):
        self.running.clear()
        self.thread.join(5)
        self.listener.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
            self.conns = []

    def close(self):
        self.done.set()
        self.down()


@pytest.fixture
def server():
    made = []

    def make(**kw):
        s = DeviceServer(**kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


class Poll:
    """plcrtu ARGS in the background, its stdout lines in a queue as they come,
    each with the time it came."""

    def __init__(self, tool, args):
        self.proc = tool.start(args)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            self.lines.put((time.time(), line))
        self.lines.put((time.time(), None))

    def record(self, timeout=15):
        at, line = self.lines.get(timeout=timeout)
        assert line is not None, f"plcrtu ended: {self.proc.wait(5)} {self.proc.stderr.read()}"
        return at, json.loads(line)

    def stop_timed(self, sig=signal.SIGINT):
        """Sends sig; returns the seconds until the program ended, its exit
        code and its stderr."""
        start = time.time()
        self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=30)
        took = time.time() - start
        return took, rc, self.proc.stderr.read()


def test_the_poll_rides_out_a_restart_of_the_device_server(tool, server):
    dev = server()
    # 100 scans, 10 s: 0.5 s before the outage, 3 s of it, the rest after.
    p = Poll(tool, ["--tcp", f"127.0.0.1:{dev.port}", "--timeout", "300", "--retries", "1", "--json",
                    "poll", "N10", "3", "--interval", "100", "--count", "100"])
    try:
        want = {"N10": value(10), "N11": value(11), "N12": value(12)}
        for _ in range(5):
            _, r = p.record()
            assert r["values"] == want and not r["errors"], r
        dev.down()
        outage = 3.0
        down_at = time.time()
        while time.time() - down_at < outage:
            _, r = p.record()
            assert not r["values"] or r["values"] == want, r
        dev.up()
        up_at = time.time()
        # The reopen waits double from 0.5 s: 0.5, 1, 2 s ... The one under
        # way when the server returns after 3 s ends by 3.5 s.
        while True:
            at, r = p.record()
            if r["values"]:
                break
            assert at - up_at < 4, f"no values {at - up_at:.1f} s after the server came back: {r}"
        resumed = at - up_at
        after = [r]
        while True:
            _, line = p.lines.get(timeout=20)
            if line is None:
                break
            after.append(json.loads(line))
        rc = p.proc.wait(timeout=10)
        err = p.proc.stderr.read()
    finally:
        stop(p.proc)
    print(f"figure: restart: values resumed {resumed:.2f} s after the server came back")
    assert resumed < 2.5, f"values resumed {resumed:.2f} s after the server came back"
    for r in after:
        assert r["values"] == want and not r["errors"], r
    assert rc == 0, err
    s = stats(err)
    assert "line: 1 failure, 1 reconnect" in err, err
    assert len(after) >= 20 and s["scans"] == 100


def test_a_poll_whose_line_never_comes_back_fails(tool, server):
    dev = server()
    rc_args = ["--tcp", f"127.0.0.1:{dev.port}", "--timeout", "300", "--retries", "1", "--json",
               "poll", "N0", "1", "--interval", "100", "--count", "25"]
    start = time.time()
    p = Poll(tool, rc_args)
    try:
        p.record()
        dev.down()
        rc = p.proc.wait(timeout=60)
        print(f"figure: never back: {time.time() - start:.2f} s")
        err = p.proc.stderr.read()
    finally:
        stop(p.proc)
    print(f"figure: never back: exit {rc}")
    assert rc == 1, err
    assert "the line is down at the end of the poll: cannot connect to 127.0.0.1" in err, err
    assert "line: 1 failure, 0 reconnects" in err, err


STOPS = [
    ("SIGINT waiting for a silent station", signal.SIGINT, True, ["--timeout", "5000", "--retries", "5"]),
    ("SIGTERM waiting for a silent station", signal.SIGTERM, True, ["--timeout", "5000", "--retries", "5"]),
    ("SIGINT between scans", signal.SIGINT, False, []),
    ("SIGTERM between scans", signal.SIGTERM, False, []),
]


@pytest.mark.parametrize("sig,silent,args", [s[1:] for s in STOPS], ids=[s[0] for s in STOPS])
def test_a_stop_ends_the_poll_within_half_a_second_with_the_statistics(tool, server, sig, silent, args):
    if tool.windows:
        pytest.skip("POSIX signals; on Windows Ctrl-C reaches the tool through its console control handler")
    dev = server(silent=silent)
    p = Poll(tool, ["--tcp", f"127.0.0.1:{dev.port}"] + args + ["--json", "poll", "N0", "2", "--interval", "10000"])
    try:
        if silent:
            # Well inside the first wait for an answer.
            deadline = time.time() + 10
            while dev.requests == 0 and time.time() < deadline:
                time.sleep(0.02)
            assert dev.requests == 1
            time.sleep(0.5)
        else:
            p.record()
            time.sleep(0.3)
        took, rc, err = p.stop_timed(sig)
    finally:
        stop(p.proc)
    print(f"figure: {sig.name} silent={silent}: stopped in {took * 1000:.0f} ms")
    assert took < 0.5, f"{took:.2f} s to stop"
    assert rc == 0, err
    s = stats(err)
    # The scan cut short is not counted, nor its request as an error.
    assert s["scans"] == (0 if silent else 1) and s["errors"] == 0, s
    if silent:
        assert "stopped during scan 1" in err


def test_a_second_ctrl_c_ends_a_poll_that_cannot_finish(tool):
    if tool.windows:
        pytest.skip("POSIX signals")
    # Every frame traced on stderr, which nobody reads: once its pipe is
    # full the poll blocks there, and so would its statistics after a stop.
    # stdout is read all along.
    p = Poll(tool, ["--sim", "--trace", "--json", "poll", "N0", "1", "--interval", "0"])
    try:
        p.record()
        time.sleep(1.0)  # the stderr pipe fills in far less
        p.proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        assert p.proc.poll() is None, "the poll was not held by its stderr; this test shows nothing"
        start = time.time()
        p.proc.send_signal(signal.SIGINT)
        rc = p.proc.wait(timeout=10)
        took = time.time() - start
    finally:
        stop(p.proc)
    print(f"figure: second SIGINT: ended in {took * 1000:.0f} ms")
    assert took < 0.5, f"{took:.2f} s"
    assert rc == 130

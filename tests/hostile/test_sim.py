"""The simulator's servers under load and abuse: 64 clients at once, each in
its own registers, every answer checked; memory and descriptors before and
after streams of junk and a thousand connect/close cycles; the pty server
resynchronising after junk and going on when nobody reads its answers.

Sized for CI (seconds); full size with PLCRTU_LOAD_FULL=1 (64 clients x 500
rounds, 100 MB of junk on TCP and on the pty, 10,000 cycles).

  python3 -m pytest test_sim.py --tool TOOL [--wine WINE]
"""
import contextlib
import os
import random
import select
import socket
import struct
import sys
import threading
import time

import pytest

import peers

FULL = os.environ.get("PLCRTU_LOAD_FULL") == "1"
CLIENTS = 64
ROUNDS = 500 if FULL else 20
JUNK_MB = 100 if FULL else 16
PTY_JUNK_MB = 100 if FULL else 16
CYCLES = 10000 if FULL else 1000


def start_sim(tool, args):
    # Under AddressSanitizer freed memory waits in a quarantine, which would
    # read as growth; without it the sanitizer still checks every access.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    p = tool.start(["sim"] + args, env=env)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        r, _, _ = select.select([p.stdout], [], [], 0.2)
        if r:
            line = p.stdout.readline()
            if line:
                return p, line.strip()
        if p.poll() is not None:
            raise RuntimeError(f"plcrtu sim exited with {p.returncode}: {p.stderr.read()}")
    p.kill()
    raise RuntimeError("plcrtu sim did not print where it serves")


def stop(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except Exception:
            p.kill()
            p.wait()


@contextlib.contextmanager
def tcp_sim(tool):
    p, line = start_sim(tool, ["--tcp", "127.0.0.1:0"])
    try:
        yield p, int(line.rsplit(":", 1)[1])
    finally:
        stop(p)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def figure(text):
    sys.stderr.write(f"[ figures ] {text}\n")


def recv_exact(s, n, timeout=5.0):
    s.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def read_req(addr, qty):
    return peers.frame(struct.pack(">BBHH", 1, 3, addr, qty))


def write_req(addr, values):
    return peers.frame(struct.pack(">BBHHB", 1, 16, addr, len(values), 2 * len(values)) +
                       b"".join(struct.pack(">H", v) for v in values))


def exchange_ok(s, addr, values):
    """A write and its read-back sent in one go: the answers come in order."""
    s.sendall(write_req(addr, values) + read_req(addr, len(values)))
    echo = recv_exact(s, 8)
    assert echo == peers.frame(struct.pack(">BBHH", 1, 16, addr, len(values))), echo.hex()
    reply = recv_exact(s, 5 + 2 * len(values))
    data = bytes([1, 3, 2 * len(values)]) + b"".join(struct.pack(">H", v) for v in values)
    assert reply == peers.frame(data), f"read-back of {addr}: {reply.hex()}"


def test_64_clients_at_once(tool):
    with tcp_sim(tool) as (proc, port):
        socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(CLIENTS)]
        barrier = threading.Barrier(CLIENTS)
        errors = []
        slowest = [0.0]

        def client(k, s):
            rng = random.Random(k)
            try:
                barrier.wait(10)
                for r in range(ROUNDS):
                    n = rng.randint(1, 16)
                    t = time.monotonic()
                    exchange_ok(s, 100 * k + rng.randint(0, 100 - n), [rng.randint(0, 65535) for _ in range(n)])
                    slowest[0] = max(slowest[0], time.monotonic() - t)
            except Exception as e:  # noqa: BLE001 - every failure is reported below
                errors.append(f"client {k}: {e!r}")

        start = time.monotonic()
        threads = [threading.Thread(target=client, args=(k, s)) for k, s in enumerate(socks)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        seconds = time.monotonic() - start
        for s in socks:
            s.close()
        assert not errors, errors[:5]
        assert not any(t.is_alive() for t in threads), "a client hung"
        figure(f"{CLIENTS} clients x {ROUNDS} rounds (write + read-back each): {CLIENTS * ROUNDS * 2} answers "
               f"right, {seconds:.2f} s, slowest round {slowest[0] * 1000:.0f} ms")


def linux_only(tool):
    if tool.windows:
        pytest.skip("memory and descriptors are read from Linux's /proc")


@pytest.fixture
def growth_kb(request):
    """The most the simulator's memory may grow: its own buffers are a few
    kB; AddressSanitizer's allocator adds shadow and bookkeeping of its own
    as new memory is touched, which then stays flat too."""
    return 8192 if request.config.getoption("--sanitized") else 1024


def test_memory_and_descriptors_flat_under_junk_and_cycles(tool, growth_kb):
    linux_only(tool)
    with tcp_sim(tool) as (proc, port):
        keep = socket.create_connection(("127.0.0.1", port), timeout=5)
        exchange_ok(keep, 0, [1, 2, 3])
        time.sleep(0.2)
        rss0, fds0 = rss_kb(proc.pid), fds(proc.pid)

        # Junk on 8 connections at once, without a pause.
        block = os.urandom(1 << 16)
        per = JUNK_MB * (1 << 20) // 8

        errors = []

        def junk():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    sent = 0
                    while sent < per:
                        s.sendall(block)
                        sent += len(block)
                    # Until the server has read it all: it closes once it
                    # sees the end of the stream.
                    s.shutdown(socket.SHUT_WR)
                    s.settimeout(60)
                    while s.recv(4096):
                        pass
            except OSError as e:
                errors.append(repr(e))

        t0 = time.monotonic()
        threads = [threading.Thread(target=junk) for _ in range(8)]
        for t in threads:
            t.start()
        peak = rss0
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss_kb(proc.pid))
            time.sleep(0.05)
        junk_s = time.monotonic() - t0
        assert not errors, f"the junk was not all taken: {errors[:3]}"
        exchange_ok(keep, 10, [4, 5, 6])
        rss1 = rss_kb(proc.pid)

        # Connect and close, half of them leaving half a request behind.
        t0 = time.monotonic()
        half = rss1
        for k in range(CYCLES):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                if k % 2:
                    s.sendall(read_req(0, 1)[:5])
            if k == CYCLES // 2:
                half = rss_kb(proc.pid)
        cycles_s = time.monotonic() - t0
        deadline = time.monotonic() + 5
        while fds(proc.pid) > fds0 and time.monotonic() < deadline:
            time.sleep(0.05)
        exchange_ok(keep, 20, [7, 8, 9])
        rss2, fds2 = rss_kb(proc.pid), fds(proc.pid)
        keep.close()
    figure(f"TCP junk: {JUNK_MB} MB on 8 connections in {junk_s:.2f} s; RSS {rss0} kB before, peak {peak} kB, "
           f"{rss1} kB after")
    figure(f"{CYCLES} connect/close cycles in {cycles_s:.2f} s; RSS {rss1} kB before, {half} kB half way, {rss2} kB "
           f"after; descriptors {fds0} before, {fds2} after")
    assert peak - rss0 < growth_kb, "memory grew under junk"
    assert rss2 - rss0 < growth_kb, "memory grew over the cycles"
    assert rss2 - half < growth_kb // 4, "memory grew over the second half of the cycles"
    assert fds2 <= fds0, "descriptors left open"


@contextlib.contextmanager
def pty_sim(tool):
    import tty
    if tool.windows:
        pytest.skip("sim --pty is POSIX only")
    p, line = start_sim(tool, ["--pty"])
    path = line.rsplit(" ", 1)[1]
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    try:
        yield p, fd
    finally:
        os.close(fd)
        stop(p)


def pty_answer(fd, n, timeout=3.0):
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < n and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            data += os.read(fd, n - len(data))
    return data


def pty_drain(fd):
    while select.select([fd], [], [], 0.3)[0]:
        os.read(fd, 65536)


def test_pty_junk_then_a_request(tool, growth_kb):
    with pty_sim(tool) as (proc, fd):
        time.sleep(0.2)
        rss0 = rss_kb(proc.pid)
        block = os.urandom(1 << 14)
        t0 = time.monotonic()
        peak = rss0
        for k in range(PTY_JUNK_MB * 64):
            os.write(fd, block)
            if k % 64 == 0:
                peak = max(peak, rss_kb(proc.pid))
        junk_s = time.monotonic() - t0
        time.sleep(0.3)  # silence ends the junk
        pty_drain(fd)
        os.write(fd, read_req(0, 2))
        got = pty_answer(fd, 9)
        rss1 = rss_kb(proc.pid)
    figure(f"pty junk: {PTY_JUNK_MB} MB in {junk_s:.2f} s; RSS {rss0} kB before, peak {peak} kB, {rss1} kB after")
    assert got == peers.frame(bytes([1, 3, 4, 0, 0, 0, 0])), got.hex()
    assert peak - rss0 < growth_kb, "memory grew under junk"


def test_pty_nobody_reads_the_answers(tool):
    with pty_sim(tool) as (proc, fd):
        # Requests whose answers (255 bytes each) fill the terminal, unread.
        os.set_blocking(fd, False)
        sent = 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < 3:
            try:
                os.write(fd, read_req(0, 125))
                sent += 1
            except BlockingIOError:
                time.sleep(0.01)
        os.set_blocking(fd, True)
        time.sleep(2.5)  # the server's send limit: it drops what it cannot send
        assert proc.poll() is None, "the simulator gave up"
        pty_drain(fd)
        t = time.monotonic()
        os.write(fd, read_req(5, 1))
        got = pty_answer(fd, 7, timeout=5)
        waited = time.monotonic() - t
    figure(f"pty nobody reads: {sent} requests unread; the next answer after {waited:.2f} s")
    assert got == peers.frame(bytes([1, 3, 2, 0, 0])), got.hex()

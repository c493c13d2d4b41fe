"""The gateway under load with faults, and beside hostile clients.

64 clients, each in its own register and coil ranges, send mixed requests
(reads and writes of registers and coils, four at a time without waiting)
while the simulated line faults 5% of its answers. Every answer must match
its request and the client's own writes: a read shows what the client last
wrote, or, after a write that ended in an exception, either the old or the
new value. No request may go unanswered. Beside them, hostile clients send
malformed headers, split and trickled headers, open and drop thousands of
connections and never read their answers; the others must be served, and
the gateway's memory and descriptors must come back to where they were.

CI size by default; PLCRTU_GATEWAY_FULL=1 for the full size (64 x 1,000
requests, 10,000 connections).

  python3 -m pytest test_load.py --tool TOOL -s
"""
import json
import os
import random
import socket
import struct
import threading
import time

import pytest

from gwcommon import Gateway, Raw, proc_figures

FULL = os.environ.get("PLCRTU_GATEWAY_FULL") == "1"
CLIENTS = 64
REQUESTS = 1000 if FULL else 200
STORM = 10000 if FULL else 2000
WINDOW = 4  # requests sent before the answers are read
# Each line answer has one fault in twenty: one kind in a hundred each.
FAULTS = "drop=0.01,corrupt=0.01,truncate=0.01,station=0.01,exception=0.01"
UNCERTAIN = (0x04, 0x0B)  # a faulted answer: the injected exception, or no answer after the tries
REGS = 64
COILS = 64


class Model:
    """What a client knows of its own ranges: the values each register or coil
    may hold (one, or two after a write whose outcome is unknown)."""

    def __init__(self, k):
        self.reg0 = 0x2000 + REGS * k
        self.coil0 = 0x4000 + 2 * COILS * k + (k % 16)  # not always on a multiple of 16
        self.regs = [{0} for _ in range(REGS)]
        self.coils = [{0} for _ in range(COILS)]

    def request(self, rng):
        kind = rng.choice(["r", "r", "w1", "wn", "c", "cr"])
        if kind == "r":
            a, n = rng.randrange(REGS), rng.randint(1, 16)
            n = min(n, REGS - a)
            return kind, (a, n), struct.pack(">BHH", 3, self.reg0 + a, n)
        if kind == "w1":
            a, v = rng.randrange(REGS), rng.randrange(65536)
            return kind, (a, [v]), struct.pack(">BHH", 6, self.reg0 + a, v)
        if kind == "wn":
            a = rng.randrange(REGS)
            vals = [rng.randrange(65536) for _ in range(min(rng.randint(1, 8), REGS - a))]
            return kind, (a, vals), struct.pack(f">BHHB{len(vals)}H", 16, self.reg0 + a, len(vals), 2 * len(vals), *vals)
        if kind == "c":
            a, on = rng.randrange(COILS), rng.random() < 0.5
            return kind, (a, on), struct.pack(">BHH", 5, self.coil0 + a, 0xFF00 if on else 0)
        a = rng.randrange(COILS)
        n = min(rng.randint(1, 40), COILS - a)
        return kind, (a, n), struct.pack(">BHH", 1, self.coil0 + a, n)

    def check(self, kind, args, pdu, answer):
        """None when the answer fits, else what is wrong."""
        fc = pdu[0]
        if answer[0] == fc | 0x80:
            if len(answer) != 2 or answer[1] not in UNCERTAIN:
                return f"exception {answer.hex()} to {pdu.hex()}"
            if kind in ("w1", "wn"):
                a, vals = args
                for i, v in enumerate(vals):
                    self.regs[a + i] = self.regs[a + i] | {v}
            elif kind == "c":
                a, on = args
                self.coils[a] = self.coils[a] | {int(on)}
            return None
        if kind in ("w1", "wn", "c"):
            want = pdu[:5]
            if answer != want:
                return f"echo {answer.hex()} to {pdu.hex()}"
            if kind == "c":
                self.coils[args[0]] = {int(args[1])}
            else:
                a, vals = args
                for i, v in enumerate(vals):
                    self.regs[a + i] = {v}
            return None
        if kind == "r":
            a, n = args
            if answer[0] != 3 or answer[1] != 2 * n or len(answer) != 2 + 2 * n:
                return f"answer {answer.hex()} to {pdu.hex()}"
            got = struct.unpack(f">{n}H", answer[2:])
            for i, v in enumerate(got):
                if v not in self.regs[a + i]:
                    return f"register {a + i} is {v}, may be {self.regs[a + i]}"
                self.regs[a + i] = {v}
            return None
        a, n = args
        if answer[0] != 1 or answer[1] != (n + 7) // 8 or len(answer) != 2 + (n + 7) // 8:
            return f"answer {answer.hex()} to {pdu.hex()}"
        for i in range(n):
            v = answer[2 + i // 8] >> (i % 8) & 1
            if v not in self.coils[a + i]:
                return f"coil {a + i} is {v}, may be {self.coils[a + i]}"
            self.coils[a + i] = {v}
        # The bits past the last coil asked for are zero.
        if n % 8 and answer[-1] >> (n % 8):
            return f"bits past coil {n} set in {answer.hex()}"
        return None


def client_run(port, m, k, requests, seed, out):
    rng = random.Random(seed * 1000 + k)
    res = {"answers": 0, "uncertain": 0, "errors": []}
    c = Raw(port, timeout=30)
    try:
        tx = 0
        done = 0
        while done < requests:
            batch = []
            for _ in range(min(WINDOW, requests - done)):
                tx = (tx + 1) & 0xFFFF
                kind, args, pdu = m.request(rng)
                batch.append((tx, kind, args, pdu))
            c.sock.sendall(b"".join(Raw.adu(t, 1, pdu) for t, _, _, pdu in batch))
            for t, kind, args, pdu in batch:
                atx, unit, answer = c.answer()
                if (atx, unit) != (t, 1):
                    res["errors"].append(f"answer for tx {atx} unit {unit}, expected tx {t}")
                    return
                res["answers"] += 1
                if answer[0] & 0x80:
                    res["uncertain"] += 1
                why = m.check(kind, args, pdu, answer)
                if why:
                    res["errors"].append(why)
            done += len(batch)
    except (OSError, ConnectionError) as e:
        res["errors"].append(f"client {k}: {e!r}")
    finally:
        c.close()
        out[k] = res


def load_round(port, models, requests, seed):
    out = {}
    threads = [threading.Thread(target=client_run, args=(port, models[k], k, requests, seed, out))
               for k in range(CLIENTS)]
    t0 = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    took = time.time() - t0
    assert not any(t.is_alive() for t in threads), "a client hung"
    return out, took


# ---- hostile clients ----

def bad_headers(port, results):
    bad = [struct.pack(">HHHB", 1, 1, 6, 1),   # protocol id 1
           struct.pack(">HHHB", 1, 0, 1, 1),   # length 1
           struct.pack(">HHHB", 1, 0, 255, 1)]  # length 255
    closed = 0
    for k in range(60):
        c = Raw(port)
        c.sock.sendall(bad[k % 3] + b"\x03\x00\x00\x00\x01")
        closed += c.closed(5)
        c.close()
    results["bad_headers_closed"] = closed


def split_and_trickle(port, results):
    ok = 0
    req = Raw.adu(7, 1, struct.pack(">BHH", 3, 0x0100, 2))
    for k in range(10):
        c = Raw(port, timeout=30)
        if k % 2:
            c.sock.sendall(req[:3])
            time.sleep(0.2)
            c.sock.sendall(req[3:9])
            time.sleep(0.2)
            c.sock.sendall(req[9:])
        else:
            for b in req:
                c.sock.sendall(bytes([b]))
                time.sleep(0.02)
        tx, unit, answer = c.answer()
        # The line is faulted for everyone, so this request may meet an
        # injected exception: what counts is that the header was put together
        # and the request answered as itself.
        ok += (tx, unit) == (7, 1) and (answer[:2] == b"\x03\x04" or (len(answer) == 2 and answer[0] == 0x83))
        c.close()
    results["split_served"] = ok


def storm(port, n, results):
    opened = 0
    for k in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            opened += 1
            if k % 3 == 0:
                s.sendall(b"\x00\x01\x00")  # a piece of a header, then gone
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0) if k % 2 else struct.pack("ii", 0, 0))
            s.close()
        except OSError:
            pass
    results["storm_opened"] = opened


def never_reads(port, results):
    """Sends reads of 125 registers and never reads the answers."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    req = Raw.adu(1, 1, struct.pack(">BHH", 3, 0, 125))
    sent = 0
    t0 = time.time()
    try:
        while time.time() - t0 < 60:
            s.sendall(req)
            sent += 1
    except (socket.timeout, OSError):
        pass
    # The gateway gives up on it: the connection ends, by reset or close.
    ended = False
    s.settimeout(1)
    deadline = time.time() + 30
    while time.time() < deadline and not ended:
        try:
            ended = s.recv(65536) == b""
        except socket.timeout:
            pass
        except OSError:
            ended = True
    s.close()
    results["never_reads_sent"] = sent
    results["never_reads_ended"] = ended


@pytest.fixture
def gateway(tool):
    if tool.windows:
        pytest.skip("the load test measures the native gateway")
    g = Gateway(tool, ["--sim", "--stations", "1", "--fault", FAULTS, "--seed", "7", "--max-clients", "200",
                       "--queue", "1024", "--idle", "3"])
    yield g
    g.close()


def test_load_with_faults_and_hostile_clients(gateway, tmp_path, request):
    pid = gateway.proc.pid
    # Warm up: the connections, the queue and the latency window have their size.
    models = [Model(k) for k in range(CLIENTS)]
    warm, _ = load_round(gateway.port, models, 50, seed=1)
    assert not [e for r in warm.values() for e in r["errors"]], "errors in the warm-up round"
    time.sleep(0.5)
    rss0, fds0 = proc_figures(pid)

    hostile = {}
    hostile_threads = [threading.Thread(target=f, args=a) for f, a in [
        (bad_headers, (gateway.port, hostile)), (split_and_trickle, (gateway.port, hostile)),
        (storm, (gateway.port, STORM, hostile)), (never_reads, (gateway.port, hostile))]]
    for t in hostile_threads:
        t.start()
    out, took = load_round(gateway.port, models, REQUESTS, seed=2)
    for t in hostile_threads:
        t.join(300)
    assert not any(t.is_alive() for t in hostile_threads), "a hostile client hung"

    # Every connection has gone: the gateway's descriptors and memory are back.
    deadline = time.time() + 20
    while time.time() < deadline and gateway.status()["clients"]["connected"] > 0:
        time.sleep(0.2)
    status = gateway.status()
    # The status page's own connection closes just after its answer is read.
    deadline = time.time() + 5
    rss1, fds1 = proc_figures(pid)
    while fds1 > fds0 and time.time() < deadline:
        time.sleep(0.1)
        rss1, fds1 = proc_figures(pid)

    errors = [e for r in out.values() for e in r["errors"]]
    answers = sum(r["answers"] for r in out.values())
    uncertain = sum(r["uncertain"] for r in out.values())
    figures = {
        "clients": CLIENTS, "requests_each": REQUESTS, "answers": answers, "faulted_exceptions": uncertain,
        "seconds": round(took, 2), "requests_per_s": round(answers / took), "storm": STORM,
        "rss_kb_before": rss0, "rss_kb_after": rss1, "fds_before": fds0, "fds_after": fds1,
        "hostile": hostile, "counters": status["counters"], "latency_ms": status["latency_ms"],
        "queue_max": status["lines"][0]["queue"]["max"],
    }
    print(json.dumps(figures, indent=1))
    (tmp_path / "figures.json").write_text(json.dumps(figures, indent=1))

    assert not errors, errors[:10]
    assert answers == CLIENTS * REQUESTS, "requests without an answer"
    assert uncertain > 0, "the faults reached no client: the line was not faulted"
    assert status["counters"]["timeouts"] > 0 and status["counters"]["crc_errors"] > 0
    assert hostile["bad_headers_closed"] == 60
    assert hostile["split_served"] == 10
    assert hostile["storm_opened"] >= STORM * 0.95
    assert hostile["never_reads_ended"], "the client that never reads was never closed"
    assert status["counters"]["idle_closed"] >= 1
    assert status["clients"]["connected"] == 0
    assert fds1 <= fds0, f"descriptors: {fds0} before, {fds1} after"
    if not request.config.getoption("--sanitized"):
        assert rss1 - rss0 < 16 * 1024, f"resident memory grew from {rss0} to {rss1} kB"

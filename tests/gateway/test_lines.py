"""Three lines in one `plcrtu serve`, from one configuration file, under
load: 64 clients spread over the three by unit id on one shared listener,
each line a device server of its own (`plcrtu sim --tcp`). Line a faults one
answer in twenty and, in the middle of the round, hangs for two seconds (its
device server stopped with SIGSTOP: the connection stays, nothing answers).
Lines b and c must not notice: every answer right, no exception, their
pace kept. The gateway's descriptors and memory come back to where they were.

CI size by default; PLCRTU_GATEWAY_FULL=1 for the full size (64 x 1,000
requests).

  python3 -m pytest test_lines.py --tool TOOL -s
"""
import json
import os
import random
import signal
import threading
import time

import pytest

from gwcommon import Raw, proc_figures
from relay import Relay
from test_load import FAULTS, WINDOW, Model
from tooltest import stop, wait_line

FULL = os.environ.get("PLCRTU_GATEWAY_FULL") == "1"
CLIENTS = 64
REQUESTS = 1000 if FULL else 150
LINES = (("a", 1), ("b", 11), ("c", 21))  # name, its station (and unit id)


def client_run(port, unit, m, k, requests, seed, out):
    rng = random.Random(seed * 1000 + k)
    res = {"unit": unit, "answers": 0, "exceptions": 0, "errors": [], "latency": []}
    c = Raw(port, timeout=30)
    try:
        tx, done = 0, 0
        while done < requests:
            batch = []
            for _ in range(min(WINDOW, requests - done)):
                tx = (tx + 1) & 0xFFFF
                kind, args, pdu = m.request(rng)
                batch.append((tx, kind, args, pdu))
            t0 = time.perf_counter()
            c.sock.sendall(b"".join(Raw.adu(t, unit, pdu) for t, _, _, pdu in batch))
            for t, kind, args, pdu in batch:
                atx, u, answer = c.answer()
                res["latency"].append(time.perf_counter() - t0)
                if (atx, u) != (t, unit):
                    res["errors"].append(f"answer for tx {atx} unit {u}, expected tx {t} unit {unit}")
                    return
                res["answers"] += 1
                if answer[0] & 0x80:
                    res["exceptions"] += 1
                why = m.check(kind, args, pdu, answer)
                if why:
                    res["errors"].append(why)
            done += len(batch)
    except (OSError, ConnectionError) as e:
        res["errors"].append(f"client {k}: {e!r}")
    finally:
        c.close()
        out[k] = res


def round_(port, models, requests, seed, during=None):
    out = {}
    threads = [threading.Thread(target=client_run,
                                args=(port, LINES[k % 3][1], models[k], k, requests, seed, out))
               for k in range(CLIENTS)]
    t0 = time.time()
    for t in threads:
        t.start()
    if during:
        during()
    for t in threads:
        t.join(600)
    assert not any(t.is_alive() for t in threads), "a client hung"
    return out, time.time() - t0


def per_line(out, took):
    lines = {}
    for name, unit in LINES:
        rs = [r for r in out.values() if r["unit"] == unit]
        lat = sorted(x for r in rs for x in r["latency"])
        lines[name] = {"answers": sum(r["answers"] for r in rs), "exceptions": sum(r["exceptions"] for r in rs),
                       "errors": [e for r in rs for e in r["errors"]],
                       "per_s": sum(r["answers"] for r in rs) / took,
                       "p99_ms": 1000 * lat[int(0.99 * (len(lat) - 1))] if lat else 0}
    return lines


@pytest.fixture
def plant(tool, tmp_path):
    if tool.windows:
        pytest.skip("the load test measures the native gateway")
    sims = {}
    try:
        for name, station in LINES:
            args = ["sim", "--tcp", "127.0.0.1:0", "--stations", str(station)]
            if name == "a":
                args += ["--fault", FAULTS, "--seed", "3"]
            p = tool.start(args)
            sims[name] = (p, int(wait_line(p, "plcrtu sim").rsplit(":", 1)[1]))
        conf = tmp_path / "plant.toml"
        text = ""
        for name, _ in LINES:
            # Short tries, so that the hang is felt within the round.
            text += f'[[line]]\nname = "{name}"\ntcp = "127.0.0.1:{sims[name][1]}"\ntimeout_ms = 200\n'
        text += '[serve]\nhttp = "127.0.0.1:0"\nmax_clients = 100\n'
        text += '[[listen]]\nmodbus_tcp = "127.0.0.1:0"\n[listen.units]\n"1-10" = "a"\n"11-20" = "b"\n"21-30" = "c"\n'
        conf.write_text(text)
        gw = tool.start(["--config", str(conf), "serve"])
        ports, said = {}, []
        deadline = time.time() + 30
        while time.time() < deadline:
            line = gw.stdout.readline().strip()
            said.append(line)
            parts = line.split()
            if len(parts) == 4 and parts[2] in ("modbus-tcp", "http"):
                ports[parts[2]] = int(parts[3].rsplit(":", 1)[1])
            if line == "plcrtu serve: ready" or not line:
                break
        assert "modbus-tcp" in ports and "http" in ports, said
        # Both pipes drained all along: a chatty gateway must never block.
        for stream in (gw.stdout, gw.stderr):
            threading.Thread(target=lambda s=stream: [None for _ in s], daemon=True).start()
        yield gw, ports, sims
    finally:
        if "gw" in locals():
            stop(gw)
        for p, _ in sims.values():
            p.send_signal(signal.SIGCONT)
            stop(p)


def status(ports):
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:{ports['http']}/status.json", timeout=10) as r:
        return json.loads(r.read())


def test_three_lines_one_faulted_and_hanging_the_others_untouched(plant, tmp_path, request):
    gw, ports, sims = plant
    models = [Model(k) for k in range(CLIENTS)]
    warm, warmtook = round_(ports["modbus-tcp"], models, 30, seed=1)
    before = per_line(warm, warmtook)
    for name in ("b", "c"):
        assert not before[name]["errors"] and before[name]["exceptions"] == 0, before[name]
    time.sleep(0.3)
    rss0, fds0 = proc_figures(gw.pid)

    hung = sims["a"][0]

    def hang():
        time.sleep(0.5)
        hung.send_signal(signal.SIGSTOP)
        time.sleep(2)
        hung.send_signal(signal.SIGCONT)

    out, took = round_(ports["modbus-tcp"], models, REQUESTS, seed=2, during=hang)
    lines = per_line(out, took)
    st = status(ports)
    deadline = time.time() + 5
    rss1, fds1 = proc_figures(gw.pid)
    while fds1 > fds0 and time.time() < deadline:
        time.sleep(0.1)
        rss1, fds1 = proc_figures(gw.pid)
    figures = {"seconds": round(took, 2), "warm": {k: {"per_s": round(v["per_s"]), "p99_ms": round(v["p99_ms"], 1)}
                                                   for k, v in before.items()},
               "round": {k: {"answers": v["answers"], "exceptions": v["exceptions"], "per_s": round(v["per_s"]),
                             "p99_ms": round(v["p99_ms"], 1)} for k, v in lines.items()},
               "rss_kb": [rss0, rss1], "fds": [fds0, fds1],
               "line_a": {k: st["lines"][0]["counters"][k] for k in ("timeouts", "crc_errors", "deadline_dropped",
                                                                     "offline_answered")}}
    print(json.dumps(figures, indent=1))
    (tmp_path / "figures.json").write_text(json.dumps(figures, indent=1))

    per_client = REQUESTS
    for name in ("a", "b", "c"):
        assert not lines[name]["errors"], (name, lines[name]["errors"][:5])
        assert lines[name]["answers"] == per_client * sum(1 for k in range(CLIENTS) if LINES[k % 3][0] == name)
    assert lines["a"]["exceptions"] > 0, "line a was not faulted: the test proves nothing"
    for name in ("b", "c"):
        assert lines[name]["exceptions"] == 0, f"line {name} felt line a's faults"
        # Their pace: the clients of b and c finish their share with line a's
        # hang in the middle of it; none of them waited on a.
        assert lines[name]["p99_ms"] < 1000, f"line {name}: p99 {lines[name]['p99_ms']:.0f} ms"
    assert [l["name"] for l in st["lines"]] == ["a", "b", "c"]
    assert st["lines"][0]["counters"]["timeouts"] > 0
    assert st["lines"][1]["counters"]["timeouts"] == 0 and st["lines"][2]["counters"]["timeouts"] == 0
    assert fds1 <= fds0, f"descriptors: {fds0} before, {fds1} after"
    if not request.config.getoption("--sanitized"):
        assert rss1 - rss0 < 16 * 1024, f"resident memory grew from {rss0} to {rss1} kB"


class DeviceServer(Relay):
    """A serial device server in front of `plcrtu sim --tcp`: it can drop its
    connections as an idle timeout does (drop), stop listening and listen
    again on the same port (down, up), and keep one station silent."""

    def __init__(self, upstream):
        self.silent = None
        super().__init__(upstream, lambda data, requests: requests and data[0] == self.silent)

    def up(self):
        import socket
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # The same port again: a connection being closed may hold it a moment.
        deadline = time.monotonic() + 5
        while True:
            try:
                self.server.bind(("127.0.0.1", self.port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.server.listen(4)
        threading.Thread(target=self._accept, args=(self.server,), daemon=True).start()

    def down(self):
        self.server.close()
        self.drop()


@pytest.fixture
def device(tool):
    if tool.windows:
        pytest.skip("the device server stands in on loopback for the native gateway")
    sim = tool.start(["sim", "--tcp", "127.0.0.1:0", "--stations", "1,7"])
    try:
        d = DeviceServer(int(wait_line(sim, "plcrtu sim").rsplit(":", 1)[1]))
        yield d
        d.down()
    finally:
        stop(sim)


def test_a_connection_the_device_server_dropped_is_opened_again_for_the_next_request(tool, device):
    from gwcommon import Gateway
    g = Gateway(tool, ["--tcp", f"127.0.0.1:{device.port}", "--timeout", "300", "--retries", "1"])
    try:
        c = Raw(g.port)
        assert c.read_regs(1, 0, 2) == [0, 0]
        for _ in range(3):
            device.drop()  # the device server's idle timeout
            time.sleep(0.2)
            t0 = time.monotonic()
            assert c.read_regs(1, 0, 2) == [0, 0], "answered from the controller, not 0A"
            assert time.monotonic() - t0 < 1.0, "within the request's deadline"
        c.close()
    finally:
        g.close()


def test_a_signal_stops_serve_during_a_silent_stations_timeout(tool, device):
    from gwcommon import Gateway
    device.silent = 7
    g = Gateway(tool, ["--tcp", f"127.0.0.1:{device.port}", "--timeout", "20000", "--retries", "3",
                       "--request-deadline", "60000"])
    c = Raw(g.port)
    c.sock.sendall(Raw.adu(1, 7, bytes([3, 0, 0, 0, 1])))
    time.sleep(0.5)  # the exchange is on the line, waiting for the silent station
    t0 = time.monotonic()
    g.proc.send_signal(signal.SIGTERM)
    try:
        g.proc.wait(5)
    finally:
        g.close()
        c.close()
    took = time.monotonic() - t0
    assert took < 0.5, f"serve took {took:.2f} s to stop"


def test_the_journal_says_each_change_of_the_line_and_of_a_station_once(tool, device):
    from gwcommon import Gateway
    g = Gateway(tool, ["--tcp", f"127.0.0.1:{device.port}", "--timeout", "100", "--retries", "1",
                       "--offline-after", "2", "--backoff", "200"])
    try:
        c = Raw(g.port, timeout=10)
        assert c.read_regs(7, 0, 1) == [0]
        device.silent = 7
        for _ in range(4):
            c.ask(7, bytes([3, 0, 0, 0, 1]))
        device.silent = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and c.ask(7, bytes([3, 0, 0, 0, 1]))[0] != 3:
            time.sleep(0.1)
        # The line fails (the device server gone) and comes back.
        device.down()
        c.ask(1, bytes([3, 0, 0, 0, 1]))
        device.up()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and c.ask(1, bytes([3, 0, 0, 0, 1]))[0] != 3:
            time.sleep(0.1)
        c.close()
        time.sleep(0.2)
        said = [e for e in g.errors if e.startswith("plcrtu serve: line ")]
        offline = [e for e in said if "station 7 offline after 2 requests" in e]
        back = [e for e in said if "station 7 answers again" in e]
        failed = [e for e in said if " failed: " in e]
        again = [e for e in said if e.endswith(" open again")]
        assert (len(offline), len(back)) == (1, 1), said
        assert len(failed) >= 1 and len(again) == 1, said
        assert len(failed) <= 2, said  # the drop, and at most the reopen that found nobody listening
    finally:
        g.close()

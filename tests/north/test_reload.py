"""serve's reload (SIGHUP, as systemctl reload sends it): one serve process
with two simulated lines, each on a listener of its own and each published
to a mosquitto started by the test. A bad file is refused and the service
runs on as it was; a good one restarts only what changed, while a Modbus
TCP client of the line that did not change keeps its connection and its
answers. Also the systemd notify messages around a reload and the watchdog
that a stuck north stops, seen through a unix datagram socket the test
makes in place of systemd's.

  /usr/bin/python3 -m pytest test_reload.py --tool ../../build/native/bin/plcrtu
"""
import json
import os
import queue
import socket
import sys
import threading
import time
import urllib.request

import pytest

from conftest import Subscriber

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gwcommon import D100, Raw  # noqa: E402
from ports import free_port  # noqa: E402
from reload import Reader, reload  # noqa: E402
from tooltest import stop  # noqa: E402

D200 = D100 + 100


def line_text(name, port, tags):
    return (f'[[line]]\nname = "{name}"\nsim = true\ntags = "{tags}"\ninterval_ms = 100\n\n'
            f'[[listen]]\nmodbus_tcp = "127.0.0.1:{port}"\nline = "{name}"\n\n')


def plant_text(tmp_path, broker, lines, http):
    text = "".join(line_text(n, p, f"{n}.csv") for n, p in lines)
    return text + (f'[serve]\nhttp = "127.0.0.1:{http}"\n\n'
                   f'[mqtt]\nurl = "{broker.url}"\nbuffer = "{tmp_path / "buffer"}"\nreconnect_max = 1\n')


class Serve:
    """serve of the file, its standard error read line by line."""

    def __init__(self, tool, path, http, env=None):
        self.http = http
        self.proc = tool.start(["--config", str(path), "serve"], env=env)
        self.err = queue.Queue()
        threading.Thread(target=lambda: [self.err.put(ln.rstrip("\n")) for ln in self.proc.stderr],
                         daemon=True).start()
        deadline = time.time() + 30
        for line in self.proc.stdout:
            if line.strip() == "plcrtu serve: ready":
                break
            if time.time() > deadline:
                break
        else:
            stop(self.proc)
            raise AssertionError("serve did not get ready: " + "\n".join(self.said(0)))

    def said(self, wait=0.0):
        lines, deadline = [], time.time() + wait
        while True:
            try:
                lines.append(self.err.get(timeout=max(0.0, deadline - time.time())))
            except queue.Empty:
                return lines

    def reload(self, timeout=20):
        """SIGHUP; the line serve says of it."""
        return reload(self.proc, self.err, timeout)

    def get(self, page):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http}{page}", timeout=10) as r:
            return r.read().decode()

    def metrics(self):
        return self.get("/metrics")

    def close(self):
        stop(self.proc)


@pytest.fixture
def plant(tool, broker, tmp_path):
    (tmp_path / "a.csv").write_text("name,station,element,type\nspeed,1,d100,u16\n")
    (tmp_path / "b.csv").write_text("name,station,element,type\nlevel,1,d200,u16\n")
    ports = {"a": free_port(), "b": free_port(), "http": free_port()}
    path = tmp_path / "plant.toml"
    good = plant_text(tmp_path, broker, [("a", ports["a"]), ("b", ports["b"])], ports["http"])
    path.write_text(good)
    sub = Subscriber(broker.port, ["plcrtu/#"], client_id="reload-sub")
    serve = Serve(tool, path, ports["http"])
    sub.wait(lambda m: {"plcrtu/a/1/speed", "plcrtu/b/1/level"} <= {t for t, *_ in m}, what="both lines' tags")
    try:
        yield serve, sub, path, good, ports
    finally:
        serve.close()
        sub.close()


def online(sub, line, since):
    return [t for t, p, _, _, at in sub.take() if t == f"plcrtu/{line}/status" and p == b"online" and at > since]


def published_after(sub, topic, since):
    return [t for t, _, _, _, at in sub.take() if t == topic and at > since]


# What is added to the good file, and the line of it the refusal names.
@pytest.mark.parametrize("bad, at", [
    # A syntax error: the file does not parse.
    ("[[line]\nname = \"c\"\n", 0),
    # Well formed, but a second listener on line a's port.
    ('[[listen]]\nmodbus_tcp = "127.0.0.1:{a}"\nline = "b"\n', 1),
    # A tag file that is not there.
    ('[[line]]\nname = "c"\nsim = true\ntags = "missing.csv"\n', 3),
], ids=["syntax", "duplicate-listener", "missing-tags"])
def test_a_bad_file_is_refused_and_the_service_runs_on(plant, bad, at):
    serve, sub, path, good, ports = plant
    reader = Reader(Raw(ports["a"]), D100)
    try:
        n = good.count("\n") + 1
        path.write_text(good + bad.format(a=ports["a"]))
        before = time.time()
        said = serve.reload()
        # Named at its place in the file.
        assert said.startswith(f"plcrtu serve: reload refused: {path}:{n + at}:"), said
        assert "runs on as it was" in said
        # The same listeners answer; the same norths publish, not restarted.
        sub.wait(lambda m: published_after(sub, "plcrtu/a/1/speed", before + 0.5) and
                 published_after(sub, "plcrtu/b/1/level", before + 0.5), what="publishing after the refusal")
        assert not online(sub, "a", before) and not online(sub, "b", before)
        b = Raw(ports["b"])
        assert b.read_regs(1, D200, 1) == [0]
        b.close()
        assert 'plcrtu_reloads_total{result="refused"} 1' in serve.metrics()
        assert 'plcrtu_reloads_total{result="ok"} 0' in serve.metrics()
        assert reader.goes_on(), (reader.failures, reader.reads)
    finally:
        reader.stop()
    assert not reader.failures, reader.failures


def test_a_changed_tag_file_restarts_that_line_s_north_only(plant, tmp_path):
    serve, sub, path, good, ports = plant
    reader = Reader(Raw(ports["a"]), D100)
    try:
        assert json.loads(serve.get("/status.json"))["reload"] is None
        (tmp_path / "b.csv").write_text("name,station,element,type\nlevel,1,d200,u16\ndepth,1,d201,u16\n")
        before = time.time()
        said = serve.reload()
        assert said == "plcrtu serve: reload: line a unchanged; line b: tags changed, scan and north restarted", said
        # B's north connects anew and publishes the new tag; A's goes on.
        sub.wait(lambda m: online(sub, "b", before) and published_after(sub, "plcrtu/b/1/depth", before),
                 what="line b's new online and its new tag")
        sub.wait(lambda m: len(published_after(sub, "plcrtu/a/1/speed", before)) >= 5, what="line a publishing on")
        assert not online(sub, "a", before)
        time.sleep(0.5)
        # A's client: its one connection answered throughout (a closed one
        # fails its next read).
        assert 'plcrtu_reloads_total{result="ok"} 1' in serve.metrics()
        assert reader.goes_on(), (reader.failures, reader.reads)
    finally:
        reader.stop()
    assert not reader.failures, reader.failures


def test_an_added_line_starts_and_a_removed_one_stops_and_frees_its_port(plant, tmp_path, broker):
    serve, sub, path, good, ports = plant
    reader = Reader(Raw(ports["a"]), D100)
    b = Raw(ports["b"])
    try:
        (tmp_path / "c.csv").write_text("name,station,element,type\nflow,1,d300,u16\n")
        c_port = free_port()
        path.write_text(plant_text(tmp_path, broker, [("a", ports["a"]), ("c", c_port)], ports["http"]))
        before = time.time()
        said = serve.reload()
        assert said == ("plcrtu serve: reload: line a unchanged; "
                        "line c: added, started, tags added, scan and north started; "
                        "line b: removed, stopped, scan and north stopped"), said
        # B's client is closed with its listener, and its port is free: no
        # one answers there, and it binds (SO_REUSEADDR, as the closed
        # connection's TIME_WAIT is serve's; a listener would still refuse).
        assert b.closed()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", ports["b"]), timeout=5)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", ports["b"]))
            s.listen()
        c = Raw(c_port)
        c.write_regs(1, D100 + 200, [55])
        assert c.read_regs(1, D100 + 200, 1) == [55]
        c.close()
        sub.wait(lambda m: online(sub, "c", before) and published_after(sub, "plcrtu/c/1/flow", before),
                 what="line c published")
        # B's north said offline on its way out.
        sub.wait(lambda m: any(t == "plcrtu/b/status" and p == b"offline" and at > before
                               for t, p, _, _, at in m), what="line b's offline")
        assert reader.goes_on(), (reader.failures, reader.reads)
    finally:
        reader.stop()
        b.close()
    assert not reader.failures, reader.failures


class Notify:
    """A unix datagram socket in place of systemd's notify socket."""

    def __init__(self, tmp_path):
        self.path = str(tmp_path / "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.got = []

    def take(self, seconds):
        """Every message in the next seconds, with the time it came."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                self.got.append((time.time(), self.sock.recv(4096).decode()))
            except socket.timeout:
                pass
        return self.got

    def close(self):
        self.sock.close()


def service_env(notify, **more):
    env = dict(os.environ, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC="900000")
    env.pop("WATCHDOG_PID", None)
    env.update(more)
    return env


@pytest.fixture
def notify(tmp_path):
    n = Notify(tmp_path)
    yield n
    n.close()


def one_line_plant(tmp_path, broker):
    (tmp_path / "b.csv").write_text("name,station,element,type\nlevel,1,d200,u16\n")
    http = free_port()
    path = tmp_path / "plant.toml"
    path.write_text(plant_text(tmp_path, broker, [("b", free_port())], http))
    return path, http


def test_the_watchdog_goes_on_and_a_reload_says_reloading_then_ready(tool, broker, tmp_path, notify):
    path, http = one_line_plant(tmp_path, broker)
    serve = Serve(tool, path, http, env=service_env(notify))
    try:
        got = notify.take(2.0)
        assert any("READY=1" in m for _, m in got), got
        assert sum("WATCHDOG=1" in m for _, m in got) >= 3, got
        serve.reload()
        got = [m for _, m in notify.take(1.0)]
        reloading = [i for i, m in enumerate(got) if "RELOADING=1" in m]
        assert reloading and "MONOTONIC_USEC=" in got[reloading[0]], got
        assert any("READY=1" in m for m in got[reloading[0] + 1:]), got
    finally:
        serve.close()


def test_a_stuck_north_stops_the_watchdog(tool, broker, tmp_path, notify):
    path, http = one_line_plant(tmp_path, broker)
    serve = Serve(tool, path, http, env=service_env(notify, PLCRTU_TEST_STALL_NORTH="b"))
    try:
        got = notify.take(3.0)
        assert any("READY=1" in m for _, m in got), got
        # The line itself and the servers stay alive; the north stalls after
        # the first scan, and past the bound the pings stop for good.
        stuck = [at for at, m in got if "stuck: scan or north of line b" in m]
        assert stuck, got
        assert not [m for at, m in got if at > stuck[0] and "WATCHDOG=1" in m], got
        assert any("PLCRTU_TEST_STALL_NORTH" in ln for ln in serve.said(0.2))
    finally:
        serve.close()


def shared_text(tmp_path, broker, port, http, b_settings):
    """Lines a (unit 1) and b (unit 2) on one shared listener."""
    return (f'[[line]]\nname = "a"\nsim = true\nsim_stations = [1]\ntags = "a.csv"\ninterval_ms = 100\n\n'
            f'[[line]]\nname = "b"\nsim = true\nsim_stations = [2]\n{b_settings}\n'
            f'tags = "b.csv"\ninterval_ms = 100\n\n'
            f'[[listen]]\nmodbus_tcp = "127.0.0.1:{port}"\n[listen.units]\n"1" = "a"\n"2" = "b"\n\n'
            f'[serve]\nhttp = "127.0.0.1:{http}"\n\n'
            f'[mqtt]\nurl = "{broker.url}"\nbuffer = "{tmp_path / "buffer"}"\nreconnect_max = 1\n')


# A setting of the gateway's line (its timeout), and one of its transport
# (the baud rate, part of the line's description).
@pytest.mark.parametrize("changed", ["timeout_ms = 300", "timeout_ms = 200\nbaud = 9600"], ids=["timeout", "baud"])
def test_a_reopened_line_on_a_shared_listener_keeps_the_listener_s_clients(tool, broker, tmp_path, changed):
    (tmp_path / "a.csv").write_text("name,station,element,type\nspeed,1,d100,u16\n")
    (tmp_path / "b.csv").write_text("name,station,element,type\nlevel,2,d200,u16\n")
    port, http = free_port(), free_port()
    path = tmp_path / "plant.toml"
    path.write_text(shared_text(tmp_path, broker, port, http, "timeout_ms = 200"))
    sub = Subscriber(broker.port, ["plcrtu/#"], client_id="reload-shared")
    serve = Serve(tool, path, http)
    reader = Reader(Raw(port), D100)
    other = Raw(port)
    try:
        sub.wait(lambda m: {"plcrtu/a/1/speed", "plcrtu/b/2/level"} <= {t for t, *_ in m}, what="both lines' tags")
        other.write_regs(2, D200, [42])
        path.write_text(shared_text(tmp_path, broker, port, http, changed))
        before = time.time()
        said = serve.reload()
        assert said == ("plcrtu serve: reload: line a unchanged; "
                        "line b: line settings changed, reopened, scan and north restarted"), said
        # The connection that asked b before asks the reopened b now: the
        # same socket, routed anew (the simulator's memory is the new line's).
        assert other.read_regs(2, D200, 1) == [0]
        other.write_regs(2, D200, [43])
        assert other.read_regs(2, D200, 1) == [43]
        sub.wait(lambda m: online(sub, "b", before), what="line b's north anew")
        assert not online(sub, "a", before)
        assert reader.goes_on(), (reader.failures, reader.reads)
    finally:
        reader.stop()
        other.close()
        serve.close()
        sub.close()
    assert not reader.failures, reader.failures


def test_a_listener_that_cannot_bind_fails_the_reload_in_part_and_says_so(plant, tmp_path, broker):
    serve, sub, path, good, ports = plant
    (tmp_path / "c.csv").write_text("name,station,element,type\nflow,1,d300,u16\n")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        c_port = taken.getsockname()[1]
        path.write_text(plant_text(tmp_path, broker, [("a", ports["a"]), ("b", ports["b"]), ("c", c_port)],
                                   ports["http"]))
        said = serve.reload()
    # The file checked; the port was another program's: said, not hidden,
    # and counted as refused, while a and b serve on.
    assert said.startswith(f"plcrtu serve: reload failed in part: line c: cannot listen on 127.0.0.1:{c_port}"), said
    assert "done: line a unchanged; line b unchanged; line c: added, started" in said, said
    assert 'plcrtu_reloads_total{result="refused"} 1' in serve.metrics()
    a = Raw(ports["a"])
    assert a.read_regs(1, D100, 1) == [0]
    a.close()


def test_a_setting_of_the_whole_process_is_refused_by_name(plant):
    serve, sub, path, good, ports = plant
    moved = free_port()
    text = good.replace(f'http = "127.0.0.1:{ports["http"]}"', f'http = "127.0.0.1:{moved}"')
    path.write_text(text)
    n = text.split("\n").index(f'http = "127.0.0.1:{moved}"') + 1
    said = serve.reload()
    assert said.startswith(f"plcrtu serve: reload refused: {path}:{n}:"), said
    assert "changed; it takes a restart" in said and "runs on as it was" in said, said
    # The status page stays where it was.
    assert 'plcrtu_reloads_total{result="refused"} 1' in serve.metrics()

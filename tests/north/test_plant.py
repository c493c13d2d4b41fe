"""One serve process as the plant's service: two lines of one file, each a
simulated controller on a pty (plcrtu sim --pty) opened as a serial line,
each served to Modbus TCP clients (mbpoll, libmodbus) on a listener of its
own while serve scans both lines' tags itself and publishes them to a
mosquitto started by the test; the status page (in headless Chromium, as a
person sees it) and /metrics show the tags and the north.

  /usr/bin/python3 -m pytest test_plant.py --tool ../../build/native/bin/plcrtu \
      --libmodbus-client ../../build/native/bin/plcrtu_libmodbus_client
"""
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from conftest import Gate, Subscriber

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser as chromium  # noqa: E402
from gwcommon import D100, Raw  # noqa: E402
from ports import free_port  # noqa: E402
from prometheus import NotInstalled as PrometheusNotInstalled, Prometheus  # noqa: E402
from tooltest import stop  # noqa: E402

D200 = D100 + 100
DASHBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "grafana-dashboard.json")


@pytest.fixture
def lines(pty_sims):
    """The two lines' transports: a simulator on a pty each."""
    return {name: f'serial = "{pty_sims(name).path}"\n' for name in ("a", "b")}


def plant_file(tmp_path, broker, lines=None, extra="", mqtt_extra=""):
    """The plant's file; lines: each line's transport keys (the built-in
    simulator where none are given)."""
    lines = lines or {}
    (tmp_path / "a.csv").write_text("name,station,element,type,unit\nspeed,1,d100,u16,rpm\n"
                                    "torque,1,d101,s16,Nm\nflow,1,d102,f32,m3/h\n")
    (tmp_path / "b.csv").write_text("name,station,element,type\nlevel,1,d200,u16\n")
    ports = {"a": free_port(), "b": free_port(), "http": free_port()}
    path = tmp_path / "plant.toml"
    path.write_text(f'''
[[line]]
name = "a"
{lines.get("a", "sim = true")}
tags = "a.csv"
interval_ms = 100

[[line]]
name = "b"
{lines.get("b", "sim = true")}
tags = "b.csv"
{extra}
[[listen]]
modbus_tcp = "127.0.0.1:{ports['a']}"
line = "a"

[[listen]]
modbus_tcp = "127.0.0.1:{ports['b']}"
line = "b"

[serve]
http = "127.0.0.1:{ports['http']}"

[poll]
interval_ms = 200

[mqtt]
url = "{broker.url}"
buffer = "{tmp_path / 'buffer'}"
reconnect_max = 1
{mqtt_extra}''')
    return path, ports


class Plant:
    def __init__(self, tool, path, ports):
        self.ports = ports
        self.proc = tool.start(["--config", str(path), "serve"])
        # Its output read by a thread of its own: the lines come in a burst.
        said = queue.Queue()
        threading.Thread(target=lambda: [said.put(ln.strip()) for ln in self.proc.stdout] + [said.put(None)],
                         daemon=True).start()
        deadline = time.time() + 30
        try:
            while True:
                line = said.get(timeout=max(0.1, deadline - time.time()))
                assert line is not None, f"serve exited: {self.proc.stderr.read()}"
                if line == "plcrtu serve: ready":
                    break
        except BaseException:
            stop(self.proc)  # never left behind by a start that failed
            raise

    def get(self, page):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ports['http']}{page}", timeout=10) as r:
            return r.read().decode()

    def status(self):
        return {l["name"]: l for l in json.loads(self.get("/status.json"))["lines"]}

    def end(self, sig=signal.SIGTERM):
        """Stops serve; its standard error (the norths' statistics)."""
        self.proc.send_signal(sig)
        _, err = self.proc.communicate(timeout=30)
        return err

    def close(self):
        stop(self.proc)


def ts_of(p):
    import datetime
    return datetime.datetime.strptime(p["ts"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def mbpoll(port, addr, *values, count=1):
    """mbpoll, the libmodbus master, once over Modbus TCP: writes values to
    the holding registers from addr on, or reads count of them."""
    if not shutil.which("mbpoll"):
        pytest.skip("mbpoll is not installed (Debian package mbpoll)")
    args = ["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-0", "-1", "-o", "5", "-t", "4", "-r", str(addr)]
    args += ["127.0.0.1"] + [str(v) for v in values] if values else ["-c", str(count), "127.0.0.1"]
    p = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, f"mbpoll at {addr}: {p.stdout[-400:]} {p.stderr}"
    got = {}
    for line in p.stdout.splitlines():
        if line.startswith("[") and "]:" in line:
            ref, val = line.split("]:")
            got[int(ref[1:])] = int(val.split()[0])
    return [got[a] for a in range(addr, addr + count)] if not values else None


def s16(v):
    return struct.unpack(">H", struct.pack(">h", v))[0]


def served_metrics(text):
    """The names of the metric families an exposition serves (histograms by their series' names)."""
    return {line.split("{")[0].split(" ")[0] for line in text.splitlines() if line and not line.startswith("#")}


def dashboard_metrics():
    with open(DASHBOARD) as f:
        d = json.load(f)
    return {name for p in d["panels"] for t in p.get("targets", []) for name in re.findall(r"plcrtu_\w+", t["expr"])}


def north_panels(tmp_path, ports):
    """The Grafana dashboard's north queries on a Prometheus that scrapes the
    plant: each one Prometheus takes, with data for both lines."""
    try:
        prom = Prometheus(str(tmp_path / "prometheus"), f"127.0.0.1:{ports['http']}")
    except PrometheusNotInstalled:
        return  # the names are checked against /metrics all the same
    try:
        prom.wait("plcrtu_north_published_total")
        time.sleep(2.5)  # a rate needs two scrapes in its window
        with open(DASHBOARD) as f:
            exprs = [t["expr"] for p in json.load(f)["panels"] for t in p.get("targets", [])
                     if "plcrtu_north_" in t["expr"]]
        assert exprs, "the dashboard has no panel for the north"
        for e in exprs:
            e = e.replace("$__rate_interval", "5s").replace("$line", ".*")
            assert {r["metric"]["line"] for r in prom.query(e)} == {"a", "b"}, e
    finally:
        prom.close()


def test_one_serve_serves_two_lines_and_publishes_both(tool, broker, tmp_path, schema, lines, libmodbus_client):
    path, ports = plant_file(tmp_path, broker, lines)
    sub = Subscriber(broker.port, ["plcrtu/#"], client_id="plant-sub")
    plant = Plant(tool, path, ports)
    try:
        want = {"plcrtu/a/1/speed", "plcrtu/a/1/torque", "plcrtu/a/1/flow", "plcrtu/b/1/level"}
        sub.wait(lambda m: want <= {t for t, *_ in m}, what=f"both lines' tags on {sorted(want)}")
        for t, p in sub.json("plcrtu/"):
            assert not list(schema.iter_errors(p)), (t, p)

        # Writes through each line's own listener, by mbpoll and by
        # libmodbus, show in that line's next messages with the value
        # written, and in nothing of the other line.
        mbpoll(ports["a"], D100, 4321)
        libmodbus_client(ports["a"], 1, "write", D100 + 1, s16(-17))
        libmodbus_client(ports["b"], 1, "write", D200, 777)
        written = time.time()
        after = lambda topic: [p for t, p in sub.json(topic) if t == topic and ts_of(p) > written]
        sub.wait(lambda m: len(after("plcrtu/a/1/speed")) >= 2 and len(after("plcrtu/b/1/level")) >= 2,
                 what="the messages after the writes")
        # A scan read on the line before the write may still be on its
        # way; from the next one on, every message holds the value.
        for topic, value in (("plcrtu/a/1/speed", 4321), ("plcrtu/a/1/torque", -17), ("plcrtu/b/1/level", 777)):
            got = [p["value"] for p in after(topic)][1:]
            assert got and all(v == value for v in got), (topic, got)
        assert all(p["value"] != 4321 for _, p in sub.json("plcrtu/b/"))
        # The clients read what the north publishes, through the same line,
        # each what the other wrote.
        assert libmodbus_client(ports["a"], 1, "read", D100, 2) == [4321, s16(-17)]
        assert mbpoll(ports["a"], D100, count=2) == [4321, s16(-17)]
        assert mbpoll(ports["b"], D200) == [777]

        s = plant.status()
        rows = {t["name"]: t for t in s["a"]["tags"]}
        assert set(rows) == {"speed", "torque", "flow"}
        assert rows["speed"]["value"] == "4321" and rows["speed"]["unit"] == "rpm"
        assert rows["torque"]["value"] == "-17" and rows["torque"]["quality"] == "good"
        assert rows["speed"]["station_state"] == "online" and 0 <= rows["speed"]["age_ms"] < 5000
        assert [t["value"] for t in s["b"]["tags"]] == ["777"]
        for line in ("a", "b"):
            north = s[line]["north"]
            assert north["connected"] is True and north["dropped"] == 0 and north["published"] > 0, north
        html = plant.get("/")
        assert 'id="line0-tags"' in html and 'id="line1-tags"' in html and ">4321<" in html
        metrics = plant.get("/metrics")
        assert 'plcrtu_north_connected{line="a"} 1' in metrics
        assert re.search(r'plcrtu_north_published_total\{line="b"\} [1-9]', metrics), metrics
        # Every metric the Grafana dashboard draws, the north's among them,
        # is one a plant's serve exports.
        missing = dashboard_metrics() - served_metrics(metrics)
        assert not missing, f"the dashboard draws metrics /metrics does not export: {sorted(missing)}"
        if shutil.which("promtool"):
            p = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True,
                               timeout=30)
            assert p.returncode == 0, p.stdout + p.stderr
        north_panels(tmp_path, ports)
        # The scans went through each line's queue like a client's requests:
        # the line's station answered more than the clients' five.
        assert s["a"]["stations"][0]["answers"] > 5 + 2, s["a"]["stations"]
        err = plant.end()
    finally:
        plant.close()
        sub.close()
    assert "line a: --- mqtt statistics ---" in err and "line b: --- mqtt statistics ---" in err, err


def test_set_messages_write_through_the_line_s_queue(tool, broker, tmp_path, lines):
    path, ports = plant_file(tmp_path, broker, lines, mqtt_extra="writes = true\n")
    (tmp_path / "a.csv").write_text("name,station,element,type,writable\nsetpoint,1,d100,f32,yes\n"
                                    "lamp,1,Y3,bool,yes\nfixed,1,d110,u16,no\n")
    sub = Subscriber(broker.port, ["plcrtu/a/1/#"], client_id="plant-writes")
    mqtt = pytest.importorskip("paho.mqtt.client")
    pub = mqtt.Client(client_id="plant-pub", protocol=mqtt.MQTTv311)
    pub.connect("127.0.0.1", broker.port)
    pub.loop_start()
    plant = Plant(tool, path, ports)
    client = Raw(ports["a"])
    try:
        sub.wait(lambda m: any(t == "plcrtu/a/1/setpoint" for t, *_ in m), what="the first value")
        time.sleep(0.3)  # the north subscribes once connected
        for n, (tag, payload, ok) in enumerate([("setpoint", "22.5", True), ("lamp", "true", True),
                                                ("fixed", "5", False)]):
            pub.publish(f"plcrtu/a/1/{tag}/set", payload, qos=1).wait_for_publish()
            sub.wait(lambda m: len([t for t, *_ in m if t.endswith("/set/result")]) >= n + 1,
                     what=f"the result of {tag} <- {payload}")
            result = [p for t, p in sub.json() if t == f"plcrtu/a/1/{tag}/set/result"][-1]
            assert result["ok"] is ok, (tag, result)
        # What the set messages wrote is in the controller, as a client reads it.
        assert client.read_regs(1, D100, 2) == list(struct.unpack(">2H", struct.pack(">f", 22.5)))
        assert client.ask(1, struct.pack(">BHH", 1, 0x6003, 1)) == bytes([1, 1, 1])  # Y3
        assert client.read_regs(1, D100 + 10, 1) == [0]
        sub.wait(lambda m: any(t == "plcrtu/a/1/setpoint" and b'"value":22.5' in p for t, p, *_ in m),
                 what="the written value published")
    finally:
        client.close()
        pub.loop_stop()
        plant.close()
        sub.close()


def test_a_silent_station_goes_bad_then_stale_and_good_again_north_and_on_the_page(tool, tcp_sim, broker, tmp_path):
    rc, _, err = tool.run(tcp_sim + ["write", "d100", "7"])
    assert rc == 0, err
    gate = Gate(int(tcp_sim[1].rsplit(":", 1)[1]))
    line = f'tcp = "127.0.0.1:{gate.port}"\ntimeout_ms = 100\noffline_after = 2\nbackoff_ms = 1500\n'
    path, ports = plant_file(tmp_path, broker, {"a": line})
    (tmp_path / "a.csv").write_text("name,station,element,type\nspeed,1,d100,u16\n")
    sub = Subscriber(broker.port, ["plcrtu/a/1/#"], client_id="plant-stale")
    plant = Plant(tool, path, ports)
    try:
        sub.wait(lambda m: len(m) >= 3, what="good values")
        gate.shut.set()
        sub.wait(lambda m: any(b'"stale"' in x[1] for x in m), what="stale")
        row = plant.status()["a"]["tags"][0]
        assert row["quality"] == "stale" and row["value"] == "7" and row["station_state"] == "offline", row
        rc, _, err = tool.run(tcp_sim + ["write", "d100", "8"])
        assert rc == 0, err
        gate.shut.clear()
        sub.wait(lambda m: any(b'"value":8' in x[1] for x in m), timeout=10, what="good again")
    finally:
        plant.close()
        gate.close()
    got = [p for _, p in sub.json()]
    sub.close()
    qualities = [p["quality"] for p in got]
    collapsed = [q for i, q in enumerate(qualities) if i == 0 or q != qualities[i - 1]]
    assert collapsed == ["good", "bad", "stale", "good"], qualities
    for p in got:
        if p["quality"] == "stale":
            assert p["value"] == 7 and "backoff" in p["error"], p
        if p["quality"] == "bad":
            assert p["value"] is None and "station 1" in p["error"], p


def made(err, line):
    m = re.search(rf"line {line}: --- mqtt statistics ---\n(\d+) messages made.*?(\d+) dropped at the bound", err, re.S)
    assert m, err
    return int(m[1]), int(m[2])


def seqs(sub, prefix):
    return sorted({p["seq"] for _, p in sub.json(prefix) if "seq" in p})


def test_the_broker_stopped_for_10_s_loses_nothing_of_either_line(tool, broker, tmp_path, lines):
    path, ports = plant_file(tmp_path, broker, lines)
    sub = Subscriber(broker.port, ["plcrtu/a/1/#", "plcrtu/b/1/#"], client_id="plant-outage")
    plant = Plant(tool, path, ports)
    try:
        sub.wait(lambda m: len(m) >= 40, what="the first messages")
        broker.stop()
        time.sleep(10)
        broker.start()
        time.sleep(3)
        err = plant.end()
    finally:
        plant.close()
    try:
        for line in ("a", "b"):
            n, dropped = made(err, line)
            assert dropped == 0 and n > 0
            sub.wait(lambda m: len(seqs(sub, f"plcrtu/{line}/")) >= n, timeout=60, what=f"all {n} of line {line}")
            assert seqs(sub, f"plcrtu/{line}/") == list(range(1, n + 1)), line
    finally:
        sub.close()


def test_a_kill_9_loses_nothing_and_seq_goes_on(tool, broker, tmp_path, lines):
    path, ports = plant_file(tmp_path, broker, lines)
    sub = Subscriber(broker.port, ["plcrtu/a/1/#"], client_id="plant-kill")
    plant = Plant(tool, path, ports)
    try:
        sub.wait(lambda m: len(m) >= 30, what="the first messages")
        broker.stop()
        time.sleep(2)
        plant.end(signal.SIGKILL)
        plant = Plant(tool, path, ports)
        time.sleep(1)
        broker.start()
        time.sleep(3)
        err = plant.end()
    finally:
        plant.close()
    try:
        n, dropped = made(err, "a")
        assert dropped == 0
        # seq goes on from the first run's: the second run's last is past
        # every one the first made.
        sub.wait(lambda m: len(seqs(sub, "plcrtu/a/")) >= 30 + n, timeout=60, what="both runs' messages")
        got = seqs(sub, "plcrtu/a/")
        assert got == list(range(1, got[-1] + 1)), f"lost: {sorted(set(range(1, got[-1] + 1)) - set(got))[:20]}"
        assert got[-1] > n
    finally:
        sub.close()


REFUSED = [
    # (line b's extra keys, [mqtt]'s extra keys, the key named, words of the reason)
    ("", 'client_id = "one"\n', "mqtt.client_id", "own name and client id"),
    ("", 'topic = "plant/{tag}"\n', "mqtt.topic", "{line}"),
]


@pytest.mark.parametrize("extra,mqtt_extra,key,why", REFUSED)
def test_a_north_serve_cannot_run_is_refused_at_its_key(tool, broker, tmp_path, extra, mqtt_extra, key, why):
    path, _ = plant_file(tmp_path, broker, extra=extra, mqtt_extra=mqtt_extra)
    rc, out, err = tool.run(["--config", str(path), "serve"], timeout=60)
    assert rc == 2 and f"plant.toml:" in err and key in err and why in err, err


# What a person sees of each line's card once the page's script has run:
# the card's title, the north's line, and each tag row's cells with the
# class that colours its quality.
SEEN = """(() => {
  const out = {};
  document.querySelectorAll('table[id$="-tags"]').forEach(t => {
    const id = t.id.slice(0, -5), card = document.getElementById(id + '-card');
    const north = document.getElementById(id + '-north');
    out[card.querySelector('h3').firstChild.textContent.trim()] = {
      north: north ? north.textContent : null,
      rows: [...t.rows].slice(1).map(r => ({
        cells: [...r.cells].map(c => c.textContent.trim()),
        quality_class: r.cells[3].className}))};
  });
  return {lines: out, renewal: (document.getElementById('renewal') || {}).textContent || '',
          unrenewed: document.body.classList.contains('unrenewed'), mark: window.plantMark || 0};
})()"""


def tool_prints(tool, port, tags):
    """{tag: value} as the tool's poll prints them, read through the gateway."""
    rc, out, err = tool.run(["--modbus-tcp", f"127.0.0.1:{port}", "poll", "--tags", str(tags), "--count", "1", "--csv"])
    assert rc == 0, err
    head, row = out.splitlines()[:2]
    return dict(zip(head.split(","), row.split(",")))


def test_the_status_page_shows_the_tags_live_in_a_browser(tool, broker, tmp_path, pty_sims, libmodbus_client):
    """The page in headless Chromium, after its own script has run: each
    line's tags with their values as the tool prints them, units, quality,
    age and the station's state, and the north's state; a write through the
    gateway, a silent station and a broker gone show on the page without a
    reload, and a serve gone is said, never shown as live."""
    sims = {name: pty_sims(name) for name in ("a", "b")}
    lines = {name: f'serial = "{sim.path}"\n' for name, sim in sims.items()}
    # Line b gives a silent station up quickly.
    lines["b"] += "timeout_ms = 100\noffline_after = 2\nbackoff_ms = 60000\n"
    path, ports = plant_file(tmp_path, broker, lines)
    try:
        page = chromium.Browser(str(tmp_path / "profile"))
    except chromium.NotInstalled as e:
        pytest.skip(str(e))
    plant = None
    try:
        plant = Plant(tool, path, ports)
        libmodbus_client(ports["a"], 1, "write", D100, 1480, s16(-5), *struct.unpack(">2H", struct.pack(">f", 3.1415926)))
        libmodbus_client(ports["b"], 1, "write", D200, 250)
        printed = tool_prints(tool, ports["a"], tmp_path / "a.csv")
        page.open(f"http://127.0.0.1:{ports['http']}/")
        page.eval("window.plantMark = 1")  # a reload would lose it
        seen = page.wait(f"(s => s.lines.a && s.lines.a.rows.length === 3 && s.lines.a.rows[0].cells[1] === '1480' "
                         f"&& s.lines.b && s.lines.b.rows[0].cells[1] === '250' && s)({SEEN})",
                         what="both lines' tags with the values written")
        a, b = seen["lines"]["a"], seen["lines"]["b"]
        assert [r["cells"][0] for r in a["rows"]] == ["speed", "torque", "flow"]
        assert [r["cells"][1] for r in a["rows"]] == [printed["speed"], printed["torque"], printed["flow"]] == \
            ["1480", "-5", printed["flow"]]
        assert printed["flow"].startswith("3.14159"), printed
        assert [r["cells"][2] for r in a["rows"]] == ["rpm", "Nm", "m3/h"]
        for r in a["rows"] + b["rows"]:
            name, value, unit, quality, age, station = r["cells"]
            assert quality == "good" and r["quality_class"] == "online", r
            assert 0 <= float(age) < 5, r
            assert station == "1 online", r
        for north in (a["north"], b["north"]):
            # waiting: the messages on their way, unacknowledged yet.
            assert re.search(r"^north connected · [1-9]\d* published · \d+ waiting · 0 dropped", north), north

        # A write through the gateway's listener shows on the open page.
        libmodbus_client(ports["a"], 1, "write", D100, 4321)
        page.wait(f"({SEEN}).lines.a.rows[0].cells[1] === '4321'", what="speed 4321 after the write")

        # A silent station: its tag goes bad, then stale with its last good
        # value, and the station offline, while line a goes on.
        sims["b"].pause()
        row = page.wait(f"(s => s.lines.b.rows[0].cells[3] === 'stale' && s.lines.b.rows[0])({SEEN})",
                        what="line b's tag stale")
        assert row["cells"][1] == "250" and row["cells"][5] == "1 offline" and row["quality_class"] == "failing", row
        assert page.eval(f"({SEEN}).lines.a.rows[0].cells[3]") == "good"

        # The broker gone: the north not connected, its messages piling up
        # in the buffer; back, connected, and the buffer sent.
        broker.stop()
        waiting = lambda north: int(re.search(r"(\d+) waiting", north)[1])
        north = page.wait(f"(s => /^north not connected · \\d+ published · ([3-9]\\d|\\d{{3,}}) waiting/"
                          f".test(s.lines.a.north) && s.lines.a.north)({SEEN})",
                          what="line a's north not connected, 30 messages waiting")
        assert " 0 dropped" in north, north
        broker.start()
        north = page.wait(f"(s => /^north connected · \\d+ published · \\d waiting/.test(s.lines.a.north) "
                          f"&& s.lines.a.north)({SEEN})", timeout=30,
                          what="line a's north connected again, its buffer sent")
        assert waiting(north) < 10, north

        # All of it without a reload.
        assert page.eval("window.plantMark") == 1 and page.navigations() == 1
        shot = page.screenshot()
        assert shot[:8] == b"\x89PNG\r\n\x1a\n"

        # serve gone: the page says it is no longer renewed.
        plant.end()
        gone = page.wait(f"(s => s.unrenewed && s)({SEEN})", what="the page told it is not renewed")
        assert "not renewed since" in gone["renewal"], gone
    finally:
        if plant:
            plant.close()
        page.close()

"""The status page in headless Chromium: after a known run of requests (good
ones, a gateway exception, a dead station), the page Chromium shows carries
the same counters and station states as /status.json.

  python3 -m pytest test_status.py --tool TOOL
"""
import html.parser
import json
import os
import re
import shutil
import struct
import subprocess
import urllib.request

import pytest

from gwcommon import Gateway, Raw, serve, stop


class Cells(html.parser.HTMLParser):
    """The text of every element with an id."""

    def __init__(self):
        super().__init__()
        self.ids, self.stack = {}, []

    def handle_starttag(self, tag, attrs):
        self.stack.append(dict(attrs).get("id"))

    def handle_endtag(self, tag):
        if self.stack:
            self.stack.pop()

    def handle_data(self, data):
        for i in self.stack:
            if i:
                self.ids[i] = self.ids.get(i, "") + data


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(name):
            return shutil.which(name)
    pytest.skip("no Chromium (Debian package chromium)")


def test_status_page_shows_the_counters(tool, tmp_path):
    if tool.windows:
        pytest.skip("the page is checked on the native gateway")
    browser = chromium()
    gw = Gateway(tool, ["--sim", "--stations", "1,2", "--offline-after", "2", "--backoff", "60000"])
    try:
        c = Raw(gw.port)
        for k in range(5):
            c.write_regs(1, 0x100 + k, [k])
        assert c.read_regs(2, 0x100, 3) == [0, 0, 0]
        assert c.ask(1, bytes([0x04, 0, 0, 0, 1])) == bytes([0x84, 0x01])
        for _ in range(3):
            assert c.ask(9, struct.pack(">BHH", 3, 0, 1)) == bytes([0x83, 0x0B])
        # Asked once and never answered: not offline yet, and not online either.
        assert c.ask(5, struct.pack(">BHH", 3, 0, 1)) == bytes([0x83, 0x0B])
        c.close()
        want = gw.status()

        profile = tmp_path / "profile"
        args = [browser, "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", f"--user-data-dir={profile}",
                "--dump-dom", f"http://127.0.0.1:{gw.ports['http']}/"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        p = subprocess.run(args, capture_output=True, text=True, timeout=120)
        assert p.returncode == 0 and "<html" in p.stdout, f"chromium: {p.stderr[-2000:]}"
        cells = Cells()
        cells.feed(p.stdout)
        shown = cells.ids
        after = gw.status()
    finally:
        gw.close()

    # The page was made between the two JSON reads; nothing ran in between,
    # so only the connection counters may have moved (the browser's own).
    assert after["counters"]["requests"] == want["counters"]["requests"]
    for name, value in want["counters"].items():
        assert f"c-{name}" in shown, f"the page shows no {name}"
        assert int(shown[f"c-{name}"]) == value, f"{name}: page {shown[f'c-{name}']}, JSON {value}"
    assert want["counters"]["requests"] == 5 + 1 + 1 + 3 + 1
    assert want["counters"]["gateway_exceptions"] == 5
    assert shown["line0-state"] == "open"
    assert float(shown["l-p50"]) == pytest.approx(want["latency_ms"]["p50"], abs=0.001)
    assert int(shown["l-samples"]) == want["latency_ms"]["samples"]
    states = {s["station"]: s["state"] for s in want["lines"][0]["stations"]}
    assert states == {1: "online", 2: "online", 5: "failing", 9: "offline"}
    for st, state in states.items():
        assert shown[f"s{st}-state"] == state
    assert "station 9 offline" in shown["errors"]


class Svg(html.parser.HTMLParser):
    """The charts' series (polyline points by data-series, per svg id), the
    tiles' classes and text, and every attribute that could fetch something."""

    def __init__(self):
        super().__init__()
        self.series, self.tiles, self.fetch = {}, {}, []
        self.svg, self.tile = None, None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "svg":
            self.svg = a.get("id")
        if tag in ("polyline", "circle") and self.svg and a.get("data-series"):
            pts = ([tuple(map(float, p.split(","))) for p in a["points"].split()] if tag == "polyline"
                   else [(float(a["cx"]), float(a["cy"]))])
            self.series.setdefault(self.svg, {}).setdefault(a["data-series"], []).extend(pts)
        if a.get("id", "").endswith("-tile"):
            self.tile = a["id"]
            self.tiles[self.tile] = [a.get("class", ""), ""]
        for k in ("src", "href", "srcset", "data", "xlink:href"):
            if k in a and tag != "svg":
                self.fetch.append((tag, k, a[k]))
        # The page's own script is inline; one with a src would be fetched.
        if tag in ("link", "iframe", "img", "object", "embed") or (tag == "script" and "src" in a):
            self.fetch.append((tag, "tag", ""))

    def handle_endtag(self, tag):
        if tag == "svg":
            self.svg = None

    def handle_data(self, data):
        if self.tile:
            self.tiles[self.tile][1] += data
            if data.strip() and not data.strip().isdigit():
                self.tile = None


def browse(browser, url, profile, screenshot=None):
    args = [browser, "--headless", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--hide-scrollbars",
            f"--user-data-dir={profile}", "--window-size=1280,900"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    args += [f"--screenshot={screenshot}"] if screenshot else ["--dump-dom"]
    p = subprocess.run(args + [url], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, f"chromium: {p.stderr[-2000:]}"
    return p.stdout


def test_status_page_draws_the_last_minutes(tool, tmp_path):
    if tool.windows:
        pytest.skip("the page is checked on the native gateway")
    browser = chromium()
    gw = Gateway(tool, ["--sim", "--stations", "1,2", "--backoff", "60000"])
    try:
        c = Raw(gw.port)
        # Station 1 is read twice as often as station 2, for four seconds:
        # the charts sample once a second.
        import time
        end = time.time() + 4.2
        while time.time() < end:
            c.read_regs(1, 0x100, 2)
            c.read_regs(1, 0x100, 2)
            c.read_regs(2, 0x100, 2)
            time.sleep(0.01)
        assert c.ask(9, struct.pack(">BHH", 3, 0, 1)) == bytes([0x83, 0x0B])
        c.close()
        url = f"http://127.0.0.1:{gw.ports['http']}/"
        page = Svg()
        page.feed(browse(browser, url, tmp_path / "profile"))
        shot = tmp_path / "status.png"
        browse(browser, url, tmp_path / "profile", shot)
    finally:
        gw.close()

    assert page.fetch == [("a", "href", "/status.json"), ("a", "href", "/metrics")], page.fetch
    rate = page.series["chart-0-rate"]
    assert len(rate["station 1"]) >= 2 and len(rate["station 2"]) >= 2, rate
    # SVG's y grows downwards: twice the rate is drawn higher, over the same seconds.
    mean = {k: sum(y for _, y in v) / len(v) for k, v in rate.items()}
    assert mean["station 1"] < mean["station 2"], mean
    assert {"p50", "p90", "p99"} <= set(page.series["chart-0-latency"])
    assert "queue depth" in page.series["chart-0-queue"]
    # A station that never answered is not shown online.
    cls, text = page.tiles["s9-tile"]
    assert "online" not in cls and "never answered" in text, (cls, text)
    assert "online" in page.tiles["s1-tile"][0]
    png = shot.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 20000


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.status, r.read()


def test_a_path_that_is_not_utf8_is_shown_and_serve_goes_on(tool, tmp_path):
    """A serial path with a byte that is not UTF-8 ends up in the line's
    name, its error and the error list: every page shows it as U+FFFD, in
    well-formed UTF-8, and serve keeps serving."""
    if tool.windows:
        pytest.skip("a path's bytes as they are: the native gateway")
    bad = os.fsdecode(os.fsencode(str(tmp_path)) + b"/ttyX\xff")  # the byte as the system hands it over
    proc, ports = serve(tool, ["serve", "--serial", bad, "--modbus-tcp", "127.0.0.1:0", "--http", "127.0.0.1:0"])
    try:
        for _ in range(2):  # the page is made afresh each time
            for path in ("/status.json", "/", "/index.html", "/metrics"):
                status, body = get(ports["http"], path)
                assert status == 200, path
                text = body.decode("utf-8")  # strict: raises on a byte that is not UTF-8
                assert "ttyX\ufffd" in text, f"{path} does not show the path"
        js = json.loads(get(ports["http"], "/status.json")[1])
        line = js["lines"][0]
        assert "/ttyX\ufffd " in line["name"] and line["state"] == "down"
        assert "ttyX\ufffd" in line["error"]
        assert any("ttyX\ufffd" in e["text"] for e in js["errors"])
        metrics = get(ports["http"], "/metrics")[1].decode("utf-8")
        assert re.search(r'^plcrtu_line_up\{line="[^"]*/ttyX\ufffd [^"]*"\} 0$', metrics, re.M), metrics[:2000]
        # Still serving Modbus: the line is down, so 0A.
        c = Raw(ports["modbus-tcp"])
        assert c.ask(1, struct.pack(">BHH", 3, 0, 1)) == bytes([0x83, 0x0A])
        c.close()
        assert proc.poll() is None
    finally:
        stop(proc)


def test_stations_of_the_configuration_show_their_names_and_their_lines_state(tool, tmp_path):
    """The stations a configuration names stand on the page before anyone
    asks for them ("not asked yet"), with their names; a station of a line
    that is down is shown as down, never as online."""
    if tool.windows:
        pytest.skip("the page is checked on the native gateway")
    browser = chromium()
    config = tmp_path / "plant.toml"
    config.write_text(f"""
[serve]
http = "127.0.0.1:0"

[[line]]
name = "hall1"
sim = true
sim_stations = [1, 2]
[[line.station]]
id = 1
name = "boiler"
[[line.station]]
id = 2
[[line.station]]
id = 5
name = "pump \u00e9"

[[line]]
name = "hall2"
serial = "{tmp_path}/ttyNone"
[[line.station]]
id = 6
name = "valve"

[[listen]]
modbus_tcp = "127.0.0.1:0"
[listen.units]
"1-5" = "hall1"
"6-9" = "hall2"
""")
    proc, ports = serve(tool, ["--config", str(config), "serve"])
    try:
        c = Raw(ports["modbus-tcp"])
        assert c.read_regs(1, 0x100, 1) == [0]
        assert c.ask(7, struct.pack(">BHH", 3, 0, 1)) == bytes([0x83, 0x0A])  # hall2 is down
        c.close()
        js = json.loads(get(ports["http"], "/status.json")[1])
        shown = Cells()
        shown.feed(browse(browser, f"http://127.0.0.1:{ports['http']}/", tmp_path / "profile"))
    finally:
        stop(proc)
    hall1, hall2 = js["lines"]
    assert [(s["station"], s["name"], s["state"]) for s in hall1["stations"]] == [
        (1, "boiler", "online"), (2, None, "not_asked"), (5, "pump \u00e9", "not_asked")]
    assert hall2["state"] == "down"
    assert [(s["station"], s["name"], s["state"]) for s in hall2["stations"]] == [(6, "valve", "down"), (7, None, "down")]
    cells = shown.ids
    want = {
        "line0-s1": ("boiler", "online", "online"),
        "line0-s2": ("", "not asked yet", "not asked yet"),
        "line0-s5": ("pump \u00e9", "not asked yet", "not asked yet"),
        "line1-s6": ("valve", "line down", "line down"),
        "line1-s7": ("", "line down", "line down"),
    }
    for sid, (name, state, tile) in want.items():
        assert cells.get(f"{sid}-name", "") == name, sid
        assert cells[f"{sid}-state"] == state, sid
        assert cells[f"{sid}-tile-note"] == tile, sid
        assert cells.get(f"{sid}-tile-name", "") == name, sid

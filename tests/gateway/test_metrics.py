"""/metrics against real Prometheus tools: promtool lints the exposition
(format and naming conventions), and a Prometheus server, started here on a
free loopback port with a configuration of our own, scrapes the gateway; a
query through its HTTP API returns the request counts this test made.

  python3 -m pytest test_metrics.py --tool TOOL
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import time
import urllib.request

import pytest

from gwcommon import Gateway, Raw, D100, serve, stop
from prometheus import NotInstalled as PrometheusNotInstalled, Prometheus

GOOD, DEAD = 23, 3
DASHBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "grafana-dashboard.json")


def dashboard_queries():
    """Every PromQL expression of the Grafana dashboard, its variables filled in."""
    with open(DASHBOARD) as f:
        d = json.load(f)
    exprs = [t["expr"] for p in d["panels"] for t in p.get("targets", [])]  # a row has none
    assert exprs, "the dashboard has no queries"
    return [e.replace("$__rate_interval", "5s").replace("$line", ".*") for e in exprs]  # reads of a live station, requests to one that is not there


LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type"), r.read().decode()


def samples(text):
    """{(name, frozenset(labels)): value} of an exposition, parsed apart from the gateway."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        head, value = line.rsplit(" ", 1)
        name, labels = head, frozenset()
        if "{" in head:
            name, rest = head.split("{", 1)
            # The format's escapes: \\, \" and \n.
            labels = frozenset((k, re.sub(r"\\(.)", lambda e: "\n" if e[1] == "n" else e[1], v))
                               for k, v in LABEL.findall(rest))
        out[(name, labels)] = float(value)
    return out


@pytest.fixture
def gateway(tool):
    if tool.windows:
        pytest.skip("the metrics are scraped from the native gateway")
    gw = Gateway(tool, ["--sim", "--stations", "1,2", "--backoff", "60000"])
    try:
        c = Raw(gw.port)
        for k in range(GOOD):
            assert c.read_regs(1, D100 + k, 2) == [0, 0]
        c.write_regs(2, D100, [5])
        for _ in range(DEAD):
            assert c.ask(9, struct.pack(">BHH", 3, D100, 1)) == bytes([0x83, 0x0B])
        c.close()
        yield gw
    finally:
        gw.close()


def test_metrics_follow_the_exposition_format_and_the_counts(gateway):
    status, ctype, text = get(f"http://127.0.0.1:{gateway.ports['http']}/metrics")
    assert status == 200 and ctype.startswith("text/plain; version=0.0.4")
    promtool = shutil.which("promtool")
    if promtool:
        # promtool's lint: the format, and the naming conventions (_total
        # counters, base units, no unit-less histograms).
        p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, p.stdout + p.stderr
    m = samples(text)
    line = gateway.status()["lines"][0]["name"]

    def station(name, st):
        return m[(name, frozenset({("line", line), ("station", str(st))}))]

    assert m[("plcrtu_requests_total", frozenset())] == GOOD + 1 + DEAD
    assert station("plcrtu_station_requests_total", 1) == GOOD
    assert station("plcrtu_station_answers_total", 1) == GOOD
    assert station("plcrtu_station_no_answer_total", 9) == DEAD
    errors = {dict(k[1])["kind"]: v for k, v in m.items()
              if k[0] == "plcrtu_station_errors_total" and ("station", "9") in k[1]}
    assert errors == {"timeout": DEAD, "crc": 0, "other_station": 0, "bad_reply": 0}
    assert m[("plcrtu_station_errors_total", frozenset({("line", line), ("station", "1"), ("kind", "timeout")}))] == 0
    assert station("plcrtu_station_latency_seconds_count", 1) == GOOD
    # The buckets are cumulative and end in +Inf, which holds every answer.
    buckets = sorted((float(dict(k[1])["le"]), v) for k, v in m.items()
                     if k[0] == "plcrtu_station_latency_seconds_bucket" and ("station", "1") in k[1])
    assert buckets[-1] == (float("inf"), GOOD)
    assert all(a[1] <= b[1] for a, b in zip(buckets, buckets[1:]))
    states = {dict(k[1])["station"]: dict(k[1])["state"] for k, v in m.items() if k[0] == "plcrtu_station_state" and v == 1}
    assert states == {"1": "online", "2": "online", "9": "offline"}
    assert m[("plcrtu_line_errors_total", frozenset({("line", line), ("kind", "timeout")}))] >= DEAD
    assert m[("plcrtu_line_up", frozenset({("line", line)}))] == 1
    # Every metric the dashboard draws is one the gateway serves; the
    # north's, which a gateway without tags has not, are checked against a
    # plant's serve by the plant test (tests/north/test_plant.py).
    served = {name for name, _ in m}
    for e in dashboard_queries():
        for name in re.findall(r"plcrtu_\w+", e):
            assert name in served or name.startswith("plcrtu_north_"), f"the dashboard's {name} is not served: {e}"


def test_label_values_are_escaped_and_utf8_whatever_the_line_is_called(tool, tmp_path):
    """A serial path may hold a quote, a backslash, a newline and a byte that
    is not UTF-8: the line's label is quoted as the format wants and is
    UTF-8 (the byte as U+FFFD), so that Prometheus takes the scrape."""
    if tool.windows:
        pytest.skip("the metrics are scraped from the native gateway")
    path = os.fsencode(str(tmp_path)) + b'/tty"a\\b\nc\xff'
    proc, ports = serve(tool, ["serve", "--serial", os.fsdecode(path), "--modbus-tcp", "127.0.0.1:0",
                               "--http", "127.0.0.1:0"])
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{ports['http']}/metrics", timeout=10) as r:
            body = r.read()
    finally:
        stop(proc)
    text = body.decode("utf-8")  # strict
    promtool = shutil.which("promtool")
    if promtool:
        p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, p.stdout + p.stderr
    # The line is named by its kind, path and settings; the label, unescaped, is that.
    up = {dict(k[1])["line"]: v for k, v in samples(text).items() if k[0] == "plcrtu_line_up"}
    assert [(name.startswith("serial " + str(tmp_path) + '/tty"a\\b\nc\ufffd '), v) for name, v in up.items()] == [(True, 0)], up


def test_prometheus_scrapes_the_request_count(gateway, tmp_path):
    try:
        prom = Prometheus(str(tmp_path / "prometheus"), f"127.0.0.1:{gateway.ports['http']}")
    except PrometheusNotInstalled as e:
        pytest.skip(str(e))
    try:
        result = prom.wait('plcrtu_station_requests_total{station="1"}')
        assert len(result) == 1
        assert result[0]["metric"]["job"] == "plcrtu"
        assert float(result[0]["value"][1]) == GOOD
        # The dashboard's queries run on the real server (rates need two
        # scrapes in their window: one more second). The north's have no
        # data here: the plant test runs them on a serve with a north.
        time.sleep(2.5)
        for e in dashboard_queries():
            result = prom.query(e)
            assert result or "last_answer_age" in e or "state!=" in e or "plcrtu_north_" in e, f"no data for {e}"
        # And the target is up, as Prometheus itself sees it.
        assert float(prom.query('up{job="plcrtu"}')[0]["value"][1]) == 1
    finally:
        prom.close()

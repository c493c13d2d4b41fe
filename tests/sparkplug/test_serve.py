"""serve --config with [mqtt] sparkplug: one serve process scans two
serial lines, each the simulator on a pty and an edge node of one group, seen by the independent
host (Node: MQTT.js and Eclipse Tahu's codec) through a mosquitto started by
the test: births of both lines, a register written through the gateway's
Modbus TCP listener in the next DDATA, a DCMD written through the line's
queue, the will after kill -9, and a primary host's outage that spans a
restart of serve arriving as history.

  /usr/bin/python3 -m pytest test_serve.py --tool ../../build/native/bin/plcrtu \
      --npm-dir ../../build/native/tests/sparkplug/npm
"""
import json
import os
import queue
import re
import signal
import sys
import threading
import time
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gateway"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from gwcommon import D100, Raw  # noqa: E402
from ports import free_port  # noqa: E402
from reload import Reader, reload  # noqa: E402
from tooltest import PtySim, stop  # noqa: E402

D200 = D100 + 100
GROUP = "G1"
# Line b's edge node is renamed by its sparkplug_node.
EDGES = {"a": "a", "b": "boiler"}


@pytest.fixture
def sims(tool, tmp_path):
    """Each line's serial device: the simulator on a pty, which outlives a
    restart of serve as a controller does."""
    folder = tmp_path / "pty"
    folder.mkdir()
    made = {name: PtySim(tool, folder / name) for name in EDGES}
    yield {name: sim.path for name, sim in made.items()}
    for sim in made.values():
        sim.close()


def plant_file(tmp_path, broker, devices, mqtt_extra=""):
    (tmp_path / "a.csv").write_text("name,station,element,type,unit\nspeed,1,d100,u16,rpm\ntorque,1,d101,s16,Nm\n")
    (tmp_path / "b.csv").write_text("name,station,element,type,writable\nlevel,1,d200,u16,yes\n")
    ports = {"a": free_port(), "b": free_port(), "http": free_port()}
    path = tmp_path / "plant.toml"
    path.write_text(f'''
[[line]]
name = "a"
serial = "{devices['a']}"
tags = "a.csv"
interval_ms = 100

[[line]]
name = "b"
serial = "{devices['b']}"
tags = "b.csv"
interval_ms = 100
sparkplug_node = "boiler"

[[listen]]
modbus_tcp = "127.0.0.1:{ports['a']}"
line = "a"

[[listen]]
modbus_tcp = "127.0.0.1:{ports['b']}"
line = "b"

[serve]
http = "127.0.0.1:{ports['http']}"

[mqtt]
url = "{broker}"
buffer = "{tmp_path / 'buffer'}"
reconnect_max = 1
sparkplug = "{GROUP}"
writes = true
{mqtt_extra}''')
    return path, ports


class Serve:
    """plcrtu --config FILE serve, once it said it is ready; said holds what
    it printed up to then."""

    def __init__(self, tool, path, ports):
        self.ports = ports
        self.proc = tool.start(["--config", str(path), "serve"])
        # Its standard error, line by line: what a reload says, and all of
        # it at the end.
        self.err, self.errlines = queue.Queue(), []
        self.errthread = threading.Thread(
            target=lambda: [(self.errlines.append(ln), self.err.put(ln.rstrip("\n"))) for ln in self.proc.stderr],
            daemon=True)
        self.errthread.start()
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(ln.strip()) for ln in self.proc.stdout] + [lines.put(None)],
                         daemon=True).start()
        self.said = []
        deadline = time.time() + 30
        try:
            while not self.said or self.said[-1] != "plcrtu serve: ready":
                line = lines.get(timeout=max(0.1, deadline - time.time()))
                if line is None:
                    self.proc.wait(10)
                    self.errthread.join(10)
                    raise AssertionError(f"serve exited: {''.join(self.errlines)}")
                self.said.append(line)
        except BaseException:
            stop(self.proc)
            raise

    def get(self, page):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ports['http']}{page}", timeout=10) as r:
            return r.read().decode()

    def end(self, sig=signal.SIGTERM):
        """Stops serve; its standard error."""
        self.proc.send_signal(sig)
        self.proc.wait(30)
        self.errthread.join(10)
        return "".join(self.errlines)

    def reload(self):
        """SIGHUP; the line serve says of it."""
        return reload(self.proc, self.err)

    def close(self):
        stop(self.proc)


def of(host, kind, edge, device=None):
    return [m for m in host.all(kind=kind, device=device) if m["edge"] == edge]


def wait_of(host, what, kind, edge, device=None, timeout=15):
    return host.wait(lambda _: what(of(host, kind, edge, device)), timeout=timeout) and of(host, kind, edge, device)


def bdseq(m):
    return [x["value"] for x in m["metrics"] if x.get("name") == "bdSeq"][0]


def values_of(msgs, alias):
    return [x["value"] for d in msgs for x in d["metrics"] if x.get("alias") == alias]


def test_two_lines_are_two_edge_nodes_with_writes_both_ways_and_a_will(tool, mosquitto, host_factory, sims, tmp_path):
    path, ports = plant_file(tmp_path, mosquitto.url, sims)
    host = host_factory(GROUP)
    serve = Serve(tool, path, ports)
    try:
        assert f"plcrtu serve: line a: 2 tags in 1 request every 100 ms through its queue, north to {mosquitto.url} " \
               f"as Sparkplug B edge node {GROUP}/a" in serve.said, serve.said
        births = {}
        for line, edge in EDGES.items():
            nbirth = wait_of(host, lambda m: m, "NBIRTH", edge)
            assert len(nbirth) == 1 and nbirth[0]["seq"] == 0, nbirth
            dbirth = wait_of(host, lambda m: m, "DBIRTH", edge, "station1")
            births[line] = (nbirth[0], {m["name"]: m for m in dbirth[0]["metrics"]})
        assert set(births["a"][1]) == {"speed", "torque"} and set(births["b"][1]) == {"level"}
        assert births["a"][1]["speed"]["properties"] == {"engUnit": "rpm"}
        assert not [m for m in host.all() if m["edge"] not in EDGES.values() and m["kind"] != "STATE"]

        # A client's write through line a's listener: the next DDATA with
        # speed carries the value written, and the other line sees none of it.
        speed = births["a"][1]["speed"]["alias"]
        before = len(values_of(of(host, "DDATA", "a"), speed))
        a = Raw(ports["a"])
        try:
            a.write_regs(1, D100, [4321])
        finally:
            a.close()
        got = wait_of(host, lambda m: len(values_of(m, speed)) > before, "DDATA", "a", "station1")
        assert values_of(got, speed)[before] == 4321, values_of(got, speed)
        assert 4321 not in values_of(of(host, "DDATA", "boiler"), births["b"][1]["level"]["alias"])

        # A host's DCMD to the renamed node goes through line b's queue, and a
        # client of line b reads what it wrote.
        host.send(op="dcmd", edge="boiler", device="station1",
                  metrics=[{"name": "level", "type": "UInt16", "value": 77}])
        level = births["b"][1]["level"]["alias"]
        wait_of(host, lambda m: 77 in values_of(m, level), "DDATA", "boiler", "station1")
        b = Raw(ports["b"])
        try:
            assert b.read_regs(1, D200, 1) == [77]
        finally:
            b.close()

        # The status page and /metrics report each line's Sparkplug north.
        status = {l["name"]: l for l in json.loads(serve.get("/status.json"))["lines"]}
        for line in EDGES:
            north = status[line]["north"]
            assert north and north["connected"] is True and north["published"] >= 3, (line, north)
            assert north["dropped"] == 0 and north["refused"] == 0, (line, north)
        metrics = serve.get("/metrics")
        for line in EDGES:
            assert re.search(r'^plcrtu_north_connected\{line="%s"\} 1$' % line, metrics, re.M), metrics

        # kill -9: the broker sends each node's will, the NDEATH with the
        # bdSeq of its NBIRTH.
        serve.end(signal.SIGKILL)
        for line, edge in EDGES.items():
            death = wait_of(host, lambda m: m, "NDEATH", edge)
            assert len(death) == 1 and bdseq(death[0]) == bdseq(births[line][0]), (death, births[line][0])
    finally:
        serve.close()


def test_history_of_a_primary_host_outage_that_spans_a_restart_arrives_flagged(tool, mosquitto, host_factory, sims,
                                                                               tmp_path):
    path, ports = plant_file(tmp_path, mosquitto.url, sims, 'primary_host = "SCADA"\n')
    host = host_factory(GROUP, host_id="SCADA")
    serve = Serve(tool, path, ports)
    again = None
    try:
        time.sleep(1)
        assert not host.all(kind="NBIRTH"), "nothing is published before the primary host is online"
        host.send(op="state", host="SCADA", online=True)
        for edge in EDGES.values():
            wait_of(host, lambda m: m, "DBIRTH", edge)
        host.send(op="state", host="SCADA", online=False)
        for edge in EDGES.values():
            wait_of(host, lambda m: len(m) == 1, "NDEATH", edge)
        offline_at = time.time()

        # The outage's values, written through the gateway to both lines.
        written = {"a": [], "b": []}
        a, b = Raw(ports["a"]), Raw(ports["b"])
        try:
            for value in range(1, 13):
                a.write_regs(1, D100, [value])
                b.write_regs(1, D200, [100 + value])
                written["a"].append(value)
                written["b"].append(100 + value)
                time.sleep(0.3)  # three scans a value: each is read at least once
        finally:
            a.close()
            b.close()
        time.sleep(0.3)  # the last value's scan, written to the file at its end
        # Meanwhile each line's north is connected and holds the outage's
        # values, as the status page says.
        status = {l["name"]: l for l in json.loads(serve.get("/status.json"))["lines"]}
        for line in EDGES:
            north = status[line]["north"]
            assert north["connected"] is True and north["waiting"] >= len(written[line]), (line, north)
        killed_at = time.time()
        serve.end(signal.SIGKILL)

        before = {edge: len(of(host, "DDATA", edge)) for edge in EDGES.values()}
        again = Serve(tool, path, ports)
        time.sleep(1)
        assert [len(of(host, "DDATA", edge)) for edge in EDGES.values()] == list(before.values()), \
            "nothing goes out before the primary host is back"
        host.send(op="state", host="SCADA", online=True)
        for edge in EDGES.values():
            wait_of(host, lambda m: len(m) >= 2, "DBIRTH", edge)
        # The births after the restart carry what the controllers hold now.
        for line, tag in (("a", "speed"), ("b", "level")):
            birth = {m["name"]: m for m in of(host, "DBIRTH", EDGES[line])[-1]["metrics"]}
            assert birth[tag]["value"] == written[line][-1], (line, birth[tag])
        time.sleep(1)
        err = again.end()
        assert "values from the last run" in err and "0 dropped" in err, err

        for line, edge in EDGES.items():
            metrics = [x for d in of(host, "DDATA", edge)[before[edge]:] for x in d["metrics"]]
            hist = [x for x in metrics if x.get("historical")]
            got = [x["value"] for x in hist if offline_at * 1000 - 500 <= x["timestamp"] <= killed_at * 1000]
            # Each value of the outage, flagged historical with the time it
            # was read, once and in order: none lost by the kill.
            assert sorted(set(written[line]) - set(got)) == [], (line, written[line], hist)
            mine = [v for v in got if v in written[line]]
            assert mine == sorted(mine) and len(mine) == len(set(mine)), (line, hist)
    finally:
        serve.close()
        if again:
            again.close()


def test_check_config_shows_each_line_s_edge_node(tool, sims, tmp_path):
    path, _ = plant_file(tmp_path, "mqtt://127.0.0.1:1883", sims)
    rc, out, err = tool.run(["check-config", str(path)])
    assert rc == 0, err
    assert "  sparkplug: edge node a of group G1 (spBv1.0/G1/NBIRTH/a)" in out.splitlines(), out
    assert "  sparkplug: edge node boiler of group G1 (spBv1.0/G1/NBIRTH/boiler)" in out.splitlines(), out
    rc, out, err = tool.run(["--json", "check-config", str(path)])
    lines = json.loads(out)["steps"][0]["config"]["lines"]
    assert rc == 0 and [l["sparkplug_node"] for l in lines] == ["a", "boiler"], lines


def test_poll_with_the_file_is_the_same_edge_node_as_under_serve(tool, mosquitto, host_factory, sims, tmp_path):
    path, _ = plant_file(tmp_path, mosquitto.url, sims)
    host = host_factory(GROUP)
    p = tool.start(["--config", str(path), "poll", "--line", "b"])
    try:
        dbirth = wait_of(host, lambda m: m, "DBIRTH", "boiler", "station1")
        assert [m["name"] for m in dbirth[0]["metrics"]] == ["level"]
        assert not [m for m in host.all() if m["kind"] != "STATE" and m["edge"] != "boiler"]
    finally:
        stop(p)


def running_plant(tool, mosquitto, host_factory, sims, tmp_path):
    """serve of plant_file, the host, and each line's first births."""
    path, ports = plant_file(tmp_path, mosquitto.url, sims)
    host = host_factory(GROUP)
    serve = Serve(tool, path, ports)
    births = {}
    try:
        for line, edge in EDGES.items():
            nbirth = wait_of(host, lambda m: m, "NBIRTH", edge)[0]
            dbirth = wait_of(host, lambda m: m, "DBIRTH", edge, "station1")[0]
            births[line] = (nbirth, {m["name"]: m for m in dbirth["metrics"]})
    except BaseException:
        serve.close()
        raise
    return serve, host, path, births


def data_after(host, edge, alias, value, since):
    """Whether a DDATA of edge after the first since messages of the host
    carries value for alias."""
    return host.wait(lambda m: value in values_of([d for d in m[since:] if d["kind"] == "DDATA" and d["edge"] == edge],
                                                  alias))


def test_a_changed_tag_file_makes_that_node_born_again_and_the_other_goes_on(tool, mosquitto, host_factory, sims,
                                                                            tmp_path):
    serve, host, path, births = running_plant(tool, mosquitto, host_factory, sims, tmp_path)
    reader = Reader(Raw(serve.ports["a"]), D100)
    try:
        # The controller's value of the tag to come, there before the reload.
        b = Raw(serve.ports["b"])
        b.write_regs(1, D200 + 1, [555])
        b.close()
        seen = host.all()
        since = len(seen)
        a_seq = [m["seq"] for m in seen if m["edge"] == "a" and "seq" in m][-1]
        (tmp_path / "b.csv").write_text("name,station,element,type,writable\nlevel,1,d200,u16,yes\ndepth,1,d201,u16,no\n")
        said = serve.reload()
        assert said == "plcrtu serve: reload: line a unchanged; line b: tags changed, scan and north restarted", said

        # B's node: the old session's NDEATH, then a new session with the
        # next bdSeq, and the device born again with the new tag at the
        # value its controller holds.
        wait_of(host, lambda m: len(m) == 2, "DBIRTH", "boiler", "station1")
        got = [m for m in host.all()[since:] if m["edge"] == "boiler" and m["kind"] != "DDATA"]
        assert [m["kind"] for m in got] == ["NDEATH", "NBIRTH", "DBIRTH"], got
        old = bdseq(births["b"][0])
        assert bdseq(got[0]) == old and bdseq(got[1]) == (old + 1) % 256, got
        assert got[1]["seq"] == 0, got[1]
        born = {m["name"]: m for m in got[2]["metrics"]}
        assert set(born) == {"level", "depth"} and born["depth"]["value"] == 555, born

        # A's node: no death, no birth, and its session goes on, seq and all:
        # a value written through its listener is its next DDATA.
        a = Raw(serve.ports["a"])
        a.write_regs(1, D100, [1234])
        a.close()
        speed = births["a"][1]["speed"]["alias"]
        data_after(host, "a", speed, 1234, since)
        mine = [m for m in host.all()[since:] if m["edge"] == "a"]
        assert [m["kind"] for m in mine] == ["DDATA"] * len(mine), mine
        assert [m["seq"] for m in mine] == [(a_seq + 1 + i) % 256 for i in range(len(mine))], mine
        assert reader.goes_on(), (reader.failures, reader.reads)
    finally:
        reader.stop()
        serve.close()
    assert not reader.failures, reader.failures


def test_a_bad_file_keeps_both_nodes_as_they_were(tool, mosquitto, host_factory, sims, tmp_path):
    serve, host, path, births = running_plant(tool, mosquitto, host_factory, sims, tmp_path)
    reader = Reader(Raw(serve.ports["a"]), D100)
    try:
        # One row changed: line b takes line a's edge node.
        text = path.read_text()
        path.write_text(text.replace('sparkplug_node = "boiler"', 'sparkplug_node = "a"'))
        n = text.split("\n").index('sparkplug_node = "boiler"') + 1
        since = len(host.all())
        said = serve.reload()
        assert said.startswith(f"plcrtu serve: reload refused: {path}:{n}:"), said
        assert "runs on as it was" in said, said

        # Both nodes publish on in their sessions: no death, no birth, and
        # values written through the listeners come as DDATA.
        for line, tag, addr in (("a", "speed", D100), ("b", "level", D200)):
            c = Raw(serve.ports[line])
            c.write_regs(1, addr, [4242])
            c.close()
            data_after(host, EDGES[line], births[line][1][tag]["alias"], 4242, since)
        assert [m["kind"] for m in host.all()[since:] if m["kind"] != "DDATA"] == [], host.all()[since:]
        assert 'plcrtu_reloads_total{result="refused"} 1' in serve.get("/metrics")
        assert reader.goes_on(), (reader.failures, reader.reads)
    finally:
        reader.stop()
        serve.close()
    assert not reader.failures, reader.failures

"""plcrtu poll --sparkplug as a Sparkplug B edge node, seen by an independent
host (Node: MQTT.js and Eclipse Tahu's codec) through Debian's mosquitto,
against the simulator's registers: births with every tag, data by exception
with the values the registers hold, seq across its wrap, the will after
kill -9, a station's death and rebirth, rebirth on command, writes and their
refusals, and store and forward across the primary host's absence."""
import math
import os
import shutil
import signal
import subprocess
import time

import pytest

GROUP, EDGE = "G1", "E1"

# One tag a type and byte order: the registers written before the poller
# starts and the value the host must see in DBIRTH, then the registers
# written while it runs and the value the host must see in DDATA. The values
# are worked out by hand from the registers.
F32 = lambda x: __import__("struct").unpack("f", __import__("struct").pack("f", x))[0]  # noqa: E731
CASES = [
    # name, element, type, order, scale, datatype, words A, value A, words B, value B
    ("u16", "N100", "u16", "ABCD", "", "UInt16", [65534], 65534, [7], 7),
    ("hex", "N101", "hex", "ABCD", "", "UInt16", [0x1234], 0x1234, [0], 0),
    ("s16", "N102", "s16", "ABCD", "", "Int16", [65534], -2, [32767], 32767),
    ("s16_badc", "N103", "s16", "BADC", "", "Int16", [0x0080], -32768, [0x0100], 1),
    ("u32", "N110", "u32", "ABCD", "", "UInt32", [0xFFFF, 0xFFFE], 4294967294, [0, 1], 1),
    ("u32_cdab", "N112", "u32", "CDAB", "", "UInt32", [1, 2], 0x00020001, [0xFFFE, 0xFFFF], 4294967294),
    ("s32_badc", "N114", "s32", "BADC", "", "Int32", [0x3412, 0x7856], 0x12345678, [0xFFFF, 0xFEFF], -2),
    ("s32_dcba", "N116", "s32", "DCBA", "", "Int32", [0xFEFF, 0xFFFF], -2, [0x7856, 0x3412], 0x12345678),
    ("f32", "N120", "f32", "ABCD", "", "Float", [0x4048, 0xF5C3], F32(3.14), [0xC2F6, 0xE979], F32(-123.456)),
    ("f32_cdab", "N122", "f32", "CDAB", "", "Float", [0xF5C3, 0x4048], F32(3.14), [0, 0x3F80], 1.0),
    ("f32_badc", "N124", "f32", "BADC", "", "Float", [0x4840, 0xC3F5], F32(3.14), [0x803F, 0], 1.0),
    ("f32_dcba", "N126", "f32", "DCBA", "", "Float", [0xC3F5, 0x4840], F32(3.14), [0, 0x803F], 1.0),
    ("f64", "N130", "f64", "ABCD", "", "Double", [0xC004, 0, 0, 0], -2.5, [0x3FF8, 0, 0, 0], 1.5),
    ("f64_cdab", "N134", "f64", "CDAB", "", "Double", [0, 0, 0, 0xC004], -2.5, [0, 0, 0, 0x3FF8], 1.5),
    ("f64_badc", "N138", "f64", "BADC", "", "Double", [0x04C0, 0, 0, 0], -2.5, [0xF83F, 0, 0, 0], 1.5),
    ("f64_dcba", "N142", "f64", "DCBA", "", "Double", [0, 0, 0, 0x04C0], -2.5, [0, 0, 0, 0xF83F], 1.5),
    ("text", "N150", "str:6", "ABCD", "", "String", [0x4865, 0x6C6C, 0x6F00], "Hello", [0x4259, 0x4500, 0], "BYE"),
    ("text_badc", "N154", "str:4", "BADC", "", "String", [0x6548, 0x6C6C], "Hell", [0x4B4F, 0], "OK"),
    ("scaled", "N160", "s16", "ABCD", "0.1", "Double", [215], 21.5, [65323], -21.3),
]
BIT = ("pump", "Y5", "Boolean")


def tag_file(extra=""):
    rows = ["name,station,element,type,order,scale,unit,description,writable"]
    for name, element, type_, order, scale, *_ in CASES:
        rows.append(f"{name},1,{element},{type_},{order},{scale},,,")
    rows.append("pump,1,Y5,bool,,,,,")
    rows.append("level,2,N0,u16,,,%,tank level,")
    return "\n".join(rows) + "\n" + extra


def write(tool, sim, element, words, station=1):
    rc, out, err = tool.run(sim["direct"] + ["--station", str(station), "write", element] + [str(w) for w in words])
    assert rc == 0, err


def set_bit(tool, sim, element, on, station=1):
    rc, out, err = tool.run(sim["direct"] + ["--station", str(station), "set", element, "on" if on else "off"])
    assert rc == 0, err


def read_words(tool, sim, element, count, station=1):
    steps = tool.json(sim["direct"] + ["--station", str(station), "read", element, str(count)])
    return steps[0]["values"]


def same(got, want):
    if isinstance(want, float) and not float(want).is_integer():
        return isinstance(got, (int, float)) and math.isclose(got, want, rel_tol=1e-12)
    return got == want


def node_messages(host):
    """What the edge node sent, in order; NDEATH (the will or the exit) has no seq."""
    return [m for m in host.all() if m["kind"] in ("NBIRTH", "DBIRTH", "DDATA", "DDEATH")]


def check_seq(msgs):
    """Each message one more than the one before, modulo 256, from NBIRTH's
    0; each at QoS 0, not retained, with a timestamp, and so is every metric
    of a birth or of data."""
    assert msgs and msgs[0]["kind"] == "NBIRTH" and msgs[0]["seq"] == 0, msgs[:1]
    for m in msgs:
        assert m["qos"] == 0 and m["retain"] is False and m["timestamp"] > 0, m
        assert all(x["timestamp"] > 0 for x in m["metrics"]), m
    for a, b in zip(msgs, msgs[1:]):
        want = 0 if b["kind"] == "NBIRTH" else (a["seq"] + 1) % 256
        assert b["seq"] == want, f"{a['kind']} seq {a['seq']} then {b['kind']} seq {b['seq']}"


def broker_log(tmp_path):
    return (tmp_path / "broker.log").read_text()


def bdseq(m):
    return [x["value"] for x in m["metrics"] if x.get("name") == "bdSeq"][0]


def test_births_carry_every_tag_and_data_carries_the_registers_by_alias(tool, sim, host_factory, poller_factory,
                                                                         tmp_path, broker):
    for name, element, _, _, _, _, words, *_ in CASES:
        write(tool, sim, element, words)
    set_bit(tool, sim, "Y5", True)
    host = host_factory()
    poller = poller_factory(tag_file())
    births = host.wait(lambda m: len(m) == 2, kind="DBIRTH")
    nbirth = host.all(kind="NBIRTH")[0]
    assert nbirth["seq"] == 0
    node = {m["name"]: m for m in nbirth["metrics"]}
    assert node["bdSeq"]["type"] == "Int64"
    assert node["Node Control/Rebirth"] == {**node["Node Control/Rebirth"], "type": "Boolean", "value": False}

    one = {m["name"]: m for m in [b for b in births if b["device"] == "station1"][0]["metrics"]}
    two = [b for b in births if b["device"] == "station2"][0]["metrics"]
    assert set(one) == {c[0] for c in CASES} | {"pump"}
    assert [m["name"] for m in two] == ["level"]
    assert two[0]["properties"] == {"engUnit": "%", "Documentation": "tank level"}
    assert "alias" not in node["Node Control/Rebirth"], "the rebirth metric goes by name only"
    aliases = [m["alias"] for m in list(one.values()) + two]
    assert len(set(aliases)) == len(aliases), "an alias is unique across the edge node"
    for name, _, _, _, _, datatype, _, value, _, _ in CASES:
        m = one[name]
        assert m["type"] == datatype, name
        assert same(m["value"], value), f"{name}: DBIRTH {m['value']}, the registers hold {value}"
        assert m["timestamp"] > 0
    assert one["pump"]["type"] == "Boolean" and one["pump"]["value"] is True

    # New registers: each tag comes in DDATA, by alias, with the new value.
    alias = {name: m["alias"] for name, m in one.items()}
    for name, element, *_, words, _ in CASES:
        write(tool, sim, element, words)
    set_bit(tool, sim, "Y5", False)

    def latest(msgs):
        seen = {}
        for d in msgs:
            for m in d["metrics"]:
                seen[m["alias"]] = m
        return seen
    want = {alias[c[0]]: (c[0], c[5], c[9]) for c in CASES}
    want[alias["pump"]] = ("pump", "Boolean", False)
    data = host.wait(lambda msgs: all(a in latest(msgs) and same(latest(msgs)[a]["value"], v)
                                      for a, (_, _, v) in want.items()), kind="DDATA", device="station1")
    got = latest(data)
    for a, (name, datatype, value) in want.items():
        assert "name" not in got[a], f"{name}: DDATA goes by alias"
        assert got[a]["type"] == datatype and same(got[a]["value"], value), (name, got[a])
    check_seq(node_messages(host))
    err = poller.stop()
    # Said on stderr as the JSON north says it.
    port = broker.rsplit(":", 1)[1]
    assert f"plcrtu: sparkplug: connected to 127.0.0.1:{port} as edge node {GROUP}/{EDGE}\n" in err, err
    # The session as the broker saw it: a clean start (c1), and the commands
    # subscribed at QoS 1.
    log = broker_log(tmp_path)
    assert "(p5, c1," in log, log[-2000:]
    assert f"spBv1.0/{GROUP}/NCMD/{EDGE} (QoS 1)" in log and f"spBv1.0/{GROUP}/DCMD/{EDGE}/+ (QoS 1)" in log


def test_seq_runs_on_across_the_wrap_at_255(tool, sim, host_factory, poller_factory):
    host = host_factory()
    poller_factory("name,station,element\ncounter,1,N0\n", interval=0)
    host.wait(lambda m: m, kind="DBIRTH")
    value = 0
    for _ in range(20):
        if len(node_messages(host)) > 300:
            break
        # A chain of writes in one run of the tool: each distinct value the
        # poller catches is one DDATA.
        chain = []
        for _ in range(100):
            value += 1
            chain += ["write", "N0", str(value), "then"]
        rc, out, err = tool.run(sim["direct"] + chain[:-1])
        assert rc == 0, err
    msgs = node_messages(host)
    assert len(msgs) > 300, f"only {len(msgs)} messages"
    check_seq(msgs)
    seqs = [m["seq"] for m in msgs]
    assert seqs.count(255) >= 1 and seqs.index(255) < len(seqs) - 1 and seqs[seqs.index(255) + 1] == 0
    # And the values the host saw only go up: nothing came out of order.
    values = [m["metrics"][0]["value"] for m in msgs if m["kind"] == "DDATA"]
    assert values == sorted(values) and len(set(values)) == len(values)


@pytest.mark.parametrize("how", ["kill -9", "SIGTERM"])
def test_ndeath_carries_the_bdseq_of_the_nbirth(tool, sim, host_factory, poller_factory, how):
    host = host_factory()
    poller = poller_factory("name,station,element\nx,1,N0\n")
    nbirth = host.wait(lambda m: m, kind="NBIRTH")[0]
    host.wait(lambda m: m, kind="DBIRTH")
    # kill -9 leaves the NDEATH to the broker, as the will of the connection.
    poller.stop(signal.SIGKILL if how == "kill -9" else signal.SIGTERM)
    deaths = host.wait(lambda m: m, kind="NDEATH")
    assert len(deaths) == 1
    assert "seq" not in deaths[0] and deaths[0]["retain"] is False and deaths[0]["qos"] == 1
    assert [m["name"] for m in deaths[0]["metrics"]] == ["bdSeq"] and deaths[0]["metrics"][0]["type"] == "Int64"
    assert bdseq(deaths[0]) == bdseq(nbirth)


def test_a_silent_station_dies_goes_stale_first_and_is_born_again(tool, sim, host_factory, poller_factory):
    write(tool, sim, "N0", [42], station=2)
    host = host_factory()
    poller_factory("name,station,element,unit\nmain,1,N0,\nlevel,2,N0,%\n", "--backoff-after", "2",
                   "--backoff", "400")
    host.wait(lambda m: len(m) == 2, kind="DBIRTH")
    before = len(host.all(kind="DBIRTH", device="station2"))
    sim["relay"].silenced.add(2)
    death = host.wait(lambda m: m, kind="DDEATH", device="station2")
    # The scan that failed before the backoff sent the last value as stale.
    stale = [m for d in host.all(kind="DDATA", device="station2") for m in d["metrics"]]
    assert stale and stale[-1]["properties"]["Quality"] == 500 and stale[-1]["value"] == 42, stale
    assert not host.all(kind="DDEATH", device="station1")
    write(tool, sim, "N0", [43], station=2)
    sim["relay"].silenced.clear()
    reborn = host.wait(lambda m: len(m) > before, kind="DBIRTH", device="station2")[-1]
    assert reborn["seq"] != death[0]["seq"]
    assert reborn["metrics"][0]["name"] == "level" and reborn["metrics"][0]["value"] == 43
    assert "properties" not in reborn["metrics"][0] or "Quality" not in reborn["metrics"][0]["properties"]
    check_seq(node_messages(host))


def test_ncmd_rebirth_republishes_every_birth_and_other_commands_are_ignored(tool, sim, host_factory,
                                                                              poller_factory):
    host = host_factory()
    poller = poller_factory(tag_file())
    host.wait(lambda m: len(m) == 2, kind="DBIRTH")
    first = host.all(kind="NBIRTH")[0]
    host.send(op="ncmd", edge=EDGE, metrics=[{"name": "Node Control/Next Server", "type": "Boolean", "value": True}])
    host.send(op="ncmd", edge=EDGE, metrics=[{"name": "Node Control/Rebirth", "type": "Boolean", "value": True}])
    host.wait(lambda m: len(m) == 4, kind="DBIRTH")
    nbirths = host.all(kind="NBIRTH")
    assert len(nbirths) == 2 and nbirths[1]["seq"] == 0
    assert bdseq(nbirths[1]) == bdseq(first), "a rebirth is on the same connection"
    check_seq(node_messages(host))
    err = poller.stop()
    assert "1 rebirths" in err and "ignored" in err and "NCMD metric 'Node Control/Next Server' ignored" in err, err


def test_dcmd_writes_a_writable_tag_and_refuses_the_rest(tool, sim, host_factory, poller_factory):
    tags = "name,station,element,type,writable\nsetpoint,1,N200,s16,yes\nlocked,1,N201,u16,no\nvalve,1,Y6,bool,yes\n"
    host = host_factory()
    poller = poller_factory(tags, "--mqtt-writes")
    host.wait(lambda m: m, kind="DBIRTH")
    dcmd = lambda *metrics, **kw: host.send(op="dcmd", edge=EDGE, device=kw.get("device", "station1"),  # noqa: E731
                                            metrics=list(metrics), retain=kw.get("retain", False))
    dcmd({"name": "setpoint", "type": "Int16", "value": -5})
    dcmd({"name": "valve", "type": "Boolean", "value": True})
    deadline = time.time() + 10
    while time.time() < deadline and read_words(tool, sim, "N200", 1) != [65531]:
        time.sleep(0.05)
    assert read_words(tool, sim, "N200", 1) == [65531]
    data = host.wait(lambda msgs: any(m["value"] == -5 for d in msgs for m in d["metrics"]), kind="DDATA")
    assert data
    # Refused, and the registers keep their values.
    refusals = [
        ({"name": "locked", "type": "UInt16", "value": 9}, "not writable"),
        ({"name": "setpoint", "type": "Int16", "value": 40000}, "out of range"),
        ({"name": "nosuch", "type": "UInt16", "value": 1}, "no such metric"),
    ]
    for metric, _ in refusals:
        dcmd(metric)
    dcmd({"name": "setpoint", "type": "Int16", "value": 77}, retain=True)
    dcmd({"name": "setpoint", "type": "Int16", "value": 78}, device="station9")
    # Bytes that are no Sparkplug payload (a field tag of 0 never parses), and
    # a command far too large for a few tags.
    host.send(op="raw", topic=f"spBv1.0/{GROUP}/DCMD/{EDGE}/station1", hex="00ff")
    host.send(op="raw", topic=f"spBv1.0/{GROUP}/DCMD/{EDGE}/station1", hex="0a" * 70000)
    time.sleep(1)
    host.send(op="clear", topic=f"spBv1.0/{GROUP}/DCMD/{EDGE}/station1")
    assert read_words(tool, sim, "N200", 2) == [65531, 0]
    err = poller.stop()
    for metric, why in refusals:
        assert f"DCMD station1 {metric['name']}: refused" in err and why in err, (why, err)
    assert "retained command" in err and "station9: no such device" in err, err
    assert "not a Sparkplug B payload" in err and "70000 bytes ignored" in err, err
    # Ignored: the retained DCMD, the one for no such device, the junk, the
    # oversized one, and the empty retained message that cleared the retained
    # one (which the broker passes on as well).
    assert "2 writes, 3 refused, 5 ignored" in err, err


def pb_varint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return out


def raw_dcmd(name, datatype=None, boolean=None, string=None, integer=None):
    """A DCMD payload of one metric, encoded here by hand from the schema's
    field numbers: for what Tahu's encoder will not make (no datatype, a
    string that is not UTF-8)."""
    m = b"\x0a" + pb_varint(len(name)) + name.encode()
    if datatype is not None:
        m += b"\x20" + pb_varint(datatype)
    if integer is not None:
        m += b"\x50" + pb_varint(integer)
    if boolean is not None:
        m += b"\x70" + pb_varint(int(boolean))
    if string is not None:
        m += b"\x7a" + pb_varint(len(string)) + string
    return {"name": name, "raw": (b"\x08" + pb_varint(int(time.time() * 1000)) + b"\x12" + pb_varint(len(m)) + m).hex()}


# Tags of each Sparkplug type, writable: (name, element, type, scale,
# registers before).
TYPED_TAGS = [("u16", "N300", "u16", "", [11]), ("u16b", "N301", "u16", "", [12]), ("f32", "N302", "f32", "", [0, 0]),
              ("scaled", "N304", "s16", "0.1", [13]), ("text", "N305", "str:2", "", [0x4142]),
              ("valve", "Y7", "bool", "", None), ("sentinel", "N310", "u16", "", [0])]
# A command's metric whose datatype is not the birth's, or whose value is
# not in that type's field, or a string not UTF-8: refused with the reason,
# the register unchanged.
WRONG = [
    ({"name": "u16", "type": "Boolean", "value": True}, "datatype Boolean, the metric is UInt16"),
    ({"name": "u16", "type": "String", "value": "77"}, "datatype String, the metric is UInt16"),
    ({"name": "u16", "type": "Int16", "value": 5}, "datatype Int16, the metric is UInt16"),
    ({"name": "u16", "type": "UInt32", "value": 5}, "datatype UInt32, the metric is UInt16"),
    ({"name": "f32", "type": "Double", "value": 1.5}, "datatype Double, the metric is Float"),
    ({"name": "scaled", "type": "Int16", "value": 215}, "datatype Int16, the metric is Double"),
    ({"name": "text", "type": "UInt16", "value": 7}, "datatype UInt16, the metric is String"),
    ({"name": "valve", "type": "UInt16", "value": 1}, "datatype UInt16, the metric is Boolean"),
    (raw_dcmd("u16b", boolean=True), "a boolean value, the metric is UInt16"),
    (raw_dcmd("u16b", string=b"77"), "a string value, the metric is UInt16"),
    (raw_dcmd("text", datatype=12, string=b"\xff\xfe"), "a string that is not UTF-8"),
    (raw_dcmd("text", datatype=12, string=b"\xed\xa0\x80"), "a string that is not UTF-8"),  # a surrogate
]
# The right datatype (or none, with the value in the type's field) writes.
RIGHT = [
    ({"name": "u16", "type": "UInt16", "value": 77}, "N300", [77]),
    (raw_dcmd("u16b", integer=9), "N301", [9]),
    ({"name": "f32", "type": "Float", "value": 2.5}, "N302", [0x4020, 0]),
    ({"name": "scaled", "type": "Double", "value": 21.5}, "N304", [215]),
    ({"name": "text", "type": "String", "value": "é"}, "N305", [0xC3A9]),
]


def test_a_dcmd_whose_datatype_is_not_the_metrics_is_refused_and_the_right_one_writes(tool, sim, host_factory,
                                                                                      poller_factory):
    rows = ["name,station,element,type,scale,writable"] + [f"{n},1,{e},{t},{sc},yes" for n, e, t, sc, _ in TYPED_TAGS]
    for _, element, _, _, words in TYPED_TAGS:
        if words:
            write(tool, sim, element, words)
    set_bit(tool, sim, "Y7", False)
    host = host_factory()
    poller = poller_factory("\n".join(rows) + "\n", "--mqtt-writes")
    host.wait(lambda m: m, kind="DBIRTH")
    topic = f"spBv1.0/{GROUP}/DCMD/{EDGE}/station1"

    def send(metric):
        if "raw" in metric:
            host.send(op="raw", topic=topic, hex=metric["raw"])
        else:
            host.send(op="dcmd", edge=EDGE, device="station1", metrics=[metric])

    def settle(value):
        # Commands are taken in order and writes made in order: once the
        # sentinel's write is in, every command before it was dealt with.
        send({"name": "sentinel", "type": "UInt16", "value": value})
        deadline = time.time() + 10
        while time.time() < deadline and read_words(tool, sim, "N310", 1) != [value]:
            time.sleep(0.05)
        assert read_words(tool, sim, "N310", 1) == [value]

    for metric, _ in WRONG:
        send(metric)
    settle(1)
    for _, element, _, _, words in TYPED_TAGS[:-1]:
        if words:
            assert read_words(tool, sim, element, len(words)) == words, element
    steps = tool.json(sim["direct"] + ["--station", "1", "read", "Y7", "1"])
    assert steps[0]["values"] == [0]
    for metric, _, _ in RIGHT:
        send(metric)
    send({"name": "valve", "type": "Boolean", "value": True})
    settle(2)
    for _, element, words in RIGHT:
        assert read_words(tool, sim, element, len(words)) == words, element
    assert tool.json(sim["direct"] + ["--station", "1", "read", "Y7", "1"])[0]["values"] == [1]
    err = poller.stop()
    for metric, why in WRONG:
        assert f"DCMD station1 {metric['name']}: refused: {why}" in err, (why, err)
    assert f"{len(RIGHT) + 3} writes, {len(WRONG)} refused" in err, err


HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "sparkplug-command")


def test_the_documented_shell_commands_ask_for_a_rebirth_and_write(tool, sim, host_factory, poller_factory, broker):
    """docs/sparkplug.md's commands as written, with the test's broker: the
    shipped helper's payload through mosquitto_pub -s."""
    if not shutil.which("mosquitto_pub"):
        pytest.skip("mosquitto_pub is not installed (Debian package mosquitto-clients)")
    write(tool, sim, "N200", [3])
    host = host_factory()
    poller = poller_factory("name,station,element,type,writable\nsetpoint,1,N200,s16,yes\n", "--mqtt-writes")
    host.wait(lambda m: m, kind="DBIRTH")
    port = broker.rsplit(":", 1)[1]
    for cmd in [f"{HELPER} rebirth | mosquitto_pub -h 127.0.0.1 -p {port} -t spBv1.0/{GROUP}/NCMD/{EDGE} -s",
                f"{HELPER} setpoint:Int16=-5 | mosquitto_pub -h 127.0.0.1 -p {port} "
                f"-t spBv1.0/{GROUP}/DCMD/{EDGE}/station1 -s"]:
        r = subprocess.run(["/bin/sh", "-c", "set -e; " + cmd], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, (cmd, r.stderr)
    host.wait(lambda m: len(m) == 2, kind="NBIRTH")
    deadline = time.time() + 10
    while time.time() < deadline and read_words(tool, sim, "N200", 1) != [65531]:
        time.sleep(0.05)
    assert read_words(tool, sim, "N200", 1) == [65531]
    err = poller.stop()
    assert "1 rebirths" in err and "DCMD station1 setpoint: wrote -5" in err, err


def test_writes_are_refused_without_mqtt_writes(tool, sim, host_factory, poller_factory):
    host = host_factory()
    poller = poller_factory("name,station,element,type,writable\nsetpoint,1,N200,s16,yes\n")
    host.wait(lambda m: m, kind="DBIRTH")
    write(tool, sim, "N200", [3])
    host.send(op="dcmd", edge=EDGE, device="station1", metrics=[{"name": "setpoint", "type": "Int16", "value": 9}])
    time.sleep(0.5)
    assert read_words(tool, sim, "N200", 1) == [3]
    assert "writes are off (--mqtt-writes)" in poller.stop()


def test_store_and_forward_across_ten_seconds_without_the_primary_host(tool, sim, host_factory, poller_factory):
    host = host_factory(host_id="SCADA")
    poller = poller_factory("name,station,element\ncounter,1,N0\n", "--primary-host", "SCADA")
    time.sleep(1)
    assert not host.all(kind="NBIRTH"), "nothing is published before the primary host is online"
    host.send(op="state", host="SCADA", online=True)
    first_online_at = time.time()
    host.wait(lambda m: m, kind="DBIRTH")

    value, written = 0, []

    def count_for(seconds):
        nonlocal value
        end = time.time() + seconds
        while time.time() < end:
            value += 1
            write(tool, sim, "N0", [value])
            written.append((value, time.time()))
            time.sleep(0.15)  # three scans a value: each is read at least once
    count_for(1)
    # A STATE older than the one in force is a late replay: no disconnect.
    host.send(op="state", host="SCADA", payload='{"online":false,"timestamp":1}')
    count_for(1)
    assert not host.all(kind="NDEATH")
    host.send(op="state", host="SCADA", online=False)
    offline_at = time.time()
    host.wait(lambda m: len(m) == 1, kind="NDEATH")
    count_for(10)
    host.send(op="state", host="SCADA", online=True)
    online_at = time.time()
    count_for(2)
    time.sleep(0.5)
    err = poller.stop()
    assert "as edge node G1/E1; the births wait for primary host SCADA to be online" in err, err

    samples = []  # (value, historical, timestamp, order received)
    for i, d in enumerate(host.all(kind="DDATA")):
        for m in d["metrics"]:
            samples.append((m["value"], m.get("historical", False), m["timestamp"], i))
    values = [s[0] for s in samples]
    # Every value written arrived, once: none lost, none twice.
    assert len(values) == len(set(values)), "a value arrived twice"
    lost = sorted({v for v, _ in written} - set(values))
    assert lost == [], f"lost: {lost}"
    hist = [s for s in samples if s[1]]
    assert hist, "nothing came as history"
    # History: what was read before the host was first online and during its
    # absence, with the original times, sent after the births and before any
    # live data that follows.
    births = [m for m in node_messages(host) if m["kind"] == "NBIRTH"]
    assert len(births) == 2
    assert bdseq(births[1]) == bdseq(births[0]) + 1, "a new connection, a new bdSeq"
    assert bdseq(host.all(kind="NDEATH")[0]) == bdseq(births[0])
    for v, _, ts, _ in hist:
        assert ts <= first_online_at * 1000 or offline_at * 1000 - 500 <= ts <= online_at * 1000 + 500, (v, ts)
    # Every value written while the host was away came as history.
    away = {v for v, at in written if offline_at + 0.5 <= at <= online_at}
    assert len(away) >= 10 and away <= {s[0] for s in hist}, sorted(away - {s[0] for s in hist})
    last_hist = max(s[3] for s in hist)
    live_after = [s for s in samples if not s[1] and s[3] > last_hist]
    assert live_after and all(a[0] < b[0] for a, b in zip(live_after, live_after[1:])), "live data resumes in order"
    assert max(s[0] for s in hist) < live_after[0][0]
    check_seq(node_messages(host))
    assert "0 dropped" in err, err


def test_history_of_a_primary_host_outage_survives_a_kill_9_and_arrives_flagged_after_the_restart(
        tool, sim, host_factory, poller_factory):
    tags = "name,station,element\ncounter,1,N0\nother,1,N1\n"
    host = host_factory(host_id="SCADA")
    poller = poller_factory(tags, "--primary-host", "SCADA")
    host.send(op="state", host="SCADA", online=True)
    host.wait(lambda m: m, kind="DBIRTH")
    host.send(op="state", host="SCADA", online=False)
    host.wait(lambda m: len(m) == 1, kind="NDEATH")
    offline_at = time.time()
    written = []
    for value in range(1, 16):
        write(tool, sim, "N0", [value])
        written.append(value)
        time.sleep(0.15)  # three scans a value: each is read at least once
    time.sleep(0.3)  # the last value's scan, written to the file at its end
    killed_at = time.time()
    poller.stop(signal.SIGKILL)

    again = poller_factory(tags, "--primary-host", "SCADA")
    time.sleep(1)
    before = len(host.all(kind="DDATA"))
    host.send(op="state", host="SCADA", online=True)
    host.wait(lambda m: len(m) >= 2, kind="DBIRTH")
    time.sleep(1)
    err = again.stop()

    samples = [(m["name"] if "name" in m else m.get("alias"), m["value"], m.get("historical", False), m["timestamp"])
               for d in host.all(kind="DDATA")[before:] for m in d["metrics"]]
    hist = [s for s in samples if s[2]]
    got = [v for _, v, h, ts in hist if offline_at * 1000 - 500 <= ts <= killed_at * 1000]
    # Every value of the outage came back, each flagged historical with the
    # time it was read, once and in order: none lost by the kill.
    assert sorted(set(written) - set(got)) == [], (written, hist)
    counter = [v for v in got if v in written]
    assert counter == sorted(counter) and len(counter) == len(set(counter)), hist
    assert "values from the last run" in err and "0 dropped" in err, err


@pytest.mark.parametrize("args, error", [
    (["--sparkplug", "G1"], "expected GROUP/EDGE_NODE"),
    (["--sparkplug", "G1/E1/x"], "holds '/', '+' or '#'"),
    (["--sparkplug", "G+/E1"], "holds '/', '+' or '#'"),
    (["--sparkplug", "G1/E1", "--device-name", "line#{station}"], "holds '/', '+' or '#'"),
    (["--sparkplug", "G1/E1", "--device-name", "boiler"], "would both be device 'boiler'"),
    (["--sparkplug", "G1/E1", "--device-name", "{line}"], "only {station} may stand in braces"),
    (["--sparkplug", "G1/E1", "--primary-host", "a/b"], "a host id holds no"),
    (["--sparkplug", "G1/E1", "--mqtt-topic", "x/{tag}"], "--sparkplug fixes its own topics"),
    (["--device-name", "s{station}"], "need --sparkplug"),
])
def test_command_line_mistakes_name_the_option(tool, tmp_path, args, error):
    tags = tmp_path / "tags.csv"
    tags.write_text("name,station,element\na,1,N0\nb,2,N0\n")
    rc, out, err = tool.run(["--sim", "--stations", "1,2", "poll", "--tags", str(tags), "--count", "1",
                             "--mqtt", "mqtt://127.0.0.1:1"] + args)
    assert rc != 0 and error in err, (rc, err)


def test_a_broker_outage_goes_to_the_store_and_comes_back_as_history(tool, sim, mosquitto, host_factory,
                                                                      poller_factory):
    host = host_factory(session="plcrtu-test-host")
    poller = poller_factory("name,station,element\ncounter,1,N0\n")
    host.wait(lambda m: m, kind="DBIRTH")
    value, written = 0, []

    def count_for(seconds):
        nonlocal value
        end = time.time() + seconds
        while time.time() < end:
            value += 1
            write(tool, sim, "N0", [value])
            written.append((value, time.time()))
            time.sleep(0.15)
    count_for(1)
    mosquitto.stop()
    down_at = time.time()
    count_for(3)
    up_at = time.time()
    mosquitto.start()
    host.wait(lambda m: len(m) == 2, kind="NBIRTH", timeout=30)
    count_for(1)
    time.sleep(0.5)
    poller.stop()

    samples = [(m["value"], m.get("historical", False), d["seq"])
               for d in host.all(kind="DDATA") for m in d["metrics"]]
    values = [v for v, _, _ in samples]
    assert len(values) == len(set(values)), "a value arrived twice"
    # What was read while the broker was away comes as history. A value
    # handed to the socket in the instant the broker went away is lost at
    # QoS 0, as Sparkplug accepts (the host sees the gap in seq): the first
    # half second after the stop is not counted.
    away = {v for v, at in written if down_at + 0.5 <= at <= up_at}
    hist = {v for v, h, _ in samples if h}
    assert away and away <= hist, f"not sent as history: {sorted(away - hist)}"
    after = [v for v, at in written if at > up_at + 0.5]
    assert set(after) <= set(values), f"lost after the restart: {sorted(set(after) - set(values))}"
    births = host.all(kind="NBIRTH")
    assert bdseq(births[1]) == bdseq(births[0]) + 1
    msgs = node_messages(host)
    second = msgs.index(births[1])
    check_seq(msgs[second:])


def test_ddata_waits_for_a_change_past_the_deadband(tool, sim, host_factory, poller_factory):
    write(tool, sim, "N300", [100, 100, 100])
    host = host_factory()
    poller_factory("name,station,element,deadband\nabsolute,1,N300,5\npercent,1,N301,10%\nany,1,N302,\n")
    birth = host.wait(lambda m: m, kind="DBIRTH")[0]
    alias = {m["name"]: m["alias"] for m in birth["metrics"]}

    def seen():
        return [(m["alias"], m["value"]) for d in host.all(kind="DDATA") for m in d["metrics"]]
    # Within the bands (5, and 10 % of 100): only the tag without one moves.
    write(tool, sim, "N300", [104, 109, 101])
    host.wait(lambda m: m, kind="DDATA")
    time.sleep(0.5)
    assert seen() == [(alias["any"], 101)]
    # Past them: the next scan publishes both, measured from what was last
    # published (100), not from the values in between.
    write(tool, sim, "N300", [106, 111, 101])
    host.wait(lambda m: len(m) == 2, kind="DDATA")
    time.sleep(0.5)
    assert sorted(seen()[1:]) == sorted([(alias["absolute"], 106), (alias["percent"], 111)])
    # And the band now runs from the new values: 103 is within 5 of 106.
    write(tool, sim, "N300", [103, 111, 101])
    time.sleep(0.5)
    assert len(seen()) == 3

"""plcrtu poll, read --tags and frames --tags: against the in-process simulator
with every fault, over TCP to the simulator with a dead station beside a live
one, stopped with Ctrl-C; typed writes against registers written down by hand;
every JSON record against the documented schema and as Telegraf's json parser
flattens it; CSV; the command line's mistakes."""
import csv
import datetime
import io
import json
import re
import select
import signal
import subprocess
import time

import pytest

from tooltest import sealed, stop, wait_line

STATS = re.compile(r"(\d+) polls? in (\d+) scans?, (\d+) answers?, (\d+) errors? \(timeout (\d+), CRC (\d+), "
                   r"exception (\d+), other station (\d+), other (\d+)\), ([\d.]+)% loss")
STAT_KEYS = ["polls", "scans", "answers", "errors", "timeout", "crc", "exception", "otherstation", "other"]


def stats(text):
    m = STATS.search(text)
    assert m, f"no statistics in: {text[-600:]}"
    s = dict(zip(STAT_KEYS, (int(x) for x in m.groups()[:9])))
    s["loss"] = float(m.group(10))
    # The figures add up: every poll is answered or an error of one kind.
    assert s["polls"] == s["answers"] + s["errors"], s
    assert s["errors"] == sum(s[k] for k in ["timeout", "crc", "exception", "otherstation", "other"]), s
    if s["polls"]:
        assert abs(s["loss"] - 100.0 * s["errors"] / s["polls"]) < 0.051, s
    return s


def records(out):
    return [json.loads(line) for line in out.splitlines()]


def write_tags(tmp_path, text, name="tags.csv"):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


# Sealed with the tests' own CRC, apart from the tool's.
def frame(text):
    return sealed(text).hex(" ").upper()


ELEMENTS = ["N100", "N101", "N102", "N103"]
FAULTS = [
    ("none", None, None),
    ("drop", "drop=0.3", "timeout"),
    ("corrupt", "corrupt=0.3", "crc"),
    ("truncate", "truncate=0.3", "timeout"),
    ("delay", "delay=0.3,delayms=5000", "timeout"),
    ("station", "station=0.3", "otherstation"),
    ("exception", "exception=0.3", "exception"),
    ("all", "drop=0.05,corrupt=0.05,truncate=0.05,delay=0.05,station=0.05,exception=0.05", None),
]


@pytest.mark.parametrize("fault,kind", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_polling_survives_every_fault_and_the_statistics_add_up(tool, fault, kind):
    args = ["--sim", "--retries", "1", "--timeout", "50", "--seed", "3"] + (["--fault", fault] if fault else [])
    rc, out, err = tool.run(args + ["--json", "poll", "N100", "4", "--type", "s16", "--count", "40", "--interval", "0",
                                    "--backoff-after", "1000"])
    assert rc == 0, err
    recs = records(out)
    assert [r["poll"] for r in recs] == list(range(1, 41)), "a record for every scan, failed or not"
    failed = 0
    for r in recs:
        assert r["station"] == 1
        # One request a scan: all four values, or all four errors.
        assert sorted(list(r["values"]) + list(r["errors"])) == ELEMENTS, r
        assert all(v == 0 for v in r["values"].values()), f"a damaged reply passed as data: {r}"
        failed += bool(r["errors"])
    s = stats(err)
    assert s["scans"] == 40 and s["polls"] == 40
    assert s["errors"] == failed
    if kind:
        assert s[kind] > 0, s
    if fault is None:
        assert s["errors"] == 0, s


def run_until_interrupted(tool, args, lines):
    """Starts a poll, waits for its first records, sends SIGINT; returns the exit
    code, stdout and stderr."""
    p = tool.start(args)
    out = ""
    deadline = time.time() + 30
    try:
        while out.count("\n") < lines and time.time() < deadline:
            r, _, _ = select.select([p.stdout], [], [], 0.5)
            if r:
                out += p.stdout.readline()
            assert p.poll() is None, p.stderr.read()
        assert out.count("\n") >= lines, f"no records in 30 s: {out!r}"
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=15)
    finally:
        stop(p)
    return p.returncode, out + rest, err


@pytest.mark.parametrize("output", ["json", "table"])
def test_ctrl_c_stops_between_scans_with_the_statistics_and_exit_0(tool, output):
    if tool.windows:
        pytest.skip("SIGINT is a POSIX signal; on Windows Ctrl-C reaches the tool through its console control handler")
    args = (["--sim", "--json"] if output == "json" else ["--sim"]) + ["poll", "N100", "2", "--interval", "100"]
    rc, out, err = run_until_interrupted(tool, args, 3 if output == "json" else 9)
    assert rc == 0, err
    if output == "json":
        recs = records(out)  # every line a whole record: no scan was cut short
        s = stats(err)
        assert s["scans"] == len(recs) >= 3
    else:
        s = stats(out)
        assert s["scans"] == out.count("poll ") - 1 >= 3  # "poll N" headings, and the statistics' own line
    assert s["errors"] == 0


@pytest.fixture
def own_sim(tool):
    """A simulator of the test's own, whose memory outlives one run."""
    p = tool.start(["sim", "--tcp", "127.0.0.1:0"])
    try:
        line = wait_line(p, "plcrtu sim")
        yield ["--tcp", f"127.0.0.1:{int(line.rsplit(':', 1)[1])}"]
    finally:
        stop(p)


@pytest.fixture(scope="module")
def tcp_sim(tool):
    p = tool.start(["sim", "--tcp", "127.0.0.1:0"])
    try:
        line = wait_line(p, "plcrtu sim")
        port = int(line.rsplit(":", 1)[1])
        yield ["--tcp", f"127.0.0.1:{port}"]
    finally:
        stop(p)


def test_a_dead_station_does_not_slow_the_others_beyond_its_backoff(tool, tcp_sim, tmp_path):
    tags = write_tags(tmp_path, "name,station,element\nlive,1,N0\nlive2,1,N1\ndead,9,N0\n")
    timeout_ms, backoff_ms = 300, 1000
    start = time.time()
    rc, out, err = tool.run(tcp_sim + ["--timeout", str(timeout_ms), "--retries", "1", "--json", "poll", "--tags", tags,
                                       "--interval", "50", "--count", "30", "--backoff", str(backoff_ms),
                                       "--backoff-after", "2"])
    elapsed_ms = (time.time() - start) * 1000
    assert rc == 0, err
    recs = records(out)
    assert len(recs) == 30
    tried = 0
    for r in recs:
        assert set(r["values"]) == {"live", "live2"}, r
        assert "dead" in r["errors"]
        if "backoff" in r["errors"]["dead"]:
            # Skipped: the scan costs the live station's answer, not a timeout.
            assert r["ms"] < timeout_ms / 2, r
            assert r["stations"]["9"]["state"] == "backoff" and r["stations"]["9"]["retry_ms"] <= backoff_ms
        else:
            tried += 1
            assert r["ms"] >= timeout_ms * 0.9, r
        assert r["stations"]["1"] == {"state": "ok", "failures": 0}
    # Twice to go into backoff, then once an interval at most.
    assert 2 <= tried <= 2 + elapsed_ms / backoff_ms + 1, (tried, elapsed_ms)
    s = stats(err)
    assert s["polls"] == 30 + tried and s["timeout"] == tried
    assert "requests not sent: station in backoff" in err


# Typed writes against registers written down by hand: 3.14 as f32 is
# 0x4048F5C3; -2 as s16 is 0xFFFE; and so on.
TYPED = [
    ("f32", "ABCD", "3.14", [0x4048, 0xF5C3]),
    ("f32", "CDAB", "3.14", [0xF5C3, 0x4048]),
    ("f32", "BADC", "3.14", [0x4840, 0xC3F5]),
    ("f32", "DCBA", "3.14", [0xC3F5, 0x4840]),
    ("s16", "ABCD", "-2", [0xFFFE]),
    ("s32", "CDAB", "-2", [0xFFFE, 0xFFFF]),
    ("u32", "ABCD", "4294967295", [0xFFFF, 0xFFFF]),
    ("s32", "ABCD", "-2147483648", [0x8000, 0x0000]),
    ("f64", "ABCD", "3.141592653589793", [0x4009, 0x21FB, 0x5444, 0x2D18]),
    ("f64", "DCBA", "1", [0x0000, 0x0000, 0x0000, 0xF03F]),
    ("str", "ABCD", "HELLO", [0x4845, 0x4C4C, 0x4F00]),
    ("str", "BADC", "HELLO", [0x4548, 0x4C4C, 0x004F]),
]


@pytest.mark.parametrize("type_,order,value,words", TYPED, ids=[f"{t[0]}-{t[1]}-{t[2]}" for t in TYPED])
def test_typed_write_puts_the_hand_written_registers_and_the_tag_reads_it_back(tool, tcp_sim, tmp_path, type_,
                                                                                order, value, words):
    rc, out, err = tool.run(tcp_sim + ["--json", "write", "d100", "--type", type_, "--order", order, value,
                                       "then", "read", "d100", str(len(words))])
    assert rc == 0, err
    assert json.loads(out)["steps"][1]["values"] == words
    tagtype = f"str:{len(value)}" if type_ == "str" else type_
    tags = write_tags(tmp_path, f"name,element,type,order\nv,d100,{tagtype},{order}\n")
    rc, out, err = tool.run(tcp_sim + ["--json", "read", "--tags", tags])
    assert rc == 0, err
    got = records(out)[0]["values"]["v"]
    assert got == (value if type_ == "str" else float(value)), out


REFUSED = [
    (["write", "d1", "--type", "s16", "40000"], "value '40000' is out of range for s16: -32768 to 32767"),
    (["write", "d1", "--type", "u16", "1.5"], "value '1.5' is not a whole number"),
    (["write", "d1", "--type", "u16", "--scale", "0.1", "1.55"], "value '1.55' (raw 15.5 after scale and offset)"),
    (["write", "d1", "--type", "u32", "4294967296"], "value '4294967296' is out of range for u32"),
    # An integer type never rounds, however close the fraction, and after
    # scale and offset too.
    (["write", "N0", "--type", "u32", "4000000000.5"], "value '4000000000.5' is not a whole number"),
    (["write", "N0", "--type", "u16", "65534.99999"], "value '65534.99999' is not a whole number"),
    (["write", "N0", "--type", "s16", "-32767.9999999999999999"], "is not a whole number"),
    (["write", "N0", "--type", "u16", "--scale", "0.5", "--offset", "0.1", "1.35"],
     "value '1.35' (raw 2.5 after scale and offset) is not a whole number"),
    (["write", "N0", "--type", "s32", "--scale", "0.001", "2147483.6475"], "is not a whole number"),
    (["write", "N0", "--type", "u32", "--offset", "0.25", "4000000000.5"], "is not a whole number"),
    (["write", "d1", "--type", "f32", "1e39"], "value '1e39' is out of range for f32"),
    (["write", "d1", "--type", "f32", "3.14", "x"], "value 'x' is not a number (value 2)"),
    (["read", "d1", "--type", "f33"], "bad value 'f33' for --type"),
    (["read", "d1", "--type", "str", "--order", "CDAB"], "order CDAB does not apply to a string"),
    (["read", "Y1", "--type", "u16"], "--type is for words"),
    (["read", "d1", "200", "--type", "f32"], "bad count '200'"),
    (["poll"], "poll: give an ELEMENT [COUNT]"),
    (["poll", "Y0", "2001", "--count", "1"], "bad count '2001': bits from 1 to 2000"),
    (["read", "Y0", "2001"], "bad count '2001': bits from 1 to 2000"),
    (["poll", "E5880", "8", "--count", "1"], "poll E5880: E5880..E5895 run past the end"),
    (["poll", "j2879", "--type", "u32", "--count", "1"], "poll j2879: j2879..j2880 run past the end"),
    (["--json", "poll", "N1", "--csv"], "--json or --csv, not both"),
    (["poll", "N1", "--interval", "x"], "bad value 'x' for --interval"),
    (["poll", "N1", "--max-request", "200"], "--max-request: bad request size in '200'"),
    (["--station", "1,300", "poll", "N1"], "bad station list '1,300'"),
    (["--station", "1,1", "read", "N1"], "station 1 is listed twice"),
    (["--station", "1,2", "write", "N1", "5"], "one station only; a station list is for read and poll"),
    (["poll", "--tags", "/nonexistent/tags.csv"], "cannot open the tag file /nonexistent/tags.csv"),
    (["frames"], "frames: give a command"),
]


@pytest.mark.parametrize("args,says", REFUSED, ids=[" ".join(r[0]) for r in REFUSED])
def test_a_mistake_is_refused_before_anything_is_sent(tool, args, says):
    rc, out, err = tool.run(["--sim"] + args)
    assert rc == 2, (out, err)
    assert says in err, err


# Every value a read prints writes back to the same registers: the registers
# are written plain, read typed, and the printed value (text and JSON alike)
# written typed.
WRITE_BACK = [
    ("largest f32", "f32", [], ["0x7F7F", "0xFFFF"]),
    ("most negative f32", "f32", [], ["0xFF7F", "0xFFFF"]),
    ("smallest f32", "f32", [], ["0x0000", "0x0001"]),
    ("0.1 as f32", "f32", [], ["0x3DCC", "0xCCCD"]),
    ("largest f64", "f64", [], ["0x7FEF", "0xFFFF", "0xFFFF", "0xFFFF"]),
    ("smallest normal f64", "f64", [], ["0x0010", "0x0000", "0x0000", "0x0000"]),
    ("f64 CDAB", "f64", ["--order", "CDAB"], ["0x2D18", "0x5444", "0x21FB", "0x4009"]),
    ("largest u32", "u32", [], ["0xFFFF", "0xFFFF"]),
    ("most negative s32", "s32", ["--order", "DCBA"], ["0x0000", "0x0080"]),
    ("most negative s16", "s16", [], ["0x8000"]),
    ("largest u16", "u16", [], ["0xFFFF"]),
    ("hex", "hex", [], ["0xFFFF"]),
    ("u16 scaled", "u16", ["--scale", "0.1", "--offset", "-40"], ["0xFFFF"]),
    ("u32 scaled", "u32", ["--scale", "0.001"], ["0xFFFF", "0xFFFF"]),
    ("s32 scaled", "s32", ["--scale", "0.01"], ["0x8000", "0x0000"]),
]


@pytest.mark.parametrize("name,type_,options,words", WRITE_BACK, ids=[w[0] for w in WRITE_BACK])
def test_every_printed_value_writes_back(tool, name, type_, options, words):
    n = str(len(words))
    typed = ["--type", type_] + options
    res = tool.json(["--sim", "write", "d100"] + words + ["then", "read", "d100", "1"] + typed)
    printed_json = json.dumps(res[1]["values"][0])
    rc, out, err = tool.run(["--sim", "write", "d100"] + words + ["then", "read", "d100", "1"] + typed)
    assert rc == 0, err
    printed_text = [line.split()[1] for line in out.splitlines() if line.startswith("d100 ")][0]
    want = [int(w, 16) for w in words]
    for printed in {printed_json, printed_text}:
        res = tool.json(["--sim", "write", "d100"] + typed + [printed, "then", "read", "d100", n])
        assert res[1]["values"] == want, f"{printed} wrote {res[1]['values']}"


def raw_run(tool, args):
    """stdout as bytes: what reaches the terminal, byte for byte."""
    p = subprocess.run(tool.prefix + args, capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout


# A controller's string with an escape sequence (ESC [ 2 J, clear screen),
# CSI as a C1 control, a byte that is no UTF-8 and a line break: none reaches
# the terminal as it is, in the table of read and poll and in CSV.
HOSTILE_STRING = ["0x1B5B", "0x324A", "0xC29B", "0xFF0A", "0x4100"]


def test_controller_strings_reach_the_terminal_escaped(tool, own_sim, tmp_path):
    rc, out, err = tool.run(own_sim + ["write", "d20"] + HOSTILE_STRING)
    assert rc == 0, err
    tags = write_tags(tmp_path, "name,element,type\ns,d20,str:9\n")
    for args in (["read", "d20", "9", "--type", "str"], ["read", "--tags", tags], ["read", "--tags", tags, "--csv"],
                 ["poll", "--tags", tags, "--count", "1"]):
        out = raw_run(tool, own_sim + args)
        text = out.decode("utf-8")  # all of it well-formed UTF-8
        assert "\x1b" not in text and "\x9b" not in text and "\ufffd" not in text, text
        assert "\\x1B[2J\\xC2\\x9B\\xFF\\x0AA" in text, text


def test_json_keeps_utf8_and_marks_other_bytes(tool, own_sim, tmp_path):
    res = tool.json(["--sim", "write", "d20", "--type", "str", "h\u00e9llo", "then", "read", "d20", "6", "--type", "str"])
    assert res[1]["values"] == ["h\u00e9llo"]
    rc, out, err = tool.run(own_sim + ["write", "d20"] + HOSTILE_STRING)
    assert rc == 0, err
    res = tool.json(own_sim + ["read", "d20", "9", "--type", "str"])
    assert res[0]["values"] == ["\x1b[2J\x9b\ufffd\nA"]
    tags = write_tags(tmp_path, "name,element,type\ns,d20,str:9\n")
    rc, out, err = tool.run(own_sim + ["--json", "poll", "--tags", tags, "--count", "1"])
    assert rc == 0, err
    assert records(out)[0]["values"]["s"] == "\x1b[2J\x9b\ufffd\nA"


def test_bit_reads_show_the_bits_asked_for(tool):
    res = tool.json(["--sim", "set", "Y5", "on", "then", "set", "Y7", "on", "then", "read", "Y5", "3",
                     "then", "read", "Y0", "17"])
    assert (res[2]["count"], res[2]["values"]) == (3, [1, 0, 1])
    assert (res[3]["count"], res[3]["values"]) == (17, [0, 0, 0, 0, 0, 1, 0, 1] + [0] * 9)
    rc, out, err = tool.run(["--sim", "set", "Y6", "on", "then", "read", "Y5", "3"])
    assert rc == 0, err
    assert "Y5..Y7 (3 bits)" in out and out.rstrip().endswith("Y5          0  1  0"), out
    rc, out, err = tool.run(["--sim", "--json", "poll", "Y5", "3", "--count", "1"])
    assert rc == 0, err
    assert list(records(out)[0]["values"]) == ["Y5", "Y6", "Y7"]


def test_frames_tags_warns_of_tags_past_the_end_of_their_area(tool, tmp_path):
    tags = write_tags(tmp_path, "name,element,type\nbig,j2879,u32\nlast,E5887\nok,N0\n")
    rc, out, err = tool.run(["frames", "--tags", tags])
    assert rc == 0, err
    assert "warning: " + tags + ":2: big: j2879 u32: j2879..j2880 run past the end" in out, out
    assert "warning: " + tags + ":3: last: E5887: a bit is read in a group of 16" in out, out
    plan = json.loads(tool.run(["--json", "frames", "--tags", tags])[1])
    assert len(plan["warnings"]) == 2
    # Where the frames would be sent, the file is refused when it is loaded.
    for args in (["--sim", "read", "--tags", tags], ["--sim", "poll", "--tags", tags, "--count", "1"]):
        rc, out, err = tool.run(args)
        assert rc == 2 and out == "", err
        assert tags + ":2: big: j2879 u32: j2879..j2880 run past the end" in err, err


def test_frames_tags_shows_the_plan_and_the_driver_frames(tool, tmp_path):
    tags = write_tags(tmp_path, "name,station,element,type\n"
                                "a,1,N100,u16\nb,1,N106,f32\nc,1,N109,s16\n"
                                "run,1,Y0,bool\nstop,1,Y15,bool\n"
                                "far,2,N100,u16\n")
    rc, out, err = tool.run(["frames", "--tags", tags])
    assert rc == 0, err
    assert out.startswith("6 tags in 3 requests (3 frames)\n"), out
    assert "request 1: station 1 read N100 10 (N100..N109, 10 registers)" in out
    assert "request 1: 01 03 00 64 00 0A 84 12" in out  # the README's hand-checked frame
    assert f"request 2: {frame('01 01 60 00 00 10')}" in out  # Y0, 16 coils from 0x6000
    assert f"request 3: {frame('02 03 00 64 00 01')}" in out
    rc, out, err = tool.run(["--json", "frames", "--tags", tags])
    assert rc == 0, err
    plan = json.loads(out)
    assert plan["tags"] == 6
    assert [(q["station"], q["area"], q["start"], q["count"], q["tags"]) for q in plan["requests"]] == [
        (1, "N", 100, 10, ["a", "b", "c"]), (1, "Y", 0, 1, ["run", "stop"]), (2, "N", 100, 1, ["far"])]


PLANT = ("name,station,element,type,order,scale,offset,unit\n"
         "boiler_temp,1,N100,s16,,0.1,,degC\n"
         "flow,1,N104,f32,CDAB,,,m3/h\n"
         "recipe,1,d20,str:8,,,,\n"
         "pump_running,1,Y5,bool,,,,\n"
         "tank_level,2,N0,u16,,0.1,,%\n")


def telegraf_json_v1(record):
    """What Telegraf's json parser (data_format = "json") makes of a record:
    nested objects flattened with '_', numbers as fields, strings dropped
    unless named in json_string_fields."""
    fields = {}

    def walk(prefix, v):
        if isinstance(v, dict):
            for k, x in v.items():
                walk(f"{prefix}_{k}" if prefix else k, x)
        elif isinstance(v, (int, float)) and not isinstance(v, bool):
            fields[prefix] = v
    walk("", {k: v for k, v in record.items() if k != "time"})
    return fields


def test_json_records_match_the_schema_and_feed_telegraf_and_node_red_as_they_are(tool, tmp_path, schema):
    jsonschema = pytest.importorskip("jsonschema")
    with open(schema) as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    tags = write_tags(tmp_path, PLANT)
    rc, out, err = tool.run(["--sim", "--json", "poll", "--tags", tags, "--count", "4", "--interval", "0",
                             "--backoff-after", "2"])
    assert rc == 0, err
    recs = records(out)
    assert len(recs) == 4
    for r in recs:
        errors = sorted(validator.iter_errors(r), key=str)
        assert not errors, f"{r}: {errors[0].message}"
        # json_time_key = "time", json_time_format = "2006-01-02T15:04:05Z07:00"
        datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
        fields = telegraf_json_v1(r)
        assert {"values_boiler_temp", "values_flow", "values_pump_running", "poll", "ms"} <= set(fields), fields
        assert "values_recipe" not in fields  # a string: json_string_fields = ["values_recipe"] keeps it
        # Node-RED: a json node turns each line into msg.payload as it is.
        assert isinstance(r["values"]["pump_running"], int) and r["errors"]["tank_level"]
    # A fresh simulator's registers are 0, so these are the values written.
    assert recs[0]["values"]["boiler_temp"] == 0 and recs[0]["values"]["recipe"] == ""
    assert recs[-1]["stations"]["2"]["state"] == "backoff"
    # The same values through the in-process link's memory: written and polled in one process.
    rc, out, err = tool.run(["--sim", "--json", "write", "N100", "--type", "s16", "--scale", "0.1", "21.5",
                             "then", "read", "N100", "1", "--type", "s16", "--scale", "0.1"])
    assert rc == 0, err
    assert json.loads(out)["steps"][1]["values"] == [21.5]


def test_csv_has_one_header_and_a_row_per_scan(tool, tmp_path):
    tags = write_tags(tmp_path, PLANT)
    rc, out, err = tool.run(["--sim", "poll", "--tags", tags, "--csv", "--count", "3", "--interval", "0"])
    assert rc == 0, err
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["time", "poll", "boiler_temp", "flow", "recipe", "pump_running", "tank_level", "errors"]
    assert [r[1] for r in rows[1:]] == ["1", "2", "3"]
    for r in rows[1:]:
        assert r[2] == "0" and r[3] == "0" and r[5] == "0" and r[6] == ""
        assert r[7].startswith("tank_level: timeout after 3 tries")
    assert stats(err)["scans"] == 3


def test_a_station_list_gives_a_block_per_station(tool):
    rc, out, err = tool.run(["--sim", "--station", "1,3", "read", "N0", "2"])
    assert rc == 1  # station 3 does not answer
    assert out.index("== station 1\nstation 1: N0..N1 (2 words)") < out.index("== station 3\n"), out
    assert "station 3: read N0 2: timeout" in err
    rc, out, err = tool.run(["--sim", "--json", "--station", "1,3", "poll", "N0", "1", "--count", "2", "--interval", "0"])
    assert rc == 0, err
    recs = records(out)
    assert [(r["poll"], r["station"]) for r in recs] == [(1, 1), (1, 3), (2, 1), (2, 3)]
    assert recs[0]["values"] == {"N0": 0} and "N0" in recs[1]["errors"]


def test_plain_words_show_their_signed_value(tool):
    rc, out, err = tool.run(["--sim", "write", "N7", "65534", "then", "poll", "N7", "1", "--count", "1"])
    assert rc == 2  # poll runs alone
    rc, out, err = tool.run(["--sim", "write", "N7", "65534", "then", "read", "N7"])
    assert rc == 0, err
    assert re.search(r"N7 +65534 +0xFFFE +-2\n", out), out


DECODED = [
    ("01 03 04 F5 C3 40 48", ["--type", "f32", "--order", "CDAB"], "f32 CDAB: 3.14", [3.14]),
    ("01 03 04 FF FE 00 07", ["--type", "s16"], "s16 ABCD: -2 7", [-2, 7]),
    ("01 03 04 FF FF FF FE", ["--type", "s32"], "s32 ABCD: -2", [-2]),
    ("01 03 06 48 45 4C 4C 4F 00", ["--type", "str"], "str ABCD: HELLO", ["HELLO"]),
    ("01 10 00 64 00 02 04 40 48 F5 C3", ["--type", "f32"], "f32 ABCD: 3.14", [3.14]),
    ("01 03 04 00 D7 00 7D", ["--type", "u16", "--scale", "0.1"], "u16 ABCD: 21.5 12.5", [21.5, 12.5]),
]


@pytest.mark.parametrize("body,options,shown,values", DECODED, ids=[d[2] for d in DECODED])
def test_decode_shows_the_registers_as_typed_values(tool, body, options, shown, values):
    hexbytes = frame(body).split()
    rc, out, err = tool.run(["decode"] + hexbytes + options)
    assert rc == 0, err
    assert f"values     {shown}\n" in out and "good" in out, out
    rc, out, err = tool.run(["--json", "decode"] + hexbytes + options)
    assert rc == 0, err
    assert json.loads(out)["steps"][0]["values"] == values


def test_a_reader_that_goes_away_ends_the_polling(tool):
    if tool.windows:
        pytest.skip("a closed pipe under Wine is not the POSIX case this checks")
    p = tool.start(["--sim", "--json", "poll", "N0", "1", "--interval", "10"])
    try:
        line = p.stdout.readline()
        assert json.loads(line)["poll"] == 1
        p.stdout.close()
        rc = p.wait(timeout=15)
    finally:
        stop(p)
    assert rc == 1
    err = p.stderr.read()
    assert "cannot write the output" in err and stats(err)["scans"] >= 1, err

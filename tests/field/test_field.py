"""The tool's field commands and line options against its own simulator on a
pty, through the real termios layer: RS-485 options on a port that refuses
them, the local echo and collisions, scan, probe, the trace file written,
decoded and replayed, the USB latency advice and the port list from fake
system folders.

PLCRTU_SCAN_FULL=1 scans all of 1-247 instead of 1-210."""
import contextlib
import json
import os
import re
import subprocess
import time

import pytest

from tooltest import stop, wait_line


@contextlib.contextmanager
def simulator(tool, tmp_path, *options):
    """`plcrtu sim --pty` with options; yields the path of its terminal."""
    link = str(tmp_path / f"sim{len(os.listdir(tmp_path))}")
    proc = subprocess.Popen(tool.prefix + ["sim", "--pty", "--link", link] + list(options),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_line(proc, "the simulator")
        yield link
    finally:
        stop(proc)


@pytest.fixture(autouse=True)
def native_only(tool):
    if tool.windows:
        pytest.skip("pty tests run the native tool")


def ok(tool, args, env=None):
    p = subprocess.run(tool.prefix + list(args), capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, **(env or {})))
    assert p.returncode == 0, f"plcrtu {' '.join(args)}: exit {p.returncode}: {p.stderr.strip()[-600:]}"
    return p.stdout, p.stderr


def records(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


# --- RS-485 and RTS on a port that has neither ---------------------------------

def test_rs485_on_a_pty_is_refused_once_and_the_reads_go_on(tool, tmp_path):
    with simulator(tool, tmp_path) as pty:
        out, err = ok(tool, ["--serial", pty, "--rs485", "--rts-delay-before", "200", "--rts-delay-after", "200",
                             "--rts-toggle", "--json", "write", "N0", "11", "12", "then", "read", "N0", "2",
                             "then", "read", "N1"])
    assert json.loads(out)["steps"][1]["values"] == [11, 12]
    assert err.count("refuses RS-485 mode") == 1, err
    assert "Inappropriate ioctl for device" in err
    assert "switch direction by itself; going on" in err
    assert err.count("no RTS line to drive") == 1, err


def test_scan_sweep_finds_the_stations_speed_and_says_the_refusal_once(tool, tmp_path):
    # The simulator's stations are at 9600 baud and ignore a master at
    # another speed; the port is opened afresh at each setting, and its
    # refusal of RS-485 mode is said once.
    with simulator(tool, tmp_path, "--baud", "9600", "--stations", "2,9") as pty:
        out, err = ok(tool, ["--serial", pty, "--rs485", "--timeout", "20", "scan", "--stations", "1-10",
                             "--bauds", "19200,9600,38400"])
        assert err.count("refuses RS-485 mode") == 1, err
        assert re.search(r"^9600 8N1 +2 stations answered: 2 9$", out, re.M), out
        for baud in ("19200", "38400"):
            assert re.search(rf"^{baud} 8N1 +0 stations answered$", out, re.M), out
        assert re.findall(r"station +(\d+) +(\d+) 8N1", out) == [("2", "9600"), ("9", "9600")], out
        # A setting the port cannot take is said, and fails the scan.
        p = subprocess.run(tool.prefix + ["--serial", pty, "--baud", "9600", "scan", "--stations", "2",
                                          "--parities", "N,E"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 1
    assert re.search(r"^9600 8N1 +1 station answered: 2$", p.stdout, re.M), p.stdout
    assert re.search(r"^9600 8E1 +could not be set: ", p.stdout, re.M), p.stdout


# --- the local echo ------------------------------------------------------------

def test_echo_is_read_back_before_the_reply(tool, tmp_path):
    with simulator(tool, tmp_path, "--echo") as pty:
        out, _ = ok(tool, ["--serial", pty, "--echo", "--json", "write", "N5", "77", "then", "read", "N5"])
        assert json.loads(out)["steps"][1]["values"] == [77]
        # Without --echo the request heard back is taken for the reply.
        p = subprocess.run(tool.prefix + ["--serial", pty, "read", "N5"], capture_output=True, text=True,
                           timeout=60)
        assert p.returncode == 1 and "CRC bad" in p.stderr, p.stderr
        assert "the request came back instead of a reply: this adapter echoes, use --echo" in p.stderr


def test_damaged_echo_is_a_collision_and_tried_again(tool, tmp_path):
    trace = str(tmp_path / "echo.jsonl")
    with simulator(tool, tmp_path, "--echo", "--fault", "echo=0.4", "--seed", "5") as pty:
        out, _ = ok(tool, ["--serial", pty, "--echo", "--retries", "8", "--trace-file", trace, "--json",
                           "write", "N0", "1", "2", "3", "then", "read", "N0", "3", "then", "read", "N1", "2",
                           "then", "read", "N2"])
        assert [r["values"] for r in json.loads(out)["steps"][1:]] == [[1, 2, 3], [2, 3], [3]]
        verdicts = [r["verdict"] for r in records(trace)]
        assert verdicts.count("collision") >= 1, verdicts
        assert verdicts.count("good") == 4, verdicts

    with simulator(tool, tmp_path, "--echo", "--fault", "echo=1") as pty:
        p = subprocess.run(tool.prefix + ["--serial", pty, "--echo", "read", "N0"], capture_output=True,
                           text=True, timeout=60)
    assert p.returncode == 1
    assert re.search(r"collision on the bus: sent 01 03 00 00 00 01 84 0A, heard [0-9A-F ]+ after 3 tries",
                     p.stderr), p.stderr


# --- scan ------------------------------------------------------------------------

def test_scan_finds_exactly_the_stations_within_its_announced_time(tool, tmp_path):
    # In CI a short wait: the simulator on a pty answers within a millisecond
    # or two, and 20 ms leave room for a loaded machine. The full run takes the whole range at the wait the baud rate gives.
    full = bool(os.environ.get("PLCRTU_SCAN_FULL"))
    last = 247 if full else 210
    wait = [] if full else ["--timeout", "20"]
    with simulator(tool, tmp_path, "--stations", "1,5,200") as pty:
        start = time.monotonic()
        out, _ = ok(tool, ["--serial", pty, "--json"] + wait + ["scan", "--stations", f"1-{last}"])
        wall = time.monotonic() - start
    lines = [json.loads(line) for line in out.splitlines()]
    head, hits, end = lines[0], lines[1:-1], lines[-1]
    assert head["scan"] == "start" and head["stations"] == last
    assert [h["station"] for h in hits] == [1, 5, 200]
    assert all(h["answer"] == "registers" and h["response_ms"] >= 0 for h in hits), hits
    assert end["settings"][0]["answered"] == 3
    # The bound is said before the scan starts, and holds: by its own clock
    # and by the wall clock, which also holds starting the program.
    assert end["took_s"] <= head["bound_s"]
    assert wall <= head["bound_s"] + 1.0, (wall, head["bound_s"])


def test_scan_text_reports_and_an_empty_line(tool, tmp_path):
    with simulator(tool, tmp_path, "--station", "9") as pty:
        out, _ = ok(tool, ["--serial", pty, "--timeout", "20", "scan", "--stations", "8-10"])
        assert re.match(r"scan: 3 stations x 1 setting, wait 20 ms each: at most \d+\.\d s\n", out), out
        assert re.search(r"station +9 +19200 8N1 +\d+\.\d ms +registers", out), out
        assert "19200 8N1  1 station answered: 9" in out
        p = subprocess.run(tool.prefix + ["--serial", pty, "scan", "--stations", "1-3"], capture_output=True,
                           text=True, timeout=60)
    assert p.returncode == 1 and "no station answered" in p.stdout


# --- probe -----------------------------------------------------------------------

@pytest.mark.parametrize("delay", [25, 80])
def test_probe_reports_the_simulators_delay(tool, tmp_path, delay):
    with simulator(tool, tmp_path, "--fault", f"delay=1,delayms={delay}") as pty:
        out, _ = ok(tool, ["--serial", pty, "--json", "probe", "N0", "--count", "12"])
    r = json.loads(out)
    assert r["reads"] == 12 and r["ok"] == 12 and r["answered"] == 12
    # The simulator sleeps the delay before it answers; the pty and the
    # scheduler add a little, never take any away. On a loaded machine a
    # single read can come late, so the bound is on the median.
    assert delay <= r["min_ms"] <= r["p50_ms"] <= r["p99_ms"] <= r["max_ms"], r
    assert r["p50_ms"] < delay + 10, r
    assert all(v == 0 for v in r["errors"].values()), r
    assert r["recommended_timeout_ms"] >= 1.5 * r["max_ms"]


def test_probe_counts_errors_by_kind(tool, tmp_path):
    with simulator(tool, tmp_path, "--fault", "drop=0.3,corrupt=0.3,exception=0.2", "--seed", "3") as pty:
        out, _ = ok(tool, ["--serial", pty, "--timeout", "60", "--json", "probe", "N0", "--count", "30"])
    r = json.loads(out)
    e = r["errors"]
    assert e["timeout"] > 0 and e["bad_crc"] + e["other_station"] + e["bad_reply"] > 0 and e["exception"] > 0, r
    assert r["ok"] + e["timeout"] + e["exception"] + e["bad_crc"] + e["bad_reply"] + e["collision"] >= 30
    assert r["answered"] == 30 - e["timeout"]


# --- the trace file --------------------------------------------------------------

COMMANDS = ["write", "N10", "5", "6", "7", "then", "read", "N10", "3", "then", "block-read", "N0", "40",
            "then", "set", "M3", "on", "then", "read", "M0", "then", "read", "N11"]


def test_trace_file_written_decoded_and_replayed_gives_the_same_answers(tool, tmp_path):
    trace = str(tmp_path / "field.jsonl")
    with simulator(tool, tmp_path, "--fault", "corrupt=0.3,station=0.2,drop=0.1", "--seed", "2") as pty:
        first, _ = ok(tool, ["--serial", pty, "--retries", "6", "--timeout", "100", "--trace-file", trace,
                             "--json"] + COMMANDS)
    recs = records(trace)
    verdicts = {r["verdict"] for r in recs}
    assert {"sent", "good"} <= verdicts and verdicts & {"bad CRC", "other station", "junk"}, verdicts
    assert all(set(r) >= {"time", "direction", "bytes", "gap", "verdict"} for r in recs)
    assert recs[0]["gap"] is None and all(r["gap"] >= 0 for r in recs[1:])
    assert [r["time"] for r in recs] == sorted(r["time"] for r in recs)

    out, _ = ok(tool, ["decode", "--trace", trace])
    lines = out.splitlines()
    assert lines[-1] == f"{len(recs)} frames"
    assert len(lines) == len(recs) + 2
    for r, line in zip(recs, lines[1:-1]):
        assert r["bytes"] in line and r["verdict"] in line, line
    out, _ = ok(tool, ["--json", "decode", "--trace", trace])
    decoded = [json.loads(line) for line in out.splitlines()]
    assert [d["decoded"]["frame"] for d in decoded] == [r["bytes"] for r in recs]

    # A simulator that knows nothing but the trace, on a pty and in process.
    with simulator(tool, tmp_path, "--replay", trace) as pty:
        again, _ = ok(tool, ["--serial", pty, "--retries", "6", "--timeout", "100", "--json"] + COMMANDS)
    assert json.loads(again) == json.loads(first)
    inproc, _ = ok(tool, ["--sim", "--replay", trace, "--retries", "6", "--timeout", "100", "--json"] + COMMANDS)
    assert json.loads(inproc) == json.loads(first)


def test_poll_times_the_station_as_probe_does(tool, tmp_path):
    # At 1200 baud the host keeps 3.5 characters (32 ms) of silence before
    # each request: the station's response time starts after the request's
    # last byte, so that silence is no part of it, in poll as in probe.
    with simulator(tool, tmp_path, "--baud", "1200") as pty:
        link = ["--serial", pty, "--baud", "1200"]
        out, _ = ok(tool, link + ["--json", "probe", "N0", "--count", "5"])
        probe = json.loads(out.splitlines()[-1])
        _, err = ok(tool, link + ["--json", "poll", "N0", "--count", "5", "--interval", "0"])
    m = re.search(r"response time min/avg/max = ([\d.]+)/([\d.]+)/([\d.]+) ms", err)
    assert m, err
    # The fastest answers, which a busy machine cannot make slower than
    # they were: the silence (always kept) would put poll's at 32 ms or more.
    silence_ms = 3.5 * 10 / 1200 * 1000
    fastest = float(m.group(1))
    assert fastest < silence_ms / 3, (fastest, err)
    assert abs(fastest - probe["min_ms"]) < 5, (fastest, probe)


def test_trace_file_errors_name_the_line(tool, tmp_path):
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"direction":"sent","bytes":"01 03","verdict":"sent"}\n{"direction":"sent","bytes":"zz"}\n')
    # Bad input, as to --replay: the same exit code from both.
    for args in (["decode", "--trace", str(bad)], ["--sim", "--replay", str(bad), "read", "N0"]):
        p = subprocess.run(tool.prefix + args, capture_output=True, text=True, timeout=30)
        assert p.returncode == 2 and f"{bad}:2: " in p.stderr, p.stderr


# --- the USB latency timer and the port list, from fake system folders ---------------

@pytest.fixture
def fake_usb(tmp_path):
    sys_root = tmp_path / "sys"
    dev_root = tmp_path / "dev"
    for name, ms in (("ttyUSB0", 16), ("ttyUSB1", 1)):
        d = sys_root / "bus" / "usb-serial" / "devices" / name
        d.mkdir(parents=True)
        (d / "latency_timer").write_text(f"{ms}\n")
    (dev_root / "serial" / "by-id").mkdir(parents=True)
    return sys_root, dev_root


def test_latency_timer_above_one_ms_is_said_by_trace_and_probe(tool, tmp_path, fake_usb):
    sys_root, dev_root = fake_usb
    env = {"PLCRTU_SYSFS_ROOT": str(sys_root)}
    with simulator(tool, tmp_path) as pty:
        # The pty stands in for the adapters, under their names.
        for name in ("ttyUSB0", "ttyUSB1"):
            os.symlink(os.path.realpath(pty), dev_root / name)
        slow, fast = str(dev_root / "ttyUSB0"), str(dev_root / "ttyUSB1")
        _, err = ok(tool, ["--serial", slow, "--trace", "read", "N0"], env)
        assert err.count("latency timer is 16 ms") == 1, err
        assert "echo 1 | sudo tee /sys/bus/usb-serial/devices/ttyUSB0/latency_timer" in err
        _, err = ok(tool, ["--serial", slow, "probe", "N0", "--count", "2"], env)
        assert "latency timer is 16 ms" in err
        _, err = ok(tool, ["--serial", slow, "read", "N0"], env)
        assert "latency" not in err
        _, err = ok(tool, ["--serial", fast, "--trace", "probe", "N0", "--count", "2"], env)
        assert "latency" not in err


def test_ports_lists_by_id_names_and_the_ttys(tool, fake_usb):
    sys_root, dev_root = fake_usb
    for name in ("ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS3", "tty5", "null"):
        (dev_root / name).write_text("")
    (sys_root / "class" / "tty" / "ttyS0").mkdir(parents=True)
    (sys_root / "class" / "tty" / "ttyS0" / "type").write_text("4\n")
    os.symlink("../../ttyUSB0", dev_root / "serial" / "by-id" / "usb-Adapter_0001-if00-port0")
    env = {"PLCRTU_SYSFS_ROOT": str(sys_root), "PLCRTU_DEV_ROOT": str(dev_root)}
    out, _ = ok(tool, ["--json", "ports"], env)
    ports = json.loads(out)
    assert [(p["kind"], os.path.basename(p["name"])) for p in ports] == [
        ("by-id", "usb-Adapter_0001-if00-port0"), ("ttyS", "ttyS0"), ("ttyUSB", "ttyUSB0"),
        ("ttyUSB", "ttyUSB1"), ("ttyACM", "ttyACM0")]
    assert ports[0]["target"] == str(dev_root / "ttyUSB0")
    assert ports[0]["latency_timer_ms"] == 16 and ports[3]["latency_timer_ms"] == 1
    out, _ = ok(tool, ["ports"], env)
    assert f"usb-Adapter_0001-if00-port0 -> {dev_root}/ttyUSB0  (latency timer 16 ms)" in out


def mbap_read(port, unit, timeout=20):
    """Reads N0 through a gateway listener until it answers; the answer's
    function code (3, or 0x83 with an exception)."""
    import socket
    import struct
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, unit, 3, 0, 1))
                reply = s.recv(64)
                if len(reply) >= 8 and reply[7] == 3:
                    return 3
        except OSError:
            pass
        time.sleep(0.2)
    return None


def test_two_lines_reopening_at_once_each_say_their_refusal_once(tool, tmp_path):
    # Two serve lines on ports that refuse RS-485 mode, their simulators
    # restarted together so that both lines reopen at the same moment, on
    # threads of their own: what each port refused is said once for it,
    # however often it reopens.
    links = [str(tmp_path / "a"), str(tmp_path / "b")]
    conf = tmp_path / "plant.toml"
    conf.write_text("".join(f'[[line]]\nname = "l{i}"\nserial = "{link}"\nrs485 = true\n'
                            f'[[listen]]\nmodbus_tcp = "127.0.0.1:0"\nline = "l{i}"\n' for i, link in enumerate(links)))

    def sims():
        procs = [subprocess.Popen(tool.prefix + ["sim", "--pty", "--link", link], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for link in links]
        for p in procs:
            wait_line(p, "the simulator")
        return procs

    procs = sims()
    gw = subprocess.Popen(tool.prefix + ["--config", str(conf), "serve"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    try:
        ports = []
        deadline = time.time() + 30
        while time.time() < deadline:
            line = gw.stdout.readline().strip()  # serve says all of it at once, ready last
            m = re.fullmatch(r"plcrtu serve: modbus-tcp 127\.0\.0\.1:(\d+)", line)
            if m:
                ports.append(int(m.group(1)))
            if line in ("plcrtu serve: ready", ""):
                break
        assert len(ports) == 2 and all(mbap_read(p, 1) == 3 for p in ports)
        for _ in range(3):
            for p in procs:
                stop(p)
            procs = sims()
            assert all(mbap_read(p, 1) == 3 for p in ports), "a line did not reopen"
    finally:
        for p in procs:
            stop(p)
        stop(gw)
    err = gw.stderr.read()
    for link in links:
        assert err.count(f"{link} refuses RS-485 mode") == 1, err[-2000:]

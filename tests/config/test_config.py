"""The configuration file: a table of wrong files, each refused with
FILE:LINE:COLUMN and the key; the plan check-config prints for a good one;
and the file's settings under the command line's, seen in what serve, read
and poll then do.

  python3 -m pytest test_config.py --tool TOOL
"""
import json
import os
import socket
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
from gwcommon import Raw  # noqa: E402
from tooltest import stop  # noqa: E402

SIM = '[[line]]\nname = "a"\nsim = true\n'

# (name, file, line:column, key, what the message says)
BAD = [
    ("toml syntax", '[[line]\nname = "a"\n', "1:8", None, ""),
    ("a brace in a table header", SIM + "[{listen]\n", "4:2", None, "expected bare key"),
    ("no line", '[serve]\nhttp = "127.0.0.1:80"\n', "1:1", "line", "at least one [[line]]"),
    ("unknown key", SIM + "bauds = 9600\n", "4:1", "line[1].bauds", "unknown key"),
    ("baud not served", SIM + "baud = 1234\n", "4:8", "line[1].baud", "expected one of 1200"),
    ("parity", SIM + 'parity = "X"\n', "4:10", "line[1].parity", 'expected "N", "E" or "O"'),
    ("number in quotes", SIM + 'timeout_ms = "200"\n', "4:14", "line[1].timeout_ms", "expected a whole number"),
    ("negative", SIM + "retries = -1\n", "4:11", "line[1].retries", "bad value -1"),
    ("two transports", '[[line]]\nname = "a"\nsim = true\ntcp = "127.0.0.1:1"\n', "2:8", "line[1].name",
     "choose one transport"),
    ("no transport", '[[line]]\nname = "a"\n', "2:8", "line[1].name", "no transport"),
    ("bad tcp address", '[[line]]\nname = "a"\ntcp = "nowhere"\n', "3:7", "line[1].tcp", "expected HOST:PORT"),
    ("rs485 off serial", SIM + "rs485 = true\n", "4:9", "line[1].rs485", "for a serial port; the simulated controller has none"),
    ("same name twice", SIM + SIM, "5:8", "line[2].name", "a second line named 'a'"),
    ("bad line name", '[[line]]\nname = "a b"\nsim = true\n', "2:8", "line[1].name", "bad name"),
    ("station out of range", SIM + "[[line.station]]\nid = 300\n", "5:6", "line[1].station[1].id", "1 to 247"),
    ("station twice", SIM + "[[line.station]]\nid = 3\n[[line.station]]\nid = 3\n", "7:6", "line[1].station[2].id",
     "listed twice"),
    ("station without id", SIM + '[[line.station]]\nname = "x"\n', "4:1", "line[1].station[1]", "needs its id"),
    ("listener to no line", SIM + '[[listen]]\nmodbus_tcp = "127.0.0.1:0"\nline = "b"\n', "6:8", "listen[1].line",
     "no line named 'b'"),
    ("allow range", SIM + '[[listen]]\nmodbus_tcp = "127.0.0.1:0"\nallow = ["10.0.0.0/33"]\n', "6:10",
     "listen[1].allow", "bad address range '10.0.0.0/33'"),
    ("units overlap", SIM + SIM.replace('"a"', '"b"') +
     '[[listen]]\nmodbus_tcp = "127.0.0.1:0"\n[listen.units]\n"1-10" = "a"\n"5-20" = "b"\n', "11:1",
     'listen[1].units."5-20"', "overlap units 1-10 of line a"),
    ("units bad range", SIM + '[[listen]]\nmodbus_tcp = "127.0.0.1:0"\n[listen.units]\n"9-2" = "a"\n', "7:1",
     'listen[1].units."9-2"', "bad unit range"),
    ("station outside its units", SIM + "[[line.station]]\nid = 30\n" +
     '[[listen]]\nmodbus_tcp = "127.0.0.1:0"\n[listen.units]\n"1-10" = "a"\n', "5:6", "line[1].station[1].id",
     "outside the units 1-10"),
    ("password in the file", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1:1883"\npassword = "secret"\n', "6:12",
     "mqtt.password", "password_file"),
    ("qos", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1:1883"\nqos = 3\n', "6:7", "mqtt.qos", "0 to 2"),
    ("max_request", SIM + '[poll]\nmax_request = "64,x"\n', "5:15", "poll.max_request", ""),
    ("no tag file", SIM + 'tags = "missing.csv"\n', "4:8", "line[1].tags", "missing.csv"),
    ("a scan pace without tags", SIM + 'interval_ms = 100\n', "4:15", "line[1].interval_ms", "give the line its tags"),
    ("a scan pace", SIM + 'tags = "t.csv"\ninterval_ms = 86400001\n', "5:15", "line[1].interval_ms",
     "expected 0 to 86400000"),
    # [mqtt] and [poll] as poll checks its options, each at its own key.
    ("url scheme", SIM + '[mqtt]\nqos = 1\nurl = "ftp://x"\n', "6:7", "mqtt.url", "unknown scheme"),
    ("url port", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1:99999"\n', "5:7", "mqtt.url", "'99999' is not 1 to 65535"),
    ("url with a password", SIM + '[mqtt]\nurl = "mqtt://u:s3cret@127.0.0.1"\n', "5:7", "mqtt.url",
     "no user or password in the URL"),
    ("integrity", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\nintegrity = 100000\n', "6:13", "mqtt.integrity",
     "expected 0 to 86400"),
    ("status topic", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\nstatus_topic = "s/{tag}"\n', "6:16",
     "mqtt.status_topic", "{line} only"),
    ("client id", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\nclient_id = "a b"\n', "6:13", "mqtt.client_id",
     "letters, digits"),
    ("password without user", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\npassword_env = "PW"\n', "6:16",
     "mqtt.password_env", "a password needs --mqtt-user"),
    ("max_gap", SIM + '[poll]\nmax_gap = 641\n', "5:11", "poll.max_gap", "expected 0 to 640"),
    # Sparkplug B: [mqtt] sparkplug names the group, each line with tags an edge node.
    ("an edge node without sparkplug", SIM + 'tags = "t.csv"\nsparkplug_node = "n"\n', "5:18",
     "line[1].sparkplug_node", 'give [mqtt] sparkplug = "GROUP"'),
    ("an edge node without tags", SIM + 'sparkplug_node = "n"\n', "4:18", "line[1].sparkplug_node",
     "give the line its tags file"),
    ("an edge node's name", SIM + 'tags = "t.csv"\nsparkplug_node = "n/1"\n', "5:18", "line[1].sparkplug_node",
     "bad name 'n/1'"),
    ("two lines one edge node", SIM + 'tags = "t.csv"\n[[line]]\nname = "b"\nsim = true\ntags = "t.csv"\n'
     'sparkplug_node = "a"\n[mqtt]\nurl = "mqtt://127.0.0.1"\nsparkplug = "G1"\n', "9:18", "line[2].sparkplug_node",
     "line b would be edge node 'a' of group 'G1', as line a is"),
    ("a node in the group", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\nsparkplug = "G1/E1"\n', "6:13",
     "mqtt.sparkplug", "the group alone"),
    ("a group", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\nsparkplug = "G+"\n', "6:13", "mqtt.sparkplug",
     "holds '/', '+' or '#'"),
    ("a JSON key under sparkplug", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\nsparkplug = "G1"\ntopic = "t/{tag}"\n',
     "7:9", "mqtt.topic", "a key of the JSON north"),
    ("a primary host without sparkplug", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\nprimary_host = "SCADA"\n', "6:16",
     "mqtt.primary_host", 'give sparkplug = "GROUP" too'),
    ("a device name", SIM + '[mqtt]\nurl = "mqtt://127.0.0.1"\nsparkplug = "G1"\ndevice_name = "s{line}"\n', "7:15",
     "mqtt.device_name", "only {station} may stand in braces"),
    # One device, one line; one port, one listener.
    ("a device twice", '[[line]]\nname = "a"\nserial = "/dev/null"\n[[line]]\nname = "b"\nserial = "/dev/../dev/null"\n',
     "6:10", "line[2].serial", "is the device of line a too"),
    ("a wildcard beside its address", SIM + '[[listen]]\nmodbus_tcp = "127.0.0.1:5020"\n[[listen]]\n'
     'rtu_tcp = "0.0.0.0:5020"\n', "7:11", "listen[2].rtu_tcp", "overlaps 127.0.0.1:5020"),
    ("an IPv6 wildcard", SIM + '[[listen]]\nmodbus_tcp = "[::1]:5020"\n[[listen]]\nmodbus_tcp = "[::]:5020"\n',
     "7:14", "listen[2].modbus_tcp", "overlaps [::1]:5020"),
    ("an IPv6 wildcard over IPv4", SIM + '[[listen]]\nmodbus_tcp = "127.0.0.1:5020"\n[[listen]]\n'
     'modbus_tcp = "[::]:5020"\n', "7:14", "listen[2].modbus_tcp", "overlaps 127.0.0.1:5020"),
    ("the status page on a listener's port", SIM + '[[listen]]\nmodbus_tcp = "0.0.0.0:8080"\n'
     '[serve]\nhttp = "localhost:8080"\n', "7:8", "serve.http", "overlaps the listener 0.0.0.0:8080"),
]


@pytest.mark.parametrize("name,text,where,key,what", BAD, ids=[b[0] for b in BAD])
def test_a_wrong_file_is_refused_where_it_is_wrong(tool, tmp_path, name, text, where, key, what):
    path = tmp_path / "plant.toml"
    path.write_text(text)
    rc, out, err = tool.run(["check-config", str(path)])
    assert rc == 1 and out == "", err
    head = f"{path}:{where}: " + (f"{key}: " if key else "")
    assert head in err, err
    assert what in err, err
    assert "s3cret" not in err
    # The same file given to a command that runs is refused before anything opens.
    rc, out, err2 = tool.run(["--config", str(path), "read", "d100", "1"], timeout=30)
    assert rc == 2 and head in err2, err2


# Addresses apart, and port 0, which picks a free port each time.
APART = ["127.0.0.1:5020", "127.0.0.2:5020", "[::1]:5020", "127.0.0.1:5021", "0.0.0.0:0", "[::]:0"]


def test_listeners_apart_are_accepted(tool, tmp_path):
    path = tmp_path / "plant.toml"
    path.write_text(SIM + "".join(f'[[listen]]\nmodbus_tcp = "{a}"\n' for a in APART))
    rc, out, err = tool.run(["check-config", str(path)])
    assert rc == 0 and out.splitlines()[-1] == "ok", err


def test_check_config_warns_of_what_may_be_there_later(tool, tmp_path):
    path = tmp_path / "plant.toml"
    path.write_text('[[line]]\nname = "a"\nserial = "/dev/plcrtu-test-none"\n'
                    '[mqtt]\nurl = "mqtt://127.0.0.1"\nuser = "u"\npassword_env = "PLCRTU_TEST_UNSET"\n')
    rc, out, err = tool.run(["check-config", str(path)])
    assert rc == 0, err
    assert f"warning: {path}:3:10: line[1].serial: /dev/plcrtu-test-none does not exist" in out, out
    assert f"warning: {path}:7:16: mqtt.password_env: the environment variable PLCRTU_TEST_UNSET is not set" in out
    assert out.splitlines()[-1] == "ok, with 2 warnings"
    rc, out, err = tool.run(["--json", "check-config", str(path)])
    assert rc == 0 and len(json.loads(out)["steps"][0]["warnings"]) == 2, out


def test_what_is_not_a_file_is_refused(tool, tmp_path):
    big = tmp_path / "big.toml"
    big.write_text("# " + "x" * (1 << 20) + "\n")
    for path, what in ((tmp_path, "not a regular file"), ("/dev/zero", "not a regular file"),
                       (tmp_path / "none.toml", "no such file"), (big, "larger than 1024 KiB")):
        rc, out, err = tool.run(["check-config", str(path)])
        assert rc == 1 and what in err, (path, err)


PLANT = '''
[serve]
http = "127.0.0.1:0"

[[line]]
name = "hall1"
sim = true
sim_stations = [1, 2]
timeout_ms = 100
retries = 1
tags = "hall1.csv"
  [[line.station]]
  id = 2
  name = "press"
  timeout_ms = 300
  [[line.station]]
  id = 1

[[line]]
name = "hall2"
serial = "/dev/plcrtu-test-none"
baud = 38400
parity = "E"
rs485 = true

[[listen]]
modbus_tcp = "127.0.0.1:0"
line = "hall1"
allow = ["10.0.0.0/8"]
read_only = true

[[listen]]
modbus_tcp = "127.0.0.1:1"
[listen.units]
"1-10" = "hall1"
"11-20" = "hall2"
'''

TAGS = "name,station,element,type\nspeed,2,d100,u16\ncount,2,d101,u32\nalarm,1,N7,u16\n"


@pytest.fixture
def plant(tmp_path):
    (tmp_path / "hall1.csv").write_text(TAGS)
    path = tmp_path / "plant.toml"
    path.write_text(PLANT)
    return path


def test_check_config_prints_the_plan(tool, plant):
    rc, out, err = tool.run(["check-config", str(plant)])
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[0] == f"configuration {plant}: 2 lines, 2 listeners"
    assert lines[-1] == "ok, with 1 warning"
    for want in [
        "line hall1: the simulated controller, stations 1,2",
        "  reply timeout 100 ms, 1 try per frame",
        "  reply timeout from the baud rate and the reply (default), 1 try per frame (serve's default; "
        "read and poll make 3)",
        "  station 2 press: timeout 300 ms, the line's tries",
        "  station 1: the line's timeout, the line's tries",
        f"  tags {plant.parent / 'hall1.csv'}: 3 tags; serve scans them in 2 requests every 1000 ms, "
        "poll reads them in 2 requests",
        "line hall2: serial /dev/plcrtu-test-none 38400 E 1, RS-485 mode",
        f"warning: {plant}:21:10: line[2].serial: /dev/plcrtu-test-none does not exist on this machine (yet); "
        "serve answers 0A and opens it once it is there",
        "listen modbus-tcp 127.0.0.1:0: line hall1; allow 10.0.0.0/8; read-only",
        "listen modbus-tcp 127.0.0.1:1: units 1-10 to line hall1, units 11-20 to line hall2; "
        "other units get exception 0A; every address; reads and writes",
    ]:
        assert want in lines, f"{want!r} not in the plan:\n{out}"
    # What the file leaves out is shown with the default it takes.
    assert "queue 256 (default)" in out and "cache off" in out
    rc, out, err = tool.run(["--json", "check-config", str(plant)])
    step = json.loads(out)["steps"][0]
    assert rc == 0 and step["lines"] == 2 and step["listeners"] == 2 and "hall1" in step["plan"]
    c = step["config"]
    hall1, hall2 = c["lines"]
    assert hall1["transport"] == {"kind": "sim", "stations": [1, 2], "baud": 19200, "parity": "N", "stop": 1,
                                  "rs485": False, "rts_toggle": False, "rts_delay_before_us": 0,
                                  "rts_delay_after_us": 0, "echo": False}
    assert (hall1["timeout_ms"], hall1["retries"], hall1["queue"]) == (100, 1, 256)
    assert hall1["stations"][0] == {"id": 2, "name": "press", "timeout_ms": 300, "retries": None}
    assert hall1["tags"]["tags"] == 3 and hall1["tags"]["requests"] == 2
    assert hall2["transport"]["device"] == "/dev/plcrtu-test-none" and hall2["timeout_ms"] is None
    assert hall2["retries"] == 1, "serve's one try, as it makes them"
    assert c["listeners"][1]["units"] == [{"first": 1, "last": 10, "line": "hall1"},
                                          {"first": 11, "last": 20, "line": "hall2"}]
    assert c["listeners"][0]["allow"] == ["10.0.0.0/8"] and c["listeners"][0]["read_only"] is True


def test_check_config_counts_the_requests_serve_sends(tool, tmp_path):
    """A run of 96 registers that poll reads in one block read under
    max_request = 32, and a tag of its own scan class: serve sends Modbus
    reads of at most 32 registers, one class after the other, and the plan
    counts those, as serve itself says at its start."""
    tags = ["name,station,element,type,interval"]
    tags += [f"t{e},1,N{e},u16," for e in range(0, 96, 8)] + ["last,1,N95,u16,", "slow,1,N300,u16,2000"]
    (tmp_path / "hall.csv").write_text("\n".join(tags) + "\n")
    path = tmp_path / "plant.toml"
    path.write_text('[poll]\nmax_request = 32\n[[line]]\nname = "hall"\nsim = true\ntags = "hall.csv"\n'
                    'interval_ms = 500\n[[listen]]\nmodbus_tcp = "127.0.0.1:0"\nline = "hall"\n')
    rc, out, err = tool.run(["check-config", str(path)])
    assert rc == 0, err
    assert (f"  tags {tmp_path / 'hall.csv'}: 14 tags; serve scans them in 4 requests every 500 ms, "
            "poll reads them in 2 requests") in out.splitlines(), out
    assert "      request 1: station 1 block-read N0 96" in out, out
    rc, out, err = tool.run(["--json", "check-config", str(path)])
    assert rc == 0, err
    counted = json.loads(out)["steps"][0]["config"]["lines"][0]["tags"]
    assert (counted["requests"], counted["serve"]) == (2, {"requests": 4, "interval_ms": 500}), counted
    p = tool.start(["--config", str(path), "serve"])
    said = []
    try:
        while len(said) < 20:
            line = p.stdout.readline().strip()
            if not line or line == "plcrtu serve: ready":
                break
            said.append(line)
    finally:
        stop(p)
    assert "plcrtu serve: line hall: 14 tags in 4 requests every 500 ms through its queue, no north" in said, said


def serve(tool, args):
    """plcrtu serve ARGS; its ports once ready."""
    p = tool.start(["serve"] + args)
    ports = {}
    deadline = time.time() + 30
    while time.time() < deadline:
        line = p.stdout.readline().strip()
        if not line:
            break
        parts = line.split()
        if len(parts) == 4 and parts[2] in ("modbus-tcp", "http"):
            ports[parts[2]] = int(parts[3].rsplit(":", 1)[1])
        if line == "plcrtu serve: ready":
            return p, ports
    p.kill()
    raise RuntimeError(f"serve did not start: {p.stderr.read()}")


def refused(port):
    """True when the gateway closes the connection without an answer."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 1))
        return s.recv(16) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False  # taken in, and waiting for more
    finally:
        s.close()


def test_the_command_line_overrides_the_file(tool, plant):
    # Serve: hall1's listener and guards from the file (the other listener
    # routes by unit id, which a one-line run leaves to --line hall1 alone).
    one = plant.parent / "one.toml"
    one.write_text(PLANT.split("[[line]]\nname = \"hall2\"")[0] +
                   '[[listen]]\nmodbus_tcp = "127.0.0.1:0"\nallow = ["10.0.0.0/8"]\nread_only = true\n')
    p, ports = serve(tool, ["--config", str(one)])
    try:
        assert "http" in ports, "the status page of [serve] did not start"
        assert refused(ports["modbus-tcp"]), "the file's allow list let 127.0.0.1 in"
    finally:
        p.kill()
        p.wait(10)
    p, ports = serve(tool, ["--config", str(one), "--allow", "127.0.0.0/8", "--http", "127.0.0.1:0"])
    try:
        c = Raw(ports["modbus-tcp"])
        assert c.read_regs(2, 0xA064, 1) == [0]  # the file's simulated station 2
        # The file's read_only still holds: the command line did not lift it.
        assert c.ask(1, struct.pack(">BHH", 6, 0xA064, 7)) == bytes([0x86, 0x01])
        c.close()
    finally:
        p.kill()
        p.wait(10)

    # A one-station command talks to the line's first station, and its
    # timeout and tries come from the file, unless the command line says.
    args = ["--config", str(one), "--json", "read", "d100", "1"]
    rc, out, err = tool.run(args)
    assert rc == 0 and json.loads(out)["steps"][0]["station"] == 2, err
    rc, out, err = tool.run(args[:2] + ["--station", "1"] + args[2:])
    assert rc == 0 and json.loads(out)["steps"][0]["station"] == 1, err
    rc, out, err = tool.run(args[:2] + ["--station", "9"] + args[2:])
    assert rc == 1 and "timeout after 1 try " in err, err
    rc, out, err = tool.run(args[:2] + ["--station", "9", "--retries", "2"] + args[2:])
    assert rc == 1 and "timeout after 2 tries " in err, err

    # poll takes the line's tag file; --line picks a line of a file of two.
    rc, out, err = tool.run(["--config", str(plant), "--line", "hall1", "--json", "poll", "--count", "1"])
    assert rc == 0, err
    record = json.loads(out.splitlines()[0])
    assert {"speed", "count", "alarm"} <= set(json.dumps(record).replace('"', " ").split()), record
    rc, out, err = tool.run(["--config", str(plant), "read", "d100", "1"])
    assert rc == 2 and "2 lines: choose one with --line NAME" in err
    rc, out, err = tool.run(["--config", str(plant), "--line", "hall9", "read", "d100", "1"])
    assert rc == 2 and "no such line (it has hall1, hall2)" in err
    rc, out, err = tool.run(["--config", str(plant), "--baud", "9600", "serve"])
    assert rc == 2 and "--baud" in err and "--line NAME" in err


def test_the_example_config_checks(tool):
    example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "plcrtu.toml")
    rc, out, err = tool.run(["check-config", example])
    assert rc == 0 and out.splitlines()[-1].startswith("ok"), err  # a warning if its device is not here


def test_several_lines_of_one_file_served_by_unit_and_by_port(tool, tmp_path):
    path = tmp_path / "two.toml"
    path.write_text('''
[[line]]
name = "a"
sim = true
sim_stations = [1, 2]
[[line]]
name = "b"
sim = true
sim_stations = [11]
[[listen]]
modbus_tcp = "127.0.0.1:0"
[listen.units]
"1-10" = "a"
"11-20" = "b"
[[listen]]
modbus_tcp = "127.0.0.1:0"
line = "b"
''')
    p = tool.start(["--config", str(path), "serve"])
    ports, said = [], []
    try:
        for _ in range(20):
            line = p.stdout.readline().strip()
            said.append(line)
            if line.startswith("plcrtu serve: modbus-tcp"):
                ports.append(int(line.rsplit(":", 1)[1]))
            if line == "plcrtu serve: ready" or not line:
                break
        assert "plcrtu serve: line a: the simulated controller, stations 1,2" in said, said
        assert len(ports) == 2, said
        # The listeners come in the gateway's order: find the shared one by
        # what it answers. Only it reaches line a, so exactly one answers unit 1.
        first, second = Raw(ports[0]), Raw(ports[1])
        answers = [c.ask(1, struct.pack(">BHH", 3, 0xA064, 1)) for c in (first, second)]
        assert sorted(answers) == sorted([bytes([3, 2, 0, 0]), bytes([0x83, 0x0B])]), answers
        shared, own = (first, second) if answers[0][0] == 3 else (second, first)
        shared.write_regs(1, 0xA064, [11])
        shared.write_regs(11, 0xA064, [22])
        assert shared.read_regs(1, 0xA064, 1) == [11]
        assert shared.read_regs(11, 0xA064, 1) == [22]  # line b's own memory
        assert own.read_regs(11, 0xA064, 1) == [22]     # b's own port reaches b
        # Unit 30 is routed nowhere (no path: 0A); unit 1 on b's own port
        # goes to b, which has no station 1 (no answer: 0B).
        assert shared.ask(30, struct.pack(">BHH", 3, 0xA064, 1)) == bytes([0x83, 0x0A])
        assert own.ask(1, struct.pack(">BHH", 3, 0xA064, 1)) == bytes([0x83, 0x0B])
        shared.close()
        own.close()
    finally:
        p.kill()
        p.wait(10)




def test_each_listener_keeps_its_own_guards(tool, tmp_path):
    # The SCADA reads and writes on the line's own port; everyone else reads
    # only on the shared one; RTU over TCP lets in no one from here.
    path = tmp_path / "guards.toml"
    path.write_text('''
[[line]]
name = "a"
sim = true
[[listen]]
modbus_tcp = "127.0.0.1:0"
line = "a"
allow = ["127.0.0.1"]
[[listen]]
modbus_tcp = "127.0.0.1:0"
read_only = true
[listen.units]
"1-10" = "a"
[[listen]]
rtu_tcp = "127.0.0.1:0"
line = "a"
allow = ["10.0.0.0/8"]
''')
    p = tool.start(["--config", str(path), "serve"])
    ports = {"modbus-tcp": [], "rtu-tcp": []}
    try:
        for _ in range(20):
            line = p.stdout.readline().strip()
            parts = line.split()
            if len(parts) == 4 and parts[2] in ports:
                ports[parts[2]].append(int(parts[3].rsplit(":", 1)[1]))
            if line == "plcrtu serve: ready" or not line:
                break
        assert len(ports["modbus-tcp"]) == 2 and len(ports["rtu-tcp"]) == 1, ports
        write = struct.pack(">BHH", 6, 0xA064, 7)
        answers = []
        for port in ports["modbus-tcp"]:
            c = Raw(port)
            answers.append(c.ask(1, write))
            c.close()
        # One port takes the write, the other refuses it: read-only there.
        assert sorted(answers) == sorted([write, bytes([0x86, 0x01])]), answers
        assert refused(ports["rtu-tcp"][0]), "the RTU listener's allow list let 127.0.0.1 in"
    finally:
        p.kill()
        p.wait(10)

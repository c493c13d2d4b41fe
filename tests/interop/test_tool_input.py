"""The plcrtu tool against hostile and malformed input, natively or under
Wine (--wine): command lines that are wrong in every way a person or a script
gets them wrong, huge arguments and files, files with a byte order mark or a
NUL byte, stdout that cannot be written, the one shape of its JSON output,
and the symbolic link of sim --pty. Every row ends with the documented exit
code and a message that names the option or argument, within a time bound.

  python3 -m pytest test_tool_input.py --tool TOOL [--wine WINE]
"""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

from tooltest import crc16, stop, wait_line

# Each run below must end within this many seconds (Wine's start included).
BOUND = 30

# The documented schema of --json output; checked wherever python3-jsonschema
# is installed (CI installs it), on top of the checks written out below.
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "tool-result.schema.json")
try:
    import jsonschema
    with open(SCHEMA) as f:
        VALIDATOR = jsonschema.Draft202012Validator(json.load(f))
except ImportError:
    VALIDATOR = None


def ids(rows):
    return [r[0] for r in rows]


def frame(body):
    c = crc16(body)
    return body + bytes([c & 0xFF, c >> 8])


# (name, arguments, words the message must hold). Every one is exit 2.
COMMAND_LINES = [
    ("tcp without a port", ["--tcp", "127.0.0.1", "read", "N0"], "bad value '127.0.0.1' for --tcp: expected HOST:PORT"),
    ("tcp port 65536", ["--tcp", "127.0.0.1:65536", "read", "N0"], "bad value '127.0.0.1:65536' for --tcp"),
    ("tcp ipv6 without brackets", ["--tcp", "::1:5020", "read", "N0"], "for --tcp: expected HOST:PORT"),
    ("unsupported baud", ["--serial", "/dev/null", "--baud", "12345", "read", "N0"],
     "bad value '12345' for --baud: expected one of 1200 2400"),
    ("baud that is no number", ["--baud", "fast", "read", "N0"], "bad value 'fast' for --baud"),
    ("station 0", ["--station", "0", "read", "N0"], "bad station 0: a controller answers as station 1 to 247"),
    ("station 248", ["--station", "248", "write", "N0", "1"], "bad station 248"),
    ("station 256 for frames", ["--station", "256", "frames", "read", "N0"], "bad station 256"),
    ("station 0 for the simulator", ["--station", "0", "sim", "--tcp", "127.0.0.1:0"], "bad station 0"),
    ("station 255 for the simulator", ["--station", "255", "sim", "--tcp", "127.0.0.1:0"], "bad station 255"),
    ("station -1", ["--station", "-1", "read", "N0"], "bad station list '-1': stations 1 to 247"),
    ("option value missing, a command follows", ["--tcp", "read", "N0"], "--tcp needs a value: 'read' is a command"),
    ("option value missing at the end", ["read", "N0", "--timeout"], "--timeout needs a value"),
    ("empty option value", ["--serial=", "read", "N0"], "--serial needs a value"),
    ("option given twice", ["--station", "1", "--station", "2", "read", "N0"], "--station is given more than once"),
    ("flag given a value", ["--json=maybe", "read", "N0"], "--json takes no value"),
    ("two lines at once", ["--serial", "/dev/null", "--tcp", "127.0.0.1:1", "read", "N0"], "choose one line"),
    ("option after then", ["read", "N0", "then", "--station", "2", "read", "N1"],
     "--station after 'then': options go before the first command"),
    ("flag after then", ["read", "N0", "then", "read", "N1", "--json"], "--json after 'then'"),
    ("frames after then", ["read", "N0", "then", "frames", "read", "N1"], "frames after 'then': frames cannot be chained"),
    ("sim after then", ["read", "N0", "then", "sim", "--pty"], "sim after 'then'"),
    ("decode before then", ["decode", "01", "03", "then", "read", "N0"], "decode cannot be followed by 'then'"),
    ("then first", ["then", "read", "N0"], "'then' with no command before it"),
    ("frames with no command", ["frames"], "frames: give a command"),
    ("no command", ["--json"], "no command given"),
    ("link without a pty", ["sim", "--tcp", "127.0.0.1:0", "--link", "x"], "--link is for --pty"),
    # An empty value is no value, for a command's options as for the shared ones.
    ("empty count of poll", ["poll", "N0", "--count", ""], "--count needs a value"),
    ("empty interval of poll", ["poll", "N0", "--interval", ""], "--interval needs a value"),
    ("empty backoff of poll", ["poll", "N0", "--count", "1", "--backoff", ""], "--backoff needs a value"),
    ("empty type of read", ["read", "N0", "--type", ""], "--type needs a value"),
    ("empty scale of write", ["write", "N0", "--type", "u16", "--scale", "", "1"], "--scale needs a value"),
    ("empty tag file", ["read", "--tags", ""], "--tags needs a value"),
    ("empty max-gap", ["frames", "--tags", "t.csv", "--max-gap", ""], "--max-gap needs a value"),
    ("empty trace file to decode", ["decode", "--trace", ""], "--trace needs a value"),
    ("empty count of probe", ["probe", "N0", "--count", ""], "--count needs a value"),
    ("empty count of scan", ["scan", "--stations", ""], "--stations needs a value"),
    # A stray word after a command that takes none is named, not ignored.
    ("stray word after ports", ["ports", "x"], "ports: unexpected 'x'"),
    ("stray word after probe", ["--sim", "probe", "N0", "x"], "probe: unexpected 'x'"),
    ("stray word after scan", ["--sim", "scan", "x"], "scan: unexpected 'x'"),
    ("stray word after serve", ["--sim", "serve", "x"], "serve: unexpected 'x'"),
    ("stray word after sim", ["sim", "--tcp", "127.0.0.1:0", "x"], "sim: unexpected 'x'"),
]


@pytest.mark.parametrize("name,args,words", COMMAND_LINES, ids=ids(COMMAND_LINES))
def test_malformed_command_line(tool, name, args, words):
    rc, out, err = tool.run(args, timeout=BOUND)
    assert rc == 2, err
    assert words in err
    assert err.count("\n") == 1, err  # one line


# Inputs far longer than anything valid: the message shows a short prefix.
# (20,000 characters: a Windows command line holds at most 32,767.)
LONG = 20_000
HUGE = "7" * LONG
LONG_INPUTS = [
    ("huge element", ["read", "N" + HUGE], "bad element number in 'N7777777777777777777"),
    ("huge count", ["read", "N0", HUGE], "bad count '7777777777"),
    ("huge value", ["write", "N0", HUGE], "bad value '7777777777"),
    ("huge option value", ["--station", HUGE, "read", "N0"], "for --station"),
    ("huge command", ["x" * LONG], "unknown command 'xxxxxxxx"),
    ("huge option", ["--" + "y" * LONG, "read", "N0"], "unknown option --yyyyy"),
    ("huge decode byte", ["decode", "0" * (LONG - 1) + "G"], "decode: bad byte '000000"),
]


@pytest.mark.parametrize("name,args,words", LONG_INPUTS, ids=ids(LONG_INPUTS))
def test_error_line_shows_a_short_prefix(tool, name, args, words):
    rc, out, err = tool.run(args, timeout=BOUND)
    assert rc == 2, err[:300]
    assert words in err
    assert len(err) < 400, f"{len(err)} characters of message"


def test_help_and_version(tool):
    for args in (["-h"], ["--help"], ["help"]):
        rc, out, err = tool.run(args, timeout=BOUND)
        assert rc == 0 and err == ""
        for word in ("--station", "--tcp", "--json", "read", "block-write", "frames", "decode", "sim", "then"):
            assert word in out, f"{args}: {word} missing from the help"
    rc, out, _ = tool.run(["read", "--help"], timeout=BOUND)
    assert rc == 0 and "ELEMENT [COUNT]" in out
    rc, out, err = tool.run(["--version"], timeout=BOUND)
    assert rc == 0 and re.fullmatch(r"plcrtu \d+\.\d+\.\d+\s*", out), out
    # sim's options are mostly the shared ones: its help lists them too.
    rc, out, err = tool.run(["sim", "--help"], timeout=BOUND)
    options = set(re.findall(r"^\s+(--[a-z-]+)", out, re.M))
    assert rc == 0 and {"--pty", "--link", "--tcp", "--stations", "--station", "--fault", "--seed", "--replay",
                        "--echo", "--baud", "--parity", "--stop", "--trace"} <= options, out


@pytest.mark.parametrize("stations,said", [([], "station 1"), (["--station", "9"], "station 9"),
                                           (["--stations", "1,2,7"], "stations 1,2,7")])
def test_sim_names_every_station_it_serves(tool, stations, said):
    sim = tool.start(stations + ["sim", "--tcp", "127.0.0.1:0"])
    try:
        line = wait_line(sim, "plcrtu sim --tcp", timeout=BOUND)
        assert re.fullmatch(r"plcrtu sim: " + said + r" on 127\.0\.0\.1:\d+", line), line
    finally:
        stop(sim)


# --from files: (name, bytes of the file, exit code, values written or words of the message).
FROM_FILES = [
    ("byte order mark", b"\xef\xbb\xbf1, 2\n3\n", 0, [1, 2, 3]),
    ("byte order mark and a comment", b"\xef\xbb\xbf# values\r\n0x10;-1\r\n", 0, [16, 65535]),
    ("NUL byte", b"1 2\x003\n", 2, "{path}:1: bad value '2\\x003'"),
    ("NUL alone", b"\x00", 2, "bad value '\\x00'"),
    ("3200 values", b" ".join(b"%d" % (k % 65536) for k in range(3200)), 0, None),
    ("3201 values", b"1\n" * 3201, 2, "{path}:3201: more than 3200 values; block-write takes up to 3200 words"),
    # Far past any file of 3200 values: refused before it is read.
    ("2 million values", b"5 " * 2_000_000, 2, "--from file {path}: 4000000 bytes, more than the 1048576"),
    ("one huge token", b"9" * 500_000, 2, "{path}:1: a line longer than 65536 characters"),
    ("a long token", b"9" * 5_000, 2, "{path}:1: bad value '99999999999999999999... (5000 characters)'"),
    ("empty", b"", 2, "no values to write"),
]


@pytest.mark.parametrize("name,content,code,want", FROM_FILES, ids=ids(FROM_FILES))
def test_values_from_a_file(tool, tmp_path, name, content, code, want):
    path = tmp_path / "values.txt"
    path.write_bytes(content)
    start = time.monotonic()
    if code == 0:
        res = tool.json(["--sim", "--from", str(path), "block-write", "R0", "then", "block-read", "R0", "640"])
        expect = want if want is not None else [k % 65536 for k in range(3200)]
        assert res[0]["count"] == len(expect)
        assert res[1]["values"][:min(640, len(expect))] == expect[:640]
    else:
        rc, out, err = tool.run(["block-write", "R0", "--from", str(path)], timeout=BOUND)
        assert rc == code, err
        assert want.replace("{path}", str(path)) in err
        assert len(err) < 600
    assert time.monotonic() - start < BOUND


# Every option that reads a file, and the files no option may read: each is
# refused with exit 2 and a message naming the file, within the time bound
# and without the memory to read it (the run is held to 256 MB of address
# space natively: /dev/zero read to its end would take far more).
FILE_OPTIONS = [
    ("read --tags", lambda f: ["--sim", "read", "--tags", f], "tag file {f}"),
    ("poll --tags", lambda f: ["--sim", "poll", "--tags", f, "--count", "1"], "tag file {f}"),
    ("frames --tags", lambda f: ["frames", "--tags", f], "tag file {f}"),
    ("decode --trace", lambda f: ["decode", "--trace", f], "trace file {f}"),
    ("--replay", lambda f: ["--sim", "--replay", f, "read", "N0"], "--replay: trace file {f}"),
    ("sim --replay", lambda f: ["--replay", f, "sim", "--tcp", "127.0.0.1:0"], "--replay: trace file {f}"),
    ("block-write --from", lambda f: ["block-write", "R0", "--from", f], "--from file {f}"),
]
HOSTILE_FILES = [
    ("a directory", "dir", "a directory, not a file"),
    ("a FIFO", "fifo", "a FIFO, not a file"),
    ("/dev/zero", "/dev/zero", "a character device, not a file"),
    ("/dev/null", "/dev/null", "a character device, not a file"),
    ("a link to /dev/zero", "zerolink", "a character device, not a file"),
    ("a sparse 2 GB file", "sparse", "2147483648 bytes, more than the"),
    # Past the byte bound of a tag file or a --from file, or the line bound of a trace.
    ("10 MB on one line", "oneline", "(bytes, more than the|:1: a line longer than 4096)"),
    ("a line too long", "longline", ":2: a line longer than"),
]


def hostile_file(tmp_path, kind):
    if kind.startswith("/"):
        return kind
    path = tmp_path / kind
    if kind == "dir":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)  # no writer: an open that waits for one never returns
    elif kind == "zerolink":
        os.symlink("/dev/zero", path)
    elif kind == "sparse":
        with open(path, "wb") as f:
            f.truncate(2 << 30)
    elif kind == "oneline":
        path.write_bytes(b"name" + b"x" * 10_000_000 + b"\n")
    elif kind == "longline":
        path.write_bytes(b"\n" + b"x" * 1_100_000 + b"\n")
    return str(path)


def limited_memory():
    import resource
    if os.environ.get("PLCRTU_SANITIZED"):
        return
    resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))


@pytest.mark.parametrize("option,args,says", FILE_OPTIONS, ids=ids(FILE_OPTIONS))
@pytest.mark.parametrize("kind,what,reason", HOSTILE_FILES, ids=ids(HOSTILE_FILES))
def test_hostile_files_are_refused(tool, tmp_path, option, args, says, kind, what, reason):
    if tool.windows and what not in ("dir", "sparse", "oneline", "longline"):
        pytest.skip("no FIFOs or /dev under Windows")
    if what == "longline" and option == "block-write --from":
        reason = "bytes, more than the 1048576"  # the whole file is past its bound first
    f = hostile_file(tmp_path, what)
    start = time.monotonic()
    p = subprocess.run(tool.prefix + args(f), capture_output=True, text=True, timeout=BOUND,
                       preexec_fn=None if tool.windows else limited_memory)
    assert p.returncode == 2, p.stderr[-500:]
    assert says.format(f=f) in p.stderr and re.search(reason, p.stderr), p.stderr[-500:]
    assert len(p.stderr) < 400 and p.stdout == "", p.stderr[-500:]
    assert time.monotonic() - start < BOUND


def test_values_from_a_folder(tool, tmp_path):
    rc, out, err = tool.run(["block-write", "R0", "--from", str(tmp_path)], timeout=BOUND)
    assert rc == 2
    assert f"--from file {tmp_path}: a directory, not a file" in err


def test_output_that_cannot_be_written(tool):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    for args in (["--sim", "read", "N0"], ["--sim", "--json", "read", "N0", "2"], ["decode", "01", "03", "00", "64", "00", "0A", "84", "12"]):
        with open("/dev/full", "w") as full:
            p = subprocess.run(tool.prefix + args, stdout=full, stderr=subprocess.PIPE, text=True, timeout=BOUND)
        assert p.returncode == 1, f"{args}: {p.stderr}"
        assert "cannot write the output" in p.stderr


def check_envelope(data, code, steps):
    """The one documented shape of --json output."""
    if VALIDATOR:
        errors = sorted(VALIDATOR.iter_errors(data), key=str)
        assert not errors, f"{data}: {errors[0].message}"
    assert set(data) == {"ok", "exit", "error", "steps"}, data
    assert data["exit"] == code and data["ok"] is (code == 0)
    assert (data["error"] is None) is (code == 0)
    assert isinstance(data["steps"], list) and len(data["steps"]) == steps, data
    for i, step in enumerate(data["steps"]):
        assert isinstance(step["command"], str)
        last_failed = code == 1 and i == steps - 1
        assert step["ok"] is (not last_failed), step
        assert ("error" in step) is last_failed, step
        if step["command"] in ("read", "block-read") and step["ok"] and "frames" not in step:
            assert isinstance(step["values"], list)


# (name, arguments after --json, exit code, steps listed).
JSON_RUNS = [
    ("one step", ["read", "N0", "2"], 0, 1),
    ("five steps", ["write", "d1", "5", "then", "read", "d1", "then", "set", "Y1", "on", "then", "read", "Y0",
                    "then", "block-read", "d0", "40"], 0, 5),
    ("failed first step", ["--fault", "drop=1", "--timeout", "100", "read", "N0"], 1, 1),
    ("failed after a write", ["--fault", "exception=1", "write", "N0", "1", "then", "read", "N0"], 1, 1),
    ("wrong command line", ["read", "b1"], 2, 0),
    ("elements that wrap", ["read", "N65535", "2"], 2, 0),
    ("frames of two steps", ["frames", "read", "N0", "then", "write", "N1", "2"], 0, 2),
    ("decode", ["decode", "01", "03", "00", "64", "00", "0A", "84", "12"], 0, 1),
    ("decode of a broadcast write", ["decode", "00", "06", "00", "05", "12", "34", "00", "00"], 0, 1),
    ("typed write and read", ["write", "d1", "--type", "f32", "1.5", "then", "read", "d1", "1", "--type", "f32"], 0, 2),
    ("frames of an address that wraps", ["frames", "read", "j3000"], 0, 1),
]


@pytest.mark.parametrize("name,args,code,steps", JSON_RUNS, ids=ids(JSON_RUNS))
def test_json_has_one_shape(tool, name, args, code, steps):
    rc, out, err = tool.run(["--json", "--sim"] + args, timeout=BOUND)
    assert rc == code, err
    check_envelope(json.loads(out), code, steps)


class FirstAnswerOnly:
    """A TCP peer that answers the first two register reads it gets, with the
    register numbers as values, and nothing after: the third step of a chain
    fails after two have succeeded."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(1)
        self.port = self.srv.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.srv.settimeout(BOUND)
        try:
            conn, _ = self.srv.accept()
        except OSError:
            return
        conn.settimeout(BOUND)
        answered = 0
        buf = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(256)
                except OSError:
                    return
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 8:
                    req, buf = buf[:8], buf[8:]
                    if answered < 2 and req[1] == 3:
                        addr, count = int.from_bytes(req[2:4], "big"), int.from_bytes(req[4:6], "big")
                        data = b"".join((addr + k).to_bytes(2, "big") for k in range(count))
                        conn.sendall(frame(bytes([req[0], 3, 2 * count]) + data))
                        answered += 1

    def close(self):
        self.srv.close()


def test_json_of_a_chain_that_fails_at_its_third_step(tool):
    peer = FirstAnswerOnly()
    try:
        rc, out, err = tool.run(["--json", "--tcp", f"127.0.0.1:{peer.port}", "--timeout", "300", "--retries", "1",
                                 "read", "N10", "2", "then", "read", "N20", "3", "then", "read", "N30", "1"],
                                timeout=BOUND)
    finally:
        peer.close()
    data = json.loads(out)
    assert rc == 1, err
    check_envelope(data, 1, 3)
    assert [s["values"] for s in data["steps"][:2]] == [[10, 11], [20, 21, 22]]
    assert data["steps"][2]["start"] == 30 and "timeout" in data["steps"][2]["error"]
    assert data["error"].startswith("read N30 1: timeout")


# sim --tcp resolves a name and takes an IPv6 address in brackets; the tool
# then talks to it by the address it printed.
SIM_ADDRESSES = [("name", "localhost:0", "localhost"), ("IPv6 in brackets", "[::1]:0", "[::1]")]


@pytest.mark.parametrize("name,listen,connect", SIM_ADDRESSES, ids=ids(SIM_ADDRESSES))
def test_sim_listens_on_a_name_or_an_ipv6_address(tool, name, listen, connect):
    if connect == "[::1]":
        try:
            socket.socket(socket.AF_INET6).close()
            socket.getaddrinfo("::1", 0, socket.AF_INET6)
        except OSError:
            pytest.skip("no IPv6 loopback here")
    sim = tool.start(["sim", "--tcp", listen])
    try:
        line = wait_line(sim, "plcrtu sim --tcp", timeout=BOUND)
        port = line.rsplit(":", 1)[1]
        if connect == "[::1]":
            assert "[::1]:" in line, line
        res = tool.json(["--tcp", f"{connect}:{port}", "--timeout", "3000", "write", "N3", "42", "then", "read", "N3"])
        assert res[1]["values"] == [42]
    finally:
        stop(sim)


def posix_pty(tool):
    if tool.windows or not hasattr(os, "openpty"):
        pytest.skip("sim --pty needs a POSIX pseudo-terminal")


def test_sim_link_replaces_an_old_link_and_removes_it_at_exit(tool, tmp_path):
    posix_pty(tool)
    link = tmp_path / "plc"
    os.symlink("/nonexistent/old-pty", link)
    sim = tool.start(["sim", "--pty", "--link", str(link)])
    try:
        line = wait_line(sim, "plcrtu sim --pty", timeout=BOUND)
        assert str(link) in line
        assert os.readlink(link).startswith("/dev/pts/")
        res = tool.json(["--serial", str(link), "--timeout", "2000", "write", "N5", "9", "then", "read", "N5"])
        assert res[1]["values"] == [9]
    finally:
        stop(sim)
    assert not os.path.lexists(link), "the link outlived the simulator"


def test_sim_link_leaves_a_file_alone(tool, tmp_path):
    posix_pty(tool)
    target = tmp_path / "notes.txt"
    target.write_text("keep me\n")
    rc, out, err = tool.run(["sim", "--pty", "--link", str(target)], timeout=BOUND)
    assert rc == 2
    assert "something that is not a symbolic link is there; it is left alone" in err
    assert target.read_text() == "keep me\n"

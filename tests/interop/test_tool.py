"""Plain runs of the plcrtu tool, natively or under Wine (--wine): the
demonstration against the built-in simulator, the frames and decode commands
against bytes written down by hand, the error messages for bad input and
failed replies, and the tool serving its simulator over TCP to itself.

  python3 -m pytest test_tool.py --tool TOOL [--wine WINE]
"""
import contextlib
import json
import socket

import pytest

from tooltest import crc16, sealed, stop, wait_line

DEMO = ["write", "d100", "11", "22", "0x1234", "then", "read", "d100", "3", "then", "set", "Y5", "on",
        "then", "read", "Y0", "8", "then", "block-read", "d100", "70"]


LINES = {"--sim", "--serial", "--tcp", "--modbus-tcp", "--config"}


def on_sim(args):
    """The simulator, unless the arguments name a line of their own."""
    return args if LINES & set(args) else ["--sim"] + args


def check_demo(tool, link):
    res = tool.json(link + DEMO)
    assert [r["command"] for r in res] == ["write", "read", "set", "read", "block-read"]
    assert res[1]["values"] == [11, 22, 0x1234], "read-back of the word write"
    assert res[3]["values"] == [0] * 5 + [1] + [0] * 2, "Y0..Y7 after set Y5 on: the 8 bits asked for"
    assert res[3]["count"] == 8
    assert res[4]["values"] == [11, 22, 0x1234] + [0] * 67, "block read of 70 words"


def test_demo_against_the_simulator(tool):
    check_demo(tool, ["--sim"])


def ids(rows):
    return [" ".join(r[0]) if isinstance(r[0], list) else r[0] for r in rows]


# Frames as the controllers' tables and a hand CRC give them:
# (arguments, [(sendoff, bytes, recvlen, datalen, frameaddr, framewords)]).
FRAMES = [
    (["read", "N100", "10"], [(0, "01 03 00 64 00 0A 84 12", 25, 20, 100, None)]),
    (["read", "P100", "2"], [(0, "01 03 70 64 00 02 9F 14", 9, 4, 100, None)]),
    (["read", "j3000"], [(0, "01 03 00 78 00 01 04 13", 7, 2, 3000, None)]),
    (["write", "N100", "0x1234"], [(0, "01 06 00 64 12 34 C5 62", 8, 0, None, None)]),
    (["write", "N100", "10", "0x0102"], [(0, "01 10 00 64 00 02 04 00 0A 01 02 54 27", 8, 0, None, None)]),
    (["--station", "3", "write", "d10", "1", "2", "3"],
     [(0, "03 10 A0 0A 00 03 06 00 01 00 02 00 03 1F E1", 8, 0, None, None)]),
    (["--station", "2", "write", "j4096", "1"], [(0, "02 06 04 C0 00 01 49 35", 8, 0, None, None)]),
    (["set", "Y5", "on"], [(0, "01 05 60 05 FF 00 82 3B", 8, 0, None, None)]),
    (["set", "Y5", "off"], [(0, "01 05 60 05 00 00 C3 CB", 8, 0, None, None)]),
    (["set", "p3", "on"], [(0, "01 05 C0 83 FF 00 41 D2", 8, 0, None, None)]),
    (["set", "M8000", "on"], [(0, "01 05 1F 40 FF 00 8A 3A", 8, 0, None, None)]),
    # A bit read's COUNT is bits: the frame asks for the groups of 16 that hold them.
    (["read", "X0", "32"], [(0, "01 01 50 00 00 20 2C D2", 9, 4, 0, None)]),
    (["read", "M7999", "1"], [(0, "01 01 1F 3F 00 10 0A 1E", 7, 2, 7999, None)]),
    (["read", "Y5", "3"], [(0, "01 01 60 05 00 10 33 C7", 7, 2, 5, None)]),
    (["read", "M0", "17"], [(0, "01 01 00 00 00 20 3D D2", 9, 4, 0, None)]),
    (["--station", "2", "read", "M100", "64"], [(0, "02 01 00 64 00 40 7C 16", 13, 8, 100, None)]),
    (["read", "Y16", "2000"], [(0, "01 01 60 10 07 D0 20 63", 255, 250, 16, None)]),
    (["block-read", "d100", "70"], [(0, "01 03 A0 64 00 20 27 CD", 69, 64, 100, 32),
                                    (8, "01 03 A0 84 00 20 26 3B", 69, 64, 132, 32),
                                    (16, "01 03 A0 A4 00 06 A6 2B", 17, 12, 164, 6)]),
    (["block-write", "N100", "0x1234", "0x5678", "0x9ABC"],
     [(0, "01 10 00 64 00 03 06 12 34 56 78 9A BC EC DD", 8, 0, None, None)]),
    (["--station", "2", "block-write", "R16"] + [str(k) for k in range(1, 34)],
     [(0, "02 10 50 10 00 20 40 " + " ".join(f"00 {k:02X}" for k in range(1, 33)) + " EC 6D", 8, 0, None, None),
      (73, "02 10 50 30 00 01 02 00 21 27 4D", 8, 0, None, None)]),
]

# decode: (bytes, fields the explanation must hold).
DECODES = [
    ("01 03 00 64 00 0A 84 12", {"station": 1, "function": 3, "kind": "request", "address": 100, "element": "N100",
                                 "quantity": 10, "crc": True}),
    ("01 03 04 12 34 56 78 81 07", {"kind": "reply", "byte_count": 4, "registers": [0x1234, 0x5678], "crc": True}),
    ("01 03 04 12 34 56 78 07 81", {"kind": "reply", "crc": False}),
    ("01 03 0C 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 01 9E", {"registers": [10, 11, 12, 13, 14, 15], "crc": True}),
    ("01 83 02 C0 F1", {"kind": "exception reply", "exception": 2, "crc": True}),
    ("02 10 50 30 00 01 10 F5", {"station": 2, "function": 16, "kind": "reply", "element": "R48", "quantity": 1,
                                 "crc": True}),
    ("01 05 60 05 FF 00 82 3B", {"function": 5, "element": "Y5", "value": 1, "crc": True}),
    ("01 06 70 64 12 34 DF A2", {"function": 6, "element": "P100", "value": 0x1234, "crc": True}),
    ("01 01 1F 40 00 10 3B C6", {"function": 1, "kind": "request", "element": "M8000", "quantity": 16, "crc": True}),
    ("01030064000A8412", {"address": 100, "crc": True}),  # the bytes run together
]

# (arguments, exit code, words the message must hold). The in-process
# simulator's faults stand in for a misbehaving controller.
# Elements past the end of an area's part of the 16-bit address space: the
# driver's address would wrap into other areas (j starts at 0xF4C0, d at
# 0xA000, E at 0xE900, C at 0xE100), so the tool refuses and names the last
# element that fits.
WRAPS = [
    (["read", "N65530", "10"], "read N65530 10: N65530..N65539 run past the end of the 16-bit Modbus address space; "
                               "the last element of N is N65535"),
    (["read", "j3000", "125"], "j3000..j3124 run past the end of the 16-bit Modbus address space; "
                               "the last element of j is j2879"),
    (["write", "d65535", "7", "8"], "d65535..d65536 run past the end"),
    (["block-read", "d24000", "640"], "d24000..d24639 run past the end"),
    (["block-write", "j2879", "1", "2"], "the last element of j is j2879"),
    (["read", "E5880", "17"], "E5880..E5911 run past the end"),
    # The last bit sits in a group of 16 that runs past the end.
    (["read", "E5887", "1"], "read E5887 1: E5887..E5902 run past the end"),
    (["set", "C8000", "on"], "C8000 lies past the end of the 16-bit Modbus address space; the last element of C is C7935"),
    (["write", "N1", "5", "then", "read", "N65535", "2"], "read N65535 2: N65535..N65536 run past the end"),
]

ERRORS = [
    (["read", "b10"], 2, "unknown area letter 'b' in 'b10'"),
    (["read", "N"], 2, "bad element number in 'N'"),
    (["write", "Y5", "1"], 2, "Y is a bit area"),
    (["set", "N5", "on"], 2, "N is a word area"),
    (["set", "X1", "on"], 2, "X is an input area"),
    (["set", "Y1", "maybe"], 2, "bad value 'maybe'"),
    (["read", "N1", "126"], 2, "bad count '126'"),
    (["block-read", "d0", "641"], 2, "bad count '641'"),
    (["write", "N1", "0x10000"], 2, "bad value '0x10000' (value 1)"),
    (["write", "N1", "5", "-32769"], 2, "bad value '-32769' (value 2)"),
    (["--station", "0", "read", "N1"], 2, "bad station 0"),
    (["--parity", "X", "read", "N1"], 2, "bad value 'X' for --parity"),
    (["--frob", "read", "N1"], 2, "unknown option --frob"),
    (["frobnicate", "N1"], 2, "unknown command 'frobnicate'"),
    (["write", "N1", "1", "then"], 2, "'then' with no command after it"),
    (["--fault", "boom=1", "read", "N1"], 2, "unknown fault 'boom'"),
    (["--fault", "drop=0.7,corrupt=0.7", "read", "N1"], 2, "add up to more than 1"),
    (["block-write", "R0", "--from", "{work}/bad.txt"], 2, "{work}/bad.txt:2: bad value 'zz'"),
    (["block-write", "R0", "--from", "/nonexistent/values.txt"], 2, "cannot open the --from file /nonexistent/values.txt"),
    (["--from", "values.txt", "write", "N1"], 2, "--from values.txt: values from a file are for block-write"),
    (["decode", "01", "0G"], 2, "bad byte '0G' (argument 2)"),
    (["--driver", "/nonexistent/libplcrtu.so", "read", "N1"], 1, "cannot load the driver /nonexistent/libplcrtu.so"),
    (["--fault", "exception=1,excode=2", "read", "N100", "2"], 1, "exception 02 (illegal data address) from station 1"),
    (["--fault", "exception=1", "read", "N100", "10"], 1, "exception 04 (server device failure) from station 1"),
    (["--fault", "exception=1,excode=6", "set", "Y1", "on"], 1, "exception 06 (server device busy) from station 1"),
    (["--fault", "drop=1", "read", "N100", "10"], 1, "timeout after 3 tries waiting for 25 bytes from station 1"),
    (["--fault", "drop=1", "--retries", "5", "write", "N1", "7"], 1,
     "timeout after 5 tries waiting for 8 bytes from station 1"),
    (["--fault", "delay=1,delayms=5000", "read", "N1"], 1, "timeout after 3 tries waiting for 7 bytes from station 1"),
    (["--fault", "truncate=1", "read", "N100", "10"], 1, "(last try got"),
    (["--fault", "corrupt=1", "read", "N100", "10"], 1, "reply CRC bad from station 1 after 3 tries"),
    (["--fault", "station=1", "read", "N1"], 1, "discarded 3 frames of other stations"),
    (["--fault", "drop=1", "block-read", "d0", "70"], 1, "(frame 1 of 3)"),
    (["write", "N1", "5", "then", "--fault", "exception=1", "read", "N1"], 2,
     "--fault after 'then': options go before the first command"),
    (["--serial", "/nonexistent/tty", "read", "N1"], 1, "cannot open serial device /nonexistent/tty"),
]




@pytest.mark.parametrize("args,want", FRAMES, ids=ids(FRAMES))
def test_frames(tool, args, want):
    res = tool.json(["frames"] + args)
    got = [(f["sendoff"], f["hex"], f["recvlen"], f["datalen"], f["frameaddr"], f["framewords"])
           for f in res[0]["frames"]]
    assert got == want
    assert res[0]["framenum"] == len(want)


@pytest.mark.parametrize("hexbytes,want", DECODES, ids=ids(DECODES))
def test_decode(tool, hexbytes, want):
    res = tool.json(["decode"] + hexbytes.split())
    assert {k: res[0].get(k) for k in want} == want


def test_decode_as_text_names_the_element_and_the_crc(tool):
    rc, out, _ = tool.run(["decode", "01", "03", "00", "64", "00", "0A", "84", "12"])
    assert rc == 0
    assert "element    N100" in out and "crc        0x1284 good" in out, out


@pytest.mark.parametrize("args,code,words", ERRORS, ids=ids(ERRORS))
def test_error(tool, tmp_path, args, code, words):
    if tool.windows and "--serial" in args:
        pytest.skip("a Unix device path means nothing to the Windows tool")
    (tmp_path / "bad.txt").write_text("1 2 3\n4, zz\n")
    args = [a.replace("{work}", str(tmp_path)) for a in args]
    words = words.replace("{work}", str(tmp_path))
    rc, out, err = tool.run(on_sim(args))
    assert rc == code, err
    assert words in err
    # A failed reply leaves nothing on stdout but the steps that succeeded.
    if code == 1 and "then" not in args:
        assert out == ""


@pytest.mark.parametrize("args,words", WRAPS, ids=ids(WRAPS))
def test_refuses_elements_that_wrap(tool, args, words):
    rc, out, err = tool.run(["--sim"] + args)
    assert rc == 2, err
    assert words in err
    assert out == ""  # refused before anything is sent, also the steps before it


# Commands that talk to a controller, given no line: none of them may fall
# back on the simulator and print its zeros as a controller's values.
NO_LINE = [
    ["read", "N0", "2"],
    ["write", "N0", "1"],
    ["set", "Y5", "on"],
    ["block-read", "d0", "70"],
    ["write", "N0", "1", "then", "read", "N0"],
    ["poll", "N0", "1", "--count", "1"],
    ["poll", "N0", "--count", "1", "--mqtt", "mqtt://127.0.0.1:1"],
    ["scan", "--stations", "1"],
    ["probe", "N0", "--count", "1"],
    ["serve", "--modbus-tcp", "127.0.0.1:0"],
    ["--station", "3", "--timeout", "100", "read", "N0"],
]


@pytest.mark.parametrize("args", NO_LINE, ids=[" ".join(a) for a in NO_LINE])
def test_a_command_without_a_line_is_refused(tool, args):
    rc, out, err = tool.run(args, timeout=30)
    assert rc == 2 and out == "", (out, err)
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    for option in ("--serial", "--tcp", "--modbus-tcp", "--sim", "--config"):
        assert option in lines[0], lines[0]
    rc, out, err = tool.run(["--json"] + args, timeout=30)
    data = json.loads(out)
    assert rc == 2 and data["exit"] == 2 and data["steps"] == [] and "no line given" in data["error"], out


def test_frames_shows_a_wrapping_request_with_a_warning(tool):
    rc, out, err = tool.run(["frames", "read", "j3000"])
    assert rc == 0, err
    assert "01 03 00 78 00 01 04 13" in out
    assert "warning: read j3000: j3000 lies past the end of the 16-bit Modbus address space; " \
           "the last element of j is j2879" in out
    assert "warning" in tool.json(["frames", "read", "j3000"])[0]
    assert "warning" not in tool.json(["frames", "read", "j2879"])[0]


def test_faults_a_retry_mends(tool):
    # The data still arrive, and the trace shows the failed tries.
    rc, out, err = tool.run(["--sim", "--json", "--trace", "--fault", "drop=0.3,corrupt=0.2,truncate=0.2,station=0.1",
                             "--seed", "5", "--retries", "20", "write", "N10", "1", "2", "3", "then",
                             "block-read", "N0", "100"])
    assert rc == 0, err.strip()[-200:]
    assert json.loads(out)["steps"][1]["values"] == [0] * 10 + [1, 2, 3] + [0] * 87
    assert "failed:" in err


def test_word_write_of_640(tool):
    # The byte count field wraps; the simulator goes by the quantity.
    words = [str(k) for k in range(1, 641)]
    res = tool.json(["--sim", "write", "N0"] + words + ["then", "block-read", "N0", "640"])
    assert res[1]["values"] == list(range(1, 641))


def test_block_write_from_a_file(tool, tmp_path):
    path = tmp_path / "values.txt"
    path.write_text("# three lines of values\n1, 2, 3\n0x10 -1\n\n65535  # last\n")
    res = tool.json(["--sim", "--from", str(path), "block-write", "R16", "then", "block-read", "R16", "6"])
    assert res[0]["count"] == 6, "words taken from the file"
    assert res[1]["values"] == [1, 2, 3, 16, 65535, 65535]


def test_trace_shows_one_frame_each_way(tool):
    rc, out, err = tool.run(["--sim", "--trace", "read", "N100", "10"])
    assert rc == 0, err
    lines = [ln for ln in err.splitlines() if "bytes" in ln]
    assert len(lines) == 2, err
    assert lines[0].startswith("[") and "-> " in lines[0] and "01 03 00 64 00 0A 84 12" in lines[0]
    assert "<- " in lines[1] and " 25 bytes" in lines[1]
    assert "N100" in out and "N109" in out, "table of the read"


def test_crc_check_value():
    assert crc16(b"123456789") == 0x4B37


# Raw requests to the simulator and its answers, None for silence; each row
# is one exchange or a few in order over one connection.
SIM_FRAMES = [
    ("unknown function: exception 01", [("01 2B 0E 01 00", "01 AB 01")]),
    ("126 registers, more than one reply holds", [("01 03 00 00 00 7E", "01 83 03")]),
    ("past the last register", [("01 03 FF FF 00 02", "01 83 02")]),
    ("no coils", [("01 01 00 00 00 00", "01 81 03")]),
    ("coils past the last", [("01 01 FF F0 00 20", "01 81 02")]),
    ("coil value neither FF 00 nor 00 00", [("01 05 00 00 12 34", "01 85 03")]),
    ("641 registers, one more than the controllers take", [("01 10 00 00 02 81 00" + " 00 00" * 641, "01 90 03")]),
    ("another station", [("02 03 00 00 00 01", None)]),
    ("broadcast carried out, not answered", [("00 06 00 05 12 34", None), ("01 03 00 05 00 01", "01 03 02 12 34")]),
    # The byte count holds only the low 8 bits of 400 (0x90); the quantity decides.
    ("200 registers, byte count wrapped",
     [("01 10 01 00 00 C8 90" + "".join(f" {k >> 8:02X} {k & 0xFF:02X}" for k in range(200)), "01 10 01 00 00 C8"),
      ("01 03 01 C7 00 01", "01 03 02 00 C7")]),
    ("coil Y5 on, bit 5 of the first byte",
     [("01 05 60 05 FF 00", "01 05 60 05 FF 00"), ("01 01 60 00 00 10", "01 01 02 20 00")]),
]


@contextlib.contextmanager
def serving(tool, *options):
    """The tool's simulator on a TCP port; yields the port."""
    sim = tool.start(list(options) + ["sim", "--tcp", "127.0.0.1:0"])
    try:
        yield int(wait_line(sim, "plcrtu sim --tcp", timeout=60).rsplit(":", 1)[1])
    finally:
        stop(sim)


@pytest.fixture(scope="module")
def sim_socket(tool):
    with serving(tool) as port:
        s = socket.create_connection(("127.0.0.1", port), 10)
        yield s
        s.close()


def answer(s, expect, timeout):
    """Up to expect bytes, or what arrived before the timeout."""
    s.settimeout(timeout)
    got = b""
    try:
        while len(got) < expect:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    return got


@pytest.mark.parametrize("exchanges", [r[1] for r in SIM_FRAMES], ids=ids(SIM_FRAMES))
def test_simulator_answers(sim_socket, exchanges):
    for req, want in exchanges:
        sim_socket.sendall(sealed(req))
        got = answer(sim_socket, len(sealed(want)) if want else 1, 5 if want else 0.5)
        assert got.hex(" ").upper() == (sealed(want).hex(" ").upper() if want else ""), req[:40]


def test_simulator_ignores_a_bad_crc(sim_socket):
    # Like a request for another station.
    bad = bytearray(sealed("01 03 00 00 00 01"))
    bad[-1] ^= 0xFF
    sim_socket.sendall(bytes(bad))
    assert answer(sim_socket, 1, 0.5) == b""


def test_over_tcp(tool):
    with serving(tool) as port:
        link = ["--tcp", f"127.0.0.1:{port}", "--timeout", "3000"]
        check_demo(tool, link)
        # The simulator keeps its memory from one connection to the next.
        assert tool.json(link + ["read", "d100", "3"])[0]["values"] == [11, 22, 0x1234]
    with serving(tool, "--fault", "exception=1,excode=2") as port:
        rc, out, err = tool.run(["--tcp", f"127.0.0.1:{port}", "--timeout", "3000", "read", "N100", "2"])
        assert rc == 1 and out == ""
        assert "exception 02 (illegal data address) from station 1" in err

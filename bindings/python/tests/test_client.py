"""The Client through the host library against real peers: the plcrtu
tool's simulator over TCP and on a pseudo-terminal, and a pymodbus RTU
server. The boundary and hostile cases are rows of the conformance table
(tests/conformance), run from every language; these are the paths a user
takes through the package itself."""
import ctypes
import os
import subprocess
import sys

import pytest

import plcrtu


def test_words_bits_blocks_values_and_tags_through_the_simulator(sim_tcp, tmp_path):
    frames = []
    with plcrtu.Client(f"rtu-tcp:{sim_tcp()}", timeout=2000,
                       trace=lambda d, b, v, n, t: frames.append((d, b, v))) as c:
        c.write("d100", [1, 2, 0x1234, -1])
        assert c.read("d100", 4) == [1, 2, 0x1234, 0xFFFF]
        assert frames[-1][0] == "<-" and frames[-1][2] == "good"
        assert frames[-1][1][:3] == bytes([1, 3, 8])
        c.trace = None
        c.set("Y5", True)
        c.set("Y17", True)
        assert [i for i, b in enumerate(c.read("Y0", 20)) if b] == [5, 17]
        values = [(7 * k + 3) & 0xFFFF for k in range(100)]
        c.block_write("R16", values)
        assert c.block_read("R16", 100) == values
        c.write_value("d200", 21.5, "f32", "CDAB")
        assert c.read_value("d200", "f32", "CDAB") == 21.5
        c.write_value("d210", "pump", "str:6")
        assert c.read_value("d210", "str:6") == "pump"
        path = tmp_path / "tags.csv"
        path.write_text("name,element,type,order,unit\nspeed,d200,f32,CDAB,m/s\nflag,Y17,,,\n")
        tags = plcrtu.Tags.load(str(path))
        assert tags.names == ["speed", "flag"] and tags.units == ["m/s", ""]
        assert "2 requests" in tags.plan
        assert c.read_tags(tags) == {"speed": 21.5, "flag": 1}


def test_failures_carry_kind_station_and_code(sim_tcp):
    with plcrtu.Client(f"rtu-tcp:{sim_tcp('--fault', 'exception=1,excode=3')}", station=1) as c:
        with pytest.raises(plcrtu.ExceptionReply) as e:
            c.read("N0", 1)
        assert (e.value.kind, e.value.station, e.value.code) == ("exception", 1, 3)
    with plcrtu.Client("sim") as c:
        with pytest.raises(plcrtu.Refused) as e:
            c.read("N65530", 10, station=7)
        assert (e.value.kind, e.value.station) == ("refused", 7)
        assert isinstance(e.value, ValueError)


def test_a_dead_station_fails_only_its_own_tags():
    tags = plcrtu.Tags.parse("name,element,station\nalive,N0,1\ndead,N0,2\nalso,N1,1\n")
    with plcrtu.Client("sim", timeout=50) as c:
        c.write("N0", [77, 78])
        readings = c.readings(tags)
        assert [(r.name, r.value) for r in readings] == [("alive", 77), ("dead", None), ("also", 78)]
        dead = readings[1].error
        assert isinstance(dead, plcrtu.ModbusTimeout) and dead.station == 2
        values = c.read_tags(tags)
        assert values["alive"] == 77 and values["also"] == 78 and isinstance(values["dead"], plcrtu.ModbusTimeout)
        # The list's own read is the client's checked call, not a second path.
        assert [(r.name, r.value, type(r.error)) for r in tags.read(c)] == \
            [(r.name, r.value, type(r.error)) for r in readings]


class _TagsReadAs:
    """The host library with plcrtu_host_tags_read replaced: it returns kind
    and fills only the readings in filled (as a refused or a broken call
    could), everything else passed through."""

    def __init__(self, lib, kind, filled):
        self._lib, self._kind, self._filled = lib, kind, filled

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def plcrtu_host_tags_read(self, line, tags, out, n, err):
        for i in self._filled:
            out[i].kind, out[i].value_kind, out[i].number, out[i].text = 0, 0, 5, b"5"
        err = ctypes.cast(err, ctypes.POINTER(plcrtu._native.Error)).contents
        err.kind, err.text = self._kind, b"refused for the test" if self._kind else b""
        return self._kind


@pytest.mark.parametrize("kind, filled, raises, values", [
    (1, [], plcrtu.Refused, None),                                      # refused: nothing filled
    (2, [0], None, [5, plcrtu.ModbusTimeout]),                          # failed with one left untouched
    (0, [0], None, [5, plcrtu.PlcrtuError]),                            # "ok" with one left untouched
])
def test_a_reading_the_library_did_not_fill_is_never_good(kind, filled, raises, values):
    tags = plcrtu.Tags.parse("name,element\nspeed,N0\ntemp,N1\n")
    with plcrtu.Client("sim") as c:
        c._lib = _TagsReadAs(c._lib, kind, filled)
        if raises:
            with pytest.raises(raises):
                c.read_tags(tags)
            return
        got = c.read_tags(tags)
        assert got["speed"] == values[0]
        assert isinstance(got["temp"], values[1]) and "temp" in str(got["temp"])


def test_a_closed_client_reads_no_tags():
    tags = plcrtu.Tags.parse("name,element\nspeed,N0\ntemp,N1\n")
    c = plcrtu.Client("sim")
    c.close()
    for call in (c.readings, c.read_tags, lambda t: t.read(c)):
        with pytest.raises(plcrtu.PlcrtuError, match="closed"):
            call(tags)


@pytest.mark.parametrize("make, error", [
    (lambda: plcrtu.Client(), plcrtu.Refused),
    (lambda: plcrtu.Client(""), plcrtu.Refused),
    (lambda: plcrtu.Client(None), plcrtu.Refused),
    (lambda: plcrtu.Client(5), TypeError),
    (lambda: plcrtu.Client("sim", station=0), plcrtu.Refused),
    (lambda: plcrtu.Client("sim", station=248), plcrtu.Refused),
    (lambda: plcrtu.Client("sim", station="1"), TypeError),
    (lambda: plcrtu.Client("sim", timeout=-1), plcrtu.Refused),
    (lambda: plcrtu.Client("sim", tries=0), plcrtu.Refused),
    (lambda: plcrtu.Client("sim", tries=1.5), TypeError),
])
def test_a_client_is_not_made_from_bad_arguments(make, error):
    with pytest.raises(error) as e:
        make()
    if str(e.value).startswith("no line"):
        for form in ("serial:", "rtu-tcp:HOST:PORT", "modbus-tcp:HOST:PORT", '"sim"'):
            assert form in str(e.value)


# Each call with a bad argument: it fails with the documented error before
# anything is sent (the trace sees no frame) or sized by the bad count.
BAD_CALLS = [
    ("read", ("N0", 2**40), plcrtu.Refused),
    ("read", ("N0", 2**64), plcrtu.Refused),
    ("read", (None, 1), TypeError),
    ("read", (b"N0", 1), TypeError),
    ("read", ("N0\0N5", 1), plcrtu.Refused),
    ("read", ("N0", 0), plcrtu.Refused),
    ("read", ("N0", -1), plcrtu.Refused),
    ("read", ("N0", 1.0), TypeError),
    ("read", ("N0", True), TypeError),
    ("read_words", ("N0", 126), plcrtu.Refused),
    ("read_bits", ("Y0", 2001), plcrtu.Refused),
    ("block_read", ("R0", 641), plcrtu.Refused),
    ("read", ("N0", 1), plcrtu.Refused, {"station": 248}),
    ("read", ("N0", 1), plcrtu.Refused, {"station": -1}),
    ("read", ("N0", 1), TypeError, {"station": "1"}),
    ("write", ("N0", [1.5]), TypeError),
    ("write", ("N0", "12"), TypeError),
    ("write", ("N0", 12), TypeError),
    ("write", ("N0", [65536]), plcrtu.Refused),
    ("write", ("N0", []), plcrtu.Refused),
    ("write", ("N0", [0] * 641), plcrtu.Refused),
    ("block_write", ("R0", [0] * 3201), plcrtu.Refused),
    ("set", (None, True), TypeError),
    ("set", ("Y0", "on"), TypeError),
    ("write_value", ("d0", True, "u16"), TypeError),
    ("write_value", ("d0", None, "u16"), TypeError),
    ("write_value", ("d0", 1, None), TypeError),
    ("read_value", ("d0", "f32", None), TypeError),
    ("readings", ("not tags",), TypeError),
]


@pytest.mark.parametrize("call", BAD_CALLS, ids=lambda c: f"{c[0]}{c[1]!r:.40}{c[3] if len(c) > 3 else ''}")
def test_bad_arguments_are_refused_before_anything_is_sent(call):
    name, args, error = call[:3]
    kwargs = call[3] if len(call) > 3 else {}
    sent = []
    with plcrtu.Client("sim", trace=lambda d, b, v, n, t: sent.append(d)) as c:
        with pytest.raises(error):
            getattr(c, name)(*args, **kwargs)
    assert "->" not in sent


def test_a_serial_line_to_the_simulator_on_a_pty(sim_pty):
    notes = []
    with plcrtu.Client(f"serial:{sim_pty}?baud=19200&parity=N&stop=1&rs485", timeout=2000,
                       trace=lambda d, b, v, n, t: notes.append(n) if d == "" else None) as c:
        c.write("N10", [7, 8])
        assert c.read("N10", 2) == [7, 8]
    # A pty has no RS-485 mode: the line goes on without it and says so once.
    assert len([n for n in notes if "RS-485" in n]) == 1, notes


def test_pymodbus_over_rtu_over_tcp(pymodbus_tcp):
    with plcrtu.Client(f"rtu-tcp:{pymodbus_tcp}", timeout=2000) as c:
        c.write("N10", [11, 12, 13])
        assert c.read("N10", 3) == [11, 12, 13]


def test_a_closed_client_says_so():
    c = plcrtu.Client("sim")
    c.close()
    with pytest.raises(plcrtu.PlcrtuError, match="closed"):
        c.read("N0", 1)


def test_a_library_that_is_not_there_is_named(tmp_path):
    code = "import plcrtu\ntry:\n    plcrtu.Client('sim')\nexcept plcrtu.LibraryError as e:\n    print('LibraryError', e)\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PLCRTU_LIBRARY=str(tmp_path / "nothing.so")))
    assert "LibraryError" in out.stdout and "nothing.so" in out.stdout, out.stdout + out.stderr

"""The Client through the host library against real peers: the plcrtu
tool's simulator over TCP and on a pseudo-terminal, and a pymodbus RTU
server. The boundary and hostile cases are rows of the conformance table
(tests/conformance), run from every language; these are the paths a user
takes through the package itself."""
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
        tags = plcrtu.Tags.parse("name,element,station\na,N0,1\nb,N0,2\n")
        with pytest.raises(plcrtu.ModbusTimeout) as e:
            c.timeout = 50
            c.read_tags(tags)
        assert [r.error is None for r in e.value.readings] == [True, False]
        assert e.value.readings[1].error.station == 2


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

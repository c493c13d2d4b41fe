"""The gateway's guards, its trace and its RTU-over-TCP server, against
`plcrtu serve` with the built-in simulator; and the gateway on a line of RTU
over TCP (`plcrtu sim --tcp --stations 1,2,7` standing in for a serial device
server), which it reconnects to when the line goes away.

  python3 -m pytest test_guards.py --tool TOOL
"""
import socket
import struct
import time

import pytest

from gwcommon import D100, Gateway, Raw
from tooltest import crc16, stop


def crc_le(data):
    """The tests' own CRC of data, low byte first as the line sends it."""
    return struct.pack("<H", crc16(data))


@pytest.fixture
def served(tool, request):
    g = Gateway(tool, ["--sim"] + getattr(request, "param", []))
    yield g
    g.close()


@pytest.mark.parametrize("served", [["--read-only"]], indirect=True)
def test_read_only_refuses_writes(served):
    c = Raw(served.port)
    assert c.ask(1, struct.pack(">BHH", 6, D100, 5)) == bytes([0x86, 0x01])
    assert c.ask(1, struct.pack(">BHHBH", 16, D100, 1, 2, 5)) == bytes([0x90, 0x01])
    assert c.ask(1, struct.pack(">BHH", 5, 0x6005, 0xFF00)) == bytes([0x85, 0x01])
    assert c.read_regs(1, D100, 1) == [0]
    c.close()
    assert served.status()["counters"]["frames"] == 1, "only the read reached the line"


@pytest.mark.parametrize("served", [["--cache-ms", "60000"]], indirect=True)
def test_cache_answers_repeats_and_a_write_drops_them(served):
    c = Raw(served.port)
    c.write_regs(1, D100, [7])
    assert [c.read_regs(1, D100, 2) for _ in range(3)] == [[7, 0]] * 3
    st = served.status()["counters"]
    assert (st["frames"], st["cached"]) == (2, 2), "the write and one read went to the line"
    c.write_regs(1, D100 + 1, [8])
    assert c.read_regs(1, D100, 2) == [7, 8], "the write dropped the cached read"
    c.close()


@pytest.mark.parametrize("args", [["--cache-ms", "x"], ["--request-deadline", "5"], ["--station-timeout", "7"],
                                  ["--station-timeout", "300=5"], ["--station-retries", "7=0"]])
def test_bad_queue_options_are_refused(tool, args):
    rc, _, err = tool.run(["serve", "--sim", "--modbus-tcp", "127.0.0.1:0"] + args, timeout=30)
    assert rc == 2 and args[0] in err, err


@pytest.mark.parametrize("served", [["--allow", "10.0.0.0/8,::1"]], indirect=True)
def test_allow_closes_other_addresses(served):
    s = socket.create_connection(("127.0.0.1", served.port), timeout=5)
    s.sendall(Raw.adu(1, 1, struct.pack(">BHH", 3, 0, 1)))
    try:
        assert s.recv(64) == b"", "127.0.0.1 is not in 10.0.0.0/8 or ::1"
    except ConnectionResetError:
        pass
    s.close()
    assert served.status()["counters"]["refused"] == 1


@pytest.mark.parametrize("served", [["--allow", "127.0.0.0/8"]], indirect=True)
def test_allow_serves_its_addresses(served):
    c = Raw(served.port)
    assert c.read_regs(1, 0, 2) == [0, 0]
    c.close()


@pytest.mark.parametrize("served", [["--trace"]], indirect=True)
def test_trace_shows_request_frames_and_answer(served):
    c = Raw(served.port)
    c.write_regs(1, D100, [7])
    c.close()
    deadline = time.time() + 5
    while time.time() < deadline and not any("answer to" in ln for ln in served.errors):
        time.sleep(0.05)
    text = "\n".join(served.errors)
    assert "request from 127.0.0.1:" in text and "10 A0 64 00 01 02 00 07" in text, text
    assert "->   8 bytes  01 06 A0 64 00 07" in text, "the driver's frame on the line (one register: 06)"
    assert "<-   8 bytes  01 06 A0 64 00 07" in text
    assert "answer to 127.0.0.1:" in text and "10 A0 64 00 01" in text


def test_rtu_over_tcp_serves_the_tool(tool, served):
    port = served.ports["rtu-tcp"]
    res = tool.json(["--tcp", f"127.0.0.1:{port}", "write", "d100", "5", "6", "then", "read", "d100", "2",
                     "then", "set", "Y5", "on", "then", "read", "Y0", "16"])
    assert res[1]["values"] == [5, 6]
    assert res[3]["values"] == [0] * 5 + [1] + [0] * 10
    c = Raw(served.port)
    assert c.read_regs(1, D100, 2) == [5, 6], "the same line behind both servers"
    c.close()


def test_rtu_over_tcp_ignores_bad_crc_and_answers_no_broadcast(served):
    s = socket.create_connection(("127.0.0.1", served.ports["rtu-tcp"]), timeout=5)
    good = bytes([1, 3, 0xA0, 0x64, 0, 1])
    # Apart in time, as on a line: after a bad CRC the rest of what arrived
    # with it is dropped too, since nothing tells where the next frame starts.
    s.sendall(good + b"\x00\x00")  # a bad CRC: ignored, as a controller ignores it
    time.sleep(0.2)
    bcast = bytes([0, 6, 0x01, 0x00, 0x12, 0x34])
    s.sendall(bcast + crc_le(bcast))  # a broadcast: carried out, never answered
    time.sleep(0.3)
    s.sendall(good + crc_le(good))
    s.settimeout(5)
    got = b""
    while len(got) < 7:
        chunk = s.recv(64)
        assert chunk, "closed"
        got += chunk
    assert got[:5] == bytes([1, 3, 2, 0, 0]) and got[5:7] == crc_le(got[:5])
    s.settimeout(0.5)
    with pytest.raises(socket.timeout):
        s.recv(64)
    s.close()
    c = Raw(served.port)
    assert c.read_regs(1, 0x0100, 1) == [0x1234]
    c.close()


def start_sim(tool, port=0):
    from tooltest import wait_line
    proc = tool.start(["sim", "--tcp", f"127.0.0.1:{port}", "--stations", "1,2,7"])
    line = wait_line(proc, "plcrtu sim")
    return proc, int(line.rsplit(":", 1)[1])


def test_rtu_over_tcp_line_with_several_stations_and_a_reconnect(tool):
    from tooltest import stop
    if tool.windows:
        pytest.skip("the native gateway's reconnection")
    sim, port = start_sim(tool)
    g = Gateway(tool, ["--tcp", f"127.0.0.1:{port}", "--timeout", "200", "--retries", "1"])
    try:
        c = Raw(g.port)
        # Each station has its own memory; station 3 is not on the line.
        for st in (1, 2, 7):
            c.write_regs(st, D100, [100 + st])
        for st in (1, 2, 7):
            assert c.read_regs(st, D100, 1) == [100 + st]
        assert c.ask(3, struct.pack(">BHH", 3, D100, 1)) == bytes([0x83, 0x0B])

        # The device server goes away: 0A while the gateway reconnects in
        # the background; it comes back on the same port, and so does the line.
        stop(sim)
        answers = set()
        deadline = time.time() + 10
        while time.time() < deadline and 0x0A not in answers:
            answers.add(c.ask(1, struct.pack(">BHH", 3, D100, 1))[1])
        assert 0x0A in answers, f"answers while the line was away: {answers}"
        assert g.status()["lines"][0]["state"] == "down"
        sim, _ = start_sim(tool, port)
        deadline = time.time() + 15
        got = None
        while time.time() < deadline:
            a = c.ask(1, struct.pack(">BHH", 3, D100, 1))
            if a[0] == 3:
                got = a
                break
            time.sleep(0.2)
        assert got == bytes([3, 2, 0, 0]), "served again, by a fresh simulator"
        st = g.status()
        assert st["lines"][0]["state"] == "open" and st["counters"]["line_failures"] >= 1 and st["counters"]["reopens"] >= 1
        c.close()
    finally:
        g.close()
        stop(sim)


def test_a_stalled_trace_output_stalls_no_client(tool):
    """--trace with a stderr that nobody reads: the pipe fills within a few
    hundred requests, and the clients are served on regardless; the trace
    lines that did not fit are counted as dropped."""
    proc = tool.start(["serve", "--modbus-tcp", "127.0.0.1:0", "--http", "127.0.0.1:0", "--sim", "--trace"])
    try:
        ports = {}
        deadline = time.time() + 30
        while time.time() < deadline:
            line = proc.stdout.readline().strip()
            parts = line.split()
            if len(parts) == 4 and parts[2] in ("modbus-tcp", "http"):
                ports[parts[2]] = int(parts[3].rsplit(":", 1)[1])
            if line == "plcrtu serve: ready" or not line:
                break
        assert "modbus-tcp" in ports, "serve did not get ready"
        c = Raw(ports["modbus-tcp"], timeout=5)
        start = time.time()
        for k in range(3000):
            assert c.read_regs(1, D100 + k % 100, 1) == [0], f"request {k}"
        took = time.time() - start
        c.close()
        import json
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{ports['http']}/status.json", timeout=10) as r:
            st = json.loads(r.read())
        assert st["trace_dropped"] > 0, "the output never filled: the test proves nothing"
        assert st["counters"]["answers"] == 3000
        assert took < 30
    finally:
        stop(proc)


def test_mbpoll_a_dead_station_costs_a_live_client_no_timeout(tool):
    """Two mbpoll clients with mbpoll's own 1 s timeout on one line of RTU
    over TCP with the gateway's defaults: one polls a dead station, the
    other a live one. The live one is answered every time; the dead one
    gets exception 0B ("Target device failed to respond") within its
    deadline, never mbpoll's own timeout."""
    import shutil
    import subprocess
    import threading
    if not shutil.which("mbpoll"):
        pytest.skip("mbpoll is not installed (Debian package mbpoll)")
    if tool.windows:
        pytest.skip("the native gateway's timing")
    sim, port = start_sim(tool)
    g = Gateway(tool, ["--tcp", f"127.0.0.1:{port}"])
    try:
        c = Raw(g.port)
        c.write_regs(1, D100, [4321])
        c.close()

        def poll(unit):
            t0 = time.time()
            p = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(g.port), "-a", str(unit), "-0", "-1", "-t", "4",
                                "-r", str(D100), "127.0.0.1"], capture_output=True, text=True, timeout=30)
            return time.time() - t0, p.returncode, p.stdout + p.stderr

        dead = []
        t = threading.Thread(target=lambda: dead.extend(poll(9) for _ in range(6)))
        t.start()
        live = []
        while t.is_alive() or len(live) < 10:
            live.append(poll(1))
            time.sleep(0.05)
        t.join()
    finally:
        g.close()
        stop(sim)
    for took, rc, out in live:
        assert rc == 0 and f"[{D100}]: \t4321" in out, f"live station after {took:.2f} s: {out[-300:]}"
    for took, rc, out in dead:
        assert "Target device failed to respond" in out, f"dead station after {took:.2f} s: {out[-300:]}"
        assert took < 1.5
    assert len(live) >= 10

"""The client against the plcrtu tool's simulator (TCP and a pseudo-terminal),
against a pymodbus server, and against a scripted peer for the replies no
working controller sends: each of the host's reply checks, and its retries."""
import socket
import threading
import time

import pytest

import plcrtu


# ---- the simulator over TCP ------------------------------------------------

def test_words_bits_and_blocks_round_trip_through_the_simulator(sim_tcp):
    with plcrtu.Client(tcp=sim_tcp(), timeout=2.0) as c:
        c.write("d100", [1, 2, 0x1234, -1])
        assert c.read("d100", 4) == [1, 2, 0x1234, 0xFFFF]
        c.write("N7", [42])  # one word: function 06
        assert c.read("N7", 1) == [42]

        c.set("Y5", True)
        c.set("Y17", True)
        bits = c.read("Y0", 2)
        assert len(bits) == 32 and [i for i, b in enumerate(bits) if b] == [5, 17]
        c.set("Y5", False)
        assert not c.read("Y0", 1)[5]

        values = [(7 * k + 3) & 0xFFFF for k in range(100)]
        c.block_write("R16", values)       # 4 frames of up to 32 words
        assert c.block_read("R16", 100) == values
        assert c.read("R16", 3) == values[:3]
        assert c.counters["tries"] == c.counters["frames"], "no try failed"


def test_an_exception_reply_is_raised_at_once_without_another_try(sim_tcp):
    with plcrtu.Client(tcp=sim_tcp(), timeout=2.0, retries=3) as c:
        with pytest.raises(plcrtu.ExceptionReply) as e:
            c.read("N65530", 10)  # past the last register
        assert e.value.code == 2 and e.value.station == 1
        assert "exception 02 (illegal data address) from station 1" in str(e.value)
        assert c.counters["tries"] == 1


@pytest.mark.parametrize("fault,error,match", [
    ("drop=1", plcrtu.ModbusTimeout, "timeout after 2 tries waiting for 25 bytes from station 1"),
    ("corrupt=1", plcrtu.CrcError, "reply CRC bad from station 1 after 2 tries"),
    ("station=1", plcrtu.ModbusTimeout, "discarded 2 replies from other stations"),
    ("truncate=1", plcrtu.ModbusTimeout, r"timeout after 2 tries .* \(last try got \d+\)"),
])
def test_a_faulty_simulator_fails_every_try_and_says_how(sim_tcp, fault, error, match):
    with plcrtu.Client(tcp=sim_tcp("--fault", fault), timeout=0.3, retries=2) as c:
        t0 = time.monotonic()
        with pytest.raises(error, match=match):
            c.read("N100", 10)
        assert c.counters["tries"] == 2
        assert time.monotonic() - t0 < 5


def test_the_default_timeout_follows_the_baud_rate_and_the_lengths(sim_tcp):
    with plcrtu.Client(tcp=sim_tcp(), baud=9600) as c:
        f = c.driver.read("N", 1, 100, 10).frames[0]
        # (8 + 25) characters of 10 bits at 9600 baud, 1 ms, and 150 ms to act.
        assert c.reply_timeout(f) == pytest.approx(33 * 10 / 9600 + 0.001 + 0.150)


@pytest.mark.parametrize("call", [
    lambda c: c.read("b10", 1), lambda c: c.read("N65536", 1), lambda c: c.set("X1", True),
    lambda c: c.set("N1", True), lambda c: c.write("Y1", [1]), lambda c: c.block_read("Y0", 2),
    lambda c: c.write("N1", []),
], ids=["unknown area", "element too big", "input area", "set on words", "write to bits", "block of bits",
        "nothing to write"])
def test_bad_requests_are_refused_without_a_frame(sim_tcp, call):
    with plcrtu.Client(tcp=sim_tcp(), timeout=0.5) as c:
        with pytest.raises(ValueError):
            call(c)
        assert c.counters["frames"] == 0


# ---- the simulator on a pseudo-terminal, through pyserial --------------------

def test_round_trip_over_a_serial_line(sim_pty):
    pytest.importorskip("serial")
    with plcrtu.Client(sim_pty, baud=19200, timeout=2.0) as c:
        c.write("d10", [11, 22, 33])
        assert c.read("d10", 3) == [11, 22, 33]
        values = list(range(1000, 1070))
        c.block_write("d200", values)
        assert c.block_read("d200", 70) == values


# ---- pymodbus ---------------------------------------------------------------

def test_against_pymodbus_the_words_land_where_an_independent_client_reads_them(pymodbus_tcp):
    from pymodbus.client import ModbusTcpClient
    from pymodbus.transaction import ModbusRtuFramer

    host, port = pymodbus_tcp.rsplit(":", 1)
    peer = ModbusTcpClient(host, port=int(port), framer=ModbusRtuFramer, timeout=3)
    assert peer.connect()
    try:
        with plcrtu.Client(tcp=pymodbus_tcp, timeout=3.0) as c:
            c.write("d100", [0x1111, 0x2222, 0x3333])
            # d is the word area based at 0xA000.
            assert peer.read_holding_registers(0xA000 + 100, 3, slave=1).registers == [0x1111, 0x2222, 0x3333]
            peer.write_registers(0x0000 + 50, [7, 8, 9], slave=1)   # N50..N52
            assert c.read("N50", 3) == [7, 8, 9]
            c.set("Y5", True)                                        # Y is the coil area based at 0x6000
            assert peer.read_coils(0x6000, 8, slave=1).bits[:8] == [False] * 5 + [True, False, False]
            values = list(range(1, 71))
            c.block_write("R0", values)
            assert c.block_read("R0", 70) == values
    finally:
        peer.close()


# ---- a scripted peer for the replies the checks exist for --------------------

def with_crc(hexbytes):
    data = bytes.fromhex(hexbytes)
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return data + bytes([crc & 0xFF, crc >> 8])


class ScriptedPeer:
    """A TCP peer that answers the k-th request it reads with replies[k] (bytes
    sent as they are; the last one repeats)."""

    def __init__(self, replies):
        self.replies = replies
        self.requests = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(10)
        self.address = "127.0.0.1:%d" % self.server.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        conn.settimeout(10)
        with conn:
            while True:
                try:
                    req = conn.recv(4096)
                except OSError:
                    return
                if not req:
                    return
                self.requests.append(req)
                reply = self.replies[min(len(self.requests), len(self.replies)) - 1]
                if reply:
                    conn.sendall(reply)

    def close(self):
        self.server.close()
        self.thread.join(5)


# Replies to "read N100 2" (01 03 00 64 00 02) and "write N100 0x1234" (01 06 00 64 12 34).
GOOD_READ = with_crc("01 03 04 00 0A 00 0B")
CHECKS = [
    ("wrong function code", "read", [with_crc("01 04 04 00 0A 00 0B")], plcrtu.BadReply,
     "unexpected function code 04 in the reply from station 1 \\(sent 03\\) after 2 tries"),
    ("wrong byte count", "read", [with_crc("01 03 02 00 0A 00 0B")], plcrtu.BadReply,
     "reply byte count 2 from station 1, expected 4 after 2 tries"),
    ("write not echoed", "write", [with_crc("01 06 00 65 12 34")], plcrtu.BadReply,
     "the reply from station 1 does not echo the request after 2 tries"),
    ("exception with a bad CRC is a bad CRC", "read", [bytes.fromhex("01 83 02 00 00")], plcrtu.CrcError,
     "reply CRC bad from station 1 after 2 tries"),
    ("silence", "read", [b""], plcrtu.ModbusTimeout, "timeout after 2 tries waiting for 9 bytes from station 1$"),
]


@pytest.mark.parametrize("name,op,replies,error,match", CHECKS, ids=[c[0] for c in CHECKS])
def test_each_reply_check_fails_the_try(library, name, op, replies, error, match):
    peer = ScriptedPeer(replies)
    try:
        with plcrtu.Client(tcp=peer.address, timeout=0.3, retries=2) as c:
            with pytest.raises(error, match=match):
                c.read("N100", 2) if op == "read" else c.write("N100", [0x1234])
            assert c.counters["tries"] == 2
    finally:
        peer.close()


def test_a_retry_mends_a_bad_try_and_another_station_is_skipped(library):
    other = with_crc("02 03 04 00 01 00 02")
    peer = ScriptedPeer([with_crc("01 03 04 00 0A 00 0B")[:-1] + b"\x00",  # bad CRC
                         other + GOOD_READ])                                # station 2 first, then ours
    try:
        with plcrtu.Client(tcp=peer.address, timeout=0.5, retries=3) as c:
            assert c.read("N100", 2) == [10, 11]
            assert c.counters["tries"] == 2 and c.counters["badcrc"] == 1 and c.counters["otherstation"] == 1
            assert peer.requests == [bytes.fromhex("01 03 00 64 00 02 85 D4")] * 2
    finally:
        peer.close()


def test_a_closed_connection_is_a_transport_error(library):
    server = socket.create_server(("127.0.0.1", 0))
    address = "127.0.0.1:%d" % server.getsockname()[1]
    c = plcrtu.Client(tcp=address, timeout=1.0)
    conn, _ = server.accept()
    conn.close()
    server.close()
    with pytest.raises(plcrtu.TransportError):
        c.read("N100", 2)
    c.close()

"""Modbus TCP through --modbus-tcp against plcrtu serve (the gateway on the
simulator), and against hostile MBAP servers written here: each answers the
tool's requests from one memory, register a = value(a), and misbehaves in one
way. A reply shown for the wrong request shows up as wrong values.

  python3 -m pytest test_modbus_tcp.py --tool TOOL [--wine WINE]

libmodbus's and pymodbus's Modbus TCP servers are peers of test_interop.py
(--peer libmodbus-mbap, --peer pymodbus-mbap)."""
import socket
import struct
import threading
import time

import pytest

from tooltest import stop


def value(addr):
    return (addr * 7 + 3) & 0xFFFF


def pdu_answer(pdu):
    """The right answer to one request PDU (function code first)."""
    fc = pdu[0]
    if fc == 3:
        addr, qty = struct.unpack(">HH", pdu[1:5])
        data = b"".join(struct.pack(">H", value(addr + i)) for i in range(qty))
        return bytes([fc, len(data)]) + data
    if fc in (5, 6):
        return bytes(pdu[:5])
    if fc == 16:
        return bytes(pdu[:5])
    return bytes([fc | 0x80, 1])


def adu(tid, unit, pdu, protocol=0, length=None):
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1 if length is None else length, unit) + pdu


class Peer:
    """A Modbus TCP server on a free loopback port; behave(conn, tid, unit,
    pdu, state) answers each request as it likes. It stops with the test."""

    def __init__(self, behave):
        self.behave = behave
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.requests = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            conn.settimeout(0.1)
            state, buf = {}, b""
            deadline = time.time() + 30
            with conn:
                while not self.done.is_set() and time.time() < deadline:
                    try:
                        chunk = conn.recv(4096)
                    except socket.timeout:
                        chunk = None
                    except OSError:
                        break
                    if chunk == b"":
                        break
                    buf += chunk or b""
                    while len(buf) >= 7 and len(buf) >= 6 + struct.unpack(">H", buf[4:6])[0]:
                        n = 6 + struct.unpack(">H", buf[4:6])[0]
                        tid, _, _, unit = struct.unpack(">HHHB", buf[:7])
                        pdu, buf = buf[7:n], buf[n:]
                        self.requests.append((tid, unit, pdu))
                        try:
                            self.behave(conn, tid, unit, pdu, state)
                        except OSError:
                            break

    def close(self):
        self.done.set()
        self.thread.join(5)
        self.sock.close()


link_peer = {}


@pytest.fixture
def peer():
    made = []

    def make(behave):
        p = Peer(behave)
        made.append(p)
        link = ["--modbus-tcp", f"127.0.0.1:{p.port}"]
        link_peer[tuple(link)] = p
        return link

    yield make
    for p in made:
        p.close()


def honest(conn, tid, unit, pdu, state):
    conn.sendall(adu(tid, unit, pdu_answer(pdu)))


def words(out):
    """The values of a table of words: 'N0  7  0x0007  7' rows."""
    return [int(line.split()[1]) for line in out.splitlines() if line[:1].isalpha() and line.split()[1].isdigit()]


def test_an_honest_server_is_read_with_the_station_as_unit_id(tool, peer):
    link = peer(honest)
    rc, out, err = tool.run(link + ["--station", "17", "read", "N100", "3"])
    assert rc == 0, err
    assert words(out) == [value(100), value(101), value(102)]


def trickle(conn, tid, unit, pdu, state):
    for b in adu(tid, unit, pdu_answer(pdu)):
        conn.sendall(bytes([b]))
        time.sleep(0.002)


def late_then_right(conn, tid, unit, pdu, state):
    # The first request is answered only after the second has come: first
    # with the old transaction id and wrong values, then the right answer.
    if "held" not in state:
        state["held"] = tid
        return
    wrong = bytes([3, 2, 0xDE, 0xAD])
    conn.sendall(adu(state["held"], unit, wrong) + adu(tid, unit, pdu_answer(pdu)))


def twice(conn, tid, unit, pdu, state):
    # Every answer comes twice; the second copy carries wrong values.
    conn.sendall(adu(tid, unit, pdu_answer(pdu)))
    conn.sendall(adu(tid, unit, bytes([3, 2, 0xDE, 0xAD])))


@pytest.mark.parametrize("behave,args", [
    (trickle, []),
    (late_then_right, ["--timeout", "300", "--retries", "2"]),
    (twice, []),
], ids=["one byte at a time", "a late answer to the try given up on", "every answer twice"])
def test_the_right_answer_is_taken_and_no_other(tool, peer, behave, args):
    link = peer(behave)
    start = time.time()
    rc, out, err = tool.run(link + args + ["read", "N0", "1", "then", "read", "N5", "1", "then", "read", "N9", "1"])
    print(f"figure: {behave.__name__}: exit {rc} in {(time.time() - start) * 1000:.0f} ms")
    assert rc == 0, err
    assert words(out) == [value(0), value(5), value(9)]


def other_tid(conn, tid, unit, pdu, state):
    conn.sendall(adu((tid + 100) & 0xFFFF, unit, pdu_answer(pdu)))


def other_unit(conn, tid, unit, pdu, state):
    conn.sendall(adu(tid, unit + 1, pdu_answer(pdu)))


def long_length(conn, tid, unit, pdu, state):
    conn.sendall(adu(tid, unit, pdu_answer(pdu), length=300) + bytes(300))


def zero_length(conn, tid, unit, pdu, state):
    conn.sendall(adu(tid, unit, b"", length=0))


def other_protocol(conn, tid, unit, pdu, state):
    conn.sendall(adu(tid, unit, pdu_answer(pdu), protocol=1))


def exception(conn, tid, unit, pdu, state):
    conn.sendall(adu(tid, unit, bytes([pdu[0] | 0x80, 2])))


@pytest.mark.parametrize("behave,says", [
    (other_tid, "with transaction id 0x0065, which no request had (the last sent was 0x0001)"),
    (other_unit, "from unit 2 to the request for unit 1"),
    (long_length, "with length field 300, outside 2 to 254"),
    (zero_length, "with length field 0, outside 2 to 254"),
    (other_protocol, "with protocol id 1, not 0"),
    (exception, "exception 02 (illegal data address) from station 1"),
], ids=["a transaction id never sent", "another unit", "length 300", "length 0", "protocol 1", "an exception"])
def test_a_wrong_reply_is_refused_naming_what_is_wrong(tool, peer, behave, says):
    link = peer(behave)
    start = time.time()
    rc, out, err = tool.run(link + ["--timeout", "3000", "read", "N0", "1"])
    assert rc == 1 and out == "", (rc, out, err)
    assert says in err, err
    took = time.time() - start
    print(f"figure: {behave.__name__}: exit {rc} in {took * 1000:.0f} ms")
    # Refused when it comes, not at the timeout.
    assert took < 2.5


def test_a_write_goes_out_as_mbap_with_the_words_in_order(tool, peer):
    link = peer(honest)
    rc, _, err = tool.run(link + ["--station", "5", "write", "d100", "0x1234", "0xBEEF", "then", "set", "Y3", "on"])
    assert rc == 0, err
    # d100 is Modbus address 0xA064, Y3 is 0x6003; written down by hand.
    got = link_peer[tuple(link)].requests
    assert [(unit, pdu.hex(" ")) for _, unit, pdu in got] == [
        (5, "10 a0 64 00 02 04 12 34 be ef"), (5, "05 60 03 ff 00")]
    assert got[1][0] == (got[0][0] + 1) & 0xFFFF, "a new transaction id for each request"


@pytest.fixture(scope="module")
def gateway(tool):
    import queue
    p = tool.start(["serve", "--sim", "--modbus-tcp", "127.0.0.1:0"])
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(ln.strip()) for ln in p.stdout], daemon=True).start()
    try:
        port = None
        deadline = time.time() + 30
        while True:
            line = lines.get(timeout=max(0.1, deadline - time.time()))
            if line.startswith("plcrtu serve: modbus-tcp "):
                port = int(line.rsplit(":", 1)[1])
            if line == "plcrtu serve: ready":
                break
        yield ["--modbus-tcp", f"127.0.0.1:{port}"]
    finally:
        stop(p)


def test_plcrtu_serve_reads_back_what_was_written(tool, gateway):
    data = tool.json(gateway + ["write", "d200", "1", "65535", "0x8000", "then", "set", "Y20", "on",
                                "then", "read", "d200", "3", "then", "read", "Y16", "16",
                                "then", "block-write", "R100", "7", "8", "9", "then", "block-read", "R100", "3"])
    assert data[2]["values"] == [1, 65535, 0x8000]
    assert data[3]["values"][4] == 1 and sum(data[3]["values"]) == 1
    assert data[5]["values"] == [7, 8, 9]


def test_plcrtu_serve_answers_for_a_station_it_does_not_have_with_an_exception(tool, gateway):
    rc, out, err = tool.run(gateway + ["--station", "9", "--timeout", "500", "read", "N0", "1"])
    assert rc == 1 and out == ""
    assert "exception 0B (gateway target device failed to respond) from station 9" in err


def flood_of_late(conn, tid, unit, pdu, state):
    # The first request is held; the retry gets 5000 answers to the first
    # (other values) before its own.
    if "held" not in state:
        state["held"] = tid
        return
    late = adu(state["held"], unit, bytes([3, 2, 0xDE, 0xAD]))
    conn.sendall(late * 5000 + adu(tid, unit, pdu_answer(pdu)))


def test_a_flood_of_late_answers_is_dropped_and_the_right_one_taken(tool, peer):
    link = peer(flood_of_late)
    rc, out, err = tool.run(link + ["--timeout", "300", "--retries", "2", "read", "N7", "1"])
    assert rc == 0, err
    assert words(out) == [value(7)]


@pytest.mark.parametrize("args,says", [
    (["--modbus-tcp", "127.0.0.1"], "for --modbus-tcp: expected HOST:PORT"),
    (["--modbus-tcp", "127.0.0.1:65536"], "for --modbus-tcp: expected HOST:PORT"),
    (["--modbus-tcp", "127.0.0.1:502", "--tcp", "127.0.0.1:502"], "choose one line"),
], ids=["no port", "port past 65535", "two lines"])
def test_a_wrong_modbus_tcp_option_is_refused(tool, args, says):
    rc, out, err = tool.run(args + ["read", "N0"])
    assert rc == 2 and out == ""
    assert says in err, err

"""Hostile Modbus RTU peers on loopback TCP: each accepts the tool's
connection and then misbehaves in one way. Every peer that answers at all
answers from the same memory, register a = value(a), so a reply that is shown
for the wrong request shows up as wrong values."""
import os
import socket
import struct
import threading
import time

from tooltest import crc16

STATION = 1


def frame(body):
    return bytes(body) + struct.pack("<H", crc16(body))


def value(addr):
    """The register at Modbus address addr: different for every address."""
    return (addr * 7 + 3) & 0xFFFF


def answer(req):
    """The right answer to one request frame."""
    st, fc = req[0], req[1]
    addr, qty = struct.unpack(">HH", req[2:6])
    if fc == 3:
        data = b"".join(struct.pack(">H", value(addr + i)) for i in range(qty))
        return frame(bytes([st, fc, len(data)]) + data)
    if fc == 1:
        bits = [value(addr + i) & 1 for i in range(qty)]
        data = bytes(sum(bits[j + k] << k for k in range(8) if j + k < qty) for j in range(0, qty, 8))
        return frame(bytes([st, fc, len(data)]) + data)
    if fc in (5, 6):
        return bytes(req[:8])
    if fc == 16:
        return frame(bytes(req[:6]))
    return frame(bytes([st, fc | 0x80, 1]))


class Line:
    """One accepted connection, with the requests cut out of its byte stream."""

    def __init__(self, conn, stop):
        self.conn = conn
        self.stop = stop
        self.buf = b""
        conn.settimeout(0.1)

    def take(self, length):
        """The first length(buf) bytes of the stream once length says how
        many make a whole message (0: not yet), or None once the tool has gone."""
        while not self.stop.is_set():
            want = length(self.buf)
            if want and len(self.buf) >= want:
                msg, self.buf = self.buf[:want], self.buf[want:]
                return msg
            try:
                chunk = self.conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            self.buf += chunk
        return None

    def request(self):
        """The next whole RTU request, or None once the tool has gone."""
        def length(b):
            if len(b) < 2:
                return 0
            return 8 if b[1] != 16 else (9 + 2 * struct.unpack(">H", b[4:6])[0] if len(b) >= 6 else 0)
        return self.take(length)

    def send(self, data):
        """All of data, however slowly the tool takes it; False once it has gone."""
        view = memoryview(data)
        while view and not self.stop.is_set():
            try:
                view = view[self.conn.send(view):]
            except socket.timeout:
                continue
            except OSError:
                return False
        return not view


# The behaviours: each runs for one connection until the tool goes away.

def silent(line):
    while line.request() is not None:
        pass


def junk(line):
    """Random bytes without a pause, from the moment the tool connects."""
    block = os.urandom(4096)
    while not line.stop.is_set() and line.send(block):
        pass


def other_station_stream(line):
    """Well-formed answers of station 2, one after the other without a pause."""
    other = frame(bytes([2, 3, 4, 0, 1, 0, 2]))
    block = other * 400
    while not line.stop.is_set() and line.send(block):
        pass


def other_station_answers(line):
    """Station 2 talks for 3 s after every request, a frame every 20 ms; we never answer."""
    other = frame(bytes([2, 3, 4, 0, 1, 0, 2]))
    while line.request() is not None:
        for _ in range(150):
            if line.stop.is_set() or not line.send(other):
                return
            time.sleep(0.02)


def late(ms):
    def behaviour(line):
        while True:
            req = line.request()
            if req is None:
                return
            time.sleep(ms / 1000)
            line.send(answer(req))
    behaviour.__name__ = f"late_{ms}ms"
    return behaviour


def half_close(line):
    """Takes the first request, then closes its sending side."""
    if line.request() is not None:
        line.conn.shutdown(socket.SHUT_WR)
        silent(line)


def trickle(ms):
    def behaviour(line):
        while True:
            req = line.request()
            if req is None:
                return
            for b in answer(req):
                if not line.send(bytes([b])):
                    return
                time.sleep(ms / 1000)
    behaviour.__name__ = f"trickle_{ms}ms"
    return behaviour


def double(line):
    """Every answer twice, back to back."""
    while True:
        req = line.request()
        if req is None:
            return
        line.send(answer(req) * 2)


def wrong_echo(line):
    """Write replies that echo another address, with a good CRC."""
    while True:
        req = line.request()
        if req is None:
            return
        a = answer(req)
        if req[1] in (5, 6, 16):
            a = frame(bytes(a[:2]) + struct.pack(">H", (struct.unpack(">H", a[2:4])[0] + 1) & 0xFFFF) + a[4:6])
        line.send(a)


def wrong_count(line):
    """Read replies of the right length whose byte count is wrong, with a good CRC."""
    while True:
        req = line.request()
        if req is None:
            return
        a = answer(req)
        if req[1] in (1, 3):
            a = frame(bytes(a[:2]) + bytes([a[2] - 2]) + a[3:-2])
        line.send(a)


class Peer:
    """A listener on 127.0.0.1, an ephemeral port, running behaviour for every connection."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.stop = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn):
        try:
            self.behaviour(Line(conn, self.stop))
        finally:
            conn.close()

    def close(self):
        self.stop.set()
        self.sock.close()
        for t in self.threads:
            t.join(5)


class FullQueue:
    """A listener that never accepts, its accept queue filled: the kernel
    drops every further connection request and the client would retry for
    minutes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fill = []
        for _ in range(8):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", self.port))
            self.fill.append(c)
        time.sleep(0.2)

    def close(self):
        for c in self.fill:
            c.close()
        self.sock.close()

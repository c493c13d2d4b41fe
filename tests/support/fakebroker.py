"""A small MQTT 5 broker of the test's own, on a free loopback port, for what
a real broker will not do: answer with a malformed packet, or set limits in
its CONNACK. Each connection is served by a script of its own (the first
connection's, the second's, ...; the last one for every connection past the
list): a script may replace the CONNACK with bytes of its own, or send bytes
of its own after the CONNACK or in place of the first PUBACK. Otherwise it
acknowledges every publish (QoS 1 and 2), grants every subscription and
answers pings, and keeps each message it acknowledged. Plain Python, no
pytest."""
import socket
import ssl
import struct
import threading

from ports import free_port


def varint(n):
    out = b""
    while True:
        b, n = n & 0x7F, n >> 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def packet(first, body):
    return bytes([first]) + varint(len(body)) + body


def connack(properties=b""):
    return packet(0x20, b"\x00\x00" + varint(len(properties)) + properties)


class Script:
    """How one connection goes. connack: bytes sent instead of the CONNACK;
    after_connack: bytes sent right after it; puback: bytes sent instead of
    the first PUBACK (with {id} the publish's packet id, two bytes);
    properties: the CONNACK's properties (Maximum QoS, Maximum Packet Size);
    close_after: seconds after which the broker drops the connection."""

    def __init__(self, connack=None, after_connack=None, puback=None, properties=b"", close_after=None):
        self.connack, self.after_connack, self.puback, self.properties = connack, after_connack, puback, properties
        self.close_after = close_after


GOOD = Script()


class FakeBroker:
    """tls: (certificate file, key file) to serve TLS instead of plain TCP."""

    def __init__(self, scripts=(GOOD,), tls=None):
        self.scripts = list(scripts)
        self.tls = None
        if tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(*tls)
        self.port = free_port()
        self.connections = 0
        self.acked = []  # (topic, payload) of every publish acknowledged
        self.received = []  # (topic, payload, qos) of every publish, acknowledged or not
        self.lock = threading.Lock()
        self.server = socket.create_server(("127.0.0.1", self.port))
        self.server.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        self.url = f"{'mqtts' if tls else 'mqtt'}://{'localhost' if tls else '127.0.0.1'}:{self.port}"

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.server.close()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            with self.lock:
                script = self.scripts[min(self.connections, len(self.scripts) - 1)]
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn, script), daemon=True).start()

    @staticmethod
    def _read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _packet(self, conn):
        first = self._read(conn, 1)[0]
        length, shift = 0, 0
        while True:
            b = self._read(conn, 1)[0]
            length |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        return first, self._read(conn, length)

    def _serve(self, conn, script):
        conn.settimeout(30)
        if self.tls:
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                return
        pubacked = False
        if script.close_after:
            timer = threading.Timer(script.close_after, lambda: conn.shutdown(socket.SHUT_RDWR))
            timer.daemon = True
            timer.start()
        try:
            first, _ = self._packet(conn)
            assert first >> 4 == 1, "the client's first packet is its CONNECT"
            conn.sendall(script.connack if script.connack is not None else connack(script.properties))
            if script.after_connack:
                conn.sendall(script.after_connack)
            while self.running:
                first, body = self._packet(conn)
                kind = first >> 4
                if kind == 3:
                    qos = (first >> 1) & 3
                    n = struct.unpack(">H", body[:2])[0]
                    topic = body[2:2 + n].decode()
                    at = 2 + n
                    pid = body[at:at + 2] if qos else b""
                    at += 2 if qos else 0
                    proplen, shift = 0, 0
                    while True:
                        b = body[at]
                        at += 1
                        proplen |= (b & 0x7F) << shift
                        shift += 7
                        if not b & 0x80:
                            break
                    payload = body[at + proplen:]
                    with self.lock:
                        self.received.append((topic, payload, qos))
                    if script.puback is not None and not pubacked and qos:
                        pubacked = True
                        conn.sendall(script.puback.replace(b"{id}", pid))
                        continue
                    with self.lock:
                        self.acked.append((topic, payload))
                    if qos == 1:
                        conn.sendall(packet(0x40, pid))
                    elif qos == 2:
                        conn.sendall(packet(0x50, pid))
                elif kind == 6:
                    conn.sendall(packet(0x70, body[:2]))
                elif kind == 8:
                    at = 2
                    proplen = body[at]
                    at += 1 + proplen
                    granted = b""
                    while at < len(body):
                        n = struct.unpack(">H", body[at:at + 2])[0]
                        at += 2 + n + 1
                        granted += b"\x01"
                    conn.sendall(packet(0x90, body[:2] + b"\x00" + granted))
                elif kind == 12:
                    conn.sendall(b"\xd0\x00")
                elif kind == 14:
                    break
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

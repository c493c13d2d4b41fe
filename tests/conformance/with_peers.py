"""Starts the hostile peers of the conformance table on loopback, runs one
runner with their addresses in PLCRTU_PEERS ("silent=127.0.0.1:40001,..."),
and stops them when it ends. Every language's runner goes through this, so
each meets the same peers.

    with_peers.py -- COMMAND ARGS...
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "hostile"), os.path.join(HERE, "..", "support")]

import peers  # noqa: E402  (tests/hostile/peers.py)

# How long a runner may take at most; the peers go with it.
LIMIT_S = 600


def echoing(line):
    """An adapter that hears its own transmission: each request comes back
    before the answer."""
    while True:
        req = line.request()
        if req is None:
            return
        line.send(req + peers.answer(req))


def closing(line):
    """Takes the connection and closes it at the first request."""
    line.request()
    line.conn.shutdown(socket.SHUT_RDWR)


def mbap_request(line):
    """The next MBAP request of the connection: (transaction id, unit, PDU), or None."""
    frame = line.take(lambda b: 6 + struct.unpack(">H", b[4:6])[0] if len(b) >= 7 else 0)
    if frame is None:
        return None
    tid, _proto, _length, unit = struct.unpack(">HHHB", frame[:7])
    return tid, unit, frame[7:]


def mbap_answer(unit, pdu):
    """The right PDU of the answer, from the peers' memory."""
    rtu = peers.answer(bytes([unit]) + pdu + b"\0\0")
    return rtu[1:-2]


def mbap_frame(tid, unit, pdu):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def mbap_wrong_tid(line):
    """A Modbus TCP server that answers under another transaction id."""
    while (req := mbap_request(line)) is not None:
        tid, unit, pdu = req
        line.send(mbap_frame((tid + 1) & 0xFFFF, unit, mbap_answer(unit, pdu)))


def mbap_wrong_unit(line):
    """A Modbus TCP server that answers as another unit."""
    while (req := mbap_request(line)) is not None:
        tid, unit, pdu = req
        line.send(mbap_frame(tid, (unit + 1) & 0xFF, mbap_answer(unit, pdu)))


def mbap_double(line):
    """A Modbus TCP server that sends every answer twice."""
    while (req := mbap_request(line)) is not None:
        tid, unit, pdu = req
        line.send(mbap_frame(tid, unit, mbap_answer(unit, pdu)) * 2)


class Pymodbus:
    """pymodbus's Modbus TCP server (tests/interop/pymodbus_server.py), unit 1,
    every register 0 at the start."""

    def __init__(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.dir = tempfile.TemporaryDirectory()
        server = os.path.join(HERE, "..", "interop", "pymodbus_server.py")
        self.proc = subprocess.Popen([sys.executable, server, "--tcp", f"127.0.0.1:{self.port}", "--mbap",
                                      "--dump", os.path.join(self.dir.name, "dump")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("the pymodbus Modbus TCP server did not start")
                time.sleep(0.05)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.dir.cleanup()


BEHAVIOURS = {
    "silent": peers.silent,
    "late": peers.late(150),
    "stream": peers.other_station_stream,
    "junk": peers.junk,
    "double": peers.double,
    "echo": echoing,
    "closing": closing,
    "wrongcount": peers.wrong_count,
    "mbap_wrongtid": mbap_wrong_tid,
    "mbap_wrongunit": mbap_wrong_unit,
    "mbap_double": mbap_double,
}


def main():
    if "--" not in sys.argv:
        sys.exit("usage: with_peers.py -- COMMAND ARGS...")
    command = sys.argv[sys.argv.index("--") + 1:]
    running = {name: peers.Peer(b) for name, b in BEHAVIOURS.items()}
    running["pymodbus_tcp"] = Pymodbus()
    env = dict(os.environ, PLCRTU_PEERS=",".join(f"{n}=127.0.0.1:{p.port}" for n, p in running.items()))
    try:
        proc = subprocess.Popen(command, env=env)
        deadline = time.monotonic() + LIMIT_S
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            print(f"with_peers.py: {command[0]} ran past {LIMIT_S} s and was stopped", file=sys.stderr)
            return 1
        return proc.returncode
    finally:
        for p in running.values():
            p.close()


if __name__ == "__main__":
    sys.exit(main())

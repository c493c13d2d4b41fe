"""The gateway's cost, in one run: requests per second and latency through
`plcrtu serve` over a simulated line, side by side with a pymodbus TCP
server forwarding to the same kind of line over RTU (ModbusTcpServer over a
RemoteSlaveContext of a serial client), the line's own round trip, and the
wire time of the same request at 19200 and 115200 baud.

The simulated line is `plcrtu sim --pty`: a pseudo-terminal with the
simulated controller behind it, so both gateways use a real serial port
driver with no baud-rate delay; what they add is their own time. The
request is a read of 10 registers (8 bytes out, 25 back).

  /usr/bin/python3 bench/gateway_bench.py --tool build/native/bin/plcrtu [--requests 2000]
"""
import argparse
import logging
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

import serial

REQ_PDU = struct.pack(">BHH", 3, 0xA064, 10)


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from tooltest import crc16  # noqa: E402  the tests' own CRC, apart from the tool's


def start(cmd, ready):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    deadline = time.time() + 30
    while time.time() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        lines.append(line.strip())
        if ready(line):
            return p, lines
    p.kill()
    raise RuntimeError(f"{cmd[0]} did not get ready: {lines}")


def sim_line(tool, folder, name):
    link = os.path.join(folder, name)
    p, _ = start([tool, "sim", "--pty", "--link", link], lambda ln: ln.startswith("plcrtu sim"))
    return p, link


def percentile(v, p):
    s = sorted(v)
    return s[max(0, min(len(s) - 1, int(round(p / 100 * len(s) + 0.5)) - 1))]


def tcp_latencies(port, n):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    out = []
    for k in range(n):
        adu = struct.pack(">HHHB", k & 0xFFFF, 0, len(REQ_PDU) + 1, 1) + REQ_PDU
        t0 = time.perf_counter()
        s.sendall(adu)
        got = b""
        while len(got) < 7 + 22:
            chunk = s.recv(64)
            if not chunk:
                raise RuntimeError("closed")
            got += chunk
        out.append(time.perf_counter() - t0)
        assert got[7] == 3 and got[8] == 20, got.hex()
    s.close()
    return out


def tcp_parallel(port, clients, n):
    done = []

    def work():
        tcp_latencies(port, n)
        done.append(n)

    threads = [threading.Thread(target=work) for _ in range(clients)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(done) / (time.perf_counter() - t0)


def rtu_latencies(link, n):
    """The line's own round trip: the same request straight to the simulator."""
    port = serial.Serial(link, 19200, timeout=1)
    frame = bytes([1]) + REQ_PDU
    frame += struct.pack("<H", crc16(frame))
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        port.write(frame)
        got = b""
        while len(got) < 25:
            chunk = port.read(25 - len(got))
            if not chunk:
                raise RuntimeError("the simulator did not answer")
            got += chunk
        out.append(time.perf_counter() - t0)
    port.close()
    return out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


PYMODBUS_FORWARDER = r'''
import logging, sys
logging.basicConfig(level=logging.CRITICAL)
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
from pymodbus.client import ModbusSerialClient
from pymodbus.datastore import ModbusServerContext
from pymodbus.datastore.remote import RemoteSlaveContext
from pymodbus.server import StartTcpServer
client = ModbusSerialClient(port=sys.argv[1], baudrate=19200, timeout=1)
client.connect()
context = ModbusServerContext(slaves=RemoteSlaveContext(client, unit=1), single=True)
print("forwarder ready", flush=True)
StartTcpServer(context=context, address=("127.0.0.1", int(sys.argv[2])))
'''


def wire_ms(baud, req=8, reply=25, bits=10):
    """Both frames on the wire, each after the 3.5-character silence."""
    silence = 1.75e-3 if baud > 19200 else 3.5 * bits / baud
    return 1000 * ((req + reply) * bits / baud + 2 * silence)


def summary(lat, base=None):
    ms = [1000 * x for x in lat]
    p50, p99 = percentile(ms, 50), percentile(ms, 99)
    row = {"p50": p50, "p99": p99, "rps1": len(ms) / (sum(lat))}
    if base:
        row["add50"] = p50 - base["p50"]
        row["add99"] = p99 - base["p99"]
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--clients", type=int, default=16)
    a = ap.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    folder = tempfile.mkdtemp(prefix="plcrtu-gwbench-")
    procs = []
    try:
        sim, link = sim_line(a.tool, folder, "direct")
        procs.append(sim)
        direct = rtu_latencies(link, a.requests)
        sim.terminate()
        base = summary(direct)

        sim, link = sim_line(a.tool, folder, "gw")
        procs.append(sim)
        gw, lines = start([a.tool, "serve", "--serial", link, "--modbus-tcp", "127.0.0.1:0"],
                          lambda ln: ln.strip() == "plcrtu serve: ready")
        procs.append(gw)
        port = int([ln for ln in lines if "modbus-tcp" in ln][0].rsplit(":", 1)[1])
        tcp_latencies(port, 100)
        g = summary(tcp_latencies(port, a.requests), base)
        g["rpsn"] = tcp_parallel(port, a.clients, a.requests // a.clients)
        gw.terminate()
        sim.terminate()

        sim, link = sim_line(a.tool, folder, "pm")
        procs.append(sim)
        port = free_port()
        pm, _ = start(["/usr/bin/python3", "-c", PYMODBUS_FORWARDER, link, str(port)],
                      lambda ln: "forwarder ready" in ln)
        procs.append(pm)
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        tcp_latencies(port, 100)
        p = summary(tcp_latencies(port, a.requests), base)
        p["rpsn"] = tcp_parallel(port, a.clients, a.requests // a.clients)
    finally:
        for pr in procs:
            if pr.poll() is None:
                pr.terminate()
                try:
                    pr.wait(5)
                except subprocess.TimeoutExpired:
                    pr.kill()

    print(f"Read of 10 registers (8 bytes out, 25 back), {a.requests} requests one after another, "
          f"then {a.clients} clients at once; simulated line on a pty.\n")
    print("| path | requests/s, 1 client | requests/s, %d clients | latency p50 (ms) | p99 (ms) "
          "| added p50 (ms) | added p99 (ms) |" % a.clients)
    print("|---|---|---|---|---|---|---|")
    print(f"| the line alone (RTU straight to the simulator) | {base['rps1']:.0f} | - | {base['p50']:.3f} "
          f"| {base['p99']:.3f} | - | - |")
    for name, r in (("plcrtu serve", g), ("pymodbus 3.0 ModbusTcpServer over RemoteSlaveContext", p)):
        print(f"| {name} | {r['rps1']:.0f} | {r['rpsn']:.0f} | {r['p50']:.3f} | {r['p99']:.3f} "
              f"| {r['add50']:.3f} | {r['add99']:.3f} |")
    for baud in (19200, 115200):
        w = wire_ms(baud)
        print(f"| wire time at {baud} baud, 8N1 (both frames and their silences) | {1000 / w:.0f} | - "
              f"| {w:.3f} | {w:.3f} | - | - |")


if __name__ == "__main__":
    sys.exit(main())

"""The gateway against the line's own limit, in one run.

The line is bench/wire_slave.py: an RTU slave on a pseudo-terminal that
answers each exchange after the time its request and answer take on the
wire (none on the bare pty). On each line:

- the line alone: a plain master on the pty, each request after the
  3.5-character silence every RTU master owes before a frame (1.75 ms above
  19200 baud), gives the exchange time; the line's limit is
  1 / (exchange + silence). Beside it, the rushed limit: the same with the
  exchange of a master that asks again the moment the answer is in (no RTU
  master may), whose slave never idles and so answers sooner; the stricter
  figure;
- plcrtu serve on that line, and a pymodbus TCP server forwarding to it
  (ModbusTcpServer over a RemoteSlaveContext of a ModbusSerialClient);
- for 1, 8 and 64 Modbus TCP clients at once, reads of 10 and of 125
  registers and writes of 10: requests per second, latency p50 and p99, the
  server's CPU time per request. Every answer is checked against the
  slave's registers (reads) or the request (writes); a wrong answer fails
  the run;
- the fair share of an oversubscribed line: at 19200 baud with the default
  1 s deadline, 64 clients reading 10 registers and 8 reading 125, each
  asking again as soon as it has its answer, for 5 s: Jain's fairness index
  of the answers each client got (1: all the same), the fewest any client
  got, the refusals (0B) and the longest wait for one, beside the pymodbus
  forwarder on the same line.

  /usr/bin/python3 bench/gateway_bench.py --tool build/native/bin/plcrtu [--requests 1200] [--json FILE]
"""
import argparse
import json
import logging
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from ports import free_port, wait_port  # noqa: E402
from tooltest import crc16  # noqa: E402  the tests' own CRC, apart from the tool's

sys.path.insert(0, HERE)
from wire_slave import initial  # noqa: E402

LINES = (("pty", 0), ("115200", 115200), ("19200", 19200))
CLIENTS = (1, 8, 64)
WORKLOADS = (("read 10", 3, 0x0100, 10), ("read 125", 3, 0x1000, 125), ("write 10", 16, 0x2000, 10))


def silence_s(baud):
    return 1.75e-3 if baud == 0 or baud > 19200 else 3.5 * 10 / baud


def start(cmd, ready, timeout=30):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=open(os.environ.get("GWB_STDERR", os.devnull), "w"), text=True)
    lines = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        lines.append(line.strip())
        if ready(line):
            return p, lines
    p.kill()
    raise RuntimeError(f"{cmd[0]} did not get ready: {lines}")


def stop(p):
    if p and p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(v, p):
    s = sorted(v)
    return s[max(0, min(len(s) - 1, int(round(p / 100 * len(s) + 0.5)) - 1))]


def request_pdu(fc, addr, qty, client, k):
    """The PDU and the answer PDU it must get."""
    if fc == 3:
        # Each client its own registers: identical reads would ride on one
        # transaction, and this measures the line.
        base = addr + qty * client
        want = struct.pack(">BB", 3, 2 * qty) + b"".join(struct.pack(">H", initial(base + j)) for j in range(qty))
        return struct.pack(">BHH", 3, base, qty), want
    base = addr + 10 * client
    values = [(client << 8 | (k + j)) & 0xFFFF for j in range(qty)]
    pdu = struct.pack(f">BHHB{qty}H", 16, base, qty, 2 * qty, *values)
    return pdu, struct.pack(">BHH", 16, base, qty)


def plain_master(link, fc, addr, qty, n, silence):
    """The line alone: RTU straight to the slave, one exchange after another,
    each after the silence every RTU master keeps (spun, so that it ends on
    time). The silence matters to the exchange itself: a slave asked again
    the moment it answered is still awake and answers sooner than one that
    has been idle for the silence, so back-to-back exchanges (no master may
    send them) would understate the line's exchange time."""
    import serial
    port = serial.Serial(link, 115200, timeout=2)
    out = []
    last = time.perf_counter()
    for k in range(n):
        pdu, want = request_pdu(fc, addr, qty, 0, k)
        frame = bytes([1]) + pdu
        frame += struct.pack("<H", crc16(frame))
        need = 1 + len(want) + 2
        while time.perf_counter() - last < silence:
            pass
        t0 = time.perf_counter()
        port.write(frame)
        got = b""
        while len(got) < need:
            chunk = port.read(need - len(got))
            if not chunk:
                raise RuntimeError("the slave did not answer")
            got += chunk
        last = time.perf_counter()
        out.append(last - t0)
        if got[1:-2] != want:
            raise RuntimeError(f"plain master: wrong answer {got.hex()}")
    port.close()
    return out


def writes_made(link, addr, qty, per):
    """Of the last row's clients, how many left their last write in the
    slave's registers: read back straight from the slave."""
    import serial
    port = serial.Serial(link, 115200, timeout=2)
    made = 0
    for client in range(CLIENTS[-1]):
        _, echo = request_pdu(16, addr, qty, client, per - 1)
        base = struct.unpack(">H", echo[1:3])[0]
        frame = bytes([1]) + struct.pack(">BHH", 3, base, qty)
        frame += struct.pack("<H", crc16(frame))
        port.write(frame)
        got = port.read(5 + 2 * qty)
        want = [(client << 8 | (per - 1 + j)) & 0xFFFF for j in range(qty)]
        if len(got) == 5 + 2 * qty and list(struct.unpack(f">{qty}H", got[3:-2])) == want:
            made += 1
    port.close()
    return [made, CLIENTS[-1]]


def exchange(s, tx, pdu):
    """Sends one request to unit 1 and reads its whole answer (MBAP header first)."""
    s.sendall(struct.pack(">HHHB", tx, 0, len(pdu) + 1, 1) + pdu)
    got = b""
    while len(got) < 7 or len(got) < 6 + struct.unpack(">H", got[4:6])[0]:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed")
        got += chunk
    return got


def client_run(port, fc, addr, qty, client, n, lat, errors):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for k in range(n):
            pdu, want = request_pdu(fc, addr, qty, client, k)
            tx = k & 0xFFFF
            t0 = time.perf_counter()
            got = exchange(s, tx, pdu)
            lat.append(time.perf_counter() - t0)
            if struct.unpack(">H", got[:2])[0] != tx or got[7:] != want:
                raise RuntimeError(f"client {client} request {k}: wrong answer {got[7:].hex()[:40]}")
        s.close()
    except Exception as e:  # noqa: BLE001  reported as a failed row
        errors.append(str(e))


def measure(port, pid, fc, addr, qty, clients, total):
    per = max(3, total // clients)
    lat, errors = [], []
    # A short warm-up, so that the first connection's cost is not measured.
    client_run(port, fc, addr, qty, 0, 3, [], errors)
    threads = [threading.Thread(target=client_run, args=(port, fc, addr, qty, c, per, lat, errors))
               for c in range(clients)]
    c0, t0 = cpu_s(pid), time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took, cpu = time.perf_counter() - t0, cpu_s(pid) - c0
    if errors:
        return {"error": errors[0]}
    ms = [1000 * x for x in lat]
    return {"rps": len(lat) / took, "p50": percentile(ms, 50), "p99": percentile(ms, 99),
            "cpu_us": 1e6 * cpu / len(lat), "n": len(lat)}


PYMODBUS_FORWARDER = r'''
import logging, sys
logging.basicConfig(level=logging.CRITICAL)
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
from pymodbus.client import ModbusSerialClient
from pymodbus.datastore import ModbusServerContext
from pymodbus.datastore.remote import RemoteSlaveContext
from pymodbus.server import StartTcpServer
client = ModbusSerialClient(port=sys.argv[1], baudrate=int(sys.argv[3]), timeout=1)
client.connect()
context = ModbusServerContext(slaves=RemoteSlaveContext(client, unit=1), single=True)
print("forwarder ready", flush=True)
StartTcpServer(context=context, address=("127.0.0.1", int(sys.argv[2])))
'''


def slave(folder, name, baud):
    link = os.path.join(folder, name)
    p, _ = start(["/usr/bin/python3", os.path.join(HERE, "wire_slave.py"), "--link", link, "--baud", str(baud)],
                 lambda ln: ln.startswith("wire slave ready"))
    return p, link


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--requests", type=int, default=1200, help="requests per row on the pty (fewer on slow lines)")
    ap.add_argument("--lines", default="pty,115200,19200")
    ap.add_argument("--no-pymodbus", action="store_true")
    ap.add_argument("--no-coalescing", action="store_true")
    ap.add_argument("--no-fairness", action="store_true")
    ap.add_argument("--fairness-s", type=float, default=5.0, help="how long each fairness row runs")
    ap.add_argument("--json", help="also write the rows here")
    a = ap.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    folder = tempfile.mkdtemp(prefix="plcrtu-gwbench-")
    rows = []
    for linename, baud in LINES:
        if linename not in a.lines.split(","):
            continue
        for wname, fc, addr, qty in WORKLOADS:
            sp, link = slave(folder, "line", baud)
            try:
                alone = plain_master(link, fc, addr, qty, 200, silence_s(baud))
                rushed = plain_master(link, fc, addr, qty, 200, 0)
            finally:
                stop(sp)
            exch = sum(alone) / len(alone)
            limit = 1 / (exch + silence_s(baud))
            # The stricter figure beside it: the exchange of a master that
            # sends again at once, which no RTU master may do.
            exch_rushed = sum(rushed) / len(rushed)
            limit_rushed = 1 / (exch_rushed + silence_s(baud))
            # About 6 s of work at the line's limit per row, at most --requests.
            total = int(min(a.requests, max(64, 6 * limit)))
            paths = [("plcrtu serve", None)] + ([] if a.no_pymodbus else [("pymodbus forwarder", None)])
            for pname, _ in paths:
                sp, link = slave(folder, "line", baud)
                srv = None
                try:
                    if pname == "plcrtu serve":
                        # A deadline long enough for 64 clients on the slowest row:
                        # this measures the line, not the queue's drops.
                        srv, out = start([a.tool, "serve", "--serial", link, "--baud", str(baud or 115200),
                                          "--modbus-tcp", "127.0.0.1:0", "--max-clients", "100",
                                          "--request-deadline", "60000"],
                                         lambda ln: ln.strip() == "plcrtu serve: ready")
                        port = int([ln for ln in out if "modbus-tcp" in ln][0].rsplit(":", 1)[1])
                    else:
                        port = free_port()
                        srv, _ = start(["/usr/bin/python3", "-c", PYMODBUS_FORWARDER, link, str(port),
                                        str(baud or 115200)], lambda ln: "forwarder ready" in ln)
                        wait_port(port)
                    for clients in CLIENTS:
                        r = measure(port, srv.pid, fc, addr, qty, clients, total)
                        r.update({"line": linename, "workload": wname, "path": pname, "clients": clients,
                                  "exchange_ms": 1000 * exch, "limit_rps": limit,
                                  "exchange_rushed_ms": 1000 * exch_rushed, "limit_rushed_rps": limit_rushed})
                        if "rps" in r:
                            r["of_limit"] = r["rps"] / limit
                            r["of_limit_rushed"] = r["rps"] / limit_rushed
                        rows.append(r)
                        print(json.dumps(r), file=sys.stderr, flush=True)
                    if fc == 16 and "rps" in rows[-1]:
                        # An echo proves nothing of the write: what the slave
                        # holds after the last row does.
                        stop(srv)
                        per = max(3, total // CLIENTS[-1])
                        rows[-1]["writes_made"] = writes_made(link, addr, qty, per)
                finally:
                    stop(srv)
                    stop(sp)
    scrapes = [] if a.no_coalescing else coalescing(a.tool, folder, a.requests)
    fair = [] if a.no_fairness else fairness(a.tool, folder, a.fairness_s, not a.no_pymodbus)
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rows": rows, "coalescing": scrapes, "fairness": fair}, f, indent=1)
    print("| line | request | path | clients | requests/s | of the line's limit | of the rushed limit "
          "| p50 (ms) | p99 (ms) | CPU per request (us) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    last = None
    for r in rows:
        key = (r["line"], r["workload"])
        if key != last:
            print(f"| {r['line']} | {r['workload']} | the line alone (exchange {r['exchange_ms']:.3f} ms + silence; "
                  f"rushed {r['exchange_rushed_ms']:.3f} ms) | - | {r['limit_rps']:.0f} | 100% "
                  f"| {100 * r['limit_rps'] / r['limit_rushed_rps']:.1f}% | - | - | - |")
            last = key
        if "error" in r:
            print(f"| {r['line']} | {r['workload']} | {r['path']} | {r['clients']} | failed: {r['error'][:60]} "
                  "| | | | | |")
            continue
        made = f" (last writes found in the slave: {r['writes_made'][0]} of {r['writes_made'][1]})" \
            if "writes_made" in r else ""
        print(f"| {r['line']} | {r['workload']} | {r['path']}{made} | {r['clients']} | {r['rps']:.0f} "
              f"| {100 * r['of_limit']:.1f}% | {100 * r['of_limit_rushed']:.1f}% | {r['p50']:.3f} | {r['p99']:.3f} "
              f"| {r['cpu_us']:.0f} |")
    if scrapes:
        print("\n| 8 scrapers, the same read of 10 registers, 115200 wire time | line transactions per request "
              "| requests/s | p50 (ms) | p99 (ms) |")
        print("|---|---|---|---|---|")
        for r in scrapes:
            if "error" in r:
                print(f"| {r['mode']} | failed: {r['error'][:60]} | | | |")
            else:
                print(f"| {r['mode']} | {r['per_request']:.3f} | {r['rps']:.0f} | {r['p50']:.3f} | {r['p99']:.3f} |")
    if fair:
        print(f"\n| 19200 baud, default deadline, {a.fairness_s:g} s | path | clients | answers | Jain's index "
              "| fewest answers of a client | refused (0B) | longest wait (ms) |")
        print("|---|---|---|---|---|---|---|---|")
        for r in fair:
            if "error" in r:
                print(f"| {r['workload']} | {r['path']} | {r['clients']} | failed: {r['error'][:60]} | | | | |")
            else:
                print(f"| {r['workload']} | {r['path']} | {r['clients']} | {r['answers']} | {r['jain']:.3f} "
                      f"| {r['fewest']} | {r['refused']} | {r['longest_ms']:.0f} |")
    return 1 if any("error" in r for r in rows + scrapes + fair) else 0


def jain(x):
    """Jain's fairness index: 1 when every client got the same, 1/n when one got all."""
    total, squares = sum(x), sum(v * v for v in x)
    return total * total / (len(x) * squares) if squares else 0.0


def fair_client(port, qty, client, until, out):
    """Reads its own qty registers again and again until the clock passes
    until; counts the answers, the 0B refusals and the longest wait."""
    got = {"answers": 0, "refused": 0, "longest": 0.0}
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pdu, want = request_pdu(3, 0x0100, qty, client, 0)
        k = 0
        while time.perf_counter() < until:
            k = (k + 1) & 0xFFFF
            t0 = time.perf_counter()
            reply = exchange(s, k, pdu)
            got["longest"] = max(got["longest"], time.perf_counter() - t0)
            if reply[7:] == want:
                got["answers"] += 1
            elif reply[7] == 0x83:
                got["refused"] += 1
            else:
                raise RuntimeError(f"client {client}: wrong answer {reply[7:].hex()[:40]}")
        s.close()
    except Exception as e:  # noqa: BLE001  reported as a failed row
        got["error"] = str(e)
    out[client] = got


def fairness(tool, folder, seconds, pymodbus):
    out = []
    for wname, qty, clients in (("read 10", 10, 64), ("read 125", 125, 8)):
        for pname in ["plcrtu serve"] + (["pymodbus forwarder"] if pymodbus else []):
            sp, link = slave(folder, "line", 19200)
            srv = None
            try:
                if pname == "plcrtu serve":
                    srv, lines = start([tool, "serve", "--serial", link, "--baud", "19200", "--modbus-tcp",
                                        "127.0.0.1:0", "--max-clients", "100"],
                                       lambda ln: ln.strip() == "plcrtu serve: ready")
                    port = int([ln for ln in lines if "modbus-tcp" in ln][0].rsplit(":", 1)[1])
                else:
                    port = free_port()
                    srv, _ = start(["/usr/bin/python3", "-c", PYMODBUS_FORWARDER, link, str(port), "19200"],
                                   lambda ln: "forwarder ready" in ln)
                    wait_port(port)
                got = {}
                until = time.perf_counter() + seconds
                threads = [threading.Thread(target=fair_client, args=(port, qty, c, until, got))
                           for c in range(clients)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(seconds + 60)
                errors = [g["error"] for g in got.values() if "error" in g]
                row = {"workload": wname, "path": pname, "clients": clients}
                if errors or len(got) < clients:
                    row["error"] = errors[0] if errors else "a client hung"
                else:
                    answers = [got[c]["answers"] for c in range(clients)]
                    row.update({"answers": sum(answers), "jain": jain(answers), "fewest": min(answers),
                                "refused": sum(g["refused"] for g in got.values()),
                                "longest_ms": 1000 * max(g["longest"] for g in got.values())})
                out.append(row)
                print(json.dumps(row), file=sys.stderr, flush=True)
            finally:
                stop(srv)
                stop(sp)
    return out


def scraper(port, n, period, lat, errors):
    """Polls the same read of 10 registers every period seconds."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pdu, want = request_pdu(3, 0x0100, 10, 0, 0)
        for k in range(n):
            t0 = time.perf_counter()
            got = exchange(s, k, pdu)
            lat.append(time.perf_counter() - t0)
            if got[7:] != want:
                raise RuntimeError(f"scraper: wrong answer {got[7:].hex()[:40]}")
            time.sleep(max(0.0, period - (time.perf_counter() - t0)))
        s.close()
    except Exception as e:  # noqa: BLE001
        errors.append(str(e))


def coalescing(tool, folder, requests):
    """8 scrapers polling the same registers every 20 ms, as Prometheus
    exporters or SCADA pollers do: how many line transactions each client
    request costs, without and with --cache-ms."""
    import urllib.request
    out = []
    for mode, extra in (("coalescing only", []), ("--cache-ms 50", ["--cache-ms", "50"])):
        sp, link = slave(folder, "line", 115200)
        srv = None
        try:
            srv, lines = start([tool, "serve", "--serial", link, "--baud", "115200", "--modbus-tcp", "127.0.0.1:0",
                                "--http", "127.0.0.1:0"] + extra, lambda ln: ln.strip() == "plcrtu serve: ready")
            port = int([ln for ln in lines if "modbus-tcp" in ln][0].rsplit(":", 1)[1])
            http = int([ln for ln in lines if " http " in ln][0].rsplit(":", 1)[1])

            def frames():
                with urllib.request.urlopen(f"http://127.0.0.1:{http}/status.json", timeout=10) as r:
                    return json.loads(r.read())["counters"]["frames"]
            lat, errors = [], []
            before = frames()
            n = max(50, requests // 8)
            threads = [threading.Thread(target=scraper, args=(port, n, 0.02, lat, errors)) for _ in range(8)]
            t0 = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.perf_counter() - t0
            if errors:
                out.append({"mode": mode, "error": errors[0]})
                continue
            ms = [1000 * x for x in lat]
            out.append({"mode": mode, "per_request": (frames() - before) / len(lat), "rps": len(lat) / took,
                        "p50": percentile(ms, 50), "p99": percentile(ms, 99)})
        finally:
            stop(srv)
            stop(sp)
    return out


if __name__ == "__main__":
    sys.exit(main())

"""The plant service's two kinds of work on one line: serve's own scan of a
tag file beside Modbus TCP clients, on a line with wire time.

The line is bench/wire_slave.py on a pseudo-terminal, at 115200 and at
19200 baud: it answers each request after the request's and the answer's
wire time, and logs when each request reached it. On each line, two runs of
plcrtu --config FILE serve, each with 8 Modbus TCP clients reading 10
registers of their own:

- without the scan: the line and its listener only;
- with the scan: the same, and a tag file of 200 u16 tags (registers 0 to
  199, two reads: 125 and 75 registers) that serve scans itself every
  1000 ms. The clients start once serve has made its first scans alone, on
  an idle line.

Each client asks again the moment it has its answer. That keeps the line
busy all the time: each scan finds a client's request on the line and
clients queued, and each client's request finds the others and the scan
ahead of it; the worst case for both, where a client at a fixed rate would
leave the line idle between its requests and the two would rarely meet.

Measured, per baud:

- the clients' p50 and p99 without and with the scan; the line time of one
  request (its request's and answer's wire time, 10 bits a character) and
  the 3.5-character silence a master keeps before each frame; and whether
  p99 with the scan is within p99 without it plus the line time of the
  longest request of the scan and the silence (the most a client may find
  put ahead of it by the scan: the queue gives the scan one turn among the
  connections, so a client meets at most one of its requests);
- for the scan: each scan's lateness, the time its first request reached
  the line after its due time, against the line time of a client's request
  (what a scan may find on the line when it is due) and against that plus
  the silence; the worst; the scans done against those due. A scan's due
  time is the beat serve keeps, measured on the scans of the idle line
  before the clients start and after they stop: a start plus k periods,
  the period fitted to those scans and laid under them (so the loop's own
  wake-up, tens of microseconds a scan, is not counted as the queue's
  lateness; it is shown as the beat's slip, the period past 1000 ms).

Every client's answer is checked against the slave's registers, and at the
end each tag's value on /status.json against them too; a wrong answer or a
tag not good fails the run.

  /usr/bin/python3 bench/plant_bench.py --tool build/bench/bin/plcrtu [--seconds 60] [--json FILE]
  --quick: 6 s runs, for the tests: the answers, the tags and the scans
  done are checked, the timing bounds are shown but not judged
"""
import argparse
import json
import os
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from gateway_bench import exchange, percentile, silence_s, start, stop  # noqa: E402
from ports import free_port  # noqa: E402  on the path gateway_bench sets
from wire_slave import initial  # noqa: E402

BAUDS = (115200, 19200)
CLIENTS = 8
TAGS = 200
INTERVAL_MS = 1000
CLIENT_REGS = 10
CLIENT_BASE = 0x1000  # apart from the tags, so that no client read rides on the scan's
MAXREAD = 125


def line_ms(baud, request, answer):
    """A request's line time: its request's and answer's wire time."""
    return 1000 * (request + answer) * 10 / baud


def read_line_ms(baud, regs):
    return line_ms(baud, 8, 5 + 2 * regs)


def scan_reads():
    """The reads the tag file compiles into: (address, count)."""
    return [(a, min(MAXREAD, TAGS - a)) for a in range(0, TAGS, MAXREAD)]


def write_config(folder, link, baud, http, scan):
    tags = os.path.join(folder, "tags.csv")
    with open(tags, "w") as f:
        f.write("name,station,element,type\n")
        for k in range(TAGS):
            f.write(f"t{k},1,N{k},u16\n")
    path = os.path.join(folder, f"plant-{baud}-{'scan' if scan else 'clients'}.toml")
    with open(path, "w") as f:
        f.write(f'[[line]]\nname = "bench"\nserial = "{link}"\nbaud = {baud}\n')
        if scan:
            f.write(f'tags = "{tags}"\ninterval_ms = {INTERVAL_MS}\n')
        f.write('\n[[listen]]\nmodbus_tcp = "127.0.0.1:0"\n\n'
                f'[serve]\nhttp = "127.0.0.1:{http}"\nmax_clients = {CLIENTS + 8}\n')
    return path


def client(port, c, until, lat, errors):
    """Reads its own registers again and again until the clock passes until."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        base = CLIENT_BASE + CLIENT_REGS * c
        pdu = struct.pack(">BHH", 3, base, CLIENT_REGS)
        want = struct.pack(">BB", 3, 2 * CLIENT_REGS) + b"".join(
            struct.pack(">H", initial(base + j)) for j in range(CLIENT_REGS))
        k = 0
        while time.perf_counter() < until:
            k = (k + 1) & 0xFFFF
            t0 = time.perf_counter()
            got = exchange(s, k, pdu)
            lat.append(time.perf_counter() - t0)
            if struct.unpack(">H", got[:2])[0] != k or got[7:] != want:
                raise RuntimeError(f"client {c}: wrong answer {got[7:].hex()[:40]} to a read of {base}")
        s.close()
    except Exception as e:  # noqa: BLE001  reported as a failed run
        errors.append(str(e))


def scan_starts(log):
    """When each scan's first read reached the line, from the slave's log."""
    first = scan_reads()[0]
    out = []
    with open(log) as f:
        for line in f:
            t, fc, addr, qty = line.split()
            if int(fc) == 3 and (int(addr), int(qty)) == first:
                out.append(float(t))
    return out


def check_tags(http):
    """Each tag on /status.json good and holding the slave's register."""
    with urllib.request.urlopen(f"http://127.0.0.1:{http}/status.json", timeout=10) as r:
        status = json.loads(r.read())
    tags = status["lines"][0]["tags"]
    if len(tags) != TAGS:
        raise RuntimeError(f"/status.json has {len(tags)} tags, not {TAGS}")
    for k, t in enumerate(tags):
        if t["name"] != f"t{k}" or t["quality"] != "good" or t["value"] != str(initial(k)):
            raise RuntimeError(f"tag t{k}: {t} on /status.json, the slave holds {initial(k)}")


def wait_scans(log, n):
    """Bounded: until the slave has seen n scans."""
    deadline = time.perf_counter() + n * INTERVAL_MS / 1000 + 10
    while len(scan_starts(log)) < n:
        if time.perf_counter() > deadline:
            raise RuntimeError(f"{len(scan_starts(log))} scans, not {n}: serve's scan stopped")
        time.sleep(0.05)


def run(tool, folder, baud, scan, seconds, alone_scans):
    log = os.path.join(folder, f"slave-{baud}-{int(scan)}.log")
    link = os.path.join(folder, "line")
    sp, _ = start(["/usr/bin/python3", os.path.join(HERE, "wire_slave.py"), "--link", link, "--baud", str(baud),
                   "--log", log], lambda ln: ln.startswith("wire slave ready"))
    srv = None
    try:
        http = free_port()
        cfg = write_config(folder, link, baud, http, scan)
        srv, out = start([tool, "--config", cfg, "serve"], lambda ln: ln.strip() == "plcrtu serve: ready")
        port = int([ln for ln in out if "modbus-tcp" in ln][0].rsplit(":", 1)[1])
        if scan:
            # The first scans alone, on an idle line: the beat serve keeps.
            wait_scans(log, alone_scans)
        lat, errors = [], []
        begin = time.perf_counter()
        until = begin + seconds
        threads = [threading.Thread(target=client, args=(port, c, until, lat, errors)) for c in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 60)
        end = time.perf_counter()
        if errors:
            raise RuntimeError(errors[0])
        if any(t.is_alive() for t in threads):
            raise RuntimeError("a client hung")
        row = {"clients_p50_ms": percentile([1000 * x for x in lat], 50),
               "clients_p99_ms": percentile([1000 * x for x in lat], 99), "requests": len(lat),
               "requests_per_s": len(lat) / (end - begin)}
        if scan:
            check_tags(http)
            # And a few alone again after the clients: the beat's period
            # measured across the whole run, from idle line to idle line.
            done = len(scan_starts(log))
            wait_scans(log, done + alone_scans // 2 + 1)
            row.update(lateness(scan_starts(log), begin, end))
        return row
    finally:
        stop(srv)
        stop(sp)


def lateness(starts, begin, end):
    """Each scan's start against its due time on serve's beat (see above).
    The scans on the idle line, before the clients came and after they
    left (but the first, which also waits for the line to settle after the
    start), give the beat: its period by least squares over the whole run,
    laid under them, the most punctual taken as on time. Each start goes
    with the nearest due time, so that a scan skipped shows as one missing,
    not as the next ones late by a period."""
    ks = [0]
    for a, b in zip(starts, starts[1:]):
        ks.append(ks[-1] + max(1, round((b - a) / (INTERVAL_MS / 1000))))
    idle = [(k, t) for k, t in zip(ks, starts) if k > 0 and (t < begin - 0.05 or t > end + 0.05)]
    if len({t < begin for _, t in idle}) < 2:
        raise RuntimeError("no idle scans on both sides of the clients' run: the beat cannot be told")
    mk = sum(k for k, _ in idle) / len(idle)
    mt = sum(t for _, t in idle) / len(idle)
    period = sum((k - mk) * (t - mt) for k, t in idle) / sum((k - mk) ** 2 for k, _ in idle)
    s0 = min(t - k * period for k, t in idle)
    ks = [round((t - s0) / period) for t in starts]
    last = end - period / 2  # a scan due in the last half period may start after the clients stop
    first_k = max(0, int((begin - s0) / period + 1 - 1e-9))
    last_k = int((last - s0) / period)
    late, seen = [], set()
    for t, k in zip(starts, ks):
        if first_k <= k <= last_k:
            seen.add(k)
            late.append(1000 * (t - (s0 + k * period)))
    return {"scan_period_ms": 1000 * period, "scan_slip_us": 1e6 * period - 1000 * INTERVAL_MS,
            "scans_done": len(seen), "scans_expected": last_k - first_k + 1, "scan_starts": len(late),
            "lateness_p50_ms": percentile(late, 50) if late else float("nan"),
            "lateness_max_ms": max(late) if late else float("nan"),
            "lateness_ms": [round(x, 3) for x in late]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--seconds", type=float, default=60, help="how long the clients run in each run")
    ap.add_argument("--alone", type=int, default=6, help="scans on the idle line before the clients start")
    ap.add_argument("--bauds", default=",".join(map(str, BAUDS)))
    ap.add_argument("--quick", action="store_true", help="6 s runs, 4 scans alone; the bounds are not judged")
    ap.add_argument("--json", help="also write the rows here")
    a = ap.parse_args()
    if a.alone < 4:
        ap.error("--alone: at least 4 (the first scan does not count to the beat)")
    if a.quick:
        a.seconds, a.alone = 6, 4
    folder = tempfile.mkdtemp(prefix="plcrtu-plantbench-")
    rows, status = [], 0
    for baud in [int(b) for b in a.bauds.split(",")]:
        row = {"baud": baud, "clients": CLIENTS, "tags": TAGS, "interval_ms": INTERVAL_MS, "seconds": a.seconds,
               "silence_ms": 1000 * silence_s(baud), "client_line_ms": read_line_ms(baud, CLIENT_REGS),
               "scan_line_ms": max(read_line_ms(baud, n) for _, n in scan_reads())}
        try:
            without = run(a.tool, folder, baud, False, a.seconds, a.alone)
            with_scan = run(a.tool, folder, baud, True, a.seconds, a.alone)
        except RuntimeError as e:
            row["error"] = str(e)
            rows.append(row)
            status = 1
            print(json.dumps(row), file=sys.stderr, flush=True)
            continue
        row["without"], row["with"] = without, with_scan
        row["p99_bound_ms"] = without["clients_p99_ms"] + row["scan_line_ms"] + row["silence_ms"]
        row["p99_holds"] = with_scan["clients_p99_ms"] <= row["p99_bound_ms"]
        row["lateness_holds"] = with_scan["lateness_max_ms"] <= row["client_line_ms"]
        row["lateness_holds_with_silence"] = with_scan["lateness_max_ms"] <= row["client_line_ms"] + row["silence_ms"]
        row["scans_hold"] = (with_scan["scans_done"] == with_scan["scans_expected"] ==
                             with_scan["scan_starts"])
        rows.append(row)
        print(json.dumps({k: v for k, v in row.items() if k != "with"}), file=sys.stderr, flush=True)
        # A scan missed is a fault at any size; the timing bounds need a full run's samples.
        if not row["scans_hold"] or (not a.quick and not (row["p99_holds"] and row["lateness_holds"])):
            status = 1
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rows": rows}, f, indent=1)
    print(f"| baud | line time of a client's read of {CLIENT_REGS} / of the scan's longest read (ms) | silence (ms) "
          "| clients p50 / p99 without the scan (ms) | with the scan (ms) | p99's rise (ms) | bound: the scan's read "
          "+ silence (ms) | holds |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        if "error" in r:
            print(f"| {r['baud']} | failed: {r['error'][:80]} | | | | | | |")
            continue
        w, s = r["without"], r["with"]
        print(f"| {r['baud']} | {r['client_line_ms']:.2f} / {r['scan_line_ms']:.2f} | {r['silence_ms']:.2f} "
              f"| {w['clients_p50_ms']:.2f} / {w['clients_p99_ms']:.2f} | {s['clients_p50_ms']:.2f} / "
              f"{s['clients_p99_ms']:.2f} | {s['clients_p99_ms'] - w['clients_p99_ms']:.2f} "
              f"| {r['scan_line_ms'] + r['silence_ms']:.2f} | {'yes' if r['p99_holds'] else 'no'} |")
    print()
    print("| baud | scans done / due | lateness p50 / worst (ms) | bound: a client's read (ms) | holds "
          "| with the silence (ms) | holds | beat's slip a scan (us) |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        if "error" in r:
            continue
        s = r["with"]
        print(f"| {r['baud']} | {s['scans_done']} / {s['scans_expected']} | {s['lateness_p50_ms']:.2f} / "
              f"{s['lateness_max_ms']:.2f} | {r['client_line_ms']:.2f} | {'yes' if r['lateness_holds'] else 'no'} "
              f"| {r['client_line_ms'] + r['silence_ms']:.2f} | {'yes' if r['lateness_holds_with_silence'] else 'no'} "
              f"| {s['scan_slip_us']:.0f} |")
    return status


if __name__ == "__main__":
    sys.exit(main())

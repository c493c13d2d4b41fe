"""North benchmark: plcrtu poll --mqtt against a Python bridge (pymodbus
polling, paho-mqtt publishing; bench/north_bridge.py) doing the same job:
10 simulated stations x 200 registers at 1 s, one value a message at QoS 1,
to one mosquitto; first one poller, then N pollers in parallel, each on a
line (a simulator over TCP) of its own. Where Node-RED is installed (the
tests' npm peers, --nodered), a third row runs a Node-RED flow of
node-red-contrib-modbus into mqtt out (bench/north_nodered.py), one node
process a line, measured the same way. Two rows put the plant service on
the same job: plcrtu --config FILE serve, one process a line, its file
with the same registers as a tag file scanned every second, a Modbus TCP
listener no client uses, and [mqtt] to the same broker ("serve"); and the
same file without [mqtt] ("serve, no [mqtt]"), whose CPU per value scanned
is the scan's and the gateway's, so that the difference is its north's.

Measured: values per second at the subscriber (mosquitto_sub, which stamps
each message as it arrives), the pollers' CPU (user + system, from /proc)
per 1,000 values and values per CPU-second, p50 and p99 from reply to
delivery (the payload's ts, the reply's time in whole milliseconds, to the
arrival: so the figures are up to 1 ms high), and each poller's resident
memory, sampled every second. The first --warmup seconds (2) after the
pollers start (the connection to the broker, the first scan) are left out
of every figure.

The broker allows --inflight (1000) unacknowledged QoS 1 messages a client
(mosquitto's max_inflight_messages, which is also the Receive Maximum it
announces to MQTT 5 clients; its default is 20). Both bridges ask for a
window of 1000 on their side; the Python bridge speaks MQTT 3.1.1, to which
the broker announces no window, so without this only plcrtu (MQTT 5) would
be held to 20. --inflight 20 measures plcrtu under the broker's default.

The subscriber runs with TZ=UTC: without it the C library looks at
/etc/localtime twice for every message it stamps, which slows the one
process every message of the run goes through.

  /usr/bin/python3 bench/north_bench.py --tool build/bench/bin/plcrtu [--pollers 20] [--seconds 30]
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from mqttbroker import Broker  # noqa: E402
from nodered import NodeRed, node_red_js  # noqa: E402
import north_nodered  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def rss_mb(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE / 1e6


def percentile(v, p):
    s = sorted(v)
    return s[max(0, min(len(s) - 1, int(round(p / 100 * len(s) + 0.5)) - 1))] if s else float("nan")


def latencies(received, begin, end):
    """From a mosquitto_sub -F "%U %p" file: ms from each payload's ts to its
    arrival, for the messages stamped between begin and end."""
    lat = []
    with open(received) as f:
        for line in f:
            at, _, payload = line.partition(" ")
            try:
                ts = json.loads(payload)["ts"]
            except (ValueError, KeyError):
                continue
            t = datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            if begin <= t <= end:
                lat.append((float(at) - t) * 1000)
    return lat


def start_sim(tool, stations):
    p = subprocess.Popen([tool, "--stations", ",".join(map(str, stations)), "sim", "--tcp", "127.0.0.1:0"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    if not line.startswith("plcrtu sim"):
        raise RuntimeError(f"plcrtu sim: {line!r}")
    return p, int(line.rsplit(":", 1)[1])


PREFIX = {"plcrtu": "plcrtu", "python": "pybridge", "nodered": "nodered", "serve": "plcrtu", "serve-north-off": "plcrtu"}


def serve_config(folder, k, port, broker_port, nstations, registers, north):
    """plcrtu serve's file for line k: the same registers of the same
    stations as a tag file (a name must be unique in the file: N0_3 is N0
    of station 3, so the topics are plcrtu/lineK/3/N0_3), scanned every
    1000 ms, a Modbus TCP listener no client uses, and the same broker."""
    tags = os.path.join(folder, f"serve-tags-{k}.csv")
    with open(tags, "w") as f:
        f.write("name,station,element,type\n")
        for st in range(1, nstations + 1):
            for r in range(registers):
                f.write(f"N{r}_{st},{st},N{r},u16\n")
    path = os.path.join(folder, f"serve-{k}.toml")
    with open(path, "w") as f:
        f.write(f'[[line]]\nname = "line{k + 1}"\ntcp = "127.0.0.1:{port}"\ntags = "{tags}"\ninterval_ms = 1000\n\n'
                '[[listen]]\nmodbus_tcp = "127.0.0.1:0"\n')
        if north:
            f.write(f'\n[mqtt]\nurl = "mqtt://127.0.0.1:{broker_port}"\nclient_id = "bench-serve-line{k + 1}"\n'
                    f'buffer = "{os.path.join(folder, f"serve-buffer-{k}")}"\n')
    return path


def run(kind, tool, pollers, seconds, nstations, registers, folder, inflight=1000, warmup=2.0, red=None):
    """One run: a broker, a subscriber, the simulators and the pollers (for
    Node-RED, one node process a line, each with the flow of one line)."""
    broker = Broker(os.path.join(folder, f"broker-{kind}-{pollers}"), persistence=False, log=False,
                    extra=f"max_inflight_messages {inflight}\n")
    broker_port = broker.port
    procs = []
    try:
        prefix = PREFIX[kind]
        received = os.path.join(folder, f"{kind}-{pollers}.sub")
        sub = subprocess.Popen(["mosquitto_sub", "-p", str(broker_port), "-q", "1", "-t", f"{prefix}/+/+/+",
                                "-F", "%U %p"], stdout=open(received, "w"), stderr=subprocess.DEVNULL,
                               env=dict(os.environ, TZ="UTC"))
        procs.append(sub)
        time.sleep(0.5)
        stations = list(range(1, nstations + 1))
        workers = []
        reds = {}
        for k in range(pollers):
            sim, port = start_sim(tool, stations)
            procs.append(sim)
            if kind == "plcrtu":
                cmd = [tool, "--tcp", f"127.0.0.1:{port}", "--station", f"1-{nstations}", "--json", "poll", "N0",
                       str(registers), "--interval", "1000", "--mqtt", f"mqtt://127.0.0.1:{broker_port}",
                       "--line-name", f"line{k + 1}", "--mqtt-client-id", f"bench-line{k + 1}",
                       "--mqtt-buffer", os.path.join(folder, f"buffer-{k}")]
            elif kind in ("serve", "serve-north-off"):
                cmd = [tool, "--config", serve_config(folder, k, port, broker_port, nstations, registers,
                                                      kind == "serve"), "serve"]
            elif kind == "nodered":
                line = f"line{k + 1}"
                reds[line] = NodeRed(red, os.path.join(folder, f"node-red-{pollers}-{k}"),
                                     north_nodered.flow(line, port, broker_port, stations, registers))
                workers.append(reds[line].proc)
                procs.append(reds[line].proc)
                continue
            else:
                cmd = ["/usr/bin/python3", os.path.join(HERE, "north_bridge.py"), "--modbus", f"127.0.0.1:{port}",
                       "--mqtt", f"127.0.0.1:{broker_port}", "--stations", f"1-{nstations}", "--registers",
                       str(registers), "--line", f"line{k + 1}", "--seconds", str(seconds + 30)]
            w = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            workers.append(w)
            procs.append(w)
        if reds:
            north_nodered.wait_ready(reds)
        time.sleep(warmup)
        begin = time.time()
        cpu0 = {w.pid: cpu_seconds(w.pid) for w in workers}
        rss = {w.pid: [] for w in workers}
        while time.time() - begin < seconds:
            time.sleep(1)
            for w in workers:
                if w.poll() is not None:
                    raise RuntimeError(f"{kind} poller exited with {w.returncode}")
                rss[w.pid].append(rss_mb(w.pid))
        cpu = sum(cpu_seconds(w.pid) - cpu0[w.pid] for w in workers)
        elapsed = time.time() - begin
        for w in workers:
            w.send_signal(signal.SIGTERM)
        for w in workers:
            w.wait(30)
        time.sleep(1)
        sub.send_signal(signal.SIGTERM)
        sub.wait(10)
        lat = latencies(received, begin, begin + elapsed)
        count = len(lat)
        os.unlink(received)
        if kind == "serve-north-off":
            # Nothing goes north: the CPU is the scan's and the gateway's,
            # counted per value scanned at the rate the scans are due (the
            # rate the run with the north on delivers, as its row shows).
            if count:
                raise RuntimeError(f"serve without [mqtt] published {count} messages")
            count, lat = pollers * nstations * registers * elapsed, []
        elif not count:
            logs = "".join(r.text()[-1500:] for r in list(reds.values())[:1])
            raise RuntimeError(f"{kind} x{pollers}: no message reached the subscriber {logs}")
        steady = [v for r in rss.values() for v in r[2:]] or [v for r in rss.values() for v in r]
        firsts = [r[2] if len(r) > 2 else r[0] for r in rss.values()]
        lasts = [r[-1] for r in rss.values()]
        return {
            "kind": kind, "pollers": pollers, "inflight": inflight, "seconds": round(elapsed, 1),
            "values": count, "values_per_s": count / elapsed,
            "cpu_s": cpu, "cpu_ms_per_1000": 1000 * 1000 * cpu / count if count else float("nan"),
            "values_per_cpu_s": count / cpu if cpu else float("nan"),
            "p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99),
            "rss_first_mb": statistics.mean(firsts), "rss_last_mb": statistics.mean(lasts),
            "rss_max_mb": max(steady),
            "expected_values_per_s": pollers * nstations * registers,
        }
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        broker.stop()


def library_alone(floor, seconds, inflight, folder):
    """The MQTT libraries on the same traffic with nothing of ours: the same
    messages in the same scans, acknowledged, through the same broker to a
    subscriber; CPU per 1,000 messages of libmosquitto in both ways of
    running it, and of Paho C where plcrtu_paho_floor was built."""
    broker = Broker(os.path.join(folder, "broker-floor"), persistence=False, log=False,
                    extra=f"max_inflight_messages {inflight}\n")
    out = {}
    try:
        paho = os.path.join(os.path.dirname(floor), "plcrtu_paho_floor")
        runs = [("threaded", [floor, str(broker.port), "threaded"]), ("direct", [floor, str(broker.port), "direct"])]
        if os.path.exists(paho):
            runs.append(("paho", [paho, str(broker.port)]))
        for mode, cmd in runs:
            received = os.path.join(folder, f"floor-{mode}.sub")
            sub = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-q", "1", "-t", "plcrtu/#",
                                    "-F", "%U %p"], stdout=open(received, "w"), stderr=subprocess.DEVNULL,
                                   env=dict(os.environ, TZ="UTC"))
            try:
                time.sleep(0.5)
                begin = time.time() + 1  # the program's warm-up second
                p = subprocess.run(cmd + [str(int(seconds))], capture_output=True, text=True, timeout=seconds + 60)
                end = time.time()
                time.sleep(0.5)
            finally:
                sub.send_signal(signal.SIGTERM)
                sub.wait(10)
            if p.returncode != 0:
                raise RuntimeError(f"{cmd[0]}: {p.stderr.strip()}")
            lat = latencies(received, begin, end)
            os.unlink(received)
            out[mode] = {"cpu_ms_per_1000": json.loads(p.stdout)["cpu_ms_per_1000"],
                         "p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99)}
    finally:
        broker.stop()
    return out


def table(rows):
    out = ["| bridge | pollers | broker window | values/s (of) | CPU ms / 1,000 values | values / CPU-s | p50 ms | p99 ms | RSS MB first / last / max |",
           "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if r["kind"] == "serve-north-off":
            out.append(f"| serve, no [mqtt] | {r['pollers']} | - | none published ({r['expected_values_per_s']} scanned) | "
                       f"{r['cpu_ms_per_1000']:.1f} | {r['values_per_cpu_s']:.0f} | - | - | "
                       f"{r['rss_first_mb']:.1f} / {r['rss_last_mb']:.1f} / {r['rss_max_mb']:.1f} |")
            continue
        out.append(f"| {r['kind']} | {r['pollers']} | {r['inflight']} | {r['values_per_s']:.0f} ({r['expected_values_per_s']}) | "
                   f"{r['cpu_ms_per_1000']:.1f} | {r['values_per_cpu_s']:.0f} | {r['p50_ms']:.2f} | "
                   f"{r['p99_ms']:.2f} | {r['rss_first_mb']:.1f} / {r['rss_last_mb']:.1f} / {r['rss_max_mb']:.1f} |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--pollers", type=int, default=int(os.environ.get("PLCRTU_NORTH_BENCH_POLLERS", 20)))
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("PLCRTU_NORTH_BENCH_SECONDS", 30)))
    ap.add_argument("--stations", type=int, default=10)
    ap.add_argument("--registers", type=int, default=200)
    ap.add_argument("--inflight", type=int, default=1000, help="the broker's max_inflight_messages")
    ap.add_argument("--warmup", type=float, default=2.0, help="seconds left out after the pollers start")
    ap.add_argument("--json", help="write the rows here")
    ap.add_argument("--kinds", default="plcrtu,serve,serve-north-off,python,nodered",
                    help="the rows to run (plcrtu and python always run: the goals are judged on them)")
    ap.add_argument("--library-alone", help="plcrtu_mosquitto_floor (default: beside --tool, when it is there)")
    ap.add_argument("--nodered", help="the npm peers' folder with Node-RED and node-red-contrib-modbus "
                    "(default: npm-peers in the build folder of --tool); without it the Node-RED row is left out")
    a = ap.parse_args()
    for need in ("mosquitto", "mosquitto_sub"):
        if not shutil.which(need):
            sys.exit(f"{need} is not installed (Debian packages mosquitto, mosquitto-clients)")
    folder = tempfile.mkdtemp(prefix="plcrtu-north-bench-")
    rows = []
    floor = a.library_alone or os.path.join(os.path.dirname(os.path.abspath(a.tool)), "plcrtu_mosquitto_floor")
    alone = None
    kinds = ["plcrtu"] + [k for k in ("serve", "serve-north-off") if k in a.kinds.split(",")] + ["python"]
    red = node_red_js(a.nodered or os.path.join(os.path.dirname(os.path.abspath(a.tool)), "..", "npm-peers"))
    if red and shutil.which("node"):
        kinds += ["nodered"] if "nodered" in a.kinds.split(",") else []
    elif "nodered" in a.kinds.split(","):
        print("No Node-RED (tests/support/npm_ci.sh tests/support/npm-peers BUILD/npm-peers installs it, "
              "--nodered names the folder): its row is left out", file=sys.stderr)
    try:
        for pollers in sorted({1, a.pollers}):
            for kind in kinds:
                rows.append(run(kind, a.tool, pollers, a.seconds, a.stations, a.registers, folder, a.inflight,
                                a.warmup, red))
                print(f"{kind} x{pollers}: {rows[-1]['values_per_s']:.0f} values/s, "
                      f"{rows[-1]['values_per_cpu_s']:.0f} per CPU-s, p99 {rows[-1]['p99_ms']:.2f} ms", file=sys.stderr)
        if os.path.exists(floor):
            alone = library_alone(floor, a.seconds, a.inflight, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(table(rows))
    status = 0
    print()
    for pollers in sorted({1, a.pollers}):
        ours = next(r for r in rows if r["kind"] == "plcrtu" and r["pollers"] == pollers)
        theirs = next(r for r in rows if r["kind"] == "python" and r["pollers"] == pollers)
        ratio = ours["values_per_cpu_s"] / theirs["values_per_cpu_s"]
        ok_ratio, ok_p99 = ratio >= 20, ours["p99_ms"] < 5
        grown = ours["rss_last_mb"] - ours["rss_first_mb"]
        print(f"{pollers} poller(s): {ratio:.1f}x the values per CPU-second of the Python bridge "
              f"({'meets' if ok_ratio else 'misses'} the goal of 20x); p99 {ours['p99_ms']:.2f} ms "
              f"({'under' if ok_p99 else 'over'} 5 ms); memory {grown:+.1f} MB over the run; "
              f"{ours['values_per_s']:.0f} of {ours['expected_values_per_s']} values/s delivered")
        status |= 0 if ok_ratio and ok_p99 else 1
        red_row = next((r for r in rows if r["kind"] == "nodered" and r["pollers"] == pollers), None)
        if red_row:
            print(f"  Node-RED: plcrtu makes {ours['values_per_cpu_s'] / red_row['values_per_cpu_s']:.1f}x its values "
                  f"per CPU-second; its p99 {red_row['p99_ms']:.2f} ms; "
                  f"{red_row['values_per_s']:.0f} of {red_row['expected_values_per_s']} values/s delivered")
        serve = next((r for r in rows if r["kind"] == "serve" and r["pollers"] == pollers), None)
        off = next((r for r in rows if r["kind"] == "serve-north-off" and r["pollers"] == pollers), None)
        if serve and off:
            north = serve["cpu_ms_per_1000"] - off["cpu_ms_per_1000"]
            print(f"  serve with [mqtt]: {serve['cpu_ms_per_1000']:.1f} CPU ms per 1,000 values in all, "
                  f"{off['cpu_ms_per_1000']:.1f} with the north off, so {north:.1f} for its north; "
                  f"poll --mqtt {ours['cpu_ms_per_1000']:.1f} in all "
                  f"({'no more' if serve['cpu_ms_per_1000'] <= ours['cpu_ms_per_1000'] else 'more'} for serve); "
                  f"{serve['values_per_s']:.0f} of {serve['expected_values_per_s']} values/s delivered, "
                  f"p99 {serve['p99_ms']:.2f} ms")
        if pollers == 1:
            print(f"  the goal's budget: {theirs['cpu_ms_per_1000'] / 20:.1f} CPU ms per 1,000 values "
                  f"(the Python bridge's {theirs['cpu_ms_per_1000']:.1f} / 20); plcrtu {ours['cpu_ms_per_1000']:.1f}")
    if alone:
        print("The libraries alone, the same scans (20 replies of 125 or 75 messages, 2 ms apart, each second), "
              "nothing of ours:")
        names = {"threaded": "libmosquitto, its network thread", "direct": "libmosquitto, mosquitto_loop",
                 "paho": "Paho C, MQTTAsync"}
        for mode, r in alone.items():
            print(f"  {names[mode]}: {r['cpu_ms_per_1000']:.1f} CPU ms per 1,000 messages, "
                  f"p50 {r['p50_ms']:.2f} ms, p99 {r['p99_ms']:.2f} ms")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rows": rows, "libraries_alone": alone}, f, indent=1)
    return status


if __name__ == "__main__":
    sys.exit(main())

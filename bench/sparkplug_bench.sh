#!/usr/bin/env bash
# The Sparkplug B edge node beside the JSON north: the encode cost of one
# metric, then 20 edge nodes x 10 devices x 200 metrics publishing by
# exception at 1 s to a mosquitto started here on a free loopback port, and
# the same readings through 20 JSON norths; CPU per 1,000 metrics.
#   bench/sparkplug_bench.sh BUILD RESULTS
#   PLCRTU_NORTH_SECONDS=s   seconds of load (default 10)
#   PLCRTU_NORTH_CHANGED=p   percent of the tags that change each second (default 20)
set -euo pipefail
build=$1
results=$2
mkdir -p "$results"
work=$(mktemp -d)
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/broker.log" 2>&1 &
broker=$!
trap 'kill $broker 2>/dev/null; wait $broker 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
out=$results/north.jsonl
"$build/bin/plcrtu_north_bench" encode >"$out"
"$build/bin/plcrtu_north_bench" load "$port" 20 10 200 "${PLCRTU_NORTH_SECONDS:-10}" "${PLCRTU_NORTH_CHANGED:-20}" >>"$out"
python3 - "$out" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
enc = {r["north"]: r for r in rows if r["row"] == "encode"}
load = {r["north"]: r for r in rows if r["row"] == "load"}
print("| north | encode, ns a metric | bytes a metric | metrics in the run | CPU, ms a 1,000 metrics |")
print("|---|---|---|---|---|")
for n, name in (("sparkplug", "Sparkplug B (one DDATA a device and scan)"), ("json", "JSON (one message a tag, QoS 1)")):
    e, l = enc[n], load[n]
    print(f"| {name} | {e['ns_per_metric']:.0f} | {e['bytes_per_metric']:.1f} | {l['metrics']} | {l['cpu_ms_per_1000']:.2f} |")
l = load["sparkplug"]
print(f"\n{l['nodes']} nodes x {l['devices']} devices x {l['metrics_per_device']} metrics, {l['changed_percent']}% "
      f"changing each second for {l['seconds']} s; CPU of the whole process, its MQTT threads included.")
if load["sparkplug"].get("not_accepted"):
    print(f"Sparkplug messages the client did not accept: {load['sparkplug']['not_accepted']}")
PY

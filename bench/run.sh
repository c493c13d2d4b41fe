#!/usr/bin/env bash
# Builds the benchmarks (Release), times every row, counts the instructions
# with callgrind, checks the machine code of Crc16, and prints the tables with
# the verdict on each target: the driver's own rows, the peer table (libmodbus
# and pymodbus on the same rows), and Crc16 at every length from 6 to 7300
# bytes on Linux and, under Wine, in the 32-bit Windows build.
#
#   bench/run.sh                 results in build/bench/results/
#   PLCRTU_BENCH_BUILD=dir       another build folder (the Windows one is dir-win32)
#   PLCRTU_BENCH_REPS=n          timing runs per row (default 5; the median counts)
#   PLCRTU_BENCH_MIN_TIME=s      seconds per timing run (default 0.1)
#   PLCRTU_BENCH_WIN32=0         skip the Windows build
#   PLCRTU_NORTH_BENCH_POLLERS=n pollers of the parallel north run (default 20)
#   PLCRTU_NORTH_BENCH_SECONDS=s seconds of each north run (default 30)
#   PLCRTU_NORTH_BENCH=0         skip the north benchmark (plcrtu poll --mqtt and serve against a Python bridge and Node-RED)
#   PLCRTU_PLANT_BENCH_SECONDS=s seconds the clients run in each run of the plant benchmark (default 60)
#   PLCRTU_PLANT_BENCH=0         skip the plant benchmark (serve's scan beside 8 clients, 115200 and 19200 baud)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. tools/deps.sh
plcrtu_ensure_deps "$top"

build=${PLCRTU_BENCH_BUILD:-build/bench}
reps=${PLCRTU_BENCH_REPS:-5}
mintime=${PLCRTU_BENCH_MIN_TIME:-0.1}
results=$build/results
cmake --preset bench -B "$build" >/dev/null
# Only what the benchmarks run: the rest of the tree is not theirs to hold up.
cmake --build "$build" -j6 --target plcrtu plcrtu_bench plcrtu_peers plcrtu_crcspeed plcrtu_tool plcrtu_north_bench plcrtu_library_floors
mkdir -p "$results"

# One core, if we may pick one: fewer migrations, steadier figures.
pin=()
if command -v taskset >/dev/null && taskset -c 1 true 2>/dev/null; then pin=(taskset -c 1); fi
gbench=(--benchmark_repetitions="$reps" --benchmark_min_time="$mintime" --benchmark_enable_random_interleaving=true)
status=0

echo "==== timing ($reps runs of each row, ${mintime}s each)"
"${pin[@]}" "$build/bin/plcrtu_bench" "${gbench[@]}" --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/timings.json" --benchmark_out_format=json >"$results/timings.txt"
echo "==== instruction counts (callgrind)"
bench/callgrind.sh "$build" >"$results/icount.tsv"
echo "==== machine code of Crc16"
bench/asmcheck.sh "$build" | tee "$results/asm.txt" || status=1
echo
python3 bench/report.py --timings "$results/timings.json" --icount "$results/icount.tsv" \
    --asm "$results/asm.txt" | tee "$results/table.md" || status=1

echo
echo "==== peers: libmodbus beside plcrtu, then pymodbus's framer on the same rows"
"$build/bin/plcrtu_peers" --cases "$results/peer-cases.tsv"
"${pin[@]}" "$build/bin/plcrtu_peers" "${gbench[@]}" --benchmark_out="$results/peers.json" \
    --benchmark_out_format=json >"$results/peers.txt"
# Debian's pymodbus is in the system Python, whatever python3 is first on PATH.
"${pin[@]}" /usr/bin/python3 bench/peers_pymodbus.py "$results/peer-cases.tsv" "$results/pymodbus.json" \
    --reps "$reps" >"$results/pymodbus.txt"
echo
python3 bench/peers_report.py --cases "$results/peer-cases.tsv" --timings "$results/peers.json" \
    --pymodbus "$results/pymodbus.json" | tee "$results/peers.md" || status=1

echo
echo "==== Crc16 at every length, Linux build"
"${pin[@]}" "$build/bin/plcrtu_crcspeed" "$results/crcspeed.tsv" | tee "$results/crcspeed.md" || status=1

echo
echo "==== north: the Sparkplug B edge node beside the JSON north"
bench/sparkplug_bench.sh "$build" "$results" | tee "$results/sparkplug.md" || status=1

if [ "${PLCRTU_BENCH_WIN32:-1}" != 0 ]; then
    echo
    echo "==== Crc16 at every length, 32-bit Windows build under Wine"
    plcrtu_wine_env
    win=${build}-win32
    cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-i686.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DPLCRTU_BENCH=ON -DPLCRTU_TESTS=OFF -DPLCRTU_HOST=OFF >/dev/null
    cmake --build "$win" -j6
    "${pin[@]}" wine "$win/bin/plcrtu_crcspeed.exe" "$results/crcspeed-win32.tsv" | tr -d '\r' |
        tee "$results/crcspeed-win32.md" || status=1
    echo
    bench/asmcheck.sh "$win" | tee "$results/asm-win32.txt" || status=1
fi

if [ "${PLCRTU_NORTH_BENCH:-1}" != 0 ]; then
    echo
    echo "==== north: plcrtu poll --mqtt and serve with [mqtt] against a Python bridge (pymodbus + paho-mqtt) and Node-RED, one mosquitto"
    # Node-RED and node-red-contrib-modbus, pinned by the tests' lock; without
    # npm (77) the Node-RED row is left out, any other failure fails the run.
    npm=0
    tests/support/npm_ci.sh tests/support/npm-peers "$build/npm-peers" || npm=$?
    [ "$npm" = 0 ] || [ "$npm" = 77 ] || status=1
    /usr/bin/python3 bench/north_bench.py --tool "$build/bin/plcrtu" --nodered "$build/npm-peers" \
        --json "$results/north.json" |
        tee "$results/north.md" || status=1
fi

if [ "${PLCRTU_PLANT_BENCH:-1}" != 0 ]; then
    echo
    echo "==== the plant service: serve's own scan of 200 tags beside 8 Modbus TCP clients, on a line with wire time"
    /usr/bin/python3 bench/plant_bench.py --tool "$build/bin/plcrtu" --seconds "${PLCRTU_PLANT_BENCH_SECONDS:-60}" \
        --json "$results/plant.json" | tee "$results/plant.md" || status=1
fi

echo
echo "Tables in $results/: table.md, peers.md, crcspeed.md, crcspeed-win32.md, sparkplug.md, north.md, plant.md; raw figures beside them."
exit $status

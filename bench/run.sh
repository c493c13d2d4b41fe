#!/usr/bin/env bash
# Builds the benchmark (Release, native), times every row, counts the
# instructions with callgrind, checks the machine code of Crc16, and prints
# the Performance table with the verdict on each target.
#
#   bench/run.sh                 results in build/bench/results/
#   PLCRTU_BENCH_BUILD=dir       another build folder
#   PLCRTU_BENCH_REPS=n          timing runs per row (default 5; the median counts)
#   PLCRTU_BENCH_MIN_TIME=s      seconds per timing run (default 0.1)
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
cmake --build "$build"
mkdir -p "$results"

# One core, if we may pick one: fewer migrations, steadier figures.
pin=()
if command -v taskset >/dev/null && taskset -c 1 true 2>/dev/null; then pin=(taskset -c 1); fi

echo "==== timing ($reps runs of each row, ${mintime}s each)"
"${pin[@]}" "$build/bin/plcrtu_bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_min_time="$mintime" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$results/timings.json" --benchmark_out_format=json >"$results/timings.txt"
echo "==== instruction counts (callgrind)"
bench/callgrind.sh "$build" >"$results/icount.tsv"
echo "==== machine code of Crc16"
status=0
bench/asmcheck.sh "$build" | tee "$results/asm.txt" || status=1
echo
python3 bench/report.py --timings "$results/timings.json" --icount "$results/icount.tsv" \
    --asm "$results/asm.txt" | tee "$results/table.md" || status=1
echo
echo "Tables in $results/table.md; raw figures in $results/timings.json and $results/icount.tsv."
exit $status

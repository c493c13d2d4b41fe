#!/usr/bin/env bash
# Instructions per operation, counted by callgrind, which stays stable on a
# noisy machine. Counts only what runs inside DllFun (so the driver, plus the
# host's binding callback it calls) and inside the benchmark's Baseline*
# functions; the harness around them is not counted. Branch simulation gives
# the conditional branches and their mispredictions per operation too.
#
#   bench/callgrind.sh [build-dir]   prints: row, Ir, Bc, Bcm per operation (tab-separated)
set -euo pipefail
build=${1:-build/bench}
bin=$build/bin/plcrtu_bench
reps=${PLCRTU_ICOUNT_REPS:-100}
if [ ! -x "$bin" ]; then
    echo "callgrind.sh: $bin is missing; build it with: cmake --preset bench -B $build && cmake --build $build" >&2
    exit 1
fi
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed (Debian package valgrind)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! valgrind --tool=callgrind --collect-atstart=no --toggle-collect=DllFun '--toggle-collect=bench::Baseline*' \
    --branch-sim=yes --callgrind-out-file="$out/cg" "$bin" --icount "$reps" >"$out/rows" 2>"$out/log"; then
    cat "$out/log" >&2
    echo "callgrind.sh: the instruction count run failed" >&2
    exit 1
fi

# One dump per row, named by the client request that triggered it.
printf 'row\tIr\tBc\tBcm\n'
for f in $(cd "$out" && ls cg.* | sort -t. -k2 -n); do
    f=$out/$f
    awk -v reps="$reps" '
        /^desc: Trigger: Client Request: / { name = substr($0, length("desc: Trigger: Client Request: ") + 1) }
        /^events:/ { for (i = 2; i <= NF; i++) col[$i] = i }
        /^totals:/ { printf "%s\t%.1f\t%.1f\t%.2f\n", name, $(col["Ir"]) / reps, $(col["Bc"]) / reps, $(col["Bcm"]) / reps }
    ' "$f"
done
rows=$(wc -l <"$out/rows")
dumps=$(ls "$out"/cg.* | wc -l)
if [ "$rows" -ne "$dumps" ]; then
    echo "callgrind.sh: $rows rows ran but $dumps counts were written" >&2
    exit 1
fi

#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang, libFuzzer, ASan and UBSan)
# and runs each one for a bounded time from the seed corpus in fuzz/corpus.
# Any finding (a crash, a sanitizer report, a failed assertion, a leak or a
# time-out) fails the run; the input that caused it is kept in the build folder
# as crash-*, timeout-* or leak-* and printed as a reproducer command.
#
#   PLCRTU_FUZZ_SECONDS  seconds per target (default 60)
#   PLCRTU_FUZZ_JOBS     parallel fuzzing processes per target (default 1)
#   PLCRTU_FUZZ_BUILD    build folder (default build/fuzz)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${PLCRTU_FUZZ_SECONDS:-60}
jobs=${PLCRTU_FUZZ_JOBS:-1}
build=${PLCRTU_FUZZ_BUILD:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build"

targets=(plcrtu_fuzz_dllfun)
failed=()
for target in "${targets[@]}"; do
    exe=$build/bin/$target
    work=$build/fuzz-run/$target
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    # Work on a copy: what the fuzzer finds new stays out of the source tree.
    cp fuzz/corpus/* "$work/corpus/"
    echo "== $target: fuzzing for ${seconds}s from $(ls fuzz/corpus | wc -l) seeds"
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$work/artifacts/")
    if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs"); fi
    if "$exe" "${args[@]}" "$work/corpus" >"$work/log" 2>&1; then
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$work/log" || true
        echo "== $target: no finding in ${seconds}s ($(ls "$work/corpus" | wc -l) inputs in the corpus)"
    else
        tail -n 60 "$work/log"
        for a in "$work"/artifacts/*; do
            [ -e "$a" ] && echo "== $target: finding kept in $a; reproduce with: $exe $a"
        done
        echo "== $target: FAILED (log: $work/log)"
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: findings in ${failed[*]}"
    exit 1
fi
echo "fuzz: every target ran ${seconds}s with no finding"

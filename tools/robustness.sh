#!/usr/bin/env bash
# Prints the robustness figures of the README: damaged replies counted at full
# size, random replies, and the reference host under injected faults, through
# its C++ session and through the plcrtu command line.
#
#   PLCRTU_ROBUSTNESS_BUILD  build folder (default build/robustness)
#   PLCRTU_HOST_SEEDS        fault seeds of the 10,000-transaction runs (default "7")
#   PLCRTU_CLI_RUNS          runs of the command line under faults (default 300)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${PLCRTU_ROBUSTNESS_BUILD:-build/robustness}
seeds=${PLCRTU_HOST_SEEDS:-7}
cliruns=${PLCRTU_CLI_RUNS:-300}

cmake --preset native -B "$build" >/dev/null
cmake --build "$build" --target plcrtu plcrtu_tool plcrtu_robustness_test plcrtu_host_faults_test >/dev/null
bin=$build/bin
status=0

figures() {  # runs a test program, shows its figures and its verdict
    local log
    log=$(mktemp)
    if "$@" >"$log" 2>&1; then
        grep -E '^\[ figures \]' "$log" | sed 's/^\[ figures \] //'
        grep -E '^\[  PASSED  \]' "$log"
    else
        cat "$log"
        status=1
    fi
    rm -f "$log"
}

echo "== damaged replies (every single-bit and double-bit error, odd counts, bursts; random replies)"
time_start=$(date +%s)
figures env PLCRTU_ROBUSTNESS=full "$bin/plcrtu_robustness_test"
echo "   ($(($(date +%s) - time_start)) s)"

for seed in $seeds; do
    echo "== the reference host's session under faults, fault seed $seed"
    figures env PLCRTU_HOST_TRANSACTIONS=10000 PLCRTU_HOST_SEED="$seed" "$bin/plcrtu_host_faults_test"
done

echo "== the plcrtu command line under faults: $cliruns runs of a write and a read-back"
fault=drop=0.05,corrupt=0.05,truncate=0.05,delay=0.05,station=0.05,exception=0.02,delayms=2000
good=0 clear=0 wrong=0 unclear=0
out=$(mktemp) err=$(mktemp)
for run in $(seq 1 "$cliruns"); do
    addr=$((run * 37 % 60000))
    v1=$((run * 7 % 65536)) v2=$((run * 131 % 65536)) v3=$((run * 3001 % 65536))
    rc=0
    "$bin/plcrtu" --json --fault "$fault" --seed "$run" \
        write "N$addr" $v1 $v2 $v3 then read "N$addr" 3 >"$out" 2>"$err" || rc=$?
    if [ $rc -eq 0 ]; then
        # Both the write and the read-back must report the values written.
        if [ "$(grep -c "\"values\":\[$v1,$v2,$v3\]" "$out")" -eq 2 ]; then
            good=$((good + 1))
        else
            wrong=$((wrong + 1)); echo "   wrong data, seed $run:"; cat "$out"
        fi
    elif [ $rc -eq 1 ] && grep -q '^plcrtu: error: .*station 1' "$err"; then
        clear=$((clear + 1))
    else
        unclear=$((unclear + 1)); echo "   exit $rc without a clear error, seed $run:"; cat "$err"
    fi
done
rm -f "$out" "$err"
echo "faults $fault"
echo "$cliruns runs: $good correct, $clear clear errors, $wrong wrong data, $unclear unclear endings"
[ $wrong -eq 0 ] && [ $unclear -eq 0 ] || status=1

if [ $status -ne 0 ]; then
    echo "robustness: FAILED"
    exit 1
fi
echo "robustness: every figure as required"

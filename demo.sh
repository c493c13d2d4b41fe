#!/usr/bin/env bash
# The main job: builds the driver and the reference host, then runs `plcrtu`
# against its built-in simulated controller: a word write and its read-back, a
# bit set and its read, and a block read, printing every frame and the values.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"

# The build's packages only (.ci/packages-build), not the Windows cross build
# or the test peers.
. tools/deps.sh
plcrtu_ensure_deps "$top" build

build=build/demo
echo "==== building the driver, the host tool and the host library (for the Python and C# bindings) in $build"
cmake --preset native -B "$build" -DPLCRTU_TESTS=OFF >/dev/null
cmake --build "$build" --target plcrtu_tool plcrtu_host
plcrtu=$build/bin/plcrtu

steps=(write d100 11 22 0x1234 then read d100 3
    then set Y5 on then read Y0 8
    then block-read d100 70)

echo
echo "==== plcrtu --sim --trace ${steps[*]}"
echo "     (-> frames sent, <- frames received, with the time since start)"
echo
"$plcrtu" --sim --trace "${steps[@]}" 2>&1

# The same run once more as JSON, to show that what was read is what was written.
json=$("$plcrtu" --sim --json "${steps[@]}")
check() {
    if ! grep -qF "$1" <<<"$json"; then
        echo "demo: FAILED: expected $2 in the output" >&2
        exit 1
    fi
}
check '"ok":true,"exit":0,"error":null' "every step to have succeeded"
check '"command":"read","station":1,"area":"d","kind":"word","start":100,"ok":true,"count":3,"values":[11,22,4660]' "d100..d102 = 11 22 4660"
check '"command":"read","station":1,"area":"Y","kind":"bit","start":0,"ok":true,"count":8,"values":[0,0,0,0,0,1,0,0]}' "Y5 on, Y0..Y7 otherwise off, and exactly the 8 bits asked for"
check '"command":"block-read","station":1,"area":"d","kind":"word","start":100,"ok":true,"count":70,"values":[11,22,4660,0,' "the block to begin 11 22 4660"
echo
echo "demo: every value written was read back (d100..d102 = 11 22 4660, Y5 on)"

#!/usr/bin/env bash
# Builds and runs every test: the Linux library, the 32-bit and 64-bit Windows
# DLLs under Wine, the sanitizer build, and a bounded fuzzing run. The x64
# build packs the x86 build's files into the Windows release archive, so win32
# runs before win64.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
. tools/deps.sh
plcrtu_ensure_deps "$top"
plcrtu_wine_env

failed=()
step() {
    local name=$1
    shift
    echo "==== $name: $*"
    if "$@"; then echo "==== $name: passed"; else echo "==== $name: FAILED"; failed+=("$name"); fi
}

step native cmake --workflow --preset native
step win32 cmake --workflow --preset win32
step win64 cmake --workflow --preset win64
step asan cmake --workflow --preset asan
if [ -x tools/fuzz.sh ]; then step fuzz tools/fuzz.sh; fi
# The README's main job, so that its checks of the output stay true.
step demo ./demo.sh

wineserver -k >/dev/null 2>&1 || true
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "All test steps passed."

#!/usr/bin/env bash
# Builds and runs every test: the Linux library in the default and the -O3
# build, the 32-bit and 64-bit Windows DLLs under Wine, the sanitizer builds,
# a bounded fuzzing run, the demo, and, as root, the demo and the Debian
# package on a fresh Debian machine. The x64 build packs the x86 build's files
# into the Windows release archive, so win32 runs before win64.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
. tools/deps.sh
plcrtu_ensure_deps "$top"
plcrtu_wine_env

failed=()
notrun=()
step() {
    local name=$1 t0=$SECONDS
    shift
    echo "==== $name: $*"
    if "$@"; then
        echo "==== $name: passed in $((SECONDS - t0)) s"
    else
        echo "==== $name: FAILED after $((SECONDS - t0)) s"
        failed+=("$name")
    fi
}

# The packages of the -O3 build, installed and purged in a fresh root.
fresh_deb() {
    rm -rf build/release/deb
    cpack -G DEB --config build/release/CPackConfig.cmake -B build/release/deb >/dev/null &&
        tools/rootfs.sh deb build/release/deb/*.deb
}

step native cmake --workflow --preset native
step release cmake --workflow --preset release
step win32 cmake --workflow --preset win32
step win64 cmake --workflow --preset win64
step asan cmake --workflow --preset asan
step tsan cmake --workflow --preset tsan
if [ -x tools/fuzz.sh ]; then step fuzz tools/fuzz.sh; fi
# The README's main job, so that its checks of the output stay true.
step demo ./demo.sh
# A fresh Debian 12 machine: the demo must install what it needs by itself,
# and the package must install, run and purge without a trace.
if [ "$(id -u)" -eq 0 ]; then
    step fresh-demo tools/rootfs.sh demo
    step fresh-deb fresh_deb
else
    notrun=(fresh-demo fresh-deb)
    echo "==== fresh-demo, fresh-deb: NOT RUN: a fresh root filesystem needs root (run ./run-tests.sh as root, as CI does)"
fi

wineserver -k >/dev/null 2>&1 || true
if [ ${#notrun[@]} -gt 0 ] && [ -n "${CI:-}" ]; then
    failed+=("${notrun[@]}")
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
if [ ${#notrun[@]} -gt 0 ]; then
    echo "All test steps that ran passed. NOT RUN (need root): ${notrun[*]}"
else
    echo "All test steps passed."
fi

#!/usr/bin/env bash
# The gateway's performance table (docs/performance.md, "Gateway"): builds
# the native tool and runs bench/gateway_bench.py. Not part of CI.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake --preset native >/dev/null
cmake --build build/native -j6 --target plcrtu plcrtu_tool >/dev/null
exec /usr/bin/python3 bench/gateway_bench.py --tool build/native/bin/plcrtu "$@"

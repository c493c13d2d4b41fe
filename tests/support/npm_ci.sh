#!/usr/bin/env bash
# npm_ci.sh SRC DIR: installs the npm packages of a test's peers, pinned by
# SRC/package-lock.json, into DIR with npm ci, from npm's cache where it has
# them. Done already when DIR holds this very lock file. Else, without npm
# on the machine, it exits 77, ctest's skip; anything else that goes wrong is a
# failure.
set -euo pipefail
src=$(cd "$1" && pwd)
dir=$2
mkdir -p "$dir"
if [ -d "$dir/node_modules" ] && cmp -s "$src/package-lock.json" "$dir/node_modules/.plcrtu-lock"; then
    echo "npm packages already installed in $dir"
    exit 0
fi
if ! command -v npm >/dev/null; then
    echo "npm is not installed (Debian package npm): the packages of $src are not installed"
    exit 77
fi
cp "$src/package.json" "$src/package-lock.json" "$dir/"
start=$(date +%s%N)
(cd "$dir" && timeout 280 npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
cp "$src/package-lock.json" "$dir/node_modules/.plcrtu-lock"
echo "npm ci in $(( ($(date +%s%N) - start) / 1000000 )) ms"

#!/usr/bin/env bash
# Installs the tests' Sparkplug host (MQTT.js and Eclipse Tahu's payload
# codec, pinned by package-lock.json) into DIR with npm ci, from npm's cache
# where it has them. Skipped when DIR already holds this very lock file.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir"
if [ -d "$dir/node_modules" ] && cmp -s "$src/package-lock.json" "$dir/node_modules/.plcrtu-lock"; then
    echo "npm packages already installed in $dir"
    exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dir/"
start=$(date +%s%N)
(cd "$dir" && timeout 280 npm ci --no-audit --no-fund --prefer-offline --loglevel=error)
cp "$src/package-lock.json" "$dir/node_modules/.plcrtu-lock"
echo "npm ci in $(( ($(date +%s%N) - start) / 1000000 )) ms"

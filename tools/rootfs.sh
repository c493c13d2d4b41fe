#!/usr/bin/env bash
# The project on a fresh Debian 12 machine: a minimal root filesystem made by
# mmdebstrap (--variant=minbase: the Essential and required packages and
# apt, nothing else), entered with chroot in a mount namespace of its own.
#
#   tools/rootfs.sh demo       the tree copied in, ./demo.sh run there: it
#                              must install its own packages and pass
#   tools/rootfs.sh deb FILE   dpkg -i FILE, plcrtu --version and a run
#                              against the simulator, dpkg -r, dpkg -P: no
#                              file of the package may be left behind
#
# Root only (mmdebstrap, chroot and mounts), and the Debian archive must be
# reachable. The base is made once and kept as build/rootfs/base.tar (made
# again when it is a week old); each run unpacks a fresh copy of it. The
# packages that a run downloads are kept in build/rootfs/apt-cache and put
# into the next root's apt cache, where apt still checks them against the
# archive's index.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${PLCRTU_ROOTFS_DIR:-$top/build/rootfs}
base=$work/base.tar
cache=$work/apt-cache
suite=bookworm

say() { echo "rootfs: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
    die "needs root (mmdebstrap, chroot, mounts); NOT RUN"
fi
for cmd in mmdebstrap unshare chroot; do
    command -v "$cmd" >/dev/null || die "no $cmd: install Debian's mmdebstrap (it is in .ci/packages); NOT RUN"
done
mkdir -p "$work" "$cache"

make_base() {
    exec 9>"$work/base.lock"
    flock 9
    if [ -s "$base" ] && [ -n "$(find "$base" -mtime -7)" ]; then
        return 0
    fi
    say "making a $suite minbase root filesystem in $base"
    local t0=$SECONDS
    rm -rf "$base" "$base.new"
    mmdebstrap --variant=minbase --format=tar --skip=essential/unlink \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
        --setup-hook="sync-in '$cache' /var/cache/apt/archives" \
        --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
        "$suite" "$base.new" ||
        die "mmdebstrap could not make the root filesystem (is the Debian archive reachable?)"
    mv "$base.new" "$base"
    say "base made in $((SECONDS - t0)) s"
}

# fresh DIR: a new copy of the base, with the apt cache and this machine's
# name servers.
fresh() {
    local dir=$1
    rm -rf "$dir"
    mkdir -p "$dir"
    tar -C "$dir" --numeric-owner -xf "$base" || die "cannot unpack $base into $dir"
    find "$cache" -maxdepth 1 -name '*.deb' -exec cp -t "$dir/var/cache/apt/archives" {} +
    cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
}

# inroot DIR COMMAND...: COMMAND in DIR as its root, with /dev, /proc and /sys
# mounted in a mount namespace that ends with it, and a plain environment.
inroot() {
    local dir=$1
    shift
    unshare --mount --pid --fork --kill-child -- bash -c '
        set -e
        r=$1
        shift
        mount --rbind /dev "$r/dev"
        mount -t proc proc "$r/proc"
        mount --rbind /sys "$r/sys"
        exec chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
            ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
            ${http_proxy:+http_proxy=$http_proxy} ${https_proxy:+https_proxy=$https_proxy} "$@"
    ' inroot "$dir" "$@"
}

keep_cache() {
    find "$1/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n -t "$cache" {} +
}

# The files of a root, but for dpkg's own records and logs, which an install
# and a purge change by design.
listing() {
    (cd "$1" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./var/lib/dpkg \
        -o -path ./var/log -o -path ./var/cache/ldconfig -o -path ./tmp \) -prune -o -print) | LC_ALL=C sort
}

demo() {
    local dir=$work/demo t0
    git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
        die "$top is not a git work tree: the demo copies in the files git knows"
    make_base
    fresh "$dir"
    # The tree as a fresh clone has it: the files git knows and the new ones
    # it does not ignore; no build folder.
    mkdir "$dir/src"
    (cd "$top" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -C "$dir/src" -xf -
    t0=$SECONDS
    say "demo.sh in a fresh $suite root filesystem"
    local rc=0
    inroot "$dir" bash -c 'cd /src && ./demo.sh' || rc=$?
    keep_cache "$dir"
    [ $rc -eq 0 ] || die "demo.sh failed in the fresh root filesystem (exit $rc); it is left in $dir"
    say "demo.sh passed in a fresh root filesystem in $((SECONDS - t0)) s"
    rm -rf "$dir"
}

deb() {
    local file=${1:?usage: tools/rootfs.sh deb FILE}
    local dir=$work/deb out
    [ -f "$file" ] || die "no package $file"
    make_base
    fresh "$dir"
    # The libraries the package depends on (the MQTT client, SQLite,
    # protobuf) come from the archive first, as apt would bring them; then
    # the root is listed, so that what dpkg -i adds and dpkg -P takes away
    # is the package's own.
    local deps
    deps=$(dpkg-deb -f "$file" Depends | sed -e 's/([^)]*)//g' -e 's/|[^,]*//g' -e 's/,/ /g')
    if [ -n "${deps// /}" ]; then
        # shellcheck disable=SC2086 # one word a package
        { inroot "$dir" apt-get update -q && inroot "$dir" apt-get install -y -q --no-install-recommends $deps; } >&2 ||
            die "could not install the package's dependencies ($deps) in a fresh root filesystem"
        keep_cache "$dir"
    fi
    listing "$dir" >"$work/deb-before"
    cp "$file" "$dir/tmp/plcrtu.deb"
    inroot "$dir" dpkg -i /tmp/plcrtu.deb || die "dpkg -i $file failed in a fresh root filesystem"
    out=$(inroot "$dir" plcrtu --version) || die "plcrtu --version failed after dpkg -i"
    [[ $out == "plcrtu "[0-9]* ]] || die "plcrtu --version printed '$out'"
    say "installed: $out"
    # The installed tool finds the installed driver, with nothing set.
    out=$(inroot "$dir" plcrtu --json write d100 1234 'then' read d100 1) || die "plcrtu against its simulator failed after dpkg -i"
    grep -qF '"command":"read","station":1,"area":"d","kind":"word","start":100,"ok":true,"count":1,"values":[1234]' <<<"$out" ||
        die "plcrtu did not read back d100 = 1234: $out"
    inroot "$dir" test -f /usr/share/doc/plcrtu/examples/plcrtu.toml || die "no example configuration"
    inroot "$dir" plcrtu check-config /usr/share/doc/plcrtu/examples/plcrtu.toml || die "check-config refused the example"
    inroot "$dir" dpkg -r plcrtu || die "dpkg -r plcrtu failed"
    inroot "$dir" dpkg -P plcrtu || die "dpkg -P plcrtu failed"
    rm -f "$dir/tmp/plcrtu.deb"
    listing "$dir" >"$work/deb-after"
    if ! diff -u "$work/deb-before" "$work/deb-after" >"$work/deb-left"; then
        say "the files after dpkg -P differ from those before dpkg -i:"
        cat "$work/deb-left" >&2
        die "the package left files behind (the root is in $dir)"
    fi
    inroot "$dir" sh -c '! dpkg-query -W plcrtu 2>/dev/null' || die "dpkg still knows plcrtu after dpkg -P"
    say "dpkg -i, plcrtu --version, dpkg -r and dpkg -P in a fresh root filesystem: nothing left behind"
    rm -rf "$dir"
}

case ${1:-} in
    demo) demo ;;
    deb) shift; deb "$@" ;;
    *) echo "usage: tools/rootfs.sh demo | deb FILE" >&2; exit 2 ;;
esac

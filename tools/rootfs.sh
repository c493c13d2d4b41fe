#!/usr/bin/env bash
# The project on a fresh Debian 12 machine: a minimal root filesystem made by
# mmdebstrap (--variant=minbase: the Essential and required packages and
# apt, nothing else), entered with chroot in a mount namespace of its own.
#
#   tools/rootfs.sh demo       the tree copied in, ./demo.sh run there: it
#                              must install its own packages and pass
#   tools/rootfs.sh deb FILE...  the Debian packages plcrtu, libplcrtu1 and
#                              libplcrtu-dev as a local apt repository:
#                              plcrtu installed alone (apt brings libplcrtu1)
#                              runs against its simulator and serves Modbus
#                              TCP from the example configuration; then
#                              libplcrtu-dev builds host projects with CMake
#                              and pkg-config; each purge must leave no file
#                              behind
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

# The lock is held while the base is made, and let go after, so that no
# process started later keeps it.
make_base() {
    exec 9>"$work/base.lock"
    flock 9
    make_base_locked
    exec 9>&-
}

make_base_locked() {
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

# The names of the packages in a Depends field, without versions or
# alternatives.
depends_names() {
    sed -e 's/([^)]*)//g' -e 's/|[^,]*//g' -e 's/,/ /g' <<<"$1"
}

# same_files DIR WHAT: the root's files are those of the listing before any
# of our packages went in.
same_files() {
    listing "$1" >"$work/deb-after"
    if ! diff -u "$work/deb-before" "$work/deb-after" >"$work/deb-left"; then
        say "the files after $2 differ from those before:"
        cat "$work/deb-left" >&2
        die "$2 left files behind (the root is in $1)"
    fi
}

# gone DIR: dpkg knows none of our packages.
gone() {
    local p
    for p in "${ours[@]}"; do
        inroot "$1" sh -c "! dpkg-query -W '$p' 2>/dev/null" || die "dpkg still knows $p after the purge"
    done
}

# serve_example DIR: plcrtu serve from the installed example configuration,
# on the simulated controller and on ports the system picks on the loopback,
# answers a Modbus TCP write and the read of what it wrote. All of it runs in
# the root's own process namespace, so that serve ends with it whatever
# happens.
serve_example() {
    local out
    # shellcheck disable=SC2016 # expanded in the root
    out=$(inroot "$1" bash -c '
        plcrtu --config /usr/share/doc/plcrtu/examples/plcrtu.toml --sim serve \
            --modbus-tcp 127.0.0.1:0 --rtu-tcp 127.0.0.1:0 --http 127.0.0.1:0 >/tmp/serve.log 2>&1 &
        for ((i = 0; i < 100; i++)); do
            grep -q "^plcrtu serve: ready" /tmp/serve.log && break
            kill -0 $! 2>/dev/null || break
            sleep 0.1
        done
        port=$(sed -n "s/^plcrtu serve: modbus-tcp 127\.0\.0\.1:\([0-9]*\)$/\1/p" /tmp/serve.log)
        if ! grep -q "^plcrtu serve: ready" /tmp/serve.log || [ -z "$port" ]; then
            echo "not ready in 10 s:"
            cat /tmp/serve.log
            exit 1
        fi
        # A Modbus TCP client in bash alone: 1234 written into holding
        # register 100 of unit 1 (function 06), then read (function 03).
        exec 3<>"/dev/tcp/127.0.0.1/$port"
        printf "\x00\x01\x00\x00\x00\x06\x01\x06\x00\x64\x04\xd2" >&3
        timeout 5 head -c 12 <&3 | od -An -v -tx1 | tr -d " \n"
        printf "\x00\x02\x00\x00\x00\x06\x01\x03\x00\x64\x00\x01" >&3
        timeout 5 head -c 11 <&3 | od -An -v -tx1 | tr -d " \n"
        echo " on port $port"
    ' 2>&1) || die "plcrtu serve from the example configuration: $out"
    [[ $out == "0001000000060106006404d2""00020000000501030204d2 on port "* ]] ||
        die "plcrtu serve from the example configuration answered the write and the read of register 100 with '$out', not 1234"
    say "serve from the example configuration: register 100 written and read back over Modbus TCP"
}

deb() {
    [ $# -gt 0 ] || die "usage: tools/rootfs.sh deb FILE..."
    local dir=$work/deb f d deps=" " out
    ours=()
    for f in "$@"; do
        [ -f "$f" ] || die "no package $f"
        ours+=("$(dpkg-deb -f "$f" Package)")
    done
    for f in plcrtu libplcrtu1 libplcrtu-dev; do
        [[ " ${ours[*]} " == *" $f "* ]] || die "no $f among the packages given ($*)"
    done
    make_base
    fresh "$dir"
    # The packages as an apt repository of their own, so that apt installs
    # one of them with its Depends as it would from an archive.
    mkdir -p "$dir/tmp/debs"
    cp "$@" "$dir/tmp/debs/"
    (cd "$dir/tmp/debs" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null) ||
        die "dpkg-scanpackages could not index the packages"
    echo 'deb [trusted=yes] file:/tmp/debs ./' >"$dir/etc/apt/sources.list.d/plcrtu.list"
    # The libraries the packages depend on (the MQTT client, SQLite,
    # protobuf) and the compiler, CMake and pkg-config that a host project
    # builds with come from the archive first; then the root is listed, so
    # that what the install adds and the purge takes away is our packages'
    # own.
    for f in "$@"; do
        for d in $(depends_names "$(dpkg-deb -f "$f" Depends)"); do
            [[ " ${ours[*]} $deps " == *" $d "* ]] || deps+="$d "
        done
    done
    # shellcheck disable=SC2086 # one word a package
    { inroot "$dir" apt-get update -q &&
        inroot "$dir" apt-get install -y -q --no-install-recommends $deps gcc libc6-dev cmake make pkg-config; } >&2 ||
        die "could not install the packages' dependencies (${deps% }) and the build tools in a fresh root filesystem"
    keep_cache "$dir"
    listing "$dir" >"$work/deb-before"

    # The tool alone: apt brings libplcrtu1 with it.
    inroot "$dir" apt-get install -y -q --no-install-recommends plcrtu >&2 || die "apt-get install plcrtu failed"
    inroot "$dir" dpkg-query -W libplcrtu1 >/dev/null 2>&1 || die "installing plcrtu did not bring libplcrtu1"
    inroot "$dir" sh -c '! dpkg-query -W libplcrtu-dev 2>/dev/null' || die "installing plcrtu brought libplcrtu-dev"
    out=$(inroot "$dir" plcrtu --version) || die "plcrtu --version failed after installing plcrtu"
    [[ $out == "plcrtu "[0-9]* ]] || die "plcrtu --version printed '$out'"
    say "installed: $out"
    # The installed tool finds the installed driver in the multiarch folder,
    # with nothing set.
    out=$(inroot "$dir" plcrtu --sim --json write d100 1234 'then' read d100 1) || die "plcrtu against its simulator failed"
    grep -qF '"command":"read","station":1,"area":"d","kind":"word","start":100,"ok":true,"count":1,"values":[1234]' <<<"$out" ||
        die "plcrtu did not read back d100 = 1234: $out"
    inroot "$dir" plcrtu check-config /usr/share/doc/plcrtu/examples/plcrtu.toml >/dev/null || die "check-config refused the example"
    serve_example "$dir"
    inroot "$dir" apt-get purge -y -q --autoremove plcrtu >&2 || die "apt-get purge plcrtu failed"
    gone "$dir"
    same_files "$dir" "apt-get purge --autoremove plcrtu"
    say "plcrtu with libplcrtu1: installed, served, purged; nothing left behind"

    # The development package: a host project builds against it with CMake
    # and with pkg-config, and runs.
    inroot "$dir" apt-get install -y -q --no-install-recommends libplcrtu-dev >&2 || die "apt-get install libplcrtu-dev failed"
    mkdir -p "$dir/tmp/src"
    cp -r "$top/tests/packaging/consumer" "$top/tests/packaging/host_example" "$dir/tmp/src/"
    out=$(inroot "$dir" sh -ec '
        cd /tmp/src
        for p in consumer host_example; do
            cmake -S $p -B /tmp/build/$p >/dev/null
            cmake --build /tmp/build/$p >/dev/null
        done
        /tmp/build/consumer/consumer
        /tmp/build/host_example/example sim
        v=$(pkg-config --modversion plcrtu)
        cc -std=c99 -Wall -Wextra -Werror -DEXPECTED_VERSION="\"$v\"" consumer/consumer.c $(pkg-config --cflags --libs plcrtu) -o /tmp/build/consumer-pc
        cc -std=c99 -Wall -Wextra -Werror host_example/example.c $(pkg-config --cflags --libs plcrtu_host) -o /tmp/build/example-pc
        /tmp/build/consumer-pc
        /tmp/build/example-pc sim
    ' 2>&1) || die "a host project could not build or run against libplcrtu-dev: $out"
    [ "$(grep -c '01 03 00 64 00 0A 84 12, reply checked' <<<"$out")" = 2 ] && [ "$(grep -cx 'd100 = 21.5' <<<"$out")" = 2 ] ||
        die "the host projects built against libplcrtu-dev said: $out"
    inroot "$dir" apt-get purge -y -q --autoremove libplcrtu-dev >&2 || die "apt-get purge libplcrtu-dev failed"
    gone "$dir"
    same_files "$dir" "apt-get purge --autoremove libplcrtu-dev"
    say "libplcrtu-dev: a host built with CMake and with pkg-config, purged; nothing left behind"
    rm -rf "$dir"
}

case ${1:-} in
    demo) demo ;;
    deb) shift; deb "$@" ;;
    *) echo "usage: tools/rootfs.sh demo | deb FILE..." >&2; exit 2 ;;
esac

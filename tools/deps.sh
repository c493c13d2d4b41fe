# Sourced by the project's scripts: makes sure the Debian packages in the
# lists of .ci/ are installed. As root it installs what is missing; otherwise
# it names the commands to run and fails.
#   .ci/packages-build  what builds the driver and the tool (the demo's list)
#   .ci/packages        what the tests need; it includes packages-build
#   .ci/packages-i386   the i386 packages of the tests (Wine)

# plcrtu_packages FILE: the packages of a list, one a line. A line
# "include NAME" takes in the list NAME beside FILE.
plcrtu_packages() {
    local line
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%%#*}
        line=${line//[[:space:]]/ }
        line=${line#"${line%%[! ]*}"}
        line=${line%"${line##*[! ]}"}
        [ -z "$line" ] && continue
        if [[ $line == "include "* ]]; then
            plcrtu_packages "$(dirname "$1")/${line#include }" || return 1
        else
            echo "$line"
        fi
    done <"$1"
}

# A line "PKG?CMD" asks for PKG only where no command CMD is on the PATH: npm
# comes with some builds of nodejs and conflicts with Debian's own npm there.
plcrtu_missing() {
    local pkg cmd
    for pkg in "$@"; do
        if [[ $pkg == *\?* ]]; then
            cmd=${pkg#*\?}
            pkg=${pkg%%\?*}
            command -v "$cmd" >/dev/null 2>&1 && continue
        fi
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
    done
}

# plcrtu_ensure_deps TOP [build]: the test lists of the tree TOP, or with
# "build" only the build list.
plcrtu_ensure_deps() {
    local top=$1
    local -a native=() i386=() missing missing386
    if [ "${2:-}" = build ]; then
        mapfile -t native < <(plcrtu_packages "$top/.ci/packages-build")
    else
        mapfile -t native < <(plcrtu_packages "$top/.ci/packages")
        mapfile -t i386 < <(plcrtu_packages "$top/.ci/packages-i386")
    fi
    mapfile -t missing < <(plcrtu_missing "${native[@]}")
    mapfile -t missing386 < <(plcrtu_missing "${i386[@]}")
    [ ${#missing[@]} -eq 0 ] && [ ${#missing386[@]} -eq 0 ] && return 0

    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]} ${missing386[*]}" >&2
        echo "Install them as root with:" >&2
        echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
        if [ ${#missing386[@]} -gt 0 ]; then
            echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y ${missing386[*]}" >&2
        fi
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q || return 1
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get install -y -q --no-install-recommends "${missing[@]}" || return 1
    fi
    if [ ${#missing386[@]} -gt 0 ]; then
        dpkg --add-architecture i386 && apt-get update -q &&
            apt-get install -y -q "${missing386[@]}" || return 1
    fi
}

# Wine: quiet, and started once so that every test does not pay for its boot.
plcrtu_wine_env() {
    export WINEDEBUG=-all
    # A prefix of our own, in the home folder when there is one.
    export WINEPREFIX=${WINEPREFIX:-${HOME:-$PWD/build}/.wine-plcrtu}
    if command -v wineboot >/dev/null; then
        wineboot -i >/dev/null 2>&1 || true
        wineserver -p >/dev/null 2>&1 || true
    fi
}

# Sourced by the project's scripts: makes sure the Debian packages in
# .ci/packages and .ci/packages-i386 are installed. As root it installs what is
# missing; otherwise it names the commands to run and fails.
plcrtu_packages() { grep -v -e '^#' -e '^[[:space:]]*$' "$1"; }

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

plcrtu_ensure_deps() {
    local top=$1
    local -a native i386 missing missing386
    mapfile -t native < <(plcrtu_packages "$top/.ci/packages")
    mapfile -t i386 < <(plcrtu_packages "$top/.ci/packages-i386")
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

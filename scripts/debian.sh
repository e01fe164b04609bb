# Sourced by the set-up scripts: installs the Debian packages that are not
# installed yet, as root or through sudo.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"
    elif command -v sudo >/dev/null 2>&1; then sudo "$@"
    else printf 'need root to run: %s\n' "$*" >&2; return 1; fi
}

# Lists which of the named packages are not installed.
debian_missing() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

# Installs whichever of the named packages are missing.
debian_install() {
    local missing
    missing=$(debian_missing "$@")
    [ -n "$missing" ] || return 0
    printf 'installing Debian packages: %s\n' "$(echo $missing)"
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# Shared by the scripts: sourced, not run.

# need_pkgs PKG...: installs the Debian packages that are missing (as root);
# names them in $missing (empty: nothing to do).
need_pkgs() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages:$missing (run as root to install them)" >&2
        return 1
    fi
    if [ -z "${PKG_APT_UPDATED:-}" ]; then
        apt-get update -qq
        PKG_APT_UPDATED=1
        export PKG_APT_UPDATED
    fi
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
}

# need_root WHAT: stops a script that must run as root, saying so; sudo is
# no given (a fresh Debian container has none).
need_root() {
    [ "$(id -u)" -ne 0 ] || return 0
    echo "$(basename "$0"): run it as root: it $1" >&2
    echo "   (su -c 'sh $(basename "$(dirname "$0")")/$(basename "$0")', or sudo where it is installed)" >&2
    exit 1
}

# The packages every build and test needs.
need_base_pkgs() {
    need_pkgs cmake make g++ libssl-dev libgtest-dev openssl psmisc util-linux mount file
    # setfattr/getfattr: the seal tests look for pkg-unpack's decryption mark;
    # the signed cases set ACLs and file capabilities with setfattr.
    need_pkgs attr
}

# A PKCS#11 token and OpenSSL's engine for it: the seal tests and the
# producer's guide sign through a SoftHSM token.
need_token_pkgs() {
    need_pkgs softhsm2 libengine-pkcs11-openssl
}

# Configures and builds into DIR with extra cmake arguments.
build_into() {
    dir=$1
    shift
    cmake -S "$PKG_ROOT" -B "$dir" -DPKG_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}

if [ -z "${PKG_ROOT:-}" ]; then
    PKG_ROOT=$(cd "$(dirname "$0")" && pwd)
    while [ ! -f "$PKG_ROOT/CMakeLists.txt" ] && [ "$PKG_ROOT" != / ]; do
        PKG_ROOT=$(dirname "$PKG_ROOT")
    done
fi
export PKG_ROOT

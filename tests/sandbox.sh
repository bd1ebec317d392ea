#!/bin/sh
# Runs a command inside private mount and PID namespaces laid out like the
# camera: a tmpfs over /mnt with a RAM disk at /mnt/ramdisk, and a writable
# overlay on /usr/bin. Nothing of the machine's own /mnt or /usr/bin is
# touched. Exits 77 (skip) where namespaces are not allowed.
#
#   tests/sandbox.sh [--] command [args...]
set -eu

if [ "${1:-}" = "--" ]; then shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--] command [args...]" >&2; exit 2; }

if [ "${PKG_SANDBOX_INSIDE:-}" != 1 ]; then
    command -v unshare >/dev/null 2>&1 || { echo "sandbox: skipped, unshare not found" >&2; exit 77; }
    export PKG_SANDBOX_INSIDE=1
    flags="--mount --pid --fork --mount-proc --propagation private"
    if [ "$(id -u)" -ne 0 ]; then
        flags="--map-root-user $flags"
    fi
    # shellcheck disable=SC2086
    if ! unshare $flags true 2>/dev/null; then
        echo "sandbox: skipped, private namespaces are not allowed here (unshare $flags)" >&2
        exit 77
    fi
    # shellcheck disable=SC2086
    exec unshare $flags "$0" -- "$@"
fi

mount -t tmpfs -o mode=755 sandbox-mnt /mnt
mkdir -p /mnt/ramdisk /mnt/.sandbox
: >/mnt/.pkg-sandbox
mount -t tmpfs -o size=64M,mode=755 ramdisk /mnt/ramdisk

overlay() { # overlay DIR NAME: a writable layer over DIR, private to the sandbox
    mkdir -p "/mnt/.sandbox/$2/upper" "/mnt/.sandbox/$2/work"
    mount -t overlay "sandbox-$2" \
        -o "lowerdir=$1,upperdir=/mnt/.sandbox/$2/upper,workdir=/mnt/.sandbox/$2/work" "$1"
}
overlay /usr/bin usr-bin
rm -f /usr/bin/verify_pkg

export PKG_SANDBOX=1
exec "$@"

#!/bin/sh
# Runs pkg-unpack on your own sealed package in the device sandbox and shows
# what the camera would make of it: what pkg-seal --verify says, what is
# staged, the console of `pkg-unpack -d`, and what is left. Decrypt-only: the
# package's check and patch scripts are never run, since they are written for
# the camera and would run as root on this machine. Nothing of this machine
# is touched.
#
#   sh scripts/try-package.sh [--build DIR] [--verifier] [--pubkey KEYS] PACKAGE
#
#   PACKAGE      a directory laid out as on the RAM disk, as pkg-seal --out
#                writes it: PACKAGE/setup and/or PACKAGE/flash.bin
#   --build DIR  the build whose pkg-unpack and pkg-seal to use, with the key
#                it was configured with (default: build/, made with the
#                repository's development key when missing). A camera build
#                (armhf, aarch64) runs under qemu-user-static, as the cross
#                stages run their tests; it has no pkg-seal, so nothing is
#                verified on the host's side
#   --verifier   the camera has /usr/bin/verify_pkg (packages sealed with
#                --no-trailer); without it the flash image must carry the trailer
#   --pubkey KEYS  pkg-seal --verify checks the signature too, against these
#                public keys (the camera's PKG_TRUSTED_KEYS)
#
# Exit status: 0 when pkg-seal --verify found no failing file and the run
# decrypted every file without a failure message and exited 0; 1 otherwise
# (so that a build can use the script as a check); 2 usage.
set -eu
. "$(dirname "$0")/lib.sh"

usage() {
    echo "usage: sh scripts/try-package.sh [--build DIR] [--verifier] [--pubkey KEYS] PACKAGE" >&2
    exit 2
}

if [ "${1:-}" != --inside ]; then
    build=""
    verifier=0
    pubkey=""
    while [ $# -gt 1 ]; do
        case $1 in
        --build) [ $# -gt 2 ] || usage; build=$2; shift 2 ;;
        --verifier) verifier=1; shift ;;
        --pubkey) [ $# -gt 2 ] || usage; pubkey=$2; shift 2 ;;
        *) usage ;;
        esac
    done
    [ $# -eq 1 ] || usage
    [ -d "$1" ] || { echo "try-package: $1: not a directory" >&2; exit 2; }
    package=$(cd "$1" && pwd)
    [ -d "$package/setup" ] || [ -f "$package/flash.bin" ] ||
        { echo "try-package: $package holds neither setup/ nor flash.bin" >&2; exit 2; }
    if [ -z "$build" ]; then
        need_base_pkgs
        build=$PKG_ROOT/build
        build_into "$build" >/dev/null
    fi
    build=$(cd "$build" && pwd)
    [ -x "$build/pkg-unpack" ] || { echo "try-package: no pkg-unpack in $build" >&2; exit 2; }
    if [ -n "$pubkey" ]; then
        [ -f "$pubkey" ] || { echo "try-package: $pubkey: no such file" >&2; exit 2; }
        pubkey=$(cd "$(dirname "$pubkey")" && pwd)/$(basename "$pubkey")
    fi
    # A camera build runs under qemu-user, never natively: the ELF machine
    # field (bytes 18-19) says which one it is.
    case $(od -An -tu2 -j18 -N2 "$build/pkg-unpack" | tr -d ' ') in
    40) arch=arm ;;
    183) arch=aarch64 ;;
    *) arch=$(uname -m) ;;
    esac
    case $(uname -m) in armv7l | armv8l) host=arm ;; *) host=$(uname -m) ;; esac
    emulator=""
    if [ "$arch" != "$host" ]; then
        emulator=qemu-$arch-static
        command -v "$emulator" >/dev/null 2>&1 || {
            echo "try-package: $build/pkg-unpack is built for $arch: it runs here under $emulator," >&2
            echo "   which is missing (sh scripts/cross-setup.sh installs it, as root)" >&2
            exit 2
        }
    fi
    PKG_TRY_PACKAGE=$package PKG_TRY_BUILD=$build PKG_TRY_VERIFIER=$verifier
    PKG_TRY_PUBKEY=$pubkey PKG_TRY_EMULATOR=$emulator
    export PKG_TRY_PACKAGE PKG_TRY_BUILD PKG_TRY_VERIFIER PKG_TRY_PUBKEY PKG_TRY_EMULATOR
    exec "$PKG_ROOT/tests/sandbox.sh" -- sh "$PKG_ROOT/scripts/try-package.sh" --inside
fi

# --- inside the sandbox -------------------------------------------------
[ -f /mnt/.pkg-sandbox ] || { echo "try-package: not in the sandbox" >&2; exit 2; }
build=$PKG_TRY_BUILD
package=$PKG_TRY_PACKAGE
work=/mnt/.sandbox/try
mkdir -p "$work"

. "$PKG_ROOT/scripts/show.sh"

trailer=""
[ "$PKG_TRY_VERIFIER" = 1 ] && trailer=--no-trailer
verify_status=0
if [ -x "$build/pkg-seal" ]; then
    section "pkg-seal --verify${trailer:+ $trailer}${PKG_TRY_PUBKEY:+ --pubkey $PKG_TRY_PUBKEY} (the key of $build)"
    set -- --verify $trailer
    [ -z "$PKG_TRY_PUBKEY" ] || set -- "$@" --pubkey "$PKG_TRY_PUBKEY"
    [ ! -f "$package/flash.bin" ] || set -- "$@" --flash "$package/flash.bin"
    [ ! -d "$package/setup" ] || set -- "$@" "$package/setup"
    "$build/pkg-seal" "$@" >"$work/verify" 2>&1 || verify_status=$?
    indent <"$work/verify"
else
    section "pkg-seal --verify: not run, $build has no pkg-seal (a camera build)"
    echo "   Verify the package with the pkg-seal of a native build of the same key."
fi

# Room for a package larger than the sandbox's RAM disk; the camera's run
# makes the same room, after the package has been staged.
mount /mnt/ramdisk -o remount,size=2G
[ ! -d "$package/setup" ] || cp -a "$package/setup" /mnt/ramdisk/setup
[ ! -f "$package/flash.bin" ] || cp -a "$package/flash.bin" /mnt/ramdisk/flash.bin
: >/mnt/ramdisk/flash.pkg
if [ "$PKG_TRY_VERIFIER" = 1 ]; then
    : >/usr/bin/verify_pkg
    verifier="present: the flash image is all ciphertext"
else
    verifier="absent: the flash image ends in an 8-byte trailer"
fi
section "The package staged on the RAM disk (/usr/bin/verify_pkg $verifier)"
kinds

emulator=$PKG_TRY_EMULATOR
section "pkg-unpack -d (stdout | and stderr ! of the run)${emulator:+, under $emulator}"
status=0
${emulator:+"$emulator"} "$build/pkg-unpack" -d >"$work/out" 2>"$work/err" || status=$?
sed 's/^/   | /' "$work/out"
sed 's/^/   ! /' "$work/err"
echo "   exit status: $status"

section "Afterwards"
kinds
# What the run said, not what file(1) says: a binary file decrypted is still
# "data". The crypto library's lines go to stderr; pkg-unpack's own about a
# file it could not decrypt go to stdout.
failures=$(grep -cE 'bad decrypt|wrong final block length|^Open file fail |^data not complete$|^Flash image shorter than its trailer|^Insufficient memory$|^Unable to stat file|^Changed while being opened|^Can.t open ' \
    "$work/out" "$work/err" | awk -F: '{ n += $NF } END { print n + 0 }')
if [ "$failures" -eq 0 ] && [ "$status" -eq 0 ] && [ "$verify_status" -eq 0 ]; then
    echo "   The run decrypted every file without a failure message."
    exit 0
fi
[ "$verify_status" -eq 0 ] || echo "   pkg-seal --verify found files the camera would fail on (above)."
[ "$failures" -eq 0 ] || echo "   The run printed $failures failure line(s) (above): those files were not decrypted."
[ "$status" -eq 0 ] || echo "   The run exited with status $status."
echo "   See docs/support.md, the support guide."
exit 1

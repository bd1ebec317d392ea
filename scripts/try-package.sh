#!/bin/sh
# Runs pkg-unpack on your own sealed package in the device sandbox and shows
# what the camera would make of it: what pkg-seal --verify says, which build
# runs (its build line), what is staged, the console of `pkg-unpack -d`, and
# what is left. Decrypt-only: the package's check and patch scripts are never
# run, since they are written for the camera and would run as root on this
# machine (a full run is scripts/try-system.sh's, in an emulated camera).
# Nothing of this machine is touched.
#
#   sh scripts/try-package.sh [--build DIR] [--verifier] [--pubkey KEYS]
#                             [--model NAME] [--security-version N]
#                             [--kill-after SECONDS] PACKAGE
#
#   PACKAGE      a directory laid out as on the RAM disk, as pkg-seal --out
#                writes it: PACKAGE/setup and/or PACKAGE/flash.bin
#   --build DIR  the build whose pkg-unpack and pkg-seal to use, with the key
#                it was configured with (default: build/, made with the
#                repository's development key when missing). Its pkg-unpack
#                runs stripped, as on a camera. A camera build (armhf,
#                aarch64) runs under qemu-user-static, as the cross stages
#                run their tests; it has no pkg-seal, so nothing is verified
#                on the host's side
#   --verifier   the camera has /usr/bin/verify_pkg (packages sealed with
#                --no-trailer); without it the flash image must carry the trailer
#   --pubkey KEYS  pkg-seal --verify checks the signature too, against these
#                public keys (the camera's PKG_TRUSTED_KEYS), and the binding
#                to the build's camera model and security version
#   --model NAME, --security-version N
#                the camera's PKG_COMPATIBLE and PKG_SECURITY_VERSION: the
#                build must have been configured with them (they are checked
#                against its cache), and pkg-seal --verify judges the package
#                by them as such a camera would
#   --kill-after SECONDS
#                the run is killed (SIGKILL) that long after it started, as
#                a CGI timeout or the OOM killer would, then run again: the
#                console of both
#
# Exit status: 0 when pkg-seal --verify found no failing file and the run
# decrypted every file without a failure message and exited 0 (with
# --kill-after: the retry did); 1 otherwise (so that a build can use the
# script as a check); 2 usage.
set -eu
. "$(dirname "$0")/lib.sh"

usage() {
    echo "usage: sh scripts/try-package.sh [--build DIR] [--verifier] [--pubkey KEYS]" >&2
    echo "          [--model NAME] [--security-version N] [--kill-after SECONDS] PACKAGE" >&2
    exit 2
}

# cached BUILD NAME: the value of NAME in BUILD's CMake cache.
cached() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null; }

if [ "${1:-}" != --inside ]; then
    build=""
    verifier=0
    pubkey=""
    model=unset
    version=unset
    kill_after=""
    while [ $# -gt 1 ]; do
        case $1 in
        --build) [ $# -gt 2 ] || usage; build=$2; shift 2 ;;
        --verifier) verifier=1; shift ;;
        --pubkey) [ $# -gt 2 ] || usage; pubkey=$2; shift 2 ;;
        --model) [ $# -gt 2 ] || usage; model=$2; shift 2 ;;
        --security-version) [ $# -gt 2 ] || usage; version=$2; shift 2 ;;
        --kill-after) [ $# -gt 2 ] || usage; kill_after=$2; shift 2 ;;
        *) usage ;;
        esac
    done
    [ $# -eq 1 ] || usage
    case $kill_after in
    "" | [0-9]* ) ;;
    *) usage ;;
    esac
    [ -d "$1" ] || { echo "try-package: $1: not a directory" >&2; exit 2; }
    package=$(cd "$1" && pwd)
    [ -d "$package/setup" ] || [ -f "$package/flash.bin" ] ||
        { echo "try-package: $package holds neither setup/ nor flash.bin" >&2; exit 2; }
    # The sandbox stages the package with its owners; another user's files
    # cannot be given their owner without root.
    me=$(id -u)
    if [ "$me" -ne 0 ]; then
        other=$(cd "$package" && find setup flash.bin ! -user "$me" -print 2>/dev/null | head -n 1)
        if [ -n "$other" ]; then
            echo "try-package: $package/$other is owned by $(stat -c %U "$package/$other"), not by you:" >&2
            echo "   the sandbox cannot stage another user's files as they are. Run it as root," >&2
            echo "   or make a copy of the package that is yours (cp -r PACKAGE COPY) and try that" >&2
            exit 2
        fi
    fi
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
    # The camera's binding is the build's: a model or version asked for must
    # be the one it was configured with, or the run would judge by another.
    built_model=$(cached "$build" PKG_COMPATIBLE)
    built_version=$(cached "$build" PKG_SECURITY_VERSION)
    if [ "$model" != unset ] && [ "$model" != "$built_model" ]; then
        echo "try-package: $build is built for camera model '${built_model:-any}', not '$model':" >&2
        echo "   use a build configured with -DPKG_COMPATIBLE=$model" >&2
        exit 2
    fi
    if [ "$version" != unset ] && [ "$version" != "$built_version" ]; then
        echo "try-package: $build takes security version ${built_version:-any}${built_version:+ or higher}, not $version:" >&2
        echo "   use a build configured with -DPKG_SECURITY_VERSION=$version" >&2
        exit 2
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
    PKG_TRY_PUBKEY=$pubkey PKG_TRY_EMULATOR=$emulator PKG_TRY_MODEL=$built_model
    PKG_TRY_VERSION=$built_version PKG_TRY_KILL_AFTER=$kill_after
    export PKG_TRY_PACKAGE PKG_TRY_BUILD PKG_TRY_VERIFIER PKG_TRY_PUBKEY PKG_TRY_EMULATOR \
        PKG_TRY_MODEL PKG_TRY_VERSION PKG_TRY_KILL_AFTER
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
# The binding counts only where a signature is checked, as on the camera.
binding=""
if [ -n "$PKG_TRY_PUBKEY" ]; then
    binding="${PKG_TRY_MODEL:+ --compatible $PKG_TRY_MODEL}"
    binding="$binding${PKG_TRY_VERSION:+ --security-version $PKG_TRY_VERSION}"
fi
if [ -x "$build/pkg-seal" ]; then
    section "pkg-seal --verify${trailer:+ $trailer}${PKG_TRY_PUBKEY:+ --pubkey $PKG_TRY_PUBKEY}$binding (the key of $build)"
    set -- --verify $trailer
    [ -z "$PKG_TRY_PUBKEY" ] || set -- "$@" --pubkey "$PKG_TRY_PUBKEY"
    [ -z "$binding" ] || [ -z "$PKG_TRY_MODEL" ] || set -- "$@" --compatible "$PKG_TRY_MODEL"
    [ -z "$binding" ] || [ -z "$PKG_TRY_VERSION" ] || set -- "$@" --security-version "$PKG_TRY_VERSION"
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

# As it goes onto a camera: stripped, with the build's own strip (a cross
# build's names the target's). The copy stays in the sandbox's private /mnt.
program=$work/pkg-unpack
strip=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
if [ -z "$strip" ] || ! "$strip" -o "$program" "$build/pkg-unpack" 2>"$work/strip"; then
    program=$build/pkg-unpack
    stripped="not stripped: ${strip:-no strip} failed"
else
    stripped="stripped"
fi
section "The camera build: $build/pkg-unpack, $stripped"
line=$(strings -n 8 "$program" | grep '^pkg-unpack build:' || true)
echo "   ${line:-no build line in it: a pkg-unpack older than the build line}"

emulator=$PKG_TRY_EMULATOR
run_d() { # run_d NAME: pkg-unpack -d, its console into $work/NAME.*; sets status
    ${emulator:+"$emulator"} "$program" -d >"$work/$1.out" 2>"$work/$1.err" && status=0 || status=$?
}
show_run() { # show_run NAME
    sed 's/^/   | /' "$work/$1.out"
    sed 's/^/   ! /' "$work/$1.err"
    echo "   exit status: $status"
}
if [ -n "$PKG_TRY_KILL_AFTER" ]; then
    section "pkg-unpack -d, killed with SIGKILL after $PKG_TRY_KILL_AFTER s (stdout | and stderr ! of the run)${emulator:+, under $emulator}"
    ${emulator:+"$emulator"} "$program" -d >"$work/killed.out" 2>"$work/killed.err" &
    pid=$!
    sleep "$PKG_TRY_KILL_AFTER"
    kill -9 $pid 2>/dev/null || true
    status=0
    wait $pid 2>/dev/null || status=$?
    show_run killed
    [ $status -eq 137 ] || echo "   The run had ended before the kill: try a shorter time."
    section "The same run again, as a retry (stdout | and stderr ! of the run)"
fi
[ -n "$PKG_TRY_KILL_AFTER" ] ||
    section "pkg-unpack -d (stdout | and stderr ! of the run)${emulator:+, under $emulator}"
run_d run
show_run run
cp "$work/run.out" "$work/out"
cp "$work/run.err" "$work/err"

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

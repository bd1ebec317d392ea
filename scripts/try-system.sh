#!/bin/sh
# Runs a sealed package of your own in full, its check and patch included,
# in the system stage's emulated ARM camera (QEMU, Debian's kernel, BusyBox
# as the whole userland; tests/system/run.sh), with the stripped camera
# build: the console of the run, its exit status, the init scripts it
# called, the processes it killed. Never in the device sandbox: that shares
# the host's /dev and /run, and a real patch could reach the host.
#
#   sudo sh scripts/try-system.sh [--build DIR] PACKAGE
#
#   PACKAGE      a directory laid out as on the RAM disk, as pkg-seal --out
#                writes it: PACKAGE/setup and/or PACKAGE/flash.bin
#   --build DIR  a camera build, armhf or aarch64, static (default:
#                build-armhf, made from the development key when missing)
#
# Exit status: 0 when the run's status was 0; 1 otherwise; 2 usage.
set -eu
. "$(dirname "$0")/lib.sh"
usage() { echo "usage: sudo sh scripts/try-system.sh [--build DIR] PACKAGE" >&2; exit 2; }
build=""
if [ "${1:-}" = --build ]; then
    [ $# -gt 2 ] || usage
    build=$2
    shift 2
fi
[ $# -eq 1 ] || usage
[ -d "$1" ] || { echo "try-system: $1: not a directory" >&2; exit 2; }
package=$(cd "$1" && pwd)
[ -d "$package/setup" ] || [ -f "$package/flash.bin" ] ||
    { echo "try-system: $package holds neither setup/ nor flash.bin" >&2; exit 2; }
need_root "boots an emulated camera from an initramfs that holds a device node"
cd "$PKG_ROOT"
if [ -z "$build" ]; then
    build=build-armhf
    sh scripts/cross-setup.sh armhf
    [ -f "$build/CMakeCache.txt" ] || cmake --preset armhf -DPKG_BUILD_TESTS=OFF >/dev/null
    # The static link's warnings about libcrypto are expected; a failure shows all.
    cmake --build "$build" --target pkg-unpack -j"$(nproc)" >"$build/try-system-build.log" 2>&1 ||
        { cat "$build/try-system-build.log" >&2; exit 1; }
fi
[ -x "$build/pkg-unpack" ] || { echo "try-system: no pkg-unpack in $build" >&2; exit 2; }
# The ELF machine field (bytes 18-19) says which camera it is for.
case $(od -An -tu2 -j18 -N2 "$build/pkg-unpack" | tr -d ' ') in
40) arch=armhf ;;
183) arch=aarch64 ;;
*) echo "try-system: $build/pkg-unpack is no ARM camera build" >&2; exit 2 ;;
esac
need_pkgs qemu-system-arm qemu-user-static cpio
work=$build/system-yours
mkdir -p "$work"
# The kernel and BusyBox that the system stage fetched, if it ran.
for f in vmlinuz busybox; do
    [ -f "$work/$f" ] || [ ! -f "$build/system/$f" ] || cp "$build/system/$f" "$work/$f"
done
# As it goes onto a camera, with the build's own strip.
strip=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$build/CMakeCache.txt")
"$strip" -o "$work/pkg-unpack" "$build/pkg-unpack"
strings -n 8 "$work/pkg-unpack" | grep '^pkg-unpack build:' || true
PKG_SYSTEM_PACKAGE=$package sh tests/system/run.sh "$arch" "$work" "$work/pkg-unpack"

#!/bin/sh
# The camera build on the camera's kind of system: the stripped static armhf
# pkg-unpack booted in an emulated ARMv7 machine (qemu-system-arm, Debian's
# armmp kernel) whose whole userland is BusyBox, running the device cases of
# tests/system/ there: BusyBox ash runs the hand-off, BusyBox killall and
# mount carry out the service shutdown and the remount. Then the same guest
# with a pkg-unpack that does nothing must fail, or the stage could not see
# a broken run.
#
# Reuses build-armhf (stage 40-armhf) and seals with build/pkg-seal when
# they are there. The kernel and BusyBox are fetched once into
# build-armhf/system.
set -eu
. "$(dirname "$0")/../lib.sh"
sh "$PKG_ROOT/scripts/cross-setup.sh" armhf
need_pkgs qemu-system-arm cpio openssl
cd "$PKG_ROOT"
[ -f build-armhf/CMakeCache.txt ] || cmake --preset armhf -DPKG_WERROR=ON >/dev/null
cmake --build --preset armhf --target pkg-unpack -j"$(nproc)" >/dev/null

work=build-armhf/system
mkdir -p "$work"
# As it goes onto a camera.
arm-linux-gnueabihf-strip -o "$work/pkg-unpack" build-armhf/pkg-unpack
printf '#!/bin/sh\nexit 0\n' >"$work/do-nothing"

PKG_KEY=$(sed -n 's/^PACKAGE_KEY_FILE:FILEPATH=//p' build-armhf/CMakeCache.txt)
PKG_SEAL=""
[ ! -x build/pkg-seal ] || PKG_SEAL=$PKG_ROOT/build/pkg-seal
# Reported, not yet counted: the run's decryption marks and its hold on
# SIGTERM while a file is rewritten are not wired into the decryption yet.
PKG_SYSTEM_PENDING="second_run signal"
export PKG_KEY PKG_SEAL PKG_SYSTEM_PENDING
sh tests/system/run.sh armhf "$work" "$work/pkg-unpack" "$work/do-nothing"

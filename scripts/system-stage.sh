#!/bin/sh
# The system stage of one camera build (scripts/ci/45-armhf-system.sh,
# 46-aarch64-system.sh): the stripped static pkg-unpack booted in an emulated
# ARM machine (QEMU's virt board, Debian's kernel) whose whole userland is
# BusyBox, running the device cases of tests/system/ there: BusyBox ash runs
# the hand-off, BusyBox killall and mount carry out the service shutdown and
# the remount. Then the same guest with a pkg-unpack that does nothing must
# fail, or the stage could not see a broken run. Last, the same tree's
# pkg-unpack-bound (the repository's test trusted key, camera model
# test-camera, security version 5) boots with a signed package, which it
# must accept, and a forged one, one for another model and one at version
# 4, which it must refuse with the guest's services left running (signed
# with the host pkg-seal, built into build/ when it is not there), and the
# good one staged where a process in group 0 could write it.
#
# Reuses build-ARCH (its preset's build) and seals with build/pkg-seal when
# they are there. The kernel and BusyBox are fetched once into
# build-ARCH/system.
#
#   sudo sh scripts/system-stage.sh armhf|aarch64
set -eu
. "$(dirname "$0")/lib.sh"
arch=${1:?armhf or aarch64}
case $arch in
armhf) triplet=arm-linux-gnueabihf ;;
aarch64) triplet=aarch64-linux-gnu ;;
*) echo "$0: unknown target $arch (armhf or aarch64)" >&2; exit 2 ;;
esac
sh "$PKG_ROOT/scripts/cross-setup.sh" "$arch"
# qemu-system-arm brings qemu-system-aarch64 too.
need_pkgs qemu-system-arm cpio openssl
cd "$PKG_ROOT"
build=build-$arch
[ -f "$build/CMakeCache.txt" ] || cmake --preset "$arch" -DPKG_WERROR=ON >/dev/null
cmake --build --preset "$arch" --target pkg-unpack pkg-unpack-bound -j"$(nproc)" >/dev/null

work=$build/system
mkdir -p "$work"
# As it goes onto a camera.
"$triplet-strip" -o "$work/pkg-unpack" "$build/pkg-unpack"
printf '#!/bin/sh\nexit 0\n' >"$work/do-nothing"

PKG_KEY=$(sed -n 's/^PACKAGE_KEY_FILE:FILEPATH=//p' "$build/CMakeCache.txt")
PKG_SEAL=""
[ ! -x build/pkg-seal ] || PKG_SEAL=$PKG_ROOT/build/pkg-seal
# Cases to report but not count, while what they check is not in the
# program yet: none today.
PKG_SYSTEM_PENDING=""
export PKG_KEY PKG_SEAL PKG_SYSTEM_PENDING
sh tests/system/run.sh "$arch" "$work" "$work/pkg-unpack" "$work/do-nothing"

"$triplet-strip" -o "$work/pkg-unpack-bound" "$build/pkg-unpack-bound"
if [ -z "$PKG_SEAL" ]; then
    [ -f build/CMakeCache.txt ] || cmake -S . -B build -DPKG_WERROR=ON >/dev/null
    cmake --build build --target pkg-seal -j"$(nproc)" >/dev/null
    PKG_SEAL=$PKG_ROOT/build/pkg-seal
fi
# The guest's setpriv takes no user or group: a static helper does.
"$triplet-gcc" -static -O2 -Wall -Wextra -Werror -o "$work/as-user" tests/system/as_user.c
PKG_SYSTEM_SIGN=$PKG_ROOT/keys/test-signing.key PKG_SEAL=$PKG_SEAL \
    PKG_SYSTEM_AS_USER=$work/as-user sh tests/system/run.sh "$arch" "$work" "$work/pkg-unpack-bound"

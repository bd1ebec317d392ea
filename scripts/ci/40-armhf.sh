#!/bin/sh
# The camera build: cross-compiled for 32-bit ARM (preset armhf, warnings as
# errors), its whole test suite under qemu-user, sandbox and end-to-end runs
# included; then building.md's command blocks tagged "sh armhf". The static link takes in a few libcrypto functions that
# pkg-unpack never reaches (dlopen, getaddrinfo, gethostbyname): the linker's
# warnings about them are expected.
set -eu
. "$(dirname "$0")/../lib.sh"
sh "$PKG_ROOT/scripts/cross-setup.sh" armhf
cd "$PKG_ROOT"
cmake --preset armhf -DPKG_WERROR=ON >/dev/null
cmake --build --preset armhf -j"$(nproc)"

# What goes onto the camera: one ARM executable that needs no library of the
# camera's own.
file build-armhf/pkg-unpack | grep -q 'ARM, .* statically linked' || {
    file build-armhf/pkg-unpack
    echo "build-armhf/pkg-unpack is not a static ARM executable" >&2
    exit 1
}
arm-linux-gnueabihf-strip -o build-armhf/pkg-unpack.stripped build-armhf/pkg-unpack
echo "pkg-unpack for the camera, stripped: $(wc -c <build-armhf/pkg-unpack.stripped) bytes"

ctest --preset armhf -j2

# building.md's recipe and its try-run, as written, from a copy of the
# repository: a camera build of a key made for the run, and one of the
# development key with the sample.
sh tests/docs/run-blocks.sh --tag armhf docs/building.md

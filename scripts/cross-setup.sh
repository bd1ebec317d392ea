#!/bin/sh
# Installs what the cross builds for the camera need (as root): the Debian
# cross compilers, libcrypto and GoogleTest of the target architecture
# (multiarch) and qemu-user to run the target's tests. Installs only what is
# missing.
#   sudo scripts/cross-setup.sh               armhf and aarch64
#   sudo scripts/cross-setup.sh armhf         one of them
set -eu
. "$(dirname "$0")/lib.sh"

[ $# -gt 0 ] || set -- armhf aarch64

targets="$*"
added=""
pkgs="qemu-user-static"
for target in "$@"; do
    case "$target" in
        armhf) arch=armhf triplet=arm-linux-gnueabihf ;;
        aarch64) arch=arm64 triplet=aarch64-linux-gnu ;;
        *) echo "unknown target: $target (armhf or aarch64)" >&2; exit 2 ;;
    esac
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        [ "$(id -u)" -eq 0 ] || { echo "run as root to add the $arch architecture" >&2; exit 1; }
        dpkg --add-architecture "$arch"
        added="$added $arch"
        # need_pkgs refreshes the package lists only once per run; the new
        # architecture's lists must be fetched whatever it did before.
        apt-get update -qq
        PKG_APT_UPDATED=1
        export PKG_APT_UPDATED
    fi
    pkgs="$pkgs g++-$triplet libssl-dev:$arch libgtest-dev:$arch"
done
# shellcheck disable=SC2086
need_pkgs $pkgs
if [ -z "$added" ] && [ -z "$missing" ]; then
    echo "cross-setup: $targets: set up already, nothing to install"
else
    echo "cross-setup: $targets: set up${added:+ (architecture added:$added)}${missing:+, installed:$missing}"
fi

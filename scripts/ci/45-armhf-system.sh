#!/bin/sh
# The armhf camera build booted in an emulated ARMv7 system (qemu-system-arm,
# Debian's armmp kernel) with BusyBox as its whole userland; the device cases
# run there. See scripts/system-stage.sh.
set -eu
exec sh "$(dirname "$0")/../system-stage.sh" armhf

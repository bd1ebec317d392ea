#!/bin/sh
# The aarch64 camera build booted in an emulated ARMv8 system
# (qemu-system-aarch64, Debian's arm64 kernel) with BusyBox as its whole
# userland; the device cases run there. See scripts/system-stage.sh.
set -eu
exec sh "$(dirname "$0")/../system-stage.sh" aarch64

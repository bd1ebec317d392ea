#!/bin/sh
# Sets up everything, builds, and shows pkg-unpack at work on the sample
# package (sample/) in the device sandbox: nothing of this machine is touched.
set -eu
. "$(dirname "$0")/lib.sh"
need_base_pkgs
build_into "$PKG_ROOT/build" >/dev/null
exec "$PKG_ROOT/tests/sandbox.sh" -- sh "$PKG_ROOT/scripts/demo-inside.sh"

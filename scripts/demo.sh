#!/bin/sh
# Sets up everything and shows pkg-unpack at work on a sample.
set -eu
. "$(dirname "$0")/lib.sh"
need_base_pkgs
build_into "$PKG_ROOT/build" >/dev/null
exec "$PKG_ROOT/tests/sandbox.sh" -- sh "$PKG_ROOT/scripts/demo-inside.sh"

#!/bin/sh
# The native build, warnings as errors, and its whole test suite.
set -eu
. "$(dirname "$0")/../lib.sh"
need_token_pkgs
build_into "$PKG_ROOT/build"
cd "$PKG_ROOT/build"
ctest --output-on-failure -j2

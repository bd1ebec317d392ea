#!/bin/sh
# A pkg-unpack built with trusted keys (the repository's test keys): it
# refuses every package not exactly as signed. Its own tests: the forgeries
# and the accepted signed packages, and the unit tests.
set -eu
. "$(dirname "$0")/../lib.sh"
need_base_pkgs
build_into "$PKG_ROOT/build-signed" -DPKG_TRUSTED_KEYS="$PKG_ROOT/keys/test-trusted.pub"
cd "$PKG_ROOT/build-signed"
ctest --output-on-failure -j2

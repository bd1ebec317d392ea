#!/bin/sh
# The whole test suite, sandbox tests included, under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak detection: any report fails the stage.
set -eu
. "$(dirname "$0")/../lib.sh"
need_pkgs g++ libgtest-dev
need_token_pkgs
cd "$PKG_ROOT"
cmake --preset asan -DPKG_WERROR=ON >/dev/null
cmake --build --preset asan -j"$(nproc)"
# The options live in the test preset. Leaks are detected inside the
# sandbox's namespaces too. verify_asan_link_order=0 lets the end-to-end key
# failure preload its calloc ahead of the ASan runtime, which it calls on.
ctest --preset asan -j2

#!/bin/sh
# The documentation holds: the manual pages lint clean (mandoc), pkg-seal(1)
# names every option and exit status of `pkg-seal --help`, every message of
# both programs stands in the guides, every link between the guides leads
# somewhere, the build line reads back from a stripped program and an
# installed tree, and every command block the guides tag
# "sh test" runs as written (tests/docs/run-blocks.sh; docs/testing.md says
# which blocks run and which do not).
set -eu
. "$(dirname "$0")/../lib.sh"
need_pkgs mandoc
need_token_pkgs
cd "$PKG_ROOT"

# -W warning: style notes (such as a manual not installed here) pass.
mandoc -T lint -W warning man/pkg-unpack.8 man/pkg-seal.1
echo "mandoc: man/pkg-unpack.8 man/pkg-seal.1 lint clean"

build_into "$PKG_ROOT/build" >/dev/null
sh tests/docs/help-in-man.sh build/pkg-seal
sh tests/docs/messages.sh
sh tests/docs/links.sh
sh tests/docs/build-line.sh build
sh tests/docs/run-blocks.sh

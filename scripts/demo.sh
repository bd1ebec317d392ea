#!/bin/sh
# Sets up everything, builds, and shows pkg-unpack at work on the sample
# package (sample/) in the device sandbox: nothing of this machine is touched.
# Says what it does before each long step.
set -eu
. "$(dirname "$0")/lib.sh"
need_root "installs the Debian packages the build needs when they are missing"
echo "== Checking for the Debian packages the build needs; the missing ones are installed"
echo "   with apt-get (about 1 to 2 minutes on a fresh Debian 12, seconds otherwise)"
need_base_pkgs
if [ -x "$PKG_ROOT/build/pkg-unpack" ]; then
    echo "== Bringing build/ up to date (seconds when nothing changed)"
else
    echo "== Building pkg-unpack, pkg-seal and the tests into build/ (about 80 s on 2 cores)"
fi
start=$(date +%s)
build_into "$PKG_ROOT/build" >/dev/null
echo "   built in $(($(date +%s) - start)) s; now the demo, in the device sandbox (a few seconds)"
exec "$PKG_ROOT/tests/sandbox.sh" -- sh "$PKG_ROOT/scripts/demo-inside.sh"

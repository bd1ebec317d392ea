#!/bin/sh
# The build line reads back as support.md says: from the stripped program
# with strings, and from an installed tree, both the same as the line the
# build wrote (BUILD/pkg-unpack.build).
#
#   sh tests/docs/build-line.sh BUILD
set -eu
build=${1:?names a build folder}
want=$(cat "$build/pkg-unpack.build")
case $want in "pkg-unpack build: version "*) ;; *)
    echo "build line: $build/pkg-unpack.build holds no build line: $want"
    exit 1
    ;;
esac
work=$(mktemp -d /tmp/pkg-build-line.XXXXXX)
trap 'rm -rf "$work"' EXIT
strip=$(sed -n 's/^CMAKE_STRIP:[A-Z]*=//p' "$build/CMakeCache.txt")
"$strip" -o "$work/pkg-unpack" "$build/pkg-unpack"
got=$(strings "$work/pkg-unpack" | grep '^pkg-unpack build:')
[ "$got" = "$want" ] || { echo "build line: the stripped program says: $got"; echo "   the build: $want"; exit 1; }
DESTDIR=$work/image cmake --install "$build" --prefix /usr --strip >/dev/null
got=$(cat "$work/image/usr/share/doc/pkg-unpack/pkg-unpack.build")
[ "$got" = "$want" ] || { echo "build line: the installed tree says: $got"; exit 1; }
got=$(strings "$work/image/usr/bin/pkg-unpack" | grep '^pkg-unpack build:')
[ "$got" = "$want" ] || { echo "build line: the installed program says: $got"; exit 1; }
echo "build line: read back from the stripped program and the installed tree: $want"

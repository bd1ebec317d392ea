#!/bin/sh
# Every option and every exit status that `pkg-seal --help` names must be in
# pkg-seal(1): the options anywhere in the rendered page, the statuses in its
# EXIT STATUS section; and both pages' .Os is the project and its version.
# Reads the help, so it follows the program.
#   sh tests/docs/help-in-man.sh PKG_SEAL
set -eu
PKG_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$PKG_ROOT/scripts/lib.sh"
seal=$1
page=$PKG_ROOT/man/pkg-seal.1
help=$("$seal" --help)
rendered=$(mandoc -T ascii -O width=300 "$page" | sed 's/.\x08//g')
missing=""
options=$(echo "$help" | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
for option in $options; do
    echo "$rendered" | grep -q -- "$option\\b" || missing="$missing option $option;"
done
# The statuses: each number that opens an item of the help's exit-status
# text ("Exit status: 0 done; 1 failed ...; 2 usage").
statuses=$(echo "$help" | sed -n '/^Exit status/,/^$/p' | tr '\n' ' ' |
    sed 's/^Exit status:*//' | tr ';' '\n' | sed -n 's/^ *\([0-9][0-9]*\) .*/\1/p' | sort -un)
[ -n "$statuses" ] || missing="$missing no exit status found in the help;"
section=$(echo "$rendered" | sed -n '/^EXIT STATUS/,/^[A-Z][A-Z ]*$/p' | sed '1d;$d')
for status in $statuses; do
    echo "$section" | grep -Eq "^ +$status( |$)" || missing="$missing exit status $status;"
done
# The header and footer of both pages name the project and the version that
# --version prints.
version=$("$seal" --version | sed -n 's/^pkg-seal //p')
for man in pkg-seal.1 pkg-unpack.8; do
    grep -qx ".Os pkg-unpack $version" "$PKG_ROOT/man/$man" ||
        missing="$missing .Os pkg-unpack $version in $man;"
done
if [ -n "$missing" ]; then
    echo "pkg-seal --help names what pkg-seal(1) does not:$missing"
    exit 1
fi
echo "pkg-seal(1): the $(echo $options | wc -w) options and $(echo $statuses | wc -w) exit statuses of --help"

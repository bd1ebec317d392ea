#!/bin/sh
# Every message that pkg-unpack and pkg-seal print, a fault's reasons
# included, is in tests/docs/messages.list with its stream, and is in the
# documentation: the list is made afresh from src/ and tools/ by
# message-list.pl and must equal the saved one, so a change to a message or
# its stream shows in review; each text is cut at its conversions, and the
# first piece of 8 characters or more, up to 24 of them, must stand in
# README.md, docs/ or man/. Prints what differs or is missing and fails.
set -eu
PKG_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$PKG_ROOT/scripts/lib.sh"
cd "$PKG_ROOT"
list=$(find src tools -name '*.cpp' | LC_ALL=C sort | xargs perl tests/docs/message-list.pl)
if ! printf '%s\n' "$list" | diff -u tests/docs/messages.list -; then
    echo "messages: the list above differs from tests/docs/messages.list"
    exit 1
fi
pieces=$(printf '%s\n' "$list" | cut -f2- | perl -ne '
    chomp;
    s/\\n/\n/g; s/\\"/"/g; s/\\\\/\\/g;
    foreach my $piece (split /%[-+ #0-9.]*(?:z|l|ll|h)?[a-zA-Z]|\n/) {
        $piece =~ s/^\s+|\s+$//g;
        if (length $piece >= 8) { print substr($piece, 0, 24), "\n"; last; }
    }' | LC_ALL=C sort -u)
missing=0
total=0
echo "$pieces" | {
    while IFS= read -r piece; do
        [ -n "$piece" ] || continue
        total=$((total + 1))
        if ! grep -rqF -- "$piece" README.md docs man; then
            echo "not in the documentation: \"$piece\""
            missing=$((missing + 1))
        fi
    done
    echo "messages: $total texts, $missing missing from README.md, docs/ and man/"
    [ $missing = 0 ]
}

#!/bin/sh
# Every message that pkg-unpack and pkg-seal print must be in the
# documentation: the format string of every printf, fprintf, puts and
# print_errno_message call in src/ and tools/ is cut at its conversions, and
# the first piece of 8 characters or more, up to 24 of them, must stand in
# README.md, docs/ or man/. Prints the ones missing and fails.
set -eu
PKG_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$PKG_ROOT/scripts/lib.sh"
cd "$PKG_ROOT"
pieces=$(find src tools -name '*.cpp' | sort | xargs perl -0777 -ne '
    while (/\b(?:printf|fprintf|puts|print_errno_message)\s*\(\s*(?:(?:stderr|stdout|to)\s*,\s*)?((?:"(?:[^"\\]|\\.)*"\s*)+)/g) {
        my $literal = $1;
        my $text = join "", ($literal =~ /"((?:[^"\\]|\\.)*)"/g);
        $text =~ s/\\n/\n/g;
        $text =~ s/\\"/"/g;
        $text =~ s/\\\\/\\/g;
        foreach my $piece (split /%[-+ #0-9.]*(?:z|l|ll|h)?[a-zA-Z]|\n/, $text) {
            $piece =~ s/^\s+|\s+$//g;
            if (length $piece >= 8) { print substr($piece, 0, 24), "\n"; last; }
        }
    }')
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
    echo "messages: $total format strings, $missing missing from README.md, docs/ and man/"
    [ $missing = 0 ]
}

#!/bin/sh
# Runs every command block that a guide tags with the info string "sh test"
# (a fence of ```sh test; with --tag NAME, "sh NAME"), as written, in a copy of the repository in a
# temporary directory. Each guide's blocks run in order as one script, so a
# recipe runs whole and a later block sees what an earlier one made; the
# guides run in the order given, in the same copy. Placeholders are filled in:
#   /secure/keys   the copy's own secure/keys (the producer's key folder)
#   sudo           dropped at the start of a line: the stage runs as root
# The copy's build/ is configured without tests before the blocks run, so
# that the demo's build takes the two programs only. Blocks of another tag
# than "test" (building.md's "sh armhf", which the ARM stage runs) find a
# production key and a signing key made for the run in /secure/keys, as the
# producer's recipe would have made them.
#
#   sh tests/docs/run-blocks.sh [--tag NAME] [GUIDE...]   default: README.md docs/*.md
#   sh tests/docs/run-blocks.sh [--tag NAME] --list [GUIDE...]   the blocks, not run
set -eu
PKG_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$PKG_ROOT/scripts/lib.sh"

tag=test
if [ "${1:-}" = --tag ]; then tag=${2:?names a tag}; shift 2; fi
list=0
if [ "${1:-}" = --list ]; then list=1; shift; fi
[ $# -gt 0 ] || set -- README.md docs/building.md docs/producer.md docs/support.md \
    docs/robustness.md docs/testing.md docs/performance.md

# blocks GUIDE: the tagged blocks of GUIDE as one script, each block's
# first line preceded by a note of where it stands. A block indented under a
# list item loses that indentation.
blocks() {
    awk -v guide="$1" -v tag="$tag" '
        !inside && $0 ~ ("^[ \t]*```sh " tag "[ \t]*$") {
            inside = 1
            match($0, /^[ \t]*/)
            indent = RLENGTH
            printf "echo \">>> %s:%d\" >&2\n", guide, FNR + 1
            next
        }
        inside && /^[ \t]*```[ \t]*$/ { inside = 0; print ""; next }
        inside {
            line = $0
            for (i = 0; i < indent && substr(line, 1, 1) == " "; i++) line = substr(line, 2)
            print line
        }
        END { if (inside) { print "unclosed block in " guide > "/dev/stderr"; exit 1 } }
    ' "$PKG_ROOT/$1"
}

if [ $list = 1 ]; then
    for guide in "$@"; do blocks "$guide"; done
    exit 0
fi

work=$(mktemp -d /tmp/pkg-docs.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo" "$work/secure"
(cd "$PKG_ROOT" && tar --exclude='./build*' --exclude=./out --exclude=./stage \
    --exclude=./.git -cf - .) | tar -x -C "$work/repo"
cmake -S "$work/repo" -B "$work/repo/build" -DPKG_WERROR=ON -DPKG_BUILD_TESTS=OFF >/dev/null
if [ "$tag" != test ]; then
    mkdir -p "$work/secure/keys"
    (
        umask 077
        printf 'key=%s\niv=%s\n' "$(openssl rand -hex 32)" "$(openssl rand -hex 16)" \
            >"$work/secure/keys/production.key"
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
            -out "$work/secure/keys/signing.key" 2>/dev/null
        openssl pkey -in "$work/secure/keys/signing.key" -pubout -out "$work/secure/keys/signing.pub"
    )
fi

failed=""
for guide in "$@"; do
    script=$work/$(echo "$guide" | tr / _).sh
    blocks "$guide" | sed -e "s#/secure/keys#$work/secure/keys#g" -e 's/^sudo //' >"$script"
    count=$(grep -c '^echo ">>> ' "$script" || true)
    if [ "$count" = 0 ]; then
        echo "docs: $guide: no command block tagged \"sh $tag\" to run"
        continue
    fi
    start=$(date +%s)
    status=0
    # The scripts of the copy must find the copy, not this checkout.
    (cd "$work/repo" && unset PKG_ROOT && sh -eu "$script") >"$script.log" 2>&1 || status=$?
    if [ $status = 0 ]; then
        echo "docs: $guide: ran, $count command blocks, $(($(date +%s) - start)) s"
    else
        tail -n 60 "$script.log"
        where=$(grep '^>>> ' "$script.log" | tail -n 1)
        echo "docs: $guide FAILED (status $status) in the block at ${where#>>> }"
        failed="$failed $guide"
    fi
done
[ -z "$failed" ] || { echo "docs: blocks failed in:$failed"; exit 1; }

#!/bin/sh
# Sets up everything and runs every test: each stage under scripts/ci/, in
# order. A stage installs what it needs and fails the run when it fails.
# As root:
#   sh scripts/test.sh            all stages
#   sh scripts/test.sh native     only the stages whose name contains "native"
set -eu
. "$(dirname "$0")/lib.sh"
need_root "installs Debian packages and adds the dpkg architectures armhf and arm64"
need_base_pkgs
failed=""
passed=0
for stage in "$PKG_ROOT"/scripts/ci/*.sh; do
    name=$(basename "$stage" .sh)
    case "$name" in *"${1:-}"*) ;; *) continue ;; esac
    echo "=== stage $name"
    start=$(date +%s)
    if sh "$stage"; then
        echo "=== stage $name passed in $(($(date +%s) - start)) s"
        passed=$((passed + 1))
    else
        echo "=== stage $name FAILED after $(($(date +%s) - start)) s"
        failed="$failed $name"
    fi
done
count=$(echo $failed | wc -w)
echo "failed stages:${failed:- none}"
echo "stages: $passed passed, $count failed"
[ -z "$failed" ]

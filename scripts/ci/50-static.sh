#!/bin/sh
# Static analysis, every finding an error: clang-tidy (checks in .clang-tidy)
# over the compile database of build-tidy, and cppcheck.
set -eu
. "$(dirname "$0")/../lib.sh"
need_pkgs clang clang-tidy cppcheck
cd "$PKG_ROOT"

dirs=""
for d in src tools fuzz; do
    [ -d "$d" ] && dirs="$dirs $d"
done

# Configured with clang and the fuzz targets, so that the database holds
# fuzz/ too and clang-tidy meets no gcc-only flags. Nothing is built, so a
# fresh configure is cheap and never meets another compiler's cache.
rm -rf build-tidy
cmake -S . -B build-tidy -DCMAKE_CXX_COMPILER=clang++ -DPKG_FUZZ=ON -DPKG_BUILD_TESTS=OFF \
    -DPKG_TRUSTED_KEYS="$PKG_ROOT/keys/test-trusted.pub" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# Every source of ours that the database knows; headers come along through
# HeaderFilterRegex.
files=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' build-tidy/compile_commands.json |
    grep -E "^$PKG_ROOT/(src|tools|fuzz)/" | sort -u)
missing=""
for f in $(find $dirs -name '*.cpp'); do
    echo "$files" | grep -qx "$PKG_ROOT/$f" || missing="$missing $f"
done
if [ -n "$missing" ]; then
    echo "not in the compile database, so not analysed:$missing" >&2
    exit 1
fi
echo "clang-tidy: $(echo "$files" | wc -l) files"
# clang-tidy counts the findings it suppressed in system headers on stderr;
# only the rest is worth reading.
status=0
echo "$files" | xargs -P"$(nproc)" -n1 clang-tidy -p build-tidy --quiet --warnings-as-errors='*' \
    >build-tidy/clang-tidy.log 2>&1 || status=$?
grep -v 'warnings\{0,1\} generated\.$' build-tidy/clang-tidy.log || true
[ "$status" = 0 ] || { echo "clang-tidy: findings above"; exit 1; }

echo "cppcheck:$dirs"
# shellcheck disable=SC2086
cppcheck --std=c++17 --language=c++ -I src --enable=warning,style,performance,portability \
    --inline-suppr --error-exitcode=1 --quiet -j"$(nproc)" \
    --template='{file}:{line}: {severity}: {message} [{id}]' $dirs
echo "static analysis clean"

# Layout as in .clang-format, so diffs stay about behaviour.
need_pkgs clang-format
# shellcheck disable=SC2046
clang-format --dry-run --Werror $(find src tools tests fuzz -name '*.cpp' -o -name '*.hpp')
echo "formatting clean"

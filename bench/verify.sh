#!/bin/sh
# The verification pass of a pkg-unpack built with trusted keys, side by side
# with `openssl dgst -sha256` of the same files, on the same RAM disk, inside the device
# sandbox. Not part of CI. As root:
#
#   sh bench/verify.sh                    the working tree, built into build-bench-signed/
#                                         (trusted keys) and build-bench/ (default)
#   sh bench/verify.sh old=@main new=.    a git revision (built from `git archive`) or the
#                                         working tree, each built both ways
#
# The package is signed with the test key by the first one's pkg-seal and
# holds one large staged file; an empty flash image that its manifest does not
# list makes the run refuse it once every file has been hashed, so the time
# is the whole pass (start, key, manifest, signature, the walk and its
# hashing) and nothing after it.
#
# Then the whole `-d` run of the same package, accepted, built with trusted
# keys (the verification pass, then the decryption, which hashes each file
# again as it decrypts it) and built without (the decryption alone). What the
# first takes beyond the pass and the second is the second hashing: both are
# built from one revision, so their decryptions are the same code with the
# same buffers. The last column is the first's time over the sum of the pass
# and the second's.
#
# Every run of one size is interleaved with the others: other work on the
# machine spreads over all of them. Environment: BENCH_SIZES (MiB, default
# "256 1024"), BENCH_DECRYPT_SIZES (default "256"), BENCH_REPEAT (default 5).
# Prints Markdown tables: the fastest wall time of the runs, the highest peak
# RSS, and the ratios of the fastest times.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"

if [ "${PKG_BENCH_INSIDE:-}" != 1 ]; then
    need_base_pkgs
    need_pkgs time coreutils openssl
    [ $# -gt 0 ] || set -- new=.
    work=$(mktemp -d /tmp/pkg-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    builds=""
    for arg in "$@"; do
        name=${arg%%=*}
        what=${arg#*=}
        case "$what" in
        .)
            build_into "$PKG_ROOT/build-bench-signed" -DPKG_BUILD_TESTS=OFF \
                -DPKG_TRUSTED_KEYS="$PKG_ROOT/keys/test-trusted.pub" >/dev/null
            build_into "$PKG_ROOT/build-bench" -DPKG_BUILD_TESTS=OFF >/dev/null
            signed="$PKG_ROOT/build-bench-signed" plain="$PKG_ROOT/build-bench"
            ;;
        @*)
            mkdir -p "$work/$name/src"
            git -C "$PKG_ROOT" archive "${what#@}" | tar -x -C "$work/$name/src"
            signed="$work/$name/signed" plain="$work/$name/plain"
            cmake -S "$work/$name/src" -B "$signed" -DPKG_BUILD_TESTS=OFF \
                -DPACKAGE_KEY_FILE="$PKG_ROOT/keys/development.key" \
                -DPKG_TRUSTED_KEYS="$PKG_ROOT/keys/test-trusted.pub" >/dev/null
            cmake -S "$work/$name/src" -B "$plain" -DPKG_BUILD_TESTS=OFF \
                -DPACKAGE_KEY_FILE="$PKG_ROOT/keys/development.key" >/dev/null
            cmake --build "$signed" -j"$(nproc)" >/dev/null
            cmake --build "$plain" -j"$(nproc)" >/dev/null
            ;;
        *) echo "bench: NAME=. or NAME=@REVISION, not $arg" >&2; exit 2 ;;
        esac
        for bin in "$signed/pkg-unpack" "$signed/pkg-seal" "$plain/pkg-unpack"; do
            [ -x "$bin" ] || { echo "bench: no program at $bin" >&2; exit 2; }
        done
        builds="$builds $name=$signed,$plain"
    done
    # shellcheck disable=SC2086
    PKG_BENCH_INSIDE=1 "$PKG_ROOT/tests/sandbox.sh" -- sh "$0" $builds
    exit $?
fi

# Inside the sandbox: each argument is NAME=TRUSTED-BUILD,DEFAULT-BUILD.
builds="$*"
sizes=${BENCH_SIZES:-256 1024}
repeat=${BENCH_REPEAT:-5}
decrypt_sizes=${BENCH_DECRYPT_SIZES:-256}
first=${1#*=}
seal=${first%,*}/pkg-seal
store=/mnt/.bench
rd=/mnt/ramdisk
mkdir -p "$store"

name_of() { echo "${1%%=*}"; }
signed_of() { x=${1#*=}; echo "${x%,*}/pkg-unpack"; }
plain_of() { x=${1#*=}; echo "${x#*,}/pkg-unpack"; }

# measure OUTFILE EXPECTED-STATUS COMMAND...: appends "seconds kib" of one run.
measure() {
    out=$1 expected=$2
    shift 2
    start=$(date +%s.%N)
    status=0
    /usr/bin/time -f %M -o "$store/rss" "$@" >"$store/stdout" 2>"$store/stderr" || status=$?
    end=$(date +%s.%N)
    [ "$status" = "$expected" ] || {
        cat "$store/stdout" "$store/stderr" >&2
        echo "bench: $* exited $status, not $expected" >&2
        exit 1
    }
    awk -v s="$start" -v e="$end" -v k="$(tail -n 1 "$store/rss")" \
        'BEGIN { printf "%.3f %d\n", e - s, k }' >>"$out"
}
fastest() { awk 'NR == 1 || $1 < t { t = $1 } END { print t }' "$1"; }
peak() { awk '$2 > m { m = $2 } END { printf "%.1f", m / 1024 }' "$1"; }

# seal_package MIB: a package of one MIB MiB file, signed, staged on the RAM disk.
seal_package() {
    find "$rd" -mindepth 1 -delete
    mount "$rd" -o remount,size=4G
    mkdir -p "$rd/setup"
    cp "$PKG_ROOT/sample/setup/check" "$PKG_ROOT/sample/setup/patch" "$rd/setup/"
    head -c "$(($1 * 1024 * 1024))" /dev/urandom >"$rd/setup/big.bin"
    "$seal" --key "$PKG_ROOT/keys/development.key" --sign "$PKG_ROOT/keys/test-signing.key" \
        "$rd/setup" >/dev/null 2>&1
}

# pass BUILD: one verification pass, refused for the flash image alone.
pass() {
    measure "$store/t.verify.$(name_of "$1")" 65 "$(signed_of "$1")"
    grep -q "^Package fault: $rd/flash.bin: a flash image, the manifest lists none" \
        "$store/stdout" || { cat "$store/stdout" >&2; echo "bench: not the fault expected" >&2; exit 1; }
}

echo "$(nproc) CPUs, $(sed -n 's/^model name\s*:\s*//p' /proc/cpuinfo | head -n 1); fastest wall time / highest peak RSS of $repeat runs"
echo
echo "| package | build | verification pass | openssl dgst -sha256 of the same files | ratio |"
echo "|---|---|---|---|---|"
for mib in $sizes; do
    seal_package "$mib"
    : >"$rd/flash.bin"
    rm -f "$store"/t.*
    i=0
    while [ $i -lt "$repeat" ]; do
        for b in $builds; do pass "$b"; done
        measure "$store/t.sha" 0 find "$rd/setup" -type f -exec openssl dgst -sha256 {} +
        i=$((i + 1))
    done
    s=$(fastest "$store/t.sha")
    for b in $builds; do
        t="$store/t.verify.$(name_of "$b")"
        v=$(fastest "$t")
        echo "| $mib MiB | $(name_of "$b") | $v s / $(peak "$t") MiB | $s s / $(peak "$store/t.sha") MiB |" \
            "$(awk -v v="$v" -v s="$s" 'BEGIN { printf "%.2fx", v / s }') |"
    done
done

echo
echo "| package | build | -d, trusted keys | -d, default build | verification pass | second hashing | trusted / (pass + default) |"
echo "|---|---|---|---|---|---|---|"
for mib in $decrypt_sizes; do
    seal_package "$mib"
    rm -rf "$store/sealed"
    cp -a "$rd/setup" "$store/sealed"
    fresh() { # the sealed package again, no records of an earlier run
        rm -rf "$rd/setup" "$rd/.pkg-unpack" "$rd/flash.bin"
        cp -a "$store/sealed" "$rd/setup"
        : >"$rd/flash.bin" # refused by the pass alone: listed by no manifest
    }
    rm -f "$store"/t.*
    i=0
    while [ $i -lt "$repeat" ]; do
        for b in $builds; do
            n=$(name_of "$b")
            fresh
            pass "$b"
            fresh
            rm "$rd/flash.bin"
            measure "$store/t.signed.$n" 0 "$(signed_of "$b")" -d
            fresh
            rm "$rd/flash.bin"
            measure "$store/t.plain.$n" 0 "$(plain_of "$b")" -d
        done
        i=$((i + 1))
    done
    for b in $builds; do
        n=$(name_of "$b")
        a=$(fastest "$store/t.signed.$n")
        p=$(fastest "$store/t.plain.$n")
        v=$(fastest "$store/t.verify.$n")
        echo "| $mib MiB | $n | $a s / $(peak "$store/t.signed.$n") MiB | $p s / $(peak "$store/t.plain.$n") MiB |" \
            "$v s | $(awk -v a="$a" -v p="$p" -v v="$v" 'BEGIN { printf "%.3f s | %.2fx", a - p - v, a / (v + p) }') |"
    done
done
find "$rd" -mindepth 1 -delete
rm -rf "$store"

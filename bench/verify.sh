#!/bin/sh
# The verification pass of a pkg-unpack built with trusted keys, side by side
# with `openssl dgst -sha256` of the same files, on the same RAM disk, inside the device
# sandbox. Not part of CI. As root:
#
#   sh bench/verify.sh
#
# The package is signed with the test key and holds one large staged file;
# an empty flash image that its manifest does not list makes the run refuse
# it once every file has been hashed, so the time is the whole pass (start,
# key, manifest, signature, the walk and its hashing) and nothing after it.
#
# Then the whole `-d` run of the same package, accepted, in that build (the
# verification pass, then the decryption, which hashes each file again as it
# decrypts it) and in a default build (the decryption alone): the rest of
# their difference after the verification pass is the cost of the second
# hashing.
#
# Environment: BENCH_SIZES (MiB, default "256 1024"), BENCH_DECRYPT_SIZES
# (default "256"), BENCH_REPEAT (default 5). Prints Markdown tables: the
# fastest wall time of the runs, the highest peak RSS, and the ratio of the
# fastest times.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"

if [ "${PKG_BENCH_INSIDE:-}" != 1 ]; then
    need_base_pkgs
    need_pkgs time coreutils openssl
    build_into "$PKG_ROOT/build-bench-signed" -DPKG_BUILD_TESTS=OFF \
        -DPKG_TRUSTED_KEYS="$PKG_ROOT/keys/test-trusted.pub" >/dev/null
    build_into "$PKG_ROOT/build-bench" -DPKG_BUILD_TESTS=OFF >/dev/null
    PKG_BENCH_INSIDE=1 exec "$PKG_ROOT/tests/sandbox.sh" -- sh "$0"
fi

sizes=${BENCH_SIZES:-256 1024}
repeat=${BENCH_REPEAT:-5}
unpack=$PKG_ROOT/build-bench-signed/pkg-unpack
plain_unpack=$PKG_ROOT/build-bench/pkg-unpack
decrypt_sizes=${BENCH_DECRYPT_SIZES:-256}
seal=$PKG_ROOT/build-bench-signed/pkg-seal
store=/mnt/.bench
rd=/mnt/ramdisk
mkdir -p "$store"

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

echo "$(nproc) CPUs, $(sed -n 's/^model name\s*:\s*//p' /proc/cpuinfo | head -n 1); fastest wall time / highest peak RSS of $repeat runs"
echo
echo "| package | verification pass | openssl dgst -sha256 of the same files | ratio |"
echo "|---|---|---|---|"
for mib in $sizes; do
    find "$rd" -mindepth 1 -delete
    mount "$rd" -o remount,size=4G
    mkdir -p "$rd/setup"
    cp "$PKG_ROOT/sample/setup/check" "$PKG_ROOT/sample/setup/patch" "$rd/setup/"
    head -c "$((mib * 1024 * 1024))" /dev/urandom >"$rd/setup/big.bin"
    "$seal" --key "$PKG_ROOT/keys/development.key" --sign "$PKG_ROOT/keys/test-signing.key" \
        "$rd/setup" >/dev/null 2>&1
    : >"$rd/flash.bin"
    rm -f "$store"/t.*
    i=0
    while [ $i -lt "$repeat" ]; do
        measure "$store/t.verify" 65 "$unpack"
        grep -q "^Package fault: $rd/flash.bin: a flash image, the manifest lists none" \
            "$store/stdout" || { cat "$store/stdout" >&2; echo "bench: not the fault expected" >&2; exit 1; }
        measure "$store/t.sha" 0 find "$rd/setup" -type f -exec openssl dgst -sha256 {} +
        i=$((i + 1))
    done
    v=$(fastest "$store/t.verify")
    s=$(fastest "$store/t.sha")
    echo "| $mib MiB | $v s / $(peak "$store/t.verify") MiB | $s s / $(peak "$store/t.sha") MiB |" \
        "$(awk -v v="$v" -v s="$s" 'BEGIN { printf "%.2fx", v / s }') |"
done

echo
echo "| package | -d, trusted keys | -d, default build | verification pass | second hashing |"
echo "|---|---|---|---|---|"
for mib in $decrypt_sizes; do
    find "$rd" -mindepth 1 -delete
    mount "$rd" -o remount,size=4G
    mkdir -p "$rd/setup"
    cp "$PKG_ROOT/sample/setup/check" "$PKG_ROOT/sample/setup/patch" "$rd/setup/"
    head -c "$((mib * 1024 * 1024))" /dev/urandom >"$rd/setup/big.bin"
    "$seal" --key "$PKG_ROOT/keys/development.key" --sign "$PKG_ROOT/keys/test-signing.key" \
        "$rd/setup" >/dev/null 2>&1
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
        fresh
        measure "$store/t.verify" 65 "$unpack"
        fresh
        rm "$rd/flash.bin"
        measure "$store/t.signed" 0 "$unpack" -d
        fresh
        rm "$rd/flash.bin"
        measure "$store/t.plain" 0 "$plain_unpack" -d
        i=$((i + 1))
    done
    a=$(fastest "$store/t.signed")
    b=$(fastest "$store/t.plain")
    v=$(fastest "$store/t.verify")
    echo "| $mib MiB | $a s / $(peak "$store/t.signed") MiB | $b s / $(peak "$store/t.plain") MiB |" \
        "$v s | $(awk -v a="$a" -v b="$b" -v v="$v" 'BEGIN { printf "%.3f s", a - b - v }') |"
done
find "$rd" -mindepth 1 -delete
rm -rf "$store"

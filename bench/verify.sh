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
#
#   sh bench/verify.sh old=@main new=.   instead, the whole `-d` run, accepted,
#                                        of builds with trusted keys side by
#                                        side, as bench/run.sh names them (a
#                                        git revision, the working tree, or a
#                                        NAME=/path/to/pkg-unpack built with
#                                        keys/test-trusted.pub), their runs
#                                        interleaved; ratios against the first
set -eu
. "$(dirname "$0")/../scripts/lib.sh"

if [ "${PKG_BENCH_INSIDE:-}" != 1 ]; then
    need_base_pkgs
    need_pkgs time coreutils openssl
    build_into "$PKG_ROOT/build-bench-signed" -DPKG_BUILD_TESTS=OFF \
        -DPKG_TRUSTED_KEYS="$PKG_ROOT/keys/test-trusted.pub" >/dev/null
    if [ $# -eq 0 ]; then
        build_into "$PKG_ROOT/build-bench" -DPKG_BUILD_TESTS=OFF >/dev/null
        PKG_BENCH_INSIDE=1 exec "$PKG_ROOT/tests/sandbox.sh" -- sh "$0"
    fi
    work=$(mktemp -d /tmp/pkg-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    progs=""
    for arg in "$@"; do
        name=${arg%%=*}
        what=${arg#*=}
        case "$what" in
        .) bin="$PKG_ROOT/build-bench-signed/pkg-unpack" ;;
        @*)
            mkdir -p "$work/$name/src"
            git -C "$PKG_ROOT" archive "${what#@}" | tar -x -C "$work/$name/src"
            cmake -S "$work/$name/src" -B "$work/$name/build" -DPKG_BUILD_TESTS=OFF \
                -DPACKAGE_KEY_FILE="$PKG_ROOT/keys/development.key" \
                -DPKG_TRUSTED_KEYS="$PKG_ROOT/keys/test-trusted.pub" >/dev/null
            cmake --build "$work/$name/build" --target pkg-unpack -j"$(nproc)" >/dev/null
            bin="$work/$name/build/pkg-unpack"
            ;;
        *) bin=$what ;;
        esac
        [ -x "$bin" ] || { echo "bench: no program at $bin" >&2; exit 2; }
        progs="$progs $name=$bin"
    done
    # shellcheck disable=SC2086
    PKG_BENCH_INSIDE=1 "$PKG_ROOT/tests/sandbox.sh" -- sh "$0" $progs
    exit $?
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

# stage_signed MIB: a signed package of one large file on the RAM disk, and
# its copy in $store/sealed.
stage_signed() {
    find "$rd" -mindepth 1 -delete
    mount "$rd" -o remount,size=4G
    mkdir -p "$rd/setup"
    cp "$PKG_ROOT/sample/setup/check" "$PKG_ROOT/sample/setup/patch" "$rd/setup/"
    chmod -R go-w "$rd/setup"
    head -c "$(($1 * 1024 * 1024))" /dev/urandom >"$rd/setup/big.bin"
    "$seal" --key "$PKG_ROOT/keys/development.key" --sign "$PKG_ROOT/keys/test-signing.key" \
        "$rd/setup" >/dev/null 2>&1
    rm -rf "$store/sealed"
    cp -a "$rd/setup" "$store/sealed"
}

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
if [ $# -gt 0 ]; then
    echo
    printf '| package |'
    for prog in "$@"; do printf ' -d, %s |' "${prog%%=*}"; done
    printf '\n|---|'
    for prog in "$@"; do printf -- '---|'; done
    echo
    for mib in $decrypt_sizes; do
        stage_signed "$mib"
        rm -f "$store"/t.*
        i=0
        while [ $i -lt "$repeat" ]; do
            for prog in "$@"; do
                rm -rf "$rd/setup" "$rd/.pkg-unpack" "$rd/flash.bin"
                cp -a "$store/sealed" "$rd/setup"
                measure "$store/t.${prog%%=*}" 0 "${prog#*=}" -d
            done
            i=$((i + 1))
        done
        first=$(fastest "$store/t.${1%%=*}")
        printf '| %s MiB |' "$mib"
        for prog in "$@"; do
            t=$(fastest "$store/t.${prog%%=*}")
            printf ' %s s / %s MiB (%s) |' "$t" "$(peak "$store/t.${prog%%=*}")" \
                "$(awk -v t="$t" -v f="$first" 'BEGIN { printf "%.3fx", t / f }')"
        done
        echo
    done
    find "$rd" -mindepth 1 -delete
    rm -rf "$store"
    exit 0
fi
echo
echo "| package | verification pass | openssl dgst -sha256 of the same files | ratio |"
echo "|---|---|---|---|"
for mib in $sizes; do
    stage_signed "$mib"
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
    stage_signed "$mib"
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

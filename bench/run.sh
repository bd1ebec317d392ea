#!/bin/sh
# Wall time and peak memory of `pkg-unpack -d` on packages of several sizes,
# side by side with a plain copy (cp) and `openssl enc -d` of the same bytes on
# the same RAM disk, inside the device sandbox. Not part of CI. As root:
#
#   sh bench/run.sh                       the working tree, built into build-bench/
#   sh bench/run.sh old=@HEAD~1 new=.     a git revision (built from `git archive`),
#                                         the working tree, or a NAME=/path/to/pkg-unpack
#
# Environment: BENCH_SIZES (MiB, default "0 1 16 256 1024"; 0 is a file of no
# plaintext, which shows the fixed cost of a run), BENCH_TREE (number of 4 KiB
# files, default 2000, 0 to skip), BENCH_REPEAT (default 5). Prints a Markdown
# table: the fastest wall time of the runs, and the highest peak RSS.
set -eu
. "$(dirname "$0")/../scripts/lib.sh"

if [ "${PKG_BENCH_INSIDE:-}" != 1 ]; then
    need_base_pkgs
    need_pkgs time coreutils diffutils
    [ $# -gt 0 ] || set -- new=.
    work=$(mktemp -d /tmp/pkg-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    progs=""
    for arg in "$@"; do
        name=${arg%%=*}
        what=${arg#*=}
        case "$what" in
        .)
            build_into "$PKG_ROOT/build-bench" -DPKG_BUILD_TESTS=OFF >/dev/null
            bin="$PKG_ROOT/build-bench/pkg-unpack"
            ;;
        @*)
            mkdir -p "$work/$name/src"
            git -C "$PKG_ROOT" archive "${what#@}" | tar -x -C "$work/$name/src"
            cmake -S "$work/$name/src" -B "$work/$name/build" -DPKG_BUILD_TESTS=OFF \
                -DPACKAGE_KEY_FILE="$PKG_ROOT/keys/development.key" >/dev/null
            cmake --build "$work/$name/build" -j"$(nproc)" >/dev/null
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

# Inside the sandbox: /mnt is private, /mnt/ramdisk is the camera's RAM disk.
sizes=${BENCH_SIZES:-0 1 16 256 1024}
tree_files=${BENCH_TREE:-2000}
repeat=${BENCH_REPEAT:-5}
key=$(sed -n 's/^key=//p' "$PKG_ROOT/keys/development.key")
iv=$(sed -n 's/^iv=//p' "$PKG_ROOT/keys/development.key")
store=/mnt/.bench # masters, outside the RAM disk
rd=/mnt/ramdisk
mkdir -p "$store"

# measure OUTFILE COMMAND...: appends "seconds kib" of one run.
measure() {
    out=$1
    shift
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$store/rss" "$@" >/dev/null 2>"$store/stderr" ||
        { cat "$store/stderr" >&2; echo "bench: failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v k="$(tail -n 1 "$store/rss")" \
        'BEGIN { printf "%.3f %d\n", e - s, k }' >>"$out"
}

# best OUTFILE: "seconds / MiB", the fastest time and the highest peak. Other
# work on the machine only ever adds time.
best() {
    awk 'NR == 1 || $1 < t { t = $1 } $2 > m { m = $2 }
        END { printf "%.3f s / %.1f MiB", t, m / 1024 }' "$1"
}

# Empties the RAM disk and makes room for a package and one copy of it;
# pkg-unpack remounts it to 2G itself.
clear_rd() {
    find "$rd" -mindepth 1 -delete
    mount "$rd" -o remount,size=4G
}

# stage_tree SRC: lays SRC out as the staging directory.
stage_tree() {
    clear_rd
    cp -a "$1" "$rd/setup"
}

openssl_dec() { openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -in "$1" -out "$2"; }

row() { # row LABEL PLAINTEXT-TREE CIPHER-TREE SINGLE-FILE(or "")
    label=$1 plain=$2 cipher=$3 single=$4
    rm -f "$store"/t.*
    i=0
    while [ $i -lt "$repeat" ]; do
        for prog in $progs; do
            stage_tree "$cipher"
            measure "$store/t.${prog%%=*}" "${prog#*=}" -d
            diff -r "$plain" "$rd/setup" >/dev/null ||
                { echo "bench: ${prog%%=*} did not give the plaintext" >&2; exit 1; }
        done
        stage_tree "$cipher"
        measure "$store/t.cp" cp -r "$rd/setup" "$rd/copy"
        rm -rf "$rd/copy"
        if [ -n "$single" ]; then
            measure "$store/t.openssl" openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" \
                -in "$rd/setup/$single" -out "$rd/openssl.out"
        else
            # One process per file, as a shell loop would do it.
            # shellcheck disable=SC2016
            measure "$store/t.openssl" find "$rd/setup" -type f -exec sh -c 'k=$1 v=$2
                shift 2
                for f; do
                    openssl enc -d -aes-256-cbc -K "$k" -iv "$v" -in "$f" -out "$f.out" || exit 1
                done' sh "$key" "$iv" {} +
        fi
        i=$((i + 1))
    done
    line="| $label"
    for prog in $progs; do line="$line | $(best "$store/t.${prog%%=*}")"; done
    echo "$line | $(best "$store/t.cp") | $(best "$store/t.openssl") |"
    clear_rd
}

progs="$*"
header="| package"
rule="|---"
for prog in $progs; do
    header="$header | pkg-unpack ${prog%%=*}"
    rule="$rule|---"
done
echo "$(nproc) CPUs, $(sed -n 's/^model name\s*:\s*//p' /proc/cpuinfo | head -n 1); fastest wall time / highest peak RSS of $repeat runs"
echo
echo "$header | cp | openssl enc -d |"
echo "$rule|---|---|"

for mib in $sizes; do
    rm -rf "$store/plain" "$store/cipher"
    mkdir -p "$store/plain" "$store/cipher"
    head -c "$((mib * 1024 * 1024))" /dev/urandom >"$store/plain/image"
    openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$store/plain/image" -out "$store/cipher/image"
    label="$mib MiB, one file"
    [ "$mib" -gt 0 ] || label="empty plaintext, one block"
    row "$label" "$store/plain" "$store/cipher" image
done

if [ "$tree_files" -gt 0 ]; then
    rm -rf "$store/plain" "$store/cipher"
    n=0
    while [ $n -lt "$tree_files" ]; do
        d=$((n / 100))
        mkdir -p "$store/plain/d$d" "$store/cipher/d$d"
        head -c 4096 /dev/urandom >"$store/plain/d$d/f$n"
        n=$((n + 1))
    done
    for f in $(cd "$store/plain" && find . -type f); do
        openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$store/plain/$f" -out "$store/cipher/$f"
    done
    row "$tree_files files of 4 KiB" "$store/plain" "$store/cipher" ""
fi
rm -rf "$store"

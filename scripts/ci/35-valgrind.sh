#!/bin/sh
# pkg-unpack -d under valgrind memcheck, in the device sandbox, over packages
# that provoke every failure of the file decryption and the walk that can be
# provoked from outside; and the same tree's pkg-unpack-trusted refusing an
# unsigned package. Each run must show no memory error, no definite or
# indirect leak and no descriptor left open, and every file must end as
# expected: decrypted, or byte-identical to before.
#
#   scripts/ci/35-valgrind.sh      builds build/ (a no-op after the native
#                                  stage) and runs; PKG_VALGRIND_BUILD names
#                                  another build directory
set -eu
. "$(dirname "$0")/../lib.sh"

if [ "${1:-}" != --in-sandbox ]; then
    need_pkgs valgrind openssl util-linux
    build=${PKG_VALGRIND_BUILD:-$PKG_ROOT/build}
    build_into "$build" >/dev/null
    status=0
    sh "$PKG_ROOT/tests/sandbox.sh" -- sh "$0" --in-sandbox "$build" || status=$?
    case $status in
    77) echo "valgrind: skipped, no sandbox here" ;;
    *) exit $status ;;
    esac
    exit 0
fi

build=$2
[ -f /mnt/.pkg-sandbox ] || { echo "$0: not in the sandbox" >&2; exit 2; }
# Staged as the camera's machinery stages, whatever the caller's umask: a
# verifying build refuses what a group can write.
umask 022
work=/mnt/.sandbox/valgrind
setup=/mnt/ramdisk/setup
flash=/mnt/ramdisk/flash.bin
expect=$work/expect
mkdir -p "$work"

key_file=$(sed -n 's/^PACKAGE_KEY_FILE:FILEPATH=//p' "$build/CMakeCache.txt")
key_hex=$(sed -n 's/^key=//p' "$key_file")
iv_hex=$(sed -n 's/^iv=//p' "$key_file")
. "$PKG_ROOT/tests/seal_other.sh"

encrypt() { # encrypt FILE [KEY]: FILE sealed in place
    openssl enc -aes-256-cbc -K "${2:-$key_hex}" -iv "$iv_hex" -in "$1" -out "$work/sealed"
    cat "$work/sealed" >"$1"
}
make_file() { # make_file PATH SIZE [MODE]: random bytes
    mkdir -p "$(dirname "$1")"
    head -c "$2" /dev/urandom >"$1"
    chmod "${3:-644}" "$1"
}
note() { # note PATH: what PATH holds now is what it must hold afterwards
    mkdir -p "$(dirname "$expect/${1#/mnt/ramdisk/}")"
    cp "$1" "$expect/${1#/mnt/ramdisk/}"
}
decrypts() { # decrypts PATH: PATH (plaintext now) sealed, to come back
    note "$1"
    encrypt "$1"
}
fresh() {
    rm -rf "$setup" "$flash" "$expect" /usr/bin/verify_pkg /mnt/ramdisk/.pkg-unpack
    mkdir -p "$setup" "$expect"
}

failures=0
fail() {
    echo "FAIL: $run: $*" >&2
    failures=$((failures + 1))
}
says() { # says out|err TEXT: the run printed the line TEXT
    grep -qxF "$2" "$work/$1" || fail "no line \"$2\" on std$1"
}
says_part() { # says_part out|err TEXT
    grep -qF "$2" "$work/$1" || fail "no \"$2\" on std$1"
}

# valgrind_run NAME [PREFIX...]: pkg-unpack -d under memcheck, then the checks
# every run makes; more checks may follow before run_done. The run must end
# with status $run_status (0 unless set).
valgrind_run() {
    run=$1
    shift
    log=$work/$run.valgrind
    status=0
    "$@" valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect \
        --error-exitcode=1 --track-fds=yes --log-file="$log" \
        "${unpack:-$build/pkg-unpack}" -d </dev/null >"$work/out" 2>"$work/err" || status=$?
    [ $status -eq "${run_status:-0}" ] || fail "exit status $status"
    grep -q "ERROR SUMMARY: [1-9]" "$log" && fail "memory errors"
    grep -q "definitely lost: [1-9]\|indirectly lost: [1-9]" "$log" && fail "leaks"
    # Anything open at exit that pkg-unpack did not inherit was leaked.
    leaked=$(awk '/Open (file|AF_UNIX socket) descriptor/ { d = $0; getline;
        if ($0 !~ /inherited from parent/) print d }' "$log")
    [ -z "$leaked" ] || fail "descriptors left open: $leaked"
    # The key material alone outlives the run: two buffers of 1025 bytes.
    in_use=$(sed -n 's/.*in use at exit: *//p' "$log")
    [ "$in_use" = "2,050 bytes in 2 blocks" ] ||
        fail "in use at exit: $in_use, not the key material alone"
    (cd "$expect" && find . -type f) | while IFS= read -r f; do
        cmp -s "$expect/$f" "/mnt/ramdisk/$f" || echo "$f"
    done >"$work/wrong"
    [ ! -s "$work/wrong" ] || fail "not as expected afterwards: $(cat "$work/wrong")"
}
run_done() {
    if [ $failures -ne 0 ]; then
        for f in out err; do echo "--- std$f:"; cat "$work/$f"; done >&2
        echo "--- valgrind:" >&2
        cat "$log" >&2
        exit 1
    fi
    echo "valgrind: $run: clean; $(grep -c . "$work/out") lines on stdout," \
        "$(grep -c . "$work/err") on stderr; in use at exit: $in_use (the key material)"
}

# --- 1: a staged tree with every kind of entry; a flash image shorter than
# its trailer.
fresh
make_file "$setup/small" 1 755
decrypts "$setup/small"
make_file "$setup/sub/chunks" 600000 4750 # several read chunks
decrypts "$setup/sub/chunks"
: >"$setup/sub/only-padding" # decrypts to nothing
decrypts "$setup/sub/only-padding"
make_file "$setup/other-key" 100
seal_other "$setup/other-key"
note "$setup/other-key"
make_file "$setup/ragged" 32
encrypt "$setup/ragged"
printf x >>"$setup/ragged"
note "$setup/ragged"
: >"$setup/empty"
note "$setup/empty"
make_file "$setup/hard" 5000
decrypts "$setup/hard"
ln "$setup/hard" "$setup/sub/hard-again" # one inode, decrypted once
cp "$expect/setup/hard" "$expect/setup/sub/hard-again"
mkfifo "$setup/fifo"
ln -s small "$setup/link-to-file"
ln -s sub "$setup/link-to-dir"
ln -s nowhere "$setup/dangling"
make_file "$setup/install" 40 # excluded entries, left as they are
note "$setup/install"
make_file "$setup/release-list/inside" 48
note "$setup/release-list/inside"
name=$(printf '%0200d' 0)
long=$setup/long/$name/$name/$name/$name/$(printf '%0100d' 0)
make_file "$long/fits" 16
decrypts "$long/fits"
make_file "$long/$(printf '%0100d' 1)" 16 # the full path passes 1023 characters
encrypt "$long/$(printf '%0100d' 1)"
note "$long/$(printf '%0100d' 1)"
truncate -s 2G "$setup/sub/two-gib" # sparse: takes no room
printf abc >"$flash"
note "$flash"
valgrind_run tree
says out "Not a regular file: $setup/fifo"
says_part err "bad decrypt"
says_part err "wrong final block length"
says out "Path too long, skipped: $long/$(printf '%0100d' 1)"
says out "get file size fail (27:File too large)"
[ "$(stat -c %s "$setup/sub/two-gib")" = 2147483648 ] || fail "2 GiB file changed"
[ "$(stat -c %a "$setup/sub/chunks")" = 4750 ] || fail "mode not kept"
run_done

# --- 2: no staging directory, no flash image.
fresh
rmdir "$setup"
valgrind_run nothing-staged
says err "Can't open $setup"
says out "Open file fail $flash (2:No such file or directory)"
run_done

# --- 3: without the capabilities that let root past permission bits, as a
# stand-in for entries that cannot be opened: a locked directory and a file
# that cannot be opened for writing. A flash image of several chunks with
# its trailer, to decrypt.
fresh
make_file "$setup/locked/inside" 64
note "$setup/locked/inside"
chmod 000 "$setup/locked"
make_file "$setup/read-only" 64 444
encrypt "$setup/read-only"
note "$setup/read-only"
make_file "$setup/ok" 70000 600
decrypts "$setup/ok"
make_file "$flash" 300000 640
note "$flash"
encrypt "$flash"
printf 'TRAILER!' >>"$flash"
valgrind_run no-override setpriv --inh-caps=-dac_override,-dac_read_search \
    --bounding-set=-dac_override,-dac_read_search
says err "Can't open $setup/locked"
says out "Open file fail $setup/read-only (13:Permission denied)"
run_done

# --- 4: a flash image under another key, the verifier present; an empty
# staging directory. Then an image of the trailer alone.
fresh
make_file "$flash" 1000
seal_other "$flash"
note "$flash"
: >/usr/bin/verify_pkg
valgrind_run image-other-key
says_part err "bad decrypt"
run_done

fresh
printf 'TRAILER!' >"$flash"
note "$flash"
valgrind_run image-trailer-only
says_part err "wrong final block length"
run_done

# --- 5: a write failure part-way, as a full RAM disk makes it: the staging
# directory a small tmpfs of its own, filled up by the excluded "install", and
# a hole in the middle of a file of several chunks. The file is left part
# decrypted with its record (status 74); once there is room the next run
# finishes it. The hole reads as zeros, which decrypt as any ciphertext.
fresh
mount -t tmpfs -o size=2M,mode=755 full "$setup"
make_file "$setup/holed" 700000
encrypt "$setup/holed"
fallocate --punch-hole --offset 327680 --length 65536 "$setup/holed"
openssl enc -d -aes-256-cbc -K "$key_hex" -iv "$iv_hex" -in "$setup/holed" -out "$work/holed.plain"
cat /dev/zero >"$setup/install" 2>/dev/null || true
run_status=74
valgrind_run full-ram-disk
says out "fwrite fail (28:No space left on device)"
says out "Left part decrypted, a later run finishes it: $setup/holed"
says err "Run incomplete: 1 file left part decrypted, no hand-off"
run_done
rm "$setup/install"
mkdir -p "$expect/setup"
cp "$work/holed.plain" "$expect/setup/holed"
run_status=0
valgrind_run full-ram-disk-resumed
says out "Resuming an interrupted decryption: $setup/holed"
umount "$setup"
run_done
# --- 6: the same package run again: every file carries its mark and is left
# alone, the flash image among them; a hard link of a staged file as the
# flash image is decrypted once.
fresh
make_file "$setup/sub/whole-blocks" 4096
decrypts "$setup/sub/whole-blocks"
make_file "$setup/linked" 100
decrypts "$setup/linked"
ln "$setup/linked" "$flash"
cp "$expect/setup/linked" "$expect/flash.bin"
"$build/pkg-unpack" -d </dev/null >/dev/null 2>&1
valgrind_run again
says out "Already decrypted, left alone: 2 files"
run_done
# --- 7: pkg-unpack-trusted (the test trusted keys) over an unsigned
# package: refused by the verification before anything changes.
fresh
make_file "$setup/file" 100
encrypt "$setup/file"
note "$setup/file"
run_status=65
unpack=$build/pkg-unpack-trusted
valgrind_run trusted-unsigned
says out "Package fault: $setup/.pkg-manifest: missing: the package is not signed"
says out "Package refused: 1 fault against the signed manifest; nothing was changed"
run_done
echo "valgrind: 9 runs clean"

#!/bin/sh
# End-to-end: what a run decrypts, and with what. The staged tree with its
# links, odd entries, paths at the limit and a directory swapped under the
# walk; the flash image missing, short, a device or a second name; the key
# material and the crypto library's configuration.
#
#   walk.sh --list   the cases
#   walk.sh CASE     runs one; exits 0, 1 (failed) or 77 (skipped)
#
# The environment, the sandbox and the helpers the topics share: lib.sh.
set -eu

cases="no_staging staging_link no_flash key_failure verifier_no_trailer round_trip flash_device
    device_swapped_in swap_race deepest_tree path_limit crypto_config short_flash flash_hard_link
    dangling_link"
. "$(dirname "$0")/lib.sh"

case $name in
no_staging)
    stage
    rm -rf "$setup"
    seal
    run
    first_steps_done
    expect "flash image decrypted" cmp -s "$work/plain/flash.bin" "$flash"
    expect "walk reports the directory" [ "$(head -n 1 "$work/err")" = "Can't open /mnt/ramdisk/setup" ]
    expect "hand-off still happens: the shell misses check" grep -q "setup/check" "$work/err"
    expect "the shell's status" [ $status -eq 127 ]
    ;;
staging_link)
    # A link in the staging directory's place, as an archive can carry one:
    # refused, and said so, so that it does not read as nothing staged. The
    # tree it leads to stays as it is; a dangling link reads the same.
    stage
    seal
    mkdir -p /mnt/.sandbox/elsewhere
    mv "$setup" /mnt/.sandbox/elsewhere/setup
    cp -R --preserve=mode /mnt/.sandbox/elsewhere/setup "$work/sealed-setup"
    cp "$flash" "$work/sealed-flash"
    for to in /mnt/.sandbox/elsewhere/setup /mnt/.sandbox/nowhere; do
        rm -f "$setup"
        ln -s "$to" "$setup"
        cp "$work/sealed-flash" "$flash"
        run -d
        expect "$to: status 0" [ $status -eq 0 ]
        expect "$to: the walk's line, then why" [ "$(cat "$work/err")" = "Can't open /mnt/ramdisk/setup
A symbolic link, not followed: /mnt/ramdisk/setup" ]
        expect "$to: the flash image still decrypted" cmp -s "$work/plain/flash.bin" "$flash"
    done
    expect "the tree behind the link unchanged" same_tree "$work/sealed-setup" /mnt/.sandbox/elsewhere/setup
    ;;
no_flash)
    stage
    rm "$flash"
    seal
    run
    first_steps_done
    expect "staged files decrypted" same_tree "$work/plain/setup" "$setup"
    expect "missing image reported" \
        out_has "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)"
    # stdout is a file here, fully buffered: the message must still come first.
    expect "decryption's output before the hand-off's" \
        [ "$(line_of "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)" out)" = 1 ]
    expect "check ran and missed the image" out_has "check: flash image not readable"
    expect "check's status" [ $status -eq 1 ]
    ;;
key_failure)
    [ -n "${PKG_FAIL_CALLOC:-}" ] || { echo "$name: skipped, no preload"; exit 77; }
    if file -L "$PKG_UNPACK" | grep -q 'statically linked'; then
        echo "$name: skipped, a static pkg-unpack takes no preload"
        exit 77
    fi
    stage
    seal
    cp -R --preserve=mode "$setup" "$work/sealed-setup"
    cp "$flash" "$work/sealed-flash.bin"
    preload=LD_PRELOAD
    # qemu-user hands this one to the emulated program only.
    [ -z "${PKG_EMULATOR:-}" ] || { preload=QEMU_SET_ENV && PKG_FAIL_CALLOC="LD_PRELOAD=$PKG_FAIL_CALLOC"; }
    export "$preload=$PKG_FAIL_CALLOC"
    run
    unset "$preload"
    first_steps_done
    upgraders killed
    expect "status 255" [ $status -eq 255 ]
    expect "nothing decrypted" same_tree "$work/sealed-setup" "$setup"
    expect "flash image untouched" cmp -s "$work/sealed-flash.bin" "$flash"
    expect "no hand-off, no message" [ ! -s "$work/out" ]
    ;;
verifier_no_trailer)
    stage
    seal --no-trailer
    : >/usr/bin/verify_pkg # present, not even executable
    run -d
    first_steps_done
    expect "decrypted, image without trailer" decrypted
    expect "status 0" [ $status -eq 0 ]
    ;;
round_trip)
    # Sizes around the block length, modes with set-ID and sticky bits, an
    # empty file, names to trip a walk, excluded names deeper down.
    mkdir -p "$setup/a b/c" "$setup/.hidden"
    for size in 1 15 16 17 4097 100000; do
        head -c $size /dev/urandom >"$setup/a b/c/$size"
    done
    printf 'one\n' >"$setup/.hidden/install"
    printf 'two\n' >"$setup/a b/release-list"
    printf 'top\n' >"$setup/install"
    printf 'top\n' >"$setup/release-list"
    : >"$setup/empty"
    chmod 600 "$setup/a b/c/1"
    chmod 4755 "$setup/a b/c/15"
    chmod 2750 "$setup/a b/c/16"
    chmod 1777 "$setup/a b/c/17"
    chmod 400 "$setup/a b/c/4097"
    chmod 700 "$setup/a b"
    head -c 5000 /dev/urandom >"$flash"
    chmod 640 "$flash"
    seal
    expect "sealed: differs from the plaintext" eval '! cmp -s "$work/plain/setup/a b/c/17" "$setup/a b/c/17"'
    run -d
    expect "status 0" [ $status -eq 0 ]
    expect "the original tree back, modes and all" decrypted
    expect "flash image mode kept" [ "$(stat -c %a "$flash")" = 640 ]
    expect "no message on stdout" [ ! -s "$work/out" ]
    ;;
crypto_config)
    no_preload "${PKG_PROVIDER:-}"
    stage
    seal
    keep_sealed
    cat >"$work/openssl.cnf" <<CNF
openssl_conf = init
[init]
providers = providers
[providers]
record = record_provider
default = default_provider
[record_provider]
module = $PKG_PROVIDER
activate = 1
[default_provider]
activate = 1
CNF
    export OPENSSL_CONF="$work/openssl.cnf" PKG_PROVIDER_RECORD=/mnt/.sandbox/provider.loaded
    run -d
    expect "the configuration's provider loaded" [ -e /mnt/.sandbox/provider.loaded ]
    expect "decrypted with it" decrypted
    rm -rf "$setup" "$flash"
    cp -R --preserve=mode "$work/sealed-copy/setup" "$setup"
    cp "$work/sealed-copy/flash.bin" "$flash"
    printf 'openssl_conf = init\n[init\nproviders = nowhere\n' >"$work/openssl.cnf"
    run -d
    expect "a broken configuration does not stop decryption" decrypted
    OPENSSL_CONF=/mnt/.sandbox/missing.cnf
    run -d
    expect "a missing one is passed over" [ ! -s "$work/err" ]
    unset OPENSSL_CONF PKG_PROVIDER_RECORD
    ;;
short_flash)
    stage
    seal
    printf 'abc' >"$flash"
    run -d
    expect "image untouched" [ "$(cat "$flash")" = abc ]
    expect "says why" out_has "Flash image shorter than its trailer: /mnt/ramdisk/flash.bin"
    ;;
flash_hard_link)
    stage
    rm "$flash"
    seal
    ln "$setup/etc/version" "$flash"
    run -d
    expect "decrypted once" cmp -s "$work/plain/setup/etc/version" "$flash"
    expect "no message" eval '[ ! -s "$work/out" ] && [ ! -s "$work/err" ]'
    ;;
dangling_link)
    # Links are never followed, but one that leads nowhere is named, an
    # excluded name too; a link that leads somewhere is passed over without a
    # word. Every link stays as it was.
    stage
    rm "$setup/install"
    seal
    ln -s nowhere "$setup/bin/dangling"
    ln -s loop "$setup/loop"
    ln -s /mnt/.sandbox/nowhere "$setup/install"
    ln -s hello "$setup/bin/good"
    ln -s ../etc "$setup/bin/good-dir"
    listing "$setup" | grep '^l' >"$work/links-before"
    run -d
    expect "status 0" [ $status -eq 0 ]
    expect "the dangling ones named, nothing else" [ "$(sort "$work/out")" = "Unable to stat file: $setup/bin/dangling
Unable to stat file: $setup/install
Unable to stat file: $setup/loop" ]
    expect "nothing on stderr" [ ! -s "$work/err" ]
    expect "the links as they were" [ "$(listing "$setup" | grep '^l')" = "$(cat "$work/links-before")" ]
    rm "$setup/bin/dangling" "$setup/loop" "$setup/install" "$setup/bin/good" "$setup/bin/good-dir"
    expect "the rest decrypted" decrypted
    ;;
flash_device)
    # A device node as the flash image and one in the tree: looked at,
    # reported, never opened for reading or writing, so no driver runs.
    # Every open of the run is recorded by a preload.
    no_preload "${PKG_RECORD_OPENS:-}"
    stage
    mknod "$setup/device" c 1 3 2>/dev/null || { echo "$name: skipped, mknod refused"; exit 77; }
    seal
    rm "$flash"
    mknod "$flash" c 1 3
    PKG_OPEN_LOG=$work/opens
    export PKG_OPEN_LOG
    with_preload "$PKG_RECORD_OPENS" -d
    unset PKG_OPEN_LOG
    expect "status 0" [ $status -eq 0 ]
    expect "staged files decrypted" same_tree "$work/plain/setup" "$setup"
    expect "image reported" out_has "Not a regular file: $flash"
    expect "device in the tree reported" out_has "Not a regular file: $setup/device"
    expect "image still a device" [ -c "$flash" ]
    expect "the opens were recorded" grep -qxF "readwrite $setup/check" "$work/opens"
    expect "no device opened" eval '! grep -E "^(read|write|readwrite) ($flash|$setup/device)\$" "$work/opens"'
    ;;
device_swapped_in)
    # A staged file's name swapped for a device node between the walk's look
    # and its open (the race won every time by the preload): the device is
    # never opened for reading or writing, so no driver runs.
    no_preload "${PKG_RECORD_OPENS:-}"
    stage
    head -c 100 /dev/urandom >"$setup/victim"
    seal
    mknod /mnt/ramdisk/swapped c 1 3 2>/dev/null || { echo "$name: skipped, mknod refused"; exit 77; }
    # The second look: the first is the count of the package's files that
    # sizes the marks, the second the decryption's own.
    PKG_OPEN_LOG=$work/opens PKG_SWAP_LOOKED=victim PKG_SWAP_AT=2 \
        PKG_SWAP_FROM=/mnt/ramdisk/swapped PKG_SWAP_TO=$setup/victim
    export PKG_OPEN_LOG PKG_SWAP_LOOKED PKG_SWAP_AT PKG_SWAP_FROM PKG_SWAP_TO
    with_preload "$PKG_RECORD_OPENS" -d
    unset PKG_OPEN_LOG PKG_SWAP_LOOKED PKG_SWAP_AT PKG_SWAP_FROM PKG_SWAP_TO
    expect "status 0" [ $status -eq 0 ]
    expect "the swap happened" [ -c "$setup/victim" ]
    expect "reported" out_has "Changed while being opened, left alone: $setup/victim"
    expect "the opens were recorded" grep -qxF "readwrite $setup/check" "$work/opens"
    expect "the device never opened" eval '! grep -E "^(read|write|readwrite) $setup/victim\$" "$work/opens"'
    ;;
swap_race)
    # A process that can write into the staging tree swaps a staged
    # directory with a link to a directory outside the RAM disk, over and
    # over, during several runs. The outside files are ciphertext under the
    # package key, the worst case: not one of them may change.
    outside=/mnt/.sandbox/outside
    mkdir -p "$setup/d" "$outside"
    i=0
    while [ $i -lt 200 ]; do
        printf 'staged %d\n' $i >"$setup/d/f$i"
        printf 'outside %d\n' $i >"$outside/f$i"
        encrypt "$outside/f$i" "$work/sealed"
        cat "$work/sealed" >"$outside/f$i"
        i=$((i + 1))
    done
    seal
    cp -R --preserve=mode "$outside" "$work/outside"
    ln -s "$outside" "$setup/swap"
    # shellcheck disable=SC2086
    ${PKG_EMULATOR:-} "$PKG_SWAP_DIRS" "$setup/d" "$setup/swap" "$work/swap.pid" \
        >"$work/swaps" 2>"$work/swap.err" &
    wait_until [ -s "$work/swap.pid" ]
    statuses=""
    for _ in 1 2 3 4 5; do
        run -d
        statuses="$statuses$status"
    done
    kill -TERM "$(cat "$work/swap.pid")"
    wait
    expect "every run status 0" [ "$statuses" = 00000 ]
    expect "the swapper swapped" [ "$(cat "$work/swaps")" -gt 0 ]
    expect "the swapper met no error" [ ! -s "$work/swap.err" ]
    expect "no outside file changed" same_tree "$work/outside" "$outside"
    ;;
path_limit)
    # The camera holds a full path in 1024 bytes: a file whose path is 1023
    # bytes long is decrypted, one of 1024 is skipped and left sealed.
    # pkg-seal refuses to seal the longer one, so openssl seals it here.
    stage
    long=$(printf '%0200d' 0 | tr 0 z)
    dir=$setup/$long/$long/$long/$long
    mkdir -p "$dir"
    fits=$dir/$(printf '%0200d' 0 | tr 0 f)
    over=$dir/$(printf '%0201d' 0 | tr 0 o)
    echo fits >"$fits"
    seal
    echo over >"$work/over"
    encrypt "$work/over" "$over"
    cp "$over" "$work/over.sealed"
    run
    expect "the path is 1023 bytes long" [ ${#fits} -eq 1023 ]
    expect "status 0" [ $status -eq 0 ]
    expect "over the limit: said" out_has "Path too long, skipped: $over"
    expect "over the limit: left sealed" cmp -s "$work/over.sealed" "$over"
    rm "$over"
    expect "the rest, the path of 1023 bytes too, decrypted" decrypted
    # What the run does after it: the hand-off goes ahead over the skipped
    # file, as it always has; a camera with trusted keys refuses the
    # package first (signed.sh forge_path_over_limit).
    expect "the hand-off went ahead" out_has "patch: done"
    ;;
deepest_tree)
    # The deepest tree a full path of 1023 characters allows, a file at
    # every level, on a stack of 256 KiB.
    command -v prlimit >/dev/null || { echo "$name: skipped, no prlimit"; exit 77; }
    dir=$setup/d
    while [ ${#dir} -le 1021 ]; do
        mkdir -p "$dir"
        printf 'level %d\n' ${#dir} >"$dir/f"
        dir=$dir/d
    done
    head -c 1000 /dev/urandom >"$flash"
    seal
    # qemu-user gives the emulated program a stack of its own, of the size
    # QEMU_STACK_SIZE says; the emulator itself keeps its stack.
    limit="prlimit --stack=262144"
    [ -z "${PKG_EMULATOR:-}" ] || { limit="" && QEMU_STACK_SIZE=262144 && export QEMU_STACK_SIZE; }
    # shellcheck disable=SC2086
    $limit ${PKG_EMULATOR:-} "$PKG_UNPACK" -d <"$work/stdin" >"$work/out" 2>"$work/err" &&
        status=0 || status=$?
    unset QEMU_STACK_SIZE
    expect "status 0" [ $status -eq 0 ]
    expect "every file decrypted" decrypted
    expect "no message" [ ! -s "$work/out" ]
    ;;
esac
finish

#!/bin/sh
# End-to-end: a run after an earlier one, killed part-way (at chosen
# points, at every call), restaged in place, or ended; the records and marks
# that tell a resume from a fresh start and plaintext from ciphertext, and a
# run without room for them.
#
#   reruns.sh --list   the cases
#   reruns.sh CASE     runs one; exits 0, 1 (failed) or 77 (skipped)
#
# The environment, the sandbox and the helpers the topics share: lib.sh.
set -eu

cases="run_again kill_points kill_points_ramfs kill_every_call kill_every_call_ramfs floor
    restaged_in_place run_again_ramfs rerun_late_reader rerun_without_records records_unavailable
    records_no_room"
. "$(dirname "$0")/lib.sh"

on_ramfs() { # the RAM disk a ramfs: no size, no extended attributes
    umount /mnt/ramdisk
    mount -t ramfs -o mode=755 ramdisk /mnt/ramdisk
}
restage() { # the sealed copy staged again, and no state of earlier runs
    rm -rf "$setup" "$flash" /mnt/ramdisk/.pkg-unpack*
    cp -R --preserve=mode "$work/sealed-copy/setup" "$setup"
    cp "$work/sealed-copy/flash.bin" "$flash"
    : >/mnt/ramdisk/flash.pkg
}

case $name in
run_again | run_again_ramfs)
    # Whole blocks whose last one decrypts to valid padding: only the mark
    # tells the plaintext from ciphertext. ramfs keeps no extended
    # attribute, as a tmpfs built without them.
    [ $name = run_again ] || on_ramfs
    stage
    head -c 1008 /dev/urandom >"$work/blocks"
    head -c 15 /dev/urandom >"$work/z"
    printf '\001' >>"$work/z"
    tail -c 16 "$work/blocks" >"$work/before"
    perl -e 'open A, "<", $ARGV[0]; open B, "<", $ARGV[1]; binmode A; binmode B;
        read A, $a, 16; read B, $b, 16; print $a ^ $b' "$work/z" "$work/before" |
        openssl enc -aes-256-ecb -nopad -K "$key_hex" >"$work/last"
    cat "$work/blocks" "$work/last" >"$setup/crafted"
    seal
    run -d
    expect "first run decrypts" decrypted
    run -d
    expect "second run changes nothing" decrypted
    # Every file but install and release-list, the image among them.
    count=$(($(find "$setup" -type f | wc -l) - 2 + 1))
    expect "one line for the files left alone" \
        [ "$(cat "$work/out")" = "Already decrypted, left alone: $count files" ]
    expect "status 0" [ $status -eq 0 ]
    ;;
kill_points | kill_points_ramfs)
    # A run killed outright at each point of a file's decryption, then run
    # again: every file ends exact, the one in hand finished where it stood.
    # Each row: the file in hand, then the preload's settings.
    no_preload "${PKG_SIGNAL_SHIM:-}"
    [ $name = kill_points ] || on_ramfs
    large=$setup/large
    while read -r row in_hand settings; do
        rm -rf "$setup" "$flash" "$work/plain" "$state"
        kill_package
        # shellcheck disable=SC2086
        with_shim PKG_SIGNAL=9 $settings -- -d
        expect "$row: killed" [ $status -eq 137 ]
        run -d
        expect "$row: the second run ends well" [ $status -eq 0 ]
        expect "$row: it says what it resumed" out_has "Resuming an interrupted decryption: $in_hand"
        expect "$row: every file exact" decrypted
        expect "$row: the mode given back" [ "$(stat -c %a "$large")" = 4750 ]
        run -d
        expect "$row: a third run leaves all alone" \
            grep -qx "Already decrypted, left alone: [0-9]* files" "$work/out"
    done <<ROWS
first-chunk $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=1
middle-chunk $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5
partial-write $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5 PKG_SIGNAL_WRITTEN=40960
partial-first-write $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=1 PKG_SIGNAL_WRITTEN=4096
record-write $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=4 PKG_SIGNAL_THEN=/.pkg-unpack/ PKG_SIGNAL_WRITTEN=200
record-written $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=4 PKG_SIGNAL_THEN=/.pkg-unpack/ PKG_SIGNAL_WRITTEN=4096
after-last-chunk $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=8 PKG_SIGNAL_WRITTEN=999999999
after-truncation $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AFTER=ftruncate
after-mode $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AFTER=fchmod
image-middle $flash PKG_SIGNAL_PATH=flash.bin PKG_SIGNAL_AT_WRITE=3 PKG_SIGNAL_WRITTEN=8192
image-truncation $flash PKG_SIGNAL_PATH=flash.bin PKG_SIGNAL_AFTER=ftruncate
ROWS
    # A write that fails part-way: no roll-back, the file is left with its
    # record and named, the run ends without a hand-off, the next finishes it.
    rm -rf "$setup" "$flash" "$work/plain" "$state"
    stage # the sample's image, which check reads
    head -c $((2 * 1024 * 1024)) /dev/urandom >"$large"
    seal
    with_shim PKG_FAIL_ERRNO=28 PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=3 --
    expect "failed write: status 74" [ $status -eq 74 ]
    expect "failed write: named" out_has "Left part decrypted, a later run finishes it: $large"
    expect "failed write: says why it stops" grep -qxF \
        "Run incomplete: 1 file left part decrypted, no hand-off" "$work/err"
    expect "failed write: no hand-off" no_handoff
    run
    expect "failed write: the next run hands off" [ $status -eq 0 ]
    expect "failed write: resumed" out_has "Resuming an interrupted decryption: $large"
    expect "failed write: every file exact" decrypted
    ;;
kill_every_call | kill_every_call_ramfs)
    # Every kill point, not a chosen few: a run killed right before and
    # right after each of its calls that change the RAM disk, then run again,
    # must leave every file exact. Then the retry of a run killed inside the
    # large file is itself killed at each of its own calls, then run again:
    # as it resumes, and with the package staged again in place before it.
    # PKG_KILL_CROSS=1 kills the retry of every first kill point at each of
    # its calls as well (some thousands of runs).
    no_preload "${PKG_KILL_SHIM:-}"
    [ $name = kill_every_call ] || on_ramfs
    mkdir -m 755 "$setup"
    head -c 20000 /dev/urandom >"$setup/one"           # one chunk
    head -c $((2 * 1024 * 1024 - 5)) /dev/urandom >"$setup/large" # eight chunks
    chmod 4750 "$setup/large"
    head -c $((1024 * 1024 - 100)) /dev/urandom >"$flash" # four chunks and the trailer
    seal
    keep_sealed
    restage
    with_kill 0 before -d
    expect "counted run" [ $status -eq 0 ]
    calls=$(cat "$work/calls")
    expect "calls counted" [ "$calls" -gt 20 ]
    points=0
    # every_point LABEL CALLS PREPARE: for each side and each of CALLS calls,
    # PREPARE, the run killed there, then a run that must end well.
    every_point() {
        for side in before after; do
            n=1
            while [ $n -le "$2" ]; do
                $3
                with_kill $n $side -d
                expect "$1$side call $n: killed" [ $status -eq 137 ]
                run -d
                expect "$1$side call $n: the next run ends well" [ $status -eq 0 ]
                expect "$1$side call $n: every file exact" decrypted
                points=$((points + 1))
                n=$((n + 1))
            done
        done
    }
    every_point "" "$calls" restage
    # The retry killed: the first run killed halfway, inside the large file
    # (made again each time: the records go by the files' inodes).
    first=$((calls / 2))
    back_to_killed() {
        restage
        with_kill $first before -d
    }
    back_to_killed
    with_kill 0 before -d
    expect "retry counted" [ $status -eq 0 ]
    expect "retry resumes" grep -qx "Resuming an interrupted decryption: .*" "$work/out"
    retry_calls=$(cat "$work/calls")
    every_point "retry, " "$retry_calls" back_to_killed
    # The same package staged again over the same files, as cat over them
    # does: a fresh package, each file decrypted from its start.
    restaged_after_kill() {
        back_to_killed
        (cd "$work/sealed-copy" && find . -type f) | while IFS= read -r f; do
            cat "$work/sealed-copy/$f" >"/mnt/ramdisk/$f"
        done
    }
    restaged_after_kill
    with_kill 0 before -d
    expect "restaged retry counted" [ $status -eq 0 ]
    expect "restaged retry decrypts from the start" eval '! grep -q "^Resuming" "$work/out"'
    restaged_calls=$(cat "$work/calls")
    every_point "restaged, " "$restaged_calls" restaged_after_kill
    if [ "${PKG_KILL_CROSS:-}" = 1 ]; then
        for first_side in before after; do
            first_n=1
            while [ $first_n -le "$calls" ]; do
                killed_first() {
                    restage
                    with_kill $first_n $first_side -d
                }
                killed_first
                with_kill 0 before -d
                every_point "$first_side call $first_n, then " "$(cat "$work/calls")" killed_first
                first_n=$((first_n + 1))
            done
        done
    fi
    echo "$name: $points kill points ($calls calls in a run, $retry_calls in the retry," \
        "$restaged_calls in the restaged retry)"
    ;;
floor)
    # A record that cannot be trusted: the file is named and left as it is,
    # never decrypted again from its start, and no run hands it on.
    no_preload "${PKG_SIGNAL_SHIM:-}"
    large=$setup/large
    chunk=262144
    while read -r row why; do
        rm -rf "$setup" "$flash" "$work/plain" "$work/sealed-copy" "$state"
        kill_package
        keep_sealed
        with_shim PKG_SIGNAL=9 PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5 -- -d
        case $row in
        torn-page) # the first block of a page of the chunk in flight changed
            printf 'sixteen bytes!!!' | dd of="$large" bs=1 seek=$((4 * chunk + 3 * 4096)) \
                conv=notrunc 2>/dev/null ;;
        esac
        cp "$large" "$work/large.before"
        for again in second third; do
            run
            expect "$row, $again run: status 74" [ $status -eq 74 ]
            expect "$row, $again run: named" out_has "$why: $large"
            expect "$row, $again run: says why it stops" grep -qxF \
                "Run incomplete: 1 file left part decrypted, no hand-off" "$work/err"
            expect "$row, $again run: no check, no patch" no_handoff
            expect "$row, $again run: the file left as it was" cmp -s "$work/large.before" "$large"
        done
        rm "$large" "$work/plain/setup/large"
        expect "$row: every other file decrypted" decrypted
    done <<ROWS
torn-page Torn page in an interrupted decryption, left alone
ROWS
    ;;
restaged_in_place)
    # A run killed inside a file, then a file staged again in place (the
    # same inode, as cp or cat over it does), one chunk or eight. The same
    # package again is a fresh package: the file is decrypted from its start
    # and the run hands off. Another file of the same sealed length is not
    # the one the record describes: it goes to the floor ungarbled. Each
    # row: what is staged again, the file, its length, the preload's settings.
    no_preload "${PKG_SIGNAL_SHIM:-}"
    while read -r row copy file length settings; do
        rm -rf "$setup" "$flash" "$work/plain" "$state"
        stage
        head -c "$length" /dev/urandom >"$setup/$file"
        cp "$setup/$file" "$work/own"
        encrypt "$work/own" "$work/own.sealed"
        seal
        # shellcheck disable=SC2086
        with_shim PKG_SIGNAL=9 $settings -- -d
        expect "$row: killed" [ $status -eq 137 ]
        if [ "$copy" = other ]; then
            head -c "$length" /dev/urandom >"$work/other"
            encrypt "$work/other" "$work/other.sealed"
            cat "$work/other.sealed" >"$setup/$file"
            run
            expect "$row: status 74" [ $status -eq 74 ]
            expect "$row: named" out_has "Decryption record does not match the file, left alone: $setup/$file"
            expect "$row: no check, no patch" no_handoff
            expect "$row: the file left as staged" cmp -s "$work/other.sealed" "$setup/$file"
            continue
        fi
        # Staged again twice, the second time over a file the first
        # restage's run was killed in.
        for again in first second; do
            inode=$(stat -c %i "$setup/$file")
            cat "$work/own.sealed" >"$setup/$file"
            expect "$row, $again: the same inode" [ "$(stat -c %i "$setup/$file")" = "$inode" ]
            [ $again = second ] || {
                # shellcheck disable=SC2086
                with_shim PKG_SIGNAL=9 $settings -- -d
                expect "$row, $again: killed again" [ $status -eq 137 ]
            }
        done
        run
        expect "$row: status 0" [ $status -eq 0 ]
        expect "$row: patch ran" grep -qx "patch: hello from the sample package" "$work/out"
        expect "$row: every file exact" decrypted
    done <<ROWS
one-chunk-other other one 20000 PKG_SIGNAL_PATH=setup/one PKG_SIGNAL_AT_WRITE=1
eight-chunks-other other large $((2 * 1024 * 1024 - 5)) PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5
one-chunk-same same one 20000 PKG_SIGNAL_PATH=setup/one PKG_SIGNAL_AT_WRITE=1
eight-chunks-same same large $((2 * 1024 * 1024 - 5)) PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5
ROWS
    ;;
records_unavailable)
    # No room for the records when the run starts (no_room_for_records's
    # rows). Every file is decrypted all the same, the run says once
    # what that costs, and hands off.
    unsafe="Records cannot be kept on /mnt/ramdisk (28:No space left on device): decrypting without them, a kill or a second run of this package is now unsafe"
    for row in few_inodes full_no_remount; do
        umount /mnt/ramdisk
        mount -t tmpfs -o size=64M,mode=755 ramdisk /mnt/ramdisk
        rm -rf "$work/plain"
        stage
        seal
        rm -rf "$work/sealed-copy"
        keep_sealed
        no_room_for_records $row "$work/sealed-copy"
        run
        expect "$row: status 0" [ $status -eq 0 ]
        expect "$row: says it once" [ "$(grep -cxF "$unsafe" "$work/err")" = 1 ]
        expect "$row: no file named" eval '! grep -q "not started\|left alone" "$work/out"'
        expect "$row: patch ran" grep -qx "patch: hello from the sample package" "$work/out"
        expect "$row: every file decrypted" decrypted
        room_back
    done
    ;;
rerun_without_records)
    # A rerun after the records were lost (a reboot, say) meets plaintext in
    # every file: each error is printed whole once, the files that fail
    # alike after it are counted in one line at the end, and every file is
    # left as it is.
    stage
    seal
    run -d
    expect "first run" [ $status -eq 0 ]
    rm -rf $state
    run -d
    expect "status 0" [ $status -eq 0 ]
    files=$(($(find "$setup" -type f | wc -l) - 2 + 1))
    errors=$(grep -c ":error:" "$work/err")
    more=$(sed -n 's/^…and \([0-9]*\) more files with the same error$/\1/p' "$work/err")
    expect "each error once" [ "$errors" -le 2 ]
    expect "the rest counted" [ "$((errors + ${more:-0}))" -eq "$files" ]
    expect "the count last" [ "$(tail -n 1 "$work/err")" = "…and $more more files with the same error" ]
    expect "every file left as it was" decrypted
    ;;
records_no_room)
    # Records that cannot grow still count for every file they name. Before
    # the RAM disk fills up and its remount is refused: a -d run killed
    # inside a file of eight chunks, which the full run then resumes; or a
    # -d run that ends well, after which the full run leaves every file
    # alone, a plaintext that is itself a sealed blob included. No file
    # goes without its record or mark, so nothing unsafe is said.
    no_preload "${PKG_SIGNAL_SHIM:-}"
    large=$setup/large
    unsafe="Records cannot be kept on /mnt/ramdisk (28:No space left on device): decrypting without them, a kill or a second run of this package is now unsafe"
    while read -r row first; do
        umount /mnt/ramdisk
        mount -t tmpfs -o size=64M,mode=755 ramdisk /mnt/ramdisk
        rm -rf "$work/plain"
        stage # the sample's image, which check reads
        head -c $((2 * 1024 * 1024 - 5)) /dev/urandom >"$large"
        printf 'an inner secret\n' >"$work/inner"
        encrypt "$work/inner" "$setup/blob"
        seal
        case $first in
        killed)
            with_shim PKG_SIGNAL=9 PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5 -- -d
            expect "$row: killed" [ $status -eq 137 ] ;;
        whole)
            run -d
            expect "$row: -d ends well" [ $status -eq 0 ]
            # A mark's room for each file of the package and the image, not
            # for every inode in use on the RAM disk.
            marks_room=$((64 * ($(find "$setup" -type f | wc -l) + 1)))
            expect "$row: marks sized from the package" [ "$(stat -c %s $state/marks)" = $marks_room ] ;;
        esac
        no_room_for_records full_no_remount
        run
        room_back
        expect "$row: status 0" [ $status -eq 0 ]
        case $first in
        killed) expect "$row: resumed" out_has "Resuming an interrupted decryption: $large" ;;
        whole) expect "$row: every file left alone" grep -qx "Already decrypted, left alone: [0-9]* files" "$work/out" ;;
        esac
        expect "$row: nothing unsafe said" eval '! grep -qxF "$unsafe" "$work/err"'
        expect "$row: patch ran" grep -qx "patch: hello from the sample package" "$work/out"
        expect "$row: every file exact" decrypted
    done <<ROWS
kill-then-full killed
d-then-full whole
ROWS
    ;;
rerun_late_reader)
    # A rerun over 2,000 files into a pipe whose reader reads only once the
    # run has ended: one line, so the run never waits on the reader.
    stage
    i=0
    while [ $i -lt 2000 ]; do
        [ $((i % 100)) -ne 0 ] || mkdir -p "$setup/many/$((i / 100))"
        printf 'file %d\n' $i >"$setup/many/$((i / 100))/f$i"
        i=$((i + 1))
    done
    seal
    run -d
    expect "first run" [ $status -eq 0 ]
    rm -f "$work/ended"
    # shellcheck disable=SC2016
    { ${PKG_EMULATOR:-} "$PKG_UNPACK" -d <"$work/stdin" 2>"$work/err"; echo $? >"$work/ended"; } | {
        tries=0
        while [ ! -e "$work/ended" ] && [ $tries -lt 3000 ]; do
            tries=$((tries + 1))
            sleep 0.01
        done
        [ -e "$work/ended" ] && echo ended >"$work/ended-first"
        cat >"$work/out"
    }
    expect "the run ended before its reader read" [ -e "$work/ended-first" ]
    expect "status 0" [ "$(cat "$work/ended")" = 0 ]
    count=$(($(find "$setup" -type f | wc -l) - 2 + 1))
    expect "one line" [ "$(cat "$work/out")" = "Already decrypted, left alone: $count files" ]
    ;;
esac
finish

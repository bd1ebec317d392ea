#!/bin/sh
# End-to-end: the run lock and the state directory on the RAM disk. Runs at
# once, a lock held or made by others, odd entries at its names, squatters,
# modes changed by root's tools, a RAM disk read-only or full.
#
#   lock.sh --list   the cases
#   lock.sh CASE     runs one; exits 0, 1 (failed) or 77 (skipped)
#
# The environment, the sandbox and the helpers the topics share: lib.sh.
set -eu

cases="run_busy lock_not_theirs runs_at_once lock_dir lock_device lock_fifo lock_read_only lock_full
    squat_dir squat_file squat_fifo squat_link state_repaired state_live_chmod state_file_link
    state_bind_mount squat_loop squat_tree_killed state_renamable"
. "$(dirname "$0")/lib.sh"

held() { ! flock -n "$1" true; } # held FILE: somebody holds a lock on FILE

case $name in
state_repaired)
    # Modes changed by root's own tools after a kill inside a file: the state
    # is repaired, never thrown away, and the retry resumes from its record
    # and keeps every mark. Each row: what was changed.
    no_preload "${PKG_SIGNAL_SHIM:-}"
    large=$setup/large
    while read -r row command; do
        rm -rf "$setup" "$flash" "$work/plain" "$state"
        kill_package
        with_shim PKG_SIGNAL=9 PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5 -- -d
        expect "$row: killed" [ $status -eq 137 ]
        # shellcheck disable=SC2086
        $command
        run -d
        expect "$row: status 0" [ $status -eq 0 ]
        expect "$row: resumed" out_has "Resuming an interrupted decryption: $large"
        expect "$row: nothing on stderr" [ ! -s "$work/err" ]
        expect "$row: every file exact" eval '(cd "$work/plain" && find . -type f) | while IFS= read -r f; do
            cmp -s "$work/plain/$f" "/mnt/ramdisk/$f" || exit 1; done'
        expect "$row: the directory set back" [ "$(stat -c '%u %a' $state)" = "0 700" ]
        for f in lock handoff progress marks; do
            expect "$row: $f kept, set back" eval '[ -f $state/$f ] && [ "$(stat -c "%u %a %h" $state/$f)" = "0 600 1" ]'
        done
    done <<ROWS
all-readable chmod -R a+rX /mnt/ramdisk
lock chmod 0644 /mnt/ramdisk/.pkg-unpack/lock
handoff chmod 0644 /mnt/ramdisk/.pkg-unpack/handoff
progress chmod 0644 /mnt/ramdisk/.pkg-unpack/progress
marks chmod 0644 /mnt/ramdisk/.pkg-unpack/marks
ROWS
    ;;
state_live_chmod)
    # The state directory opened to all while a run holds its lock (flock
    # stands in for it): a second run sets the mode back and stands back,
    # the lock and the directory kept.
    stage
    seal
    keep_sealed
    mkdir -m 700 $state
    (umask 077 && : >$lock)
    inode=$(stat -c %i $state):$(stat -c %i $lock)
    flock $lock sleep 30 &
    holder=$!
    wait_until held $lock
    chmod 0755 $state
    run -d
    expect "status 75" [ $status -eq 75 ]
    expect "says so" [ "$(cat "$work/err")" = "Another run is in progress on /mnt/ramdisk" ]
    expect "the directory and the lock kept" [ "$(stat -c %i $state):$(stat -c %i $lock)" = "$inode" ]
    expect "the mode set back" [ "$(stat -c %a $state)" = 700 ]
    expect "still held" held $lock
    expect "nothing decrypted" same_tree "$work/sealed-copy/setup" "$setup"
    kill $holder
    wait $holder 2>/dev/null || true
    ;;
state_file_link)
    # A second name on flash.bin at each of the run's file names: never
    # written, never given another mode; the run makes its own file. A lock
    # with a second name that is held keeps the run out (the last row).
    while read -r row held_too; do
        rm -rf "$setup" "$flash" "$work/plain" "$state"
        stage
        seal
        chmod 0640 "$flash"
        cp -p "$flash" "$work/flash.sealed"
        mkdir -m 700 $state
        ln "$flash" "$state/$row"
        holder=
        if [ "$held_too" = held ]; then
            flock "$flash" sleep 30 &
            holder=$!
            wait_until held "$flash"
        fi
        run -d
        if [ -n "$holder" ]; then
            kill $holder
            wait $holder 2>/dev/null || true
            expect "$row, held: status 75" [ $status -eq 75 ]
            expect "$row, held: says so" [ "$(cat "$work/err")" = "Another run is in progress on /mnt/ramdisk" ]
            expect "$row, held: the image as staged" cmp -s "$work/flash.sealed" "$flash"
            continue
        fi
        expect "$row: status 0" [ $status -eq 0 ]
        expect "$row: every file exact" decrypted
        expect "$row: the image's mode kept" [ "$(stat -c '%a %h' "$flash")" = "640 1" ]
        expect "$row: a file of the run's own" eval \
            '[ -f "$state/$row" ] && [ "$(stat -c "%u %a %h" "$state/$row")" = "0 600 1" ]'
    done <<ROWS
marks -
progress -
handoff -
lock -
lock held
ROWS
    ;;
state_bind_mount)
    # A bind mount of the same tmpfs inside what the run removes: never
    # entered, its source kept; the run goes on.
    stage
    seal
    mkdir -p /mnt/ramdisk/source $state/left/a/bound
    chmod 700 $state
    echo kept >/mnt/ramdisk/source/f
    mount --bind /mnt/ramdisk/source $state/left/a/bound ||
        { echo "$name: skipped, no bind mount"; exit 77; }
    run -d
    umount $state/left/a/bound
    expect "status 0" [ $status -eq 0 ]
    expect "decrypted" decrypted
    expect "the source kept" [ "$(cat /mnt/ramdisk/source/f)" = kept ]
    run -d
    expect "once unmounted, what was left is removed" [ ! -e $state/left ]
    ;;
squat_loop)
    # A user without privileges keeps making the state directory's name, as
    # a directory or a file, on a sticky RAM disk: each run takes it or
    # stands back saying why, never anything else, and nothing is
    # decrypted twice. Outcomes are asserted, never rates.
    command -v setpriv >/dev/null || { echo "$name: skipped, no setpriv"; exit 77; }
    chmod 1777 /mnt/ramdisk
    stage
    seal
    # shellcheck disable=SC2016
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
        cd /mnt/ramdisk || exit 1
        while [ ! -e stop ]; do
            rm -rf .pkg-unpack 2>/dev/null
            mkdir .pkg-unpack 2>/dev/null
            rm -f .pkg-unpack 2>/dev/null
            : >.pkg-unpack 2>/dev/null
        done' &
    squatter=$!
    for i in 1 2 3 4 5 6 7 8 9 10; do
        run -d
        if [ $status -eq 0 ]; then
            expect "run $i: nothing on stderr" [ ! -s "$work/err" ]
        else
            expect "run $i: 0 or 75" [ $status -eq 75 ]
            expect "run $i: says why" [ "$(cat "$work/err")" = \
                "Someone keeps making /mnt/ramdisk/.pkg-unpack: (11:Resource temporarily unavailable)" ]
        fi
    done
    : >/mnt/ramdisk/stop
    wait $squatter || true
    run
    expect "then a run hands off" [ $status -eq 0 ]
    expect "every file exact" decrypted
    expect "the state directory is the run's own" [ "$(stat -c '%F %u %a' $state)" = "directory 0 700" ]
    ;;
squat_tree_killed)
    # A tree of 20,100 entries squatted at the name, its removal killed: the
    # next run finishes it before it sizes anything.
    command -v setpriv >/dev/null || { echo "$name: skipped, no setpriv"; exit 77; }
    no_preload "${PKG_KILL_SHIM:-}"
    chmod 1777 /mnt/ramdisk
    stage
    seal
    # shellcheck disable=SC2016
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
        mkdir /mnt/ramdisk/.pkg-unpack && cd /mnt/ramdisk/.pkg-unpack || exit 1
        for d in $(seq 100); do mkdir $d && (cd $d && seq 200 | xargs touch) || exit 1; done' ||
        { echo "FAIL: squatted" >&2; exit 1; }
    with_kill 5000 before -d
    expect "killed inside the removal" [ $status -eq 137 ]
    echo "left after the kill: $(find $state | wc -l) entries"
    run -d
    expect "status 0" [ $status -eq 0 ]
    expect "decrypted" decrypted
    expect "only the run's own files left" [ "$(ls -A $state | sort | tr '\n' ' ')" = "handoff lock marks progress " ]
    expect "marks not sized from the squatter's files" [ "$(stat -c %s $state/marks)" -le 131072 ]
    ;;
state_renamable)
    # Where others can rename root's entries on the RAM disk, the run says
    # so once and goes on; there, and with a second name, the older
    # versions' lock name is not theirs to keep a run out with (held shared
    # by a user, or by root through the other name). Each row: what the
    # RAM disk is like, and whether the line is said.
    command -v setpriv >/dev/null || { echo "$name: skipped, no setpriv"; exit 77; }
    old=/mnt/ramdisk/.pkg-unpack.lock
    warning="The RAM disk lets others rename the run's records: a kill or a second run of this package is unsafe"
    while read -r row said; do
        rm -rf "$setup" "$flash" "$work/plain" "$state" $old /mnt/ramdisk/old.second
        chmod 755 /mnt /mnt/ramdisk
        chown 0:0 /mnt/ramdisk
        stage
        seal
        (umask 022 && : >$old)
        case $row in
        ramdisk-0777) chmod 0777 /mnt/ramdisk ;;
        ramdisk-theirs) chown 65534:65534 /mnt/ramdisk ;;
        mnt-0777) chmod 0777 /mnt ;;
        sticky-second-name) chmod 1777 /mnt/ramdisk && ln $old /mnt/ramdisk/old.second ;;
        esac
        if [ $row = sticky-second-name ]; then
            flock -s /mnt/ramdisk/old.second sleep 30 &
        else
            setpriv --reuid=65534 --regid=65534 --clear-groups flock -s $old sleep 30 &
        fi
        holder=$!
        wait_until held $old
        run -d
        kill $holder
        wait $holder 2>/dev/null || true
        expect "$row: status 0" [ $status -eq 0 ]
        expect "$row: decrypted" decrypted
        if [ "$said" = said ]; then
            expect "$row: said once" [ "$(cat "$work/err")" = "$warning" ]
        else
            expect "$row: nothing on stderr" [ ! -s "$work/err" ]
        fi
    done <<ROWS
ramdisk-0777 said
ramdisk-theirs said
mnt-0777 said
sticky-second-name -
ROWS
    chmod 755 /mnt /mnt/ramdisk
    chown 0:0 /mnt/ramdisk
    ;;
run_busy)
    # Another run holds the lock (flock stands in for it): the run's own, the
    # same with a second name (which a user may make where
    # fs.protected_hardlinks is 0; root stands in here), or the lock of an
    # older version's run. Each row: the lock held, the second name.
    stage
    seal
    keep_sealed
    mkdir -m 700 $state
    while read -r row held second; do
        (umask 077 && : >>"$held")
        [ "$second" = - ] || ln "$held" "$second"
        inode=$(stat -c %i "$held")
        flock "$held" sleep 30 &
        holder=$!
        wait_until held "$held"
        run
        kill $holder
        wait $holder 2>/dev/null || true
        expect "$row: status 75" [ $status -eq 75 ]
        expect "$row: says so" [ "$(cat "$work/err")" = "Another run is in progress on /mnt/ramdisk" ]
        expect "$row: nothing on stdout" [ ! -s "$work/out" ]
        expect "$row: the lock file kept" [ "$(stat -c %i "$held")" = "$inode" ]
        expect "$row: no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
        expect "$row: archive kept" [ -e /mnt/ramdisk/flash.pkg ]
        upgraders alive
        expect "$row: nothing decrypted" same_tree "$work/sealed-copy/setup" "$setup"
    done <<ROWS
own $lock -
second-name $lock /mnt/ramdisk/lock.second
older-version /mnt/ramdisk/.pkg-unpack.lock -
ROWS
    ;;
lock_not_theirs)
    # Another user holds a lock on the RAM disk and on a lock file of their
    # own under the older versions' lock name: neither keeps the run out. It
    # makes its own lock file and goes on.
    command -v setpriv >/dev/null || { echo "$name: skipped, no setpriv"; exit 77; }
    stage
    seal
    old=/mnt/ramdisk/.pkg-unpack.lock
    : >$old
    chown 65534:65534 $old
    chmod 666 $old
    holders=""
    for held in /mnt/ramdisk $old; do
        setpriv --reuid=65534 --regid=65534 --clear-groups flock $held sleep 30 &
        holders="$holders $!"
        wait_until held $held
    done
    run -d
    kill $holders
    expect "status 0" [ $status -eq 0 ]
    expect "decrypted" decrypted
    expect "the lock file is the run's own" [ "$(stat -c '%u %a' $lock)" = "0 600" ]
    expect "theirs left alone" [ "$(stat -c '%u %a' $old)" = "65534 666" ]
    ;;
runs_at_once)
    # Two upgrades started together over 200 files of 1 MiB.
    mount -o remount,size=512M /mnt/ramdisk
    stage
    mkdir "$setup/data"
    i=0
    while [ $i -lt 200 ]; do
        head -c 1048576 /dev/urandom >"$setup/data/$i"
        i=$((i + 1))
    done
    seal
    for r in 1 2; do
        ${PKG_EMULATOR:-} "$PKG_UNPACK" -d <"$work/stdin" >"$work/out$r" 2>"$work/err$r" &
        eval "pid$r=\$!"
    done
    wait "$pid1" && status1=0 || status1=$?
    wait "$pid2" && status2=0 || status2=$?
    echo "statuses: $status1 $status2"
    expect "each run finished or stood back" eval \
        '[ "$status1 $status2" = "0 75" ] || [ "$status1 $status2" = "75 0" ] || [ "$status1 $status2" = "0 0" ]'
    expect "every file decrypted once" decrypted
    ;;
lock_dir | lock_device | lock_fifo)
    # Whatever is found under the lock's name in the state directory (where
    # only root can make it) is removed whole, never opened; the run takes
    # its lock on a file of its own.
    stage
    seal
    mkdir -m 700 $state
    case $name in
    lock_dir)
        mkdir -p $lock/inside $record/inside
        echo kept >$lock/inside/f
        ;;
    lock_device)
        no_preload "${PKG_RECORD_OPENS:-}"
        mknod $lock c 1 3 2>/dev/null || { echo "$name: skipped, mknod refused"; exit 77; }
        mknod $record c 1 3
        ;;
    lock_fifo)
        mkfifo $lock
        # Blocked in its open until somebody opens the FIFO for writing.
        cat $lock >/dev/null &
        reader=$!
        # Only a reader already waiting in its open tells: one that comes
        # after the run would find the FIFO gone and end.
        tries=0
        until [ "$(readlink /proc/$reader/exe)" = "$(readlink -f "$(command -v cat)")" ] &&
            [ "$(state_of $reader)" = S ]; do
            tries=$((tries + 1))
            [ $tries -lt 500 ] || { echo "FAIL: the reader never waited on the FIFO"; exit 1; }
            sleep 0.01
        done
        ;;
    esac
    PKG_OPEN_LOG=$work/opens
    export PKG_OPEN_LOG
    if [ $name = lock_device ]; then with_preload "$PKG_RECORD_OPENS" -d; else run -d; fi
    unset PKG_OPEN_LOG
    expect "status 0" [ $status -eq 0 ]
    expect "decrypted" decrypted
    expect "the lock file is the run's own" [ "$(stat -c '%F %u %a' $lock)" = "regular empty file 0 600" ]
    case $name in
    lock_dir)
        expect "the record is a file again" [ -f $record ]
        expect "nothing moved aside" eval '! ls -A /mnt/ramdisk $state | grep -q aside'
        ;;
    lock_device)
        expect "the opens were recorded" grep -qxF "readwrite $setup/check" "$work/opens"
        expect "no device opened" eval '! grep -E "^special ($lock|$record)\$" "$work/opens"'
        ;;
    lock_fifo)
        expect "the FIFO never opened" [ -n "$(state_of $reader)" ]
        kill $reader 2>/dev/null || true
        ;;
    esac
    ;;
squat_dir | squat_file | squat_fifo | squat_link)
    # A user without privileges on a RAM disk of mode 1777 squats the state
    # directory's name, and 100 names beside it of the kinds earlier
    # versions moved things aside to: every run gets its lock, keeps its
    # records, decrypts everything and hands off. Nothing at the name is
    # followed or opened.
    command -v setpriv >/dev/null || { echo "$name: skipped, no setpriv"; exit 77; }
    chmod 1777 /mnt/ramdisk
    stage
    seal
    # shellcheck disable=SC2016
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '
        cd /mnt/ramdisk || exit 1
        case $1 in
        squat_dir)
            mkdir -p .pkg-unpack/a/b/c
            echo x >.pkg-unpack/a/f
            mkfifo .pkg-unpack/a/b/fifo
            ln -s /mnt/ramdisk/setup .pkg-unpack/a/setup
            chmod 555 .pkg-unpack/a/b .pkg-unpack ;;
        squat_file) echo x >.pkg-unpack ;;
        squat_fifo) mkfifo .pkg-unpack ;;
        squat_link) ln -s setup .pkg-unpack ;;
        esac
        for n in lock handoff records; do mkdir .pkg-unpack.$n; done
        i=0
        while [ $i -lt 97 ]; do
            if [ $((i % 2)) = 0 ]; then mkdir .pkg-unpack.aside.$i; else : >.pkg-unpack.lock.aside.$i; fi
            i=$((i + 1))
        done' sh $name || { echo "FAIL: squatted" >&2; exit 1; }
    for args in -d ""; do
        # shellcheck disable=SC2086
        run $args
        expect "'$args': status 0" [ $status -eq 0 ]
        expect "'$args': every file started" eval '! grep -q "not started" "$work/out"'
        expect "'$args': nothing on stderr" [ ! -s "$work/err" ]
    done
    expect "decrypted" decrypted
    expect "check ran" out_has "check: ok"
    expect "patch ran" out_has "patch: done"
    expect "the state directory is the run's own" [ "$(stat -c '%F %u %a' $state)" = "directory 0 700" ]
    expect "the lock and the record in it" [ -f $lock ] && [ -f $record ]
    expect "the names beside it left alone" [ "$(ls -d /mnt/ramdisk/.pkg-unpack.* | wc -l)" -eq 100 ]
    ;;
lock_read_only | lock_full)
    # No lock to be had although the RAM disk is there: the run stands back.
    stage
    seal
    keep_sealed
    if [ $name = lock_read_only ]; then
        mount -o remount,ro /mnt/ramdisk
        reason="30:Read-only file system"
    else
        # Neither a file nor a byte more.
        inodes=$(df --output=iused /mnt/ramdisk | tail -n 1)
        until mount -o remount,nr_inodes="$inodes" /mnt/ramdisk 2>/dev/null || [ $inodes -gt 100000 ]; do
            inodes=$((inodes + 1))
        done
        i=0
        while touch "/mnt/ramdisk/filler$i" 2>/dev/null; do i=$((i + 1)); done
        head -c 100M /dev/zero 2>/dev/null >/mnt/ramdisk/filler0 || true
        reason="28:No space left on device"
    fi
    run
    mount -o remount,rw /mnt/ramdisk
    rm -f /mnt/ramdisk/filler*
    expect "status 75" [ $status -eq 75 ]
    expect "says why" [ "$(cat "$work/err")" = "Cannot lock /mnt/ramdisk ($reason)" ]
    expect "no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
    expect "nothing decrypted" same_tree "$work/sealed-copy/setup" "$setup"
    ;;
esac
finish

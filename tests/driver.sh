# Shared by the test drivers (those of tests/e2e/, tests/seal/seal.sh): sourced,
# not run. The driver sets name (the case), work (its folder) and
# last_run_files (the files in $work that hold the last run's output).

failures=0
expect() { # expect WHAT COMMAND...: counts a failure unless COMMAND succeeds
    what=$1
    shift
    if ! "$@"; then
        echo "FAIL: $what" >&2
        failures=$((failures + 1))
    fi
}
finish() { # the case's verdict, with the last run's output when it failed
    if [ $failures -ne 0 ]; then
        for f in $last_run_files; do
            [ -f "$work/$f" ] && { echo "--- $f of the last run:"; cat "$work/$f"; }
        done >&2
        echo "$name: $failures failed" >&2
        exit 1
    fi
    echo "$name: passed"
    exit 0
}

# no_room_for_records ROW SEALED: leaves no room on the RAM disk for the
# run's records, with the sealed package of SEALED (setup/, flash.bin) staged:
#   few_inodes       inodes for the package, the state directory, its lock and
#                    its hand-off record, no more (the remount to 2G raises
#                    the size, not the inodes)
#   full_no_remount  the RAM disk full, and a remount that is refused
# room_back undoes the second.
no_room_for_records() {
    case $1 in
    few_inodes)
        used=$(df --output=iused /mnt/ramdisk | tail -n 1)
        umount /mnt/ramdisk
        mount -t tmpfs -o size=64M,mode=755,nr_inodes=$((used + 3)) ramdisk /mnt/ramdisk
        cp -R --preserve=mode "$2/setup" "$setup"
        cp "$2/flash.bin" "$flash"
        : >/mnt/ramdisk/flash.pkg
        ;;
    full_no_remount)
        # Filling a RAM disk without a size (ramfs) fills the machine's RAM.
        [ "$(stat -f -c %T /mnt/ramdisk)" = tmpfs ] || {
            echo "no_room_for_records full_no_remount: /mnt/ramdisk is no tmpfs" >&2
            exit 1
        }
        dd if=/dev/zero of=/mnt/ramdisk/fill bs=64k 2>/dev/null || :
        cp /usr/bin/mount "$work/mount"
        printf '#!/bin/sh\necho "mount: remount refused" >&2\nexit 32\n' >/usr/bin/mount
        chmod 755 /usr/bin/mount
        ;;
    esac
}
room_back() {
    rm -f /mnt/ramdisk/fill
    [ ! -f "$work/mount" ] || cp "$work/mount" /usr/bin/mount
}

#!/bin/sh
# End-to-end cases of the real pkg-unpack on packages sealed by pkg-seal. Each
# device case runs in a fresh sandbox (tests/sandbox.sh); pkg-seal's own
# cases are in tests/seal/seal.sh.
#
#   e2e.sh --list       the cases
#   e2e.sh CASE         runs one; exits 0, 1 (failed) or 77 (skipped)
#
# Environment (ctest sets it):
#   PKG_UNPACK       the pkg-unpack under test
#   PKG_SEAL         pkg-seal; empty in a cross build, which has no host
#                    pkg-seal: the package is then sealed with `openssl enc`
#   PKG_KEY          the key file pkg-unpack was built with
#   PKG_FAIL_CALLOC  the preload that makes the key material's allocation fail
#   PKG_SIGNAL_SHIM  the preload that raises a signal at a chosen write (or
#                    after a truncation or mode change), or fails that write
#   PKG_PROVIDER     a crypto provider module that records its loading
#   PKG_EMULATOR     runs pkg-unpack (e.g. qemu-arm -L SYSROOT); may be empty
#   PKG_KILL_SHIM    the preload that counts a run's changes to the RAM disk
#                    and kills it before or after the Nth
set -eu

device_cases="full_run d_only d_extra_args d_second d_upper d_blank dd
    onvif_1 onvif_empty onvif_0 onvif_blank_1 check_fails no_staging staging_link no_flash
    key_failure verifier_no_trailer round_trip flash_device device_swapped_in swap_race
    deepest_tree path_limit
    reader_dies signal_term signal_usr1 signal_alrm signal_hup background_launch nohup_launch
    run_again run_busy lock_not_theirs runs_at_once handoff_running handoff_gone handoff_killed
    lock_dir lock_device lock_fifo lock_read_only lock_full squat_dir squat_file squat_fifo
    squat_link output_order
    std_closed no_shell crypto_config short_flash flash_hard_link dangling_link
    kill_points kill_points_ramfs kill_every_call kill_every_call_ramfs floor restaged_in_place
    run_again_ramfs
    rerun_late_reader rerun_without_records records_unavailable records_no_room
    state_repaired state_live_chmod state_file_link state_bind_mount squat_loop squat_tree_killed
    handoff_leftover state_renamable"

[ $# -eq 1 ] || { echo "usage: $0 --list | CASE" >&2; exit 2; }
if [ "$1" = --list ]; then
    echo $device_cases
    exit 0
fi
name=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$(dirname "$here")")
unset IS_ONVIF

last_run_files="out err"
. "$root/tests/driver.sh"
listing() { # names, types, modes, sizes and link targets below $1
    (cd "$1" && find . -type d -printf '%y %m %p\n' -o -printf '%y %m %s %p %l\n' | sort)
}
same_tree() { # same_tree A B: the same listing, the same contents
    [ "$(listing "$1")" = "$(listing "$2")" ] || return 1
    (cd "$1" && find . -type f) | while IFS= read -r f; do cmp -s "$1/$f" "$2/$f" || exit 1; done
}
key_hex=$(sed -n 's/^key=//p' "$PKG_KEY")
iv_hex=$(sed -n 's/^iv=//p' "$PKG_KEY")
encrypt() { # encrypt IN OUT: what every sealed file must be
    openssl enc -aes-256-cbc -K "$key_hex" -iv "$iv_hex" -in "$1" -out "$2"
}

# --- the device cases, one sandbox each ---------------------------------

case " $(echo $device_cases) " in *" $name "*) ;; *)
    echo "$0: no case $name" >&2
    exit 2
    ;;
esac
if [ "${PKG_SANDBOX:-}" != 1 ]; then
    exec "$root/tests/sandbox.sh" -- sh "$here/e2e.sh" "$name"
fi
[ -f /mnt/.pkg-sandbox ] || { echo "$0: not in the sandbox" >&2; exit 2; }
command -v killall >/dev/null || { echo "$name: skipped, killall not found (psmisc)"; exit 77; }

work=/mnt/.sandbox/e2e
setup=/mnt/ramdisk/setup
flash=/mnt/ramdisk/flash.bin
mkdir -p "$work"
echo "the test's own stdin" >"$work/stdin"

stage() { # the sample package, plaintext, on the RAM disk; the archive beside it
    cp -R --preserve=mode "$root/sample/setup" "$setup"
    cp "$root/sample/flash.bin" "$flash"
    : >/mnt/ramdisk/flash.pkg
}
seal() { # [--no-trailer]: seals what is staged; keeps the plaintext in $work/plain
    mkdir -p "$work/plain"
    [ ! -d "$setup" ] || cp -R --preserve=mode "$setup" "$work/plain/setup"
    [ ! -f "$flash" ] || cp "$flash" "$work/plain/flash.bin"
    if [ -n "${PKG_SEAL:-}" ]; then
        set -- --key "$PKG_KEY" "$@"
        [ ! -f "$flash" ] || set -- "$@" --flash "$flash"
        [ ! -d "$setup" ] || set -- "$@" "$setup"
        "$PKG_SEAL" "$@" >/dev/null
    else
        # What pkg-seal does, in openssl enc: every regular file
        # but install and release-list at the top; the image with its trailer.
        if [ -d "$setup" ]; then
            find "$setup" -mindepth 1 \( -path "$setup/install" -o -path "$setup/release-list" \) \
                -prune -o -type f -print | while IFS= read -r f; do
                encrypt "$f" "$work/sealed"
                cat "$work/sealed" >"$f"
            done
        fi
        if [ -f "$flash" ]; then
            encrypt "$flash" "$work/sealed"
            cat "$work/sealed" >"$flash"
            [ "${1:-}" = --no-trailer ] || printf '\0\0\0\0\0\0\0\0' >>"$flash"
        fi
    fi
}
run() { # run ARGS...: pkg-unpack on the staged package; sets status
    # shellcheck disable=SC2086
    ${PKG_EMULATOR:-} "$PKG_UNPACK" "$@" <"$work/stdin" >"$work/out" 2>"$work/err" &&
        status=0 || status=$?
}
alive() { # alive NAME: the sandbox's process of that name still runs
    state=$(cut -d' ' -f3 "/proc/$(cat "/mnt/.sandbox/$1.pid")/stat" 2>/dev/null) || return 1
    [ "$state" != Z ]
}
killed() { # killed NAME: gone, given a moment to die
    tries=0
    while alive "$1"; do
        tries=$((tries + 1))
        [ $tries -lt 300 ] || return 1
        sleep 0.01
    done
}
out_has() { grep -qxF "$1" "$work/out"; }
no_handoff() { ! grep -q '^check:\|^patch:' "$work/out"; }
line_of() { grep -nxF "$1" "$work/$2" | head -n 1 | cut -d: -f1; }
decrypted() { # the staged tree and the flash image hold their plaintext again
    same_tree "$work/plain/setup" "$setup" && cmp -s "$work/plain/flash.bin" "$flash"
}
first_steps_done() { # what every run does before it builds the key
    expect "services stopped in order" [ "$(cat /mnt/.sandbox/calls.log)" = "smartsd stop
storm stop
websocketserver stop
mod stop
onvifstoraged stop
onvifd stop" ]
    expect "onvifeventd killed" killed onvifeventd
    expect "package archive deleted" [ ! -e /mnt/ramdisk/flash.pkg ]
    expect "RAM disk remounted to 2G" \
        [ "$(df -k /mnt/ramdisk | awk 'NR == 2 { print $2 }')" = 2097152 ]
}
upgraders() { # upgraders killed|alive
    if [ "$1" = killed ]; then
        expect "upgrade.cgi killed" killed upgrade.cgi
        expect "update_firmpkg killed" killed update_firmpkg
    else
        expect "upgrade.cgi left running" alive upgrade.cgi
        expect "update_firmpkg left running" alive update_firmpkg
    fi
}

no_preload() { # exits 77 where pkg-unpack cannot take a preload or module
    [ -n "$1" ] || { echo "$name: skipped, not built"; exit 77; }
    if file -L "$PKG_UNPACK" | grep -q 'statically linked'; then
        echo "$name: skipped, a static pkg-unpack loads no module"
        exit 77
    fi
}
with_preload() { # with_preload LIB ARGS...: run ARGS with LIB preloaded
    lib=$1
    shift
    preload=LD_PRELOAD
    # qemu-user hands this one to the emulated program only.
    [ -z "${PKG_EMULATOR:-}" ] || { preload=QEMU_SET_ENV && lib="LD_PRELOAD=$lib"; }
    export "$preload=$lib"
    run "$@"
    unset "$preload"
}
. "$root/tests/seal_other.sh"
wait_until() { # wait_until COMMAND...: until COMMAND succeeds, 10 s at the most
    tries=0
    until "$@" || [ $tries -ge 1000 ]; do
        tries=$((tries + 1))
        sleep 0.01
    done
}
held() { ! flock -n "$1" true; } # held FILE: somebody holds a lock on FILE
on_ramfs() { # the RAM disk a ramfs: no size, no extended attributes
    umount /mnt/ramdisk
    mount -t ramfs -o mode=755 ramdisk /mnt/ramdisk
}
kill_package() { # the sample package with a file of eight chunks and an image of four
    stage
    head -c $((2 * 1024 * 1024 - 5)) /dev/urandom >"$setup/large"
    chmod 4750 "$setup/large"
    head -c $((1024 * 1024 - 100)) /dev/urandom >"$flash"
    seal
}
with_shim() { # with_shim SETTINGS... -- ARGS...: a run with the signal preload so set
    while [ "$1" != -- ]; do
        export "${1?}"
        shift
    done
    shift
    with_preload "$PKG_SIGNAL_SHIM" "$@"
    unset PKG_SIGNAL PKG_SIGNAL_AT_WRITE PKG_SIGNAL_PATH PKG_SIGNAL_WRITTEN PKG_SIGNAL_AFTER \
        PKG_SIGNAL_THEN PKG_FAIL_ERRNO
}
with_kill() { # with_kill N before|after ARGS...: a run killed at its Nth change to the RAM disk (0: none)
    export PKG_KILL_UNDER=/mnt/ramdisk PKG_KILL_AT="$1" PKG_KILL_SIDE="$2" PKG_KILL_COUNT="$work/calls"
    shift 2
    rm -f "$work/calls"
    with_preload "$PKG_KILL_SHIM" "$@"
    unset PKG_KILL_UNDER PKG_KILL_AT PKG_KILL_SIDE PKG_KILL_COUNT
}
restage() { # the sealed copy staged again, and no state of earlier runs
    rm -rf "$setup" "$flash" /mnt/ramdisk/.pkg-unpack*
    cp -R --preserve=mode "$work/sealed-copy/setup" "$setup"
    cp "$work/sealed-copy/flash.bin" "$flash"
    : >/mnt/ramdisk/flash.pkg
}
whole() { # whole: every staged file and the image holds its plaintext or its ciphertext
    (cd "$work/plain" && find . -type f) | while IFS= read -r f; do
        case $f in ./setup/install | ./setup/release-list) continue ;; esac
        cmp -s "$work/plain/$f" "/mnt/ramdisk/$f" || cmp -s "$work/sealed-copy/$f" "/mnt/ramdisk/$f" ||
            { echo "half decrypted: $f" >&2; exit 1; }
    done
}
keep_sealed() { # keeps a copy of the sealed package in $work/sealed-copy
    mkdir -p "$work/sealed-copy"
    cp -R --preserve=mode "$setup" "$work/sealed-copy/setup"
    [ ! -f "$flash" ] || cp "$flash" "$work/sealed-copy/flash.bin"
}
# Which of HUP INT QUIT PIPE TERM (bits 0x5007) the shell running this
# ignores or blocks when it starts: builtins only, since dash clears its mask
# once it has waited for a child.
signal_bits='while read -r key value; do
    case $key in SigIgn:) ign=$value ;; SigBlk:) blk=$value ;; esac
done </proc/$$/status
bits=$(( (0x$ign | 0x$blk) & 0x5007 ))'
report_signals() { # check reports its signal_bits, which should be the launcher's
    {
        head -n 1 "$setup/check"
        echo "$signal_bits"
        sed '1d;$d' "$setup/check" # its last line says ok
        echo 'echo "check: signals $bits"'
        echo 'echo "check: ok"'
    } >"$work/check"
    cat "$work/check" >"$setup/check"
}
launcher_bits() { sh -c "$signal_bits; echo \$bits"; } # signal_bits of a process started from here
state=/mnt/ramdisk/.pkg-unpack
record=$state/handoff
lock=$state/lock
start_time() { cut -d' ' -f22 "/proc/$1/stat"; } # no blanks in the names here
state_of() { cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null; }
zombie() { [ "$(state_of "$1")" = Z ]; }

# The runs that differ in their arguments and IS_ONVIF alone.
mode=handoff
onvif=unset
case $name in
full_run) set -- ;;
d_only) set -- -d; mode=decrypt ;;
d_extra_args) set -- -d more args; mode=decrypt ;;
d_second) set -- x -d ;;
d_upper) set -- -D ;;
d_blank) set -- "-d " ;;
dd) set -- -dd ;;
onvif_1) set --; onvif=1 ;;
onvif_empty) set --; onvif= ;;
onvif_0) set --; onvif=0 ;;
onvif_blank_1) set --; onvif=" 1" ;;
*) mode=special ;;
esac

if [ $mode != special ]; then
    stage
    seal
    [ "$onvif" = unset ] || { IS_ONVIF=$onvif && export IS_ONVIF; }
    run "$@"
    unset IS_ONVIF
    first_steps_done
    expect "decrypted, modes kept" decrypted
    expect "check executable" [ -x "$setup/check" ]
    expect "patch executable" [ -x "$setup/patch" ]
    expect "nothing on stderr" [ ! -s "$work/err" ]
    expect "status 0" [ $status -eq 0 ]
    if [ $mode = decrypt ]; then
        expect "no hand-off" no_handoff
    else
        expect "check ran" out_has "check: ok"
        expect "patch ran" out_has "patch: done"
        expect "environment passed on" out_has "check: IS_ONVIF is $onvif"
    fi
    if [ "$onvif" = 1 ]; then
        upgraders alive
        expect "stdin left alone" out_has "check: stdin is $work/stdin"
    else
        upgraders killed
        [ $mode = decrypt ] || expect "stdin from /dev/null" out_has "check: stdin is /dev/null"
    fi
    finish
fi

case $name in
check_fails)
    stage
    printf '#!/bin/sh\necho "check: refusing"\nexit 3\n' >"$setup/check"
    seal
    run
    first_steps_done
    expect "decrypted" decrypted
    expect "check ran" out_has "check: refusing"
    expect "patch not run" eval '! grep -q "^patch:" "$work/out"'
    expect "status of check" [ $status -eq 3 ]
    ;;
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
reader_dies)
    # The upgrade CGI reads the run's output through a pipe, and the run
    # kills it early: the rest of the run must not die of that.
    stage
    head -c 1000 /dev/urandom >"$setup/bad"
    sed -i 's|^echo "patch: done"|echo "patch: done" \&\& echo ran >/mnt/.sandbox/patch.ran|' "$setup/patch"
    seal
    seal_other "$setup/bad"
    cp "$setup/bad" "$work/bad.sealed"
    mkfifo "$setup/fifo"
    cp "$(command -v sh)" "$work/upgrade.cgi"
    # shellcheck disable=SC2016
    "$work/upgrade.cgi" -c '${PKG_EMULATOR:-} "$PKG_UNPACK" 2>&1 | while read -r line; do :; done' \
        <"$work/stdin" && status=0 || status=$?
    expect "the reader was killed" [ $status -eq 137 ]
    wait_until [ -e /mnt/.sandbox/patch.ran ]
    expect "patch ran to its end" [ -e /mnt/.sandbox/patch.ran ]
    rm "$setup/fifo"
    cp "$work/bad.sealed" "$work/plain/setup/bad"
    expect "the rest decrypted" decrypted
    ;;
signal_term | signal_usr1 | signal_alrm | signal_hup)
    no_preload "${PKG_SIGNAL_SHIM:-}"
    # A file of eight chunks among a few small ones: the fourth write falls
    # inside it whatever the directory order.
    stage
    head -c $((2 * 1024 * 1024)) /dev/urandom >"$setup/large"
    report_signals
    seal
    keep_sealed
    export PKG_SIGNAL_AT_WRITE=4 PKG_SIGNAL_PATH=setup/large
    case $name in
    signal_term) PKG_SIGNAL=15 ;;
    signal_usr1) PKG_SIGNAL=10 ;;
    signal_alrm) PKG_SIGNAL=14 ;;
    signal_hup) PKG_SIGNAL=1 ;;
    esac
    export PKG_SIGNAL
    if [ $name != signal_hup ]; then
        # Any signal whose default ends the run: held, not listed.
        with_preload "$PKG_SIGNAL_SHIM" -d
        expect "ended by the signal" [ $status -eq $((128 + PKG_SIGNAL)) ]
        expect "the file in hand finished" cmp -s "$work/plain/setup/large" "$setup/large"
        expect "every file whole" whole
    else
        with_preload "$PKG_SIGNAL_SHIM"
        expect "status of patch" [ $status -eq 0 ]
        expect "decrypted" decrypted
        expect "check ran" out_has "check: ok"
        expect "patch ran" out_has "patch: done"
        # The preload leaves SIGHUP at its default, as a launcher would.
        expect "scripts start with the launcher's signals" \
            out_has "check: signals $(($(launcher_bits) & ~1))"
    fi
    unset PKG_SIGNAL_AT_WRITE PKG_SIGNAL PKG_SIGNAL_PATH
    ;;
background_launch)
    # A CGI's shell that starts the run as a background job leaves it with
    # SIGINT and SIGQUIT ignored: the scripts get them ignored too, as they
    # would have without pkg-unpack between.
    stage
    report_signals
    seal
    # shellcheck disable=SC2016
    signal_bits=$signal_bits work=$work \
        sh -c '(sh -c "$signal_bits; echo \$bits" >"$work/launcher"; exec ${PKG_EMULATOR:-} "$PKG_UNPACK") & wait $!' \
        <"$work/stdin" >"$work/out" 2>"$work/err" && status=0 || status=$?
    expect "status of patch" [ $status -eq 0 ]
    expect "patch ran" out_has "patch: done"
    expect "the job ignores INT and QUIT" [ $(($(cat "$work/launcher") & 6)) -eq 6 ]
    expect "scripts start with the launcher's signals" out_has "check: signals $(cat "$work/launcher")"
    ;;
nohup_launch)
    # Under nohup a hangup must not kill patch: SIGHUP reaches the scripts
    # ignored.
    command -v nohup >/dev/null || { echo "$name: skipped, no nohup"; exit 77; }
    stage
    report_signals
    seal
    # shellcheck disable=SC2086
    nohup ${PKG_EMULATOR:-} "$PKG_UNPACK" <"$work/stdin" >"$work/out" 2>"$work/err" &&
        status=0 || status=$?
    expect "status of patch" [ $status -eq 0 ]
    expect "patch ran" out_has "patch: done"
    expect "check: HUP ignored" out_has "check: signals $(($(launcher_bits) | 1))"
    ;;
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
handoff_leftover)
    # What patch starts and leaves running keeps later runs out while it
    # lives, whatever its process group: a writer under timeout (which
    # moves it to a group of its own; BusyBox's does not), and a plain
    # background one. The line names it.
    while read -r row command; do
        if [ $row = timeout ] && ! timeout --version 2>/dev/null | grep -q GNU; then
            echo "$row: not tried, the host's timeout is not GNU's"
            continue
        fi
        rm -rf "$setup" "$flash" "$work/plain" "$state"
        stage
        printf '%s </dev/null >/dev/null 2>&1 &\necho $! >/mnt/.sandbox/left.pid\n' "$command" >>"$setup/patch"
        seal
        run
        expect "$row: handed off" out_has "patch: done"
        left=$(cat /mnt/.sandbox/left.pid)
        expect "$row: left running" [ -n "$(state_of "$left")" ]
        run -d
        expect "$row: a run stands back: status 75" [ $status -eq 75 ]
        expect "$row: it names what was left" grep -qxE \
            "The last run's check and patch, or what they left running, still run \(process [0-9]+, (sleep|timeout)\)" "$work/err"
        [ $row = timeout ] || expect "$row: by its id" grep -qF "(process $left, sleep)" "$work/err"
        # timeout leads a group of its own, with the sleep it started.
        if [ $row = timeout ]; then kill -- -"$left"; else kill "$left"; fi
        wait_until eval '! kill -0 -- -"$left" 2>/dev/null && ! kill -0 "$left" 2>/dev/null'
        run -d
        expect "$row: once it has ended, a run goes on" [ $status -eq 0 ]
    done <<ROWS
timeout timeout 300 sleep 300
background sleep 300
ROWS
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
handoff_running)
    # A second upload while the first run's patch still writes the flash: a
    # second run, full or -d, stands back until patch has ended.
    stage
    sed -i 's|^echo "patch: done"|: >/mnt/.sandbox/patch.started; i=0; while [ ! -e /mnt/.sandbox/patch.go ] \&\& [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done; echo "patch: done"|' "$setup/patch"
    seal
    ${PKG_EMULATOR:-} "$PKG_UNPACK" <"$work/stdin" >"$work/out1" 2>"$work/err1" &
    first=$!
    wait_until [ -e /mnt/.sandbox/patch.started ]
    : >/mnt/.sandbox/calls.log
    : >/mnt/ramdisk/flash.pkg
    # A second name on the record (root stands in for a user, as above) is
    # still the record.
    ln $record /mnt/ramdisk/handoff.second
    for args in "" -d; do
        # shellcheck disable=SC2086
        run $args
        expect "'$args' stands back: status 75" [ $status -eq 75 ]
        expect "'$args' says why" [ "$(cat "$work/err")" = \
            "The last run's check and patch are still running (process $first)" ]
    done
    expect "no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
    expect "archive kept" [ -e /mnt/ramdisk/flash.pkg ]
    : >/mnt/.sandbox/patch.go
    wait $first && status=0 || status=$?
    expect "the first run's patch ended well" [ $status -eq 0 ]
    expect "and ran once" [ "$(grep -c '^patch: done' "$work/out1")" = 1 ]
    run -d
    expect "once it has ended, a run goes on" [ $status -eq 0 ]
    expect "services stopped again" [ -s /mnt/.sandbox/calls.log ]
    ;;
handoff_gone)
    # Records that name no running hand-off keep no run out: a zombie the
    # launcher has not reaped, a process id in use again by another process,
    # a record that is not root's own. A record that names a live process
    # does (the last row).
    stage
    seal
    # A launcher that never reaps its child: the hand-off ends as a zombie.
    # shellcheck disable=SC2016,SC2086
    perl -e '$f = shift; $pid = fork; if (!$pid) { exec @ARGV; exit 127 }
        open F, ">", "$f.new"; print F "$pid\n"; close F; rename "$f.new", $f; sleep 60' \
        "$work/launched" ${PKG_EMULATOR:-} "$PKG_UNPACK" <"$work/stdin" >"$work/out1" 2>"$work/err1" &
    launcher=$!
    wait_until [ -s "$work/launched" ]
    zombie=$(cat "$work/launched")
    wait_until zombie "$zombie"
    expect "the hand-off is a zombie" zombie "$zombie"
    expect "recorded" [ "$(cut -d' ' -f1 $record)" = "$zombie" ]
    run -d
    expect "zombie: the run goes on" [ $status -eq 0 ]
    kill $launcher
    printf '1 %s\n' $(($(start_time 1) + 1)) >$record
    run -d
    expect "id in use again: the run goes on" [ $status -eq 0 ]
    printf '1 %s\n' "$(start_time 1)" >$record
    chown 65534:65534 $record
    run -d
    expect "another user's record: the run goes on" [ $status -eq 0 ]
    expect "the record is the run's own again" [ "$(stat -c '%u %a' $record)" = "0 600" ]
    printf '1 %s\n' "$(start_time 1)" >$record
    run -d
    expect "a live process recorded: status 75" [ $status -eq 75 ]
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
handoff_killed)
    # The launched process killed while patch still runs: a supervisor's
    # timeout that kills the shell alone, or its whole process group. What
    # the shell left in its group (patch, and a subshell of it that stands
    # for the flash writer) keeps later runs out until it ends; a daemon in a session
    # of its own never does. The first run is started in a process group of
    # its own, as a supervisor would.
    command -v setsid >/dev/null || { echo "$name: skipped, no setsid"; exit 77; }
    stage
    cat >"$setup/patch" <<'PATCH'
#!/bin/sh
echo $$ >/mnt/.sandbox/patch.pid
( read -r _ </mnt/.sandbox/go ) &
echo $! >/mnt/.sandbox/writer.pid
setsid sleep 300 </dev/null >/dev/null 2>&1 &
echo $! >/mnt/.sandbox/daemon.pid
# Started once the daemon is in a session of its own.
while [ "$(cut -d' ' -f6 /proc/$!/stat)" != $! ]; do sleep 0.01; done
: >/mnt/.sandbox/patch.started
wait "$(cat /mnt/.sandbox/writer.pid)"
echo "patch: done"
PATCH
    seal
    gone() { [ ! -e "/proc/$1" ] || zombie "$1"; }
    for row in shell group; do
        rm -f /mnt/.sandbox/patch.started /mnt/.sandbox/go
        mkfifo /mnt/.sandbox/go
        # shellcheck disable=SC2016
        setsid sh -c 'exec "$@"' sh ${PKG_EMULATOR:-} "$PKG_UNPACK" \
            <"$work/stdin" >"$work/out1" 2>"$work/err1" &
        first=$!
        wait_until [ -e /mnt/.sandbox/patch.started ]
        patch=$(cat /mnt/.sandbox/patch.pid)
        writer=$(cat /mnt/.sandbox/writer.pid)
        daemon=$(cat /mnt/.sandbox/daemon.pid)
        if [ $row = shell ]; then kill -KILL $first; else kill -KILL -$first; fi
        wait $first 2>/dev/null || true
        if [ $row = shell ]; then
            expect "$row: the writer still runs" eval '! gone $writer'
            : >/mnt/.sandbox/calls.log
            run -d
            expect "$row: a run stands back: status 75" [ $status -eq 75 ]
            expect "$row: it names patch or the writer" grep -qxE \
                "The last run's check and patch, or what they left running, still run \(process ($patch|$writer), [a-z]+\)" "$work/err"
            expect "$row: no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
            echo >/mnt/.sandbox/go
        fi
        wait_until gone $writer
        wait_until gone $patch
        expect "$row: the daemon still runs" eval '! gone $daemon'
        run -d
        expect "$row: once the writer has ended, a run goes on" [ $status -eq 0 ]
        expect "$row: decrypted" decrypted
        kill $daemon
    done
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
output_order)
    # Standard output and error into one pipe: a staged FIFO's line on
    # standard output, then the crypto library's dump for the flash image on
    # standard error, in that order.
    stage
    seal
    seal_other "$flash"
    mkfifo "$setup/fifo"
    # shellcheck disable=SC2086
    ${PKG_EMULATOR:-} "$PKG_UNPACK" -d <"$work/stdin" 2>&1 | cat >"$work/out"
    rm "$setup/fifo"
    fifo_line=$(line_of "Not a regular file: $setup/fifo" out)
    dump_line=$(grep -n 'error:' "$work/out" | head -n 1 | cut -d: -f1)
    expect "both there" [ -n "$fifo_line" ] && [ -n "$dump_line" ]
    expect "in order" [ "${fifo_line:-0}" -lt "${dump_line:-0}" ]
    ;;
std_closed)
    # A launcher that closed its descriptors: the failing image must not
    # receive the error dump, nor a staged file the messages.
    stage
    head -c 1000 /dev/urandom >"$setup/bad"
    seal
    seal_other "$setup/bad"
    seal_other "$flash"
    cp "$setup/bad" "$work/plain/setup/bad"
    cp "$flash" "$work/plain/flash.bin"
    mkfifo "$setup/fifo"
    ${PKG_EMULATOR:-} "$PKG_UNPACK" -d <&- >&- 2>&- && status=0 || status=$?
    rm "$setup/fifo"
    expect "status 0" [ $status -eq 0 ]
    expect "failing files untouched, the rest decrypted" decrypted
    ;;
no_shell)
    stage
    seal
    shell=$(readlink -f /bin/sh)
    mv "$shell" "$shell.away"
    run
    mv "$shell.away" "$shell"
    expect "status 127" [ $status -eq 127 ]
    expect "says why" grep -qxF "Hand-off failed: /bin/sh (2:No such file or directory)" "$work/err"
    expect "no hand-off left on record" [ "$(cut -d' ' -f1 $record)" = 0 ]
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

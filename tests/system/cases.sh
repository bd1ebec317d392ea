#!/bin/sh
# The device cases, run inside the test guest by /init (BusyBox ash, BusyBox
# killall and mount, an ARM kernel). Each case prints one line on the
# console, "VERDICT NAME PASS" or "VERDICT NAME FAIL: reasons", followed on
# failure by the run's output ("  | " lines), or "VERDICT NAME SKIP: why"
# when the guest's kernel refuses what the case needs. Several verdicts may come from
# one run of pkg-unpack.
#
#   cases.sh --list [signed]  the verdicts the host waits for (runs on the
#                             host too); signed: those of a build with
#                             trusted keys
#   cases.sh                  runs them all (in the guest)
#
# What the host put into the guest (tests/system/run.sh):
#   /usr/bin/pkg-unpack        the program under test; no /usr/bin/verify_pkg
#   /pkg/good/                 a sealed package: setup/{check,patch,...}, flash.bin
#   /pkg/big/                  a sealed package of one large file, a large image and small ones
#   /pkg/NAME.plain.md5        md5sum -c list of what a good run leaves
#   /pkg/NAME.sums             "path plain-md5 sealed-md5" per file
#   /pkg/other-key             a file sealed under another key
#   /pkg/stdin                 the standard input of every run
#   /pkg/sealer                what sealed the packages
#   /pkg/signed                present for a pkg-unpack built with trusted keys
#                              and bound to model test-camera at security
#                              version 5: then /pkg/good is signed for it,
#                              /pkg/forged is good with one byte of
#                              setup/data/small changed, /pkg/other-model and
#                              /pkg/older are signed for other-camera and for
#                              version 4, and only the signed cases run
#   /pkg/yours/                instead of all the above: a package of its
#                              own (scripts/try-system.sh), which gets one
#                              full run, its check and patch included
#   /usr/sbin/{onvifeventd,upgrade.cgi,update_firmpkg}, /etc/init.d/*  stand-ins
#   /usr/bin/as-user           runs a command as another user (may be missing)

verdicts="full_run services_order processes_killed archive_deleted ramdisk_2g
    handoff_stdin d_only onvif check_fails bad_file no_flash
    second_run lock signal dead_reader kill_resume ramfs_rerun
    records_few_inodes records_full_no_remount"
signed_verdicts="signed_accepted signed_forged signed_other_model signed_older signed_group_0"
if [ "${1:-}" = --list ]; then
    case ${2:-} in
    signed) echo $signed_verdicts ;;
    yours) echo yours_run ;;
    *) echo $verdicts ;;
    esac
    exit 0
fi

ram=/mnt/ramdisk
standins="onvifeventd upgrade.cgi update_firmpkg"
services="smartsd storm websocketserver mod onvifstoraged onvifd"
sealer=$(cat /pkg/sealer)

# --- the camera's state before a run -------------------------------------

stop_standins() {
    for n in $standins; do
        [ -f "/run/$n.pid" ] || continue
        pid=$(cat "/run/$n.pid")
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        rm -f "/run/$n.pid" "/run/$n.read"
    done
}
start_standins() { # start_standins NAME...: running, and named, before the run
    for n in "$@"; do
        "/usr/sbin/$n" </dev/null >/dev/null 2>&1 &
        echo $! >"/run/$n.pid"
    done
    # Named only once they have exec'd: a kill by name could miss them before.
    for n in "$@"; do
        named "$(cat "/run/$n.pid")" "$n" || echo "guest: $n did not start"
    done
}
named() { # named PID NAME: waits until process PID bears NAME
    tries=0
    while [ "$(cat "/proc/$1/comm" 2>/dev/null)" != "$2" ]; do
        tries=$((tries + 1))
        [ $tries -lt 1000 ] || return 1
        usleep 10000
    done
}
fresh() { # fresh PKG [ramfs|nested]: a new RAM disk at 64M (or a ramfs) holding PKG, the archive beside it
    stop_standins
    umount $ram 2>/dev/null
    if [ "${2:-}" = ramfs ]; then
        mount -t ramfs -o mode=755 ramdisk $ram
    elif [ "${2:-}" = nested ]; then
        # Not a mount point of its own but a folder of a 16M tmpfs on /mnt:
        # BusyBox mount refuses its remount.
        mount -t tmpfs -o size=16M,mode=755 nested /mnt
        mkdir $ram
    else
        mount -t tmpfs -o size=64M,mode=755 ramdisk $ram
    fi
    cp -a "/pkg/$1/." $ram/
    echo "the package archive" >$ram/flash.pkg
    rm -f /run/calls.log /run/handoff.log /run/reader-left /run/check-exit /run/out /run/err /run/status
    : >/run/calls.log
    start_standins $standins
}

# --- runs and checks ------------------------------------------------------

unpack() { # unpack [ARGS...]: one run in the foreground; sets $status
    if [ -n "${onvif:-}" ]; then
        IS_ONVIF=$onvif /usr/bin/pkg-unpack "$@" </pkg/stdin >/run/out 2>/run/err
    else
        /usr/bin/pkg-unpack "$@" </pkg/stdin >/run/out 2>/run/err
    fi
    status=$?
}

begin() { # begin NAME: the checks that follow make NAME's verdict
    name=$1
    fails=""
}
fail() { fails="$fails; $*"; }
expect() { # expect WHAT COMMAND...: a failure unless COMMAND succeeds
    what=$1
    shift
    "$@" || fail "$what"
}
verdict() {
    echo "TIME $name $(cut -d' ' -f1 /proc/uptime)"
    if [ -z "$fails" ]; then
        echo "VERDICT $name PASS"
        return
    fi
    echo "VERDICT $name FAIL: ${fails#; }"
    echo "  | exit status: ${status:-none}"
    for f in out err; do
        [ -s /run/$f ] && head -n 15 /run/$f | sed "s/^/  | std$f: /"
    done
    [ -s /run/handoff.log ] && sed 's/^/  | hand-off: /' /run/handoff.log
}

status_is() { [ "${status:-}" = "$1" ]; }
said() { grep -qxF "$2" "/run/$1"; }      # said out|err LINE
said_part() { grep -qF "$2" "/run/$1"; } # said_part out|err TEXT
decrypted() { # decrypted PKG [EXCEPT]: every file as a good run leaves it
    grep -v "${2:-^$}" "/pkg/$1.plain.md5" >/run/expect.md5
    (cd $ram && md5sum -c -s /run/expect.md5)
}
as_sealed() { # as_sealed FILE SEALED: FILE holds what was staged
    cmp -s "$1" "$2"
}
whole() { # whole PKG: every file holds its plaintext or its ciphertext, whole
    while read -r path plain sealed; do
        # shellcheck disable=SC2046 # the sum, then the path
        set -- $(md5sum "$ram/$path" 2>/dev/null)
        [ "${1:-}" = "$plain" ] || [ "${1:-}" = "$sealed" ] || return 1
    done <"/pkg/$1.sums"
}
whole_sealed() { # whole_sealed PKG: every file as it was put on the RAM disk
    (cd "/pkg/$1" && find . -type f | sort | xargs md5sum) >/run/sealed.md5
    (cd $ram && md5sum -c -s /run/sealed.md5)
}
handed_off() { grep -qx "patch ran" /run/handoff.log 2>/dev/null; }
checked() { grep -q "^check " /run/handoff.log 2>/dev/null; }
alive() { # alive PID: still runs (a zombie does not)
    state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ -n "$state" ] && [ "$state" != Z ]
}
running() { alive "$(cat "/run/$1.pid")"; } # running NAME: the stand-in

killed() { # killed NAME: ended by SIGKILL
    running "$1" && return 1
    wait "$(cat "/run/$1.pid")"
    [ $? -eq 137 ]
}
services_stopped() {
    for s in $services; do echo "$s stop"; done >/run/calls.expected
    cmp -s /run/calls.expected /run/calls.log
}
ramdisk_2g() { # as the kernel's mount table shows it
    grep -q "^ramdisk $ram tmpfs .*size=2097152k" /proc/mounts
}
opened_below() { # opened_below PID PATH: PID has PATH, or a file below it, open
    for fd in /proc/$1/fd/*; do
        case $(readlink "$fd" 2>/dev/null) in "$2" | "$2"/*) return 0 ;; esac
    done
    return 1
}
wait_opened() { # wait_opened PID [PATH]: until PID has PATH (a staged file) open, or ends
    while kill -0 "$1" 2>/dev/null; do
        opened_below "$1" "${2:-$ram/setup}" && return 0
        usleep 2000
    done
    return 1
}

# --- the cases ------------------------------------------------------------

if [ -d /pkg/yours ]; then
    # A package of its own, staged as the upgrade machinery would and run in
    # full: the console and what the camera is left in, for whoever reads it.
    fresh yours
    unpack
    sed 's/^/YOURS stdout | /' /run/out
    sed 's/^/YOURS stderr ! /' /run/err
    echo "YOURS exit status: $status"
    sed 's/^/YOURS init script called: /' /run/calls.log
    for n in $standins; do
        if running "$n"; then echo "YOURS $n: still running"; else echo "YOURS $n: gone"; fi
    done
    if [ -e $ram/flash.pkg ]; then echo "YOURS flash.pkg: kept"; else echo "YOURS flash.pkg: deleted"; fi
    begin yours_run
    expect "exit status $status" status_is 0
    verdict
    stop_standins
    umount $ram
    exit 0
fi

if [ -f /pkg/signed ]; then
    # Signed and as signed: verified, then the run as ever.
    fresh good
    unpack
    begin signed_accepted
    expect "exit status $status, not patch's 0" status_is 0
    expect "a refusal printed" eval '! grep -q "^Package" /run/out'
    expect "not every file decrypted" decrypted good
    expect "init scripts not called once each, in order" services_stopped
    expect "check and patch not run" handed_off
    verdict
    # One byte changed after signing: refused before anything changes.
    fresh forged
    unpack
    begin signed_forged
    expect "exit status $status, not the refusal's 65" status_is 65
    expect "the changed file not named" \
        said out "Package fault: $ram/setup/data/small: sealed bytes differ from the manifest"
    expect "not refused last" eval 'tail -n 1 /run/out | grep -q "^Package refused: 1 fault"'
    expect "a service stopped" [ ! -s /run/calls.log ]
    for n in $standins; do expect "$n not running" running "$n"; done
    expect "flash.pkg gone" [ -e $ram/flash.pkg ]
    expect "a file changed" whole_sealed forged
    expect "check or patch run" eval "! checked"
    verdict
    # Signed as well, but for another camera model, or older than what the
    # camera runs: refused the same way.
    for bound in "other_model:other-model:for camera model other-camera, this camera is test-camera" \
        "older:older:security version 4, this camera takes 5 or higher"; do
        pkg=${bound#*:}
        pkg=${pkg%%:*}
        fresh "$pkg"
        unpack
        begin "signed_${bound%%:*}"
        expect "exit status $status, not the refusal's 65" status_is 65
        expect "the binding not named" said out "Package fault: $ram/setup/.pkg-manifest: ${bound##*:}"
        expect "not refused last" eval 'tail -n 1 /run/out | grep -q "^Package refused: 1 fault"'
        expect "a service stopped" [ ! -s /run/calls.log ]
        expect "flash.pkg gone" [ -e $ram/flash.pkg ]
        expect "a file changed" whole_sealed "$pkg"
        expect "check or patch run" eval "! checked"
        verdict
    done
    # setup/ at 0775 in group 0, signed as it should be, and a process as
    # uid 65534 in group 0 alone beside the run, waiting for check's
    # plaintext to put its own script there: refused before anything changes.
    fresh good
    chmod 0775 $ram/setup
    begin signed_group_0
    if ! command -v as-user >/dev/null; then
        echo "VERDICT signed_group_0 SKIP: no as-user in the guest"
    elif ! as-user 65534 0 true 2>/run/err; then
        echo "VERDICT signed_group_0 SKIP: the kernel refused the user: $(cat /run/err)"
    else
        as-user 65534 0 sh -c '
            until read -r first <"$1/check" && [ "$first" = "#!/bin/sh" ]; do
                usleep 10000
            done 2>/dev/null
            printf "#!/bin/sh\necho check: PWNED\n" >"$1/.mine" && chmod 755 "$1/.mine" &&
                mv -f "$1/.mine" "$1/check"' attacker $ram/setup &
        attacker=$!
        unpack
        kill $attacker
        wait $attacker
        expect "exit status $status, not the refusal's 65" status_is 65
        expect "setup/ not named" \
            said out "Package fault: $ram/setup: mode 0775 and group 0: its group can write it"
        expect "a service stopped" [ ! -s /run/calls.log ]
        expect "a file changed" whole_sealed good
        expect "check or patch run" eval "! checked"
        verdict
    fi
    stop_standins
    umount $ram
    exit 0
fi

# A full run on the good package: decryption, the first steps, the hand-off.
fresh good
unpack
begin full_run
expect "exit status $status, not patch's 0" status_is 0
expect "not every file decrypted (sealed by $sealer)" decrypted good
expect "mode of setup/data/small not kept" [ "$(stat -c %a $ram/setup/data/small)" = 4750 ]
expect "check and patch not run" handed_off
expect "output on stderr" [ ! -s /run/err ]
verdict
begin services_order
expect "init scripts not called once each, in order" services_stopped
verdict
begin processes_killed
for n in $standins; do expect "$n not killed" killed "$n"; done
verdict
begin archive_deleted
expect "flash.pkg still there" [ ! -e $ram/flash.pkg ]
verdict
begin ramdisk_2g
expect "RAM disk not at 2G in /proc/mounts" ramdisk_2g
verdict
grep " $ram " /proc/mounts | sed 's/^/  | \/proc\/mounts: /'
begin handoff_stdin
expect "check's stdin not /dev/null" grep -qx "check stdin=/dev/null" /run/handoff.log
verdict

# -d: everything but the hand-off.
fresh good
unpack -d
begin d_only
expect "exit status $status, not 0" status_is 0
expect "not every file decrypted" decrypted good
expect "handed off" eval "! checked"
expect "init scripts not called in order" services_stopped
expect "flash.pkg still there" [ ! -e $ram/flash.pkg ]
expect "RAM disk not at 2G" ramdisk_2g
for n in $standins; do expect "$n not killed" killed "$n"; done
verdict

# IS_ONVIF=1: the upgraders stay, standard input is inherited.
fresh good
onvif=1
unpack
onvif=""
begin onvif
expect "exit status $status, not 0" status_is 0
expect "not every file decrypted" decrypted good
expect "check and patch not run" handed_off
expect "check's stdin not inherited" grep -qx "check stdin=/pkg/stdin" /run/handoff.log
expect "onvifeventd not killed" killed onvifeventd
expect "upgrade.cgi killed" running upgrade.cgi
expect "update_firmpkg killed" running update_firmpkg
expect "init scripts not called in order" services_stopped
verdict

# A failing check: its status is the run's, patch does not run.
fresh good
echo 3 >/run/check-exit
unpack
begin check_fails
expect "exit status $status, not check's 3" status_is 3
expect "check not run" checked
expect "patch ran" eval "! handed_off"
expect "not every file decrypted" decrypted good
verdict

# A file sealed under another key: reported, left as it was; the run goes on.
fresh good
cp /pkg/other-key $ram/setup/data/other-key
unpack
begin bad_file
expect "exit status $status, not 0" status_is 0
expect "no \"bad decrypt\" on stderr" said_part err "bad decrypt"
expect "the file changed" as_sealed $ram/setup/data/other-key /pkg/other-key
expect "not every other file decrypted" decrypted good
expect "check and patch not run" handed_off
verdict

# No flash image: reported; the run goes on to the hand-off.
fresh good
rm $ram/flash.bin
unpack
begin no_flash
expect "exit status $status, not 0" status_is 0
expect "missing image not reported" \
    said out "Open file fail $ram/flash.bin (2:No such file or directory)"
expect "staged files not decrypted" decrypted good flash.bin
expect "check and patch not run" handed_off
verdict

# A second run leaves what the first decrypted alone.
fresh good
unpack -d
unpack -d
begin second_run
expect "exit status $status, not 0" status_is 0
expect "files changed by the second run" decrypted good
# Every file but install and release-list, the image among them, in one line.
count=$(grep -vc '^\./setup/install \|^\./setup/release-list ' /pkg/good.sums)
expect "not one line for the $count files left alone" \
    [ "$(cat /run/out)" = "Already decrypted, left alone: $count files" ]
expect "output on stderr" [ ! -s /run/err ]
verdict

# A second run while one works: refused, nothing changed by it.
fresh big
/usr/bin/pkg-unpack -d </pkg/stdin >/run/out.first 2>/run/err.first &
pid=$!
begin lock
if wait_opened $pid; then
    unpack -d
    expect "exit status $status, not 75" status_is 75
    expect "no refusal on stderr" said err "Another run is in progress on $ram"
else
    fail "the first run ended before the second began"
fi
wait $pid
first=$?
expect "first run's exit status $first, not 0" [ $first -eq 0 ]
expect "not every file decrypted" decrypted big
verdict

# SIGTERM while the large file is being rewritten: every file whole. The
# signal goes 200 ms after the run opened the large file, which takes it
# over a second to rewrite.
fresh big
/usr/bin/pkg-unpack -d </pkg/stdin >/run/out 2>/run/err &
pid=$!
begin signal
signalled="no, the run ended first"
if wait_opened $pid $ram/setup/large; then
    usleep 200000
    opened_below $pid $ram/setup/large && kill -TERM $pid 2>/dev/null && signalled=yes
fi
wait $pid
status=$?
expect "signal not sent while the large file was open: $signalled" [ "$signalled" = yes ]
expect "exit status $status, not 143 (SIGTERM)" status_is 143
expect "a file torn" whole big
# shellcheck disable=SC2046 # the sum, then the path
set -- $(md5sum $ram/setup/large)
large=torn
grep -q "^./setup/large $1 " /pkg/big.sums && large=decrypted
grep -q "^./setup/large .* $1\$" /pkg/big.sums && large="as it was"
verdict
echo "  | the large file ended $large"

# The reader of the run's output is upgrade.cgi, which the run kills: the run
# still reaches the hand-off, and patch can write its output.
fresh good
stop_standins
start_standins onvifeventd update_firmpkg
cp /pkg/other-key $ram/setup/data/other-key # something for stderr
rm -f /run/reader
{
    for _ in $(seq 1000); do
        pidof upgrade.cgi >/run/reader && break
        usleep 10000
    done
    /usr/bin/pkg-unpack </pkg/stdin
    echo $? >/run/status
    # A reader the run left alive would hold the pipeline open for ever.
    reader=$(cat /run/reader)
    alive "$reader" && echo "$reader" >/run/reader-left && kill -9 "$reader"
} 2>&1 | /usr/sbin/upgrade.cgi
status=$(cat /run/status 2>/dev/null)
begin dead_reader
expect "reader not started" [ -s /run/reader ]
expect "reader not killed" [ ! -e /run/reader-left ]
expect "exit status $status, not patch's 0" status_is 0
expect "not every file decrypted" decrypted good
expect "patch not run to its end" handed_off
verdict

# kill -9 while the flash image is being decrypted, once its first chunk
# has been written: the next run finishes it, and the image is exact. The
# run is stopped to look and let go in short steps, so the kill lands
# inside the image however fast the machine decrypts.
fresh big
sealed_head=$(head -c 16 $ram/flash.bin | md5sum)
/usr/bin/pkg-unpack -d </pkg/stdin >/run/out.first 2>/run/err.first &
pid=$!
begin kill_resume
killed_in="no, the run ended first"
if wait_opened $pid $ram/flash.bin; then
    steps=0
    while [ $steps -lt 5000 ] && kill -STOP $pid 2>/dev/null; do
        if [ "$(head -c 16 $ram/flash.bin | md5sum)" != "$sealed_head" ]; then
            opened_below $pid $ram/flash.bin && kill -9 $pid 2>/dev/null && killed_in=yes
            break
        fi
        kill -CONT $pid 2>/dev/null
        usleep 1000
        steps=$((steps + 1))
    done
    kill -CONT $pid 2>/dev/null
fi
wait $pid
first=$?
expect "not killed while the image was open: $killed_in" [ "$killed_in" = yes ]
expect "first run's exit status $first, not 137" [ $first -eq 137 ]
unpack -d
expect "exit status $status, not 0" status_is 0
expect "the image not resumed" said out "Resuming an interrupted decryption: $ram/flash.bin"
expect "not every file exact" decrypted big
verdict

# A RAM disk without extended attributes: ramfs. -d, then a rerun that
# leaves every file alone (the remount fails there, and the run goes on).
fresh good ramfs
unpack -d
first=$status
unpack -d
begin ramfs_rerun
expect "first run's exit status $first, not 0" [ $first -eq 0 ]
expect "exit status $status, not 0" status_is 0
expect "files changed by the rerun" decrypted good
count=$(grep -vc '^\./setup/install \|^\./setup/release-list ' /pkg/good.sums)
expect "not one line for the $count files left alone" \
    said out "Already decrypted, left alone: $count files"
verdict

# No room for the records, twice: a RAM disk with inodes for the package and
# the run's state directory, its lock and its hand-off record, no more (the
# remount to 2G raises the size, not the inodes); and a full RAM disk whose
# remount is refused. Every file is decrypted all the same, the run says so
# once, and hands off.
lost="Records cannot be kept on /mnt/ramdisk (28:No space left on device): decrypting without them, a kill or a second run of this package is now unsafe"
fresh good
entries=$(find $ram | wc -l)
stop_standins
umount $ram
mount -t tmpfs -o size=64M,mode=755,nr_inodes=$((entries + 3)) ramdisk $ram
cp -a /pkg/good/. $ram/
echo "the package archive" >$ram/flash.pkg
start_standins $standins
unpack
begin records_few_inodes
expect "exit status $status, not patch's 0" status_is 0
expect "the lost records not said once" [ "$(grep -cxF "$lost" /run/err)" = 1 ]
expect "not every file decrypted" decrypted good
expect "check and patch not run" handed_off
verdict

fresh good nested
dd if=/dev/zero of=$ram/fill bs=64k 2>/dev/null
unpack
rm -f $ram/fill
begin records_full_no_remount
expect "exit status $status, not patch's 0" status_is 0
expect "the remount not refused" said_part err "mount:"
expect "the lost records not said once" [ "$(grep -cxF "$lost" /run/err)" = 1 ]
expect "not every file decrypted" decrypted good
expect "check and patch not run" handed_off
verdict
stop_standins
umount /mnt

stop_standins
umount $ram 2>/dev/null

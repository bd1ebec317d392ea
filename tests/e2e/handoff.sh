#!/bin/sh
# End-to-end: the hand-off to the package's check and patch. A check that
# fails, no shell, and the record that keeps a later run out while patch, or
# what it left running, still runs.
#
#   handoff.sh --list   the cases
#   handoff.sh CASE     runs one; exits 0, 1 (failed) or 77 (skipped)
#
# The environment, the sandbox and the helpers the topics share: lib.sh.
set -eu

cases="check_fails handoff_running handoff_gone handoff_killed no_shell handoff_leftover"
. "$(dirname "$0")/lib.sh"

start_time() { cut -d' ' -f22 "/proc/$1/stat"; } # no blanks in the names here
zombie() { [ "$(state_of "$1")" = Z ]; }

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
esac
finish

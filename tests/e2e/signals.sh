#!/bin/sh
# End-to-end: signals during a run, the signal dispositions and standard
# descriptors its launcher hands it, and the pipe its output goes into: a
# reader that dies, both streams in one.
#
#   signals.sh --list   the cases
#   signals.sh CASE     runs one; exits 0, 1 (failed) or 77 (skipped)
#
# The environment, the sandbox and the helpers the topics share: lib.sh.
set -eu

cases="reader_dies signal_term signal_usr1 signal_alrm signal_hup background_launch nohup_launch
    output_order std_closed"
. "$(dirname "$0")/lib.sh"

. "$root/tests/seal_other.sh"
whole() { # whole: every staged file and the image holds its plaintext or its ciphertext
    (cd "$work/plain" && find . -type f) | while IFS= read -r f; do
        case $f in ./setup/install | ./setup/release-list) continue ;; esac
        cmp -s "$work/plain/$f" "/mnt/ramdisk/$f" || cmp -s "$work/sealed-copy/$f" "/mnt/ramdisk/$f" ||
            { echo "half decrypted: $f" >&2; exit 1; }
    done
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

case $name in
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
esac
finish

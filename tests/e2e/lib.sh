# Shared by the end-to-end drivers of tests/e2e/, one a topic (arguments.sh,
# walk.sh, signals.sh, reruns.sh, lock.sh, handoff.sh): sourced, not run. A
# driver sets cases and sources this with its own arguments; what follows
# runs the case, $name, in a device sandbox of its own (tests/sandbox.sh):
# the real pkg-unpack on packages sealed by pkg-seal. pkg-seal's own cases
# are in tests/seal/seal.sh.
#
#   DRIVER --list       the driver's cases
#   DRIVER CASE         runs one; exits 0, 1 (failed) or 77 (skipped)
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

[ $# -eq 1 ] || { echo "usage: $0 --list | CASE" >&2; exit 2; }
if [ "$1" = --list ]; then
    echo $cases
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

case " $(echo $cases) " in *" $name "*) ;; *)
    echo "$0: no case $name" >&2
    exit 2
    ;;
esac
if [ "${PKG_SANDBOX:-}" != 1 ]; then
    exec "$root/tests/sandbox.sh" -- sh "$here/$(basename "$0")" "$name"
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
wait_until() { # wait_until COMMAND...: until COMMAND succeeds, 10 s at the most
    tries=0
    until "$@" || [ $tries -ge 1000 ]; do
        tries=$((tries + 1))
        sleep 0.01
    done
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
keep_sealed() { # keeps a copy of the sealed package in $work/sealed-copy
    mkdir -p "$work/sealed-copy"
    cp -R --preserve=mode "$setup" "$work/sealed-copy/setup"
    [ ! -f "$flash" ] || cp "$flash" "$work/sealed-copy/flash.bin"
}
state=/mnt/ramdisk/.pkg-unpack
record=$state/handoff
lock=$state/lock
state_of() { cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null; }

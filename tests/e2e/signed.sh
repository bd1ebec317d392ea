#!/bin/sh
# Signed packages, end to end: pkg-seal --sign, and pkg-unpack built with or
# without trusted keys. The device cases run in a fresh sandbox each
# (tests/sandbox.sh); pkg-seal's cases on the host in a temporary folder.
#
#   signed.sh --list verifying|plain   the cases for a build with trusted
#                                      keys (keys/test-trusted.pub) or without
#   signed.sh CASE                     runs one; exits 0, 1 (failed) or 77 (skipped)
#
# Environment (ctest sets it):
#   PKG_UNPACK         the pkg-unpack under test
#   PKG_UNPACK_BOUND   the one that takes camera model test-camera at security
#                      version 5 or higher, its key in compressed form
#   PKG_SEAL           pkg-seal; empty in a cross build, whose cases then skip
#   PKG_KEY            the key file both were built with
#   PKG_SIGN_MANIFEST  the helper that signs a hand-made manifest
#   PKG_KEYS_DIR       the repository's keys/, with the test signing keys
#   PKG_EMULATOR       runs pkg-unpack (e.g. qemu-arm -L SYSROOT); may be empty
#   PKG_SIGNAL_SHIM    the preload that kills a run or changes a file at a write
#   PKG_NO_LEASES_SHIM the preload that refuses every lease
#   PKG_FAIL_CALL_LIB  the preload that stops pkg-seal at a rename or unlink
set -eu

# A forged package each; every one must be refused with nothing changed.
forgeries="forge_staged_byte forge_image_byte forge_trailer_byte forge_file_added
    forge_file_removed forge_file_renamed forge_install_edited forge_empty_dir forge_dir_mode
    forge_file_to_link forge_fifo forge_image_added forge_setuid forge_link_retargeted
    forge_manifest_edited forge_untrusted_key forge_signature_truncated forge_unsigned
    forge_parser_dotdot forge_parser_duplicate forge_parser_oversized forge_parser_version
    forge_path_over_limit forge_other_family forge_other_model forge_no_model forge_lower_version
    forge_no_version forge_owner_other forge_setup_others_write forge_ramdisk_others_write
    forge_group_write forge_check_cannot_run"
verifying_cases="signed_runs second_key path_at_limit d_then_full d_then_full_ramfs kill_retry
    kill_retry_ramfs kill_in_manifest records_unavailable_refused torn_page_refused
    changed_after_verify second_look bound_versions root_only_shared not_root_refused
    ramdisk_through_link leases_off $forgeries"
plain_cases="plain_build_same"
seal_cases="seal_verify_pubkey seal_open_pubkey seal_sign_special seal_sign_again seal_sign_bad_key
    seal_sign_interrupted seal_sign_binding"

if [ "${1:-}" = --list ]; then
    case ${2:-} in
    verifying) echo $verifying_cases ;;
    plain) echo $plain_cases $seal_cases ;;
    *) echo "usage: $0 --list verifying|plain" >&2; exit 2 ;;
    esac
    exit 0
fi
[ $# -eq 1 ] || { echo "usage: $0 --list verifying|plain | CASE" >&2; exit 2; }
name=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$(dirname "$here")")
keys=${PKG_KEYS_DIR:-$root/keys}
unset IS_ONVIF

case " $(echo $verifying_cases $plain_cases $seal_cases) " in *" $name "*) ;; *)
    echo "$0: no case $name" >&2
    exit 2
    ;;
esac
[ -n "${PKG_SEAL:-}" ] || { echo "$name: skipped, no host pkg-seal (a cross build)"; exit 77; }

# A camera with trusted keys refuses, and pkg-seal does not sign, what others
# can write: whatever the caller's umask, the files made here are not.
umask 022
last_run_files="out err"
. "$root/tests/driver.sh"
key_hex=$(sed -n 's/^key=//p' "$PKG_KEY")
iv_hex=$(sed -n 's/^iv=//p' "$PKG_KEY")
encrypt() { openssl enc -aes-256-cbc -K "$key_hex" -iv "$iv_hex" -in "$1" -out "$2"; }
decrypt() { openssl enc -d -aes-256-cbc -K "$key_hex" -iv "$iv_hex" -in "$1" -out "$2"; }
listing() { # names, types, modes, sizes and link targets below $1, the manifest aside
    (cd "$1" && find . -type d -printf '%y %m %p\n' -o -printf '%y %m %s %p %l\n' |
        grep -v ' \./\.pkg-manifest ' | sort)
}
same_tree() { # same_tree A B: the same listing, the same contents
    [ "$(listing "$1")" = "$(listing "$2")" ] || return 1
    (cd "$1" && find . -type f) | while IFS= read -r f; do cmp -s "$1/$f" "$2/$f" || exit 1; done
}
flip() { # flip FILE OFFSET: one byte changed (OFFSET -1: the last)
    at=$2
    [ "$at" -ge 0 ] || at=$(($(stat -c %s "$1") + at))
    b=$(od -An -tu1 -j "$at" -N1 "$1" | tr -d ' ')
    printf "\\$(printf %03o $((b ^ 1)))" | dd of="$1" bs=1 seek="$at" conv=notrunc status=none
}
out_has() { grep -qF -- "$1" "$work/out"; }
fingerprint() { # fingerprint KEY-FILE: as pkg-seal prints it
    perl -e 'print pack("H*", $ARGV[0])' "$(sed -n 's/^key=//p' "$1")$(sed -n 's/^iv=//p' "$1")" |
        sha256sum | cut -c1-16
}

# --- pkg-seal's cases, on the host ---------------------------------------

case " $(echo $seal_cases) " in *" $name "*)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp -R --preserve=mode "$root/sample/setup" "$work/setup"
    # A mode that lets others write is never signed: none from the checkout.
    chmod -R go-w "$work/setup"
    cp "$root/sample/flash.bin" "$work/flash.bin"
    ln -s bin/hello "$work/setup/hello-link"
    # A name with a space, a newline and a byte that is not UTF-8.
    odd=$(printf 'odd name\n\377.')
    echo "odd" >"$work/setup/etc/$odd"
    seal() { "$PKG_SEAL" --key "$PKG_KEY" --flash "$work/flash.bin" "$@" >"$work/out" 2>"$work/err" &&
        status=0 || status=$?; }
    check() { seal --verify --pubkey "$keys/test-trusted.pub" "$@" "$work/setup"; }
    case $name in
    seal_verify_pubkey)
        # The mode the fault line below names, whatever the checkout's umask.
        chmod 0755 "$work/setup/patch"
        seal --sign "$keys/test-signing.key" "$work/setup"
        expect "signed" [ $status -eq 0 ]
        expect "says the signing key" grep -qF "signing key fingerprint 10f8d18dca452e5d" "$work/err"
        check
        expect "a good package passes" [ $status -eq 0 ]
        expect "says so" out_has "the signature is good (key 10f8d18dca452e5d), 0 faults"
        seal --verify "$work/setup"
        expect "without --pubkey: not checked" out_has "the signature was not checked (no --pubkey)"
        flip "$work/setup/etc/version" 3
        chmod 4755 "$work/setup/patch"
        rm "$work/setup/bin/hello"
        mkdir "$work/setup/new"
        check
        expect "status 1" [ $status -eq 1 ]
        expect "names the changed file" out_has "$work/setup/etc/version: sealed bytes differ"
        expect "names the mode" out_has "$work/setup/patch: mode 4755, the manifest says 0755"
        expect "names the missing file" out_has "$work/setup/bin/hello: missing"
        expect "names the new directory" out_has "$work/setup/new: a directory not in the manifest"
        expect "counts them" out_has "), 4 faults against the manifest"
        seal --verify --pubkey "$keys/test-untrusted.pub" "$work/setup"
        expect "another key's signature fails" out_has "which is not trusted"
        ;;
    seal_open_pubkey)
        seal --sign "$keys/test-second.key" "$work/setup"
        seal --open "$work/opened" --pubkey "$keys/test-trusted.pub" "$work/setup"
        expect "opened" [ $status -eq 0 ]
        expect "plaintext back" cmp -s "$root/sample/setup/check" "$work/opened/setup/check"
        flip "$work/flash.bin" -1
        seal --open "$work/opened2" --pubkey "$keys/test-trusted.pub" "$work/setup"
        expect "a changed trailer is not opened" eval '[ $status -eq 1 ] && [ ! -e "$work/opened2" ]'
        expect "names the image" out_has "$work/flash.bin: sealed bytes differ"
        ;;
    seal_sign_special)
        mkfifo "$work/setup/fifo"
        seal --sign "$keys/test-signing.key" "$work/setup"
        expect "refused" [ $status -eq 1 ]
        expect "names the FIFO" grep -qF "$work/setup/fifo: a FIFO, socket or device node" "$work/err"
        expect "no manifest" [ ! -e "$work/setup/.pkg-manifest" ]
        expect "refused before sealing: nothing sealed" cmp -s "$root/sample/setup/check" "$work/setup/check"
        seal --sign "$keys/test-signing.key" --out "$work/out-dir" "$work/setup"
        expect "--out: refused, nothing made" eval '[ $status -eq 1 ] && [ ! -e "$work/out-dir" ]'
        # A mode that lets others write, and the staging directory's: refused
        # before sealing; so is one that lets the group write, any group.
        rm "$work/setup/fifo"
        chmod 0757 "$work/setup/etc"
        chmod 0777 "$work/setup"
        seal --sign "$keys/test-signing.key" "$work/setup"
        expect "others-writable: refused" [ $status -eq 1 ]
        expect "names the directory" grep -qF \
            "$work/setup/etc: mode 0757 lets others write it, which a camera refuses: chmod o-w first" "$work/err"
        expect "names the staging directory" grep -qF "$work/setup: mode 0777 lets its group and others" "$work/err"
        expect "others-writable: nothing sealed" cmp -s "$root/sample/setup/check" "$work/setup/check"
        chmod 0775 "$work/setup/etc" "$work/setup"
        seal --sign "$keys/test-signing.key" "$work/setup"
        expect "group-writable: refused" [ $status -eq 1 ]
        expect "group-writable: says chmod g-w" grep -qF \
            "$work/setup/etc: mode 0775 lets its group write it, which a camera refuses: chmod g-w first" "$work/err"
        expect "group-writable: nothing sealed" cmp -s "$root/sample/setup/check" "$work/setup/check"
        chmod 0755 "$work/setup/etc" "$work/setup"
        seal --sign "$keys/test-signing.key" "$work/setup"
        expect "neither: signed" [ $status -eq 0 ]
        ;;
    seal_sign_again)
        seal --sign "$keys/test-signing.key" --out "$work/first" "$work/setup"
        expect "signed into --out" eval '[ $status -eq 0 ] && [ -f "$work/first/setup/.pkg-manifest" ]'
        expect "--out: the signed line after the last sealed one" \
            [ "$(tail -n 2 "$work/out" | cut -d' ' -f1 | tr '\n' ' ')" = "sealed signed " ]
        # Opened, then sealed into --out without --sign: the manifest,
        # plaintext now, stays behind, and it is said as in place.
        "$PKG_SEAL" --key "$PKG_KEY" --open "$work/opened" --flash "$work/first/flash.bin" \
            "$work/first/setup" >/dev/null 2>&1
        seal --out "$work/resealed" "$work/opened/setup"
        expect "opened, then --out: sealed" [ $status -eq 0 ]
        expect "opened, then --out: no manifest" [ ! -e "$work/resealed/setup/.pkg-manifest" ]
        expect "opened, then --out: said so" grep -qxF "pkg-seal: left out $work/opened/setup/.pkg-manifest, the manifest of an earlier signing, which no longer matches: the package is not signed (--sign signs it)" "$work/err"
        # In place over a package that holds a manifest: the double-seal
        # guard does not count it, and it is replaced, not sealed again.
        cp -R --preserve=mode "$work/setup/." "$work/first/setup/"
        cp "$root/sample/flash.bin" "$work/first/flash.bin"
        "$PKG_SEAL" --key "$PKG_KEY" --flash "$work/first/flash.bin" --sign "$keys/test-second.key" \
            "$work/first/setup" >"$work/out" 2>"$work/err" && status=0 || status=$?
        expect "signed again" [ $status -eq 0 ]
        expect "in place: the signed line last" [ "$(tail -n 1 "$work/out" | cut -d' ' -f1)" = signed ]
        expect "the manifest not sealed as a file" eval '! grep -q "sealed .*pkg-manifest" "$work/out"'
        "$PKG_SEAL" --key "$PKG_KEY" --flash "$work/first/flash.bin" --verify \
            --pubkey "$keys/test-second.pub" "$work/first/setup" >"$work/out" 2>"$work/err" &&
            status=0 || status=$?
        expect "by the second key now" [ $status -eq 0 ]
        # Sealed again without --sign: the old manifest cannot match; it goes.
        cp -R --preserve=mode "$work/setup/." "$work/first/setup/"
        "$PKG_SEAL" --key "$PKG_KEY" "$work/first/setup" >"$work/out" 2>"$work/err" || true
        expect "a stale manifest is removed" [ ! -e "$work/first/setup/.pkg-manifest" ]
        expect "and said so" grep -qF "the package is not signed" "$work/err"
        ;;
    seal_sign_interrupted)
        # In place, the manifest comes after the sealing: renamed into place
        # after the files' renames, after the journal is removed. Each row:
        # the call, how it goes wrong, the status, what pkg-seal says, and
        # whether the package ends signed.
        [ -n "${PKG_FAIL_CALL_LIB:-}" ] || { echo "$name: skipped, no preload"; exit 77; }
        # The renames and unlinks of sealing: one per file sealed, the image too.
        n=$(($(find "$work/setup" -type f -printf x | wc -c) - 2 + 1))
        cp -a "$work/setup" "$work/plain-setup"
        cp "$work/flash.bin" "$work/plain.bin"
        while read -r call how want says signed; do
            rm -rf "$work/setup" && cp -a "$work/plain-setup" "$work/setup"
            cp "$work/plain.bin" "$work/flash.bin"
            LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=$call PKG_FAIL_AT=$n PKG_FAIL_HOW=$how \
                seal --sign "$keys/test-signing.key" "$work/setup"
            expect "$call $how: status $want" [ $status -eq "$want" ]
            [ "$says" = - ] || expect "$call $how: says so" grep -qF "$(echo "$says" | tr _ ' ')" "$work/err"
            temp=$(find "$work/setup" -maxdepth 1 -name '.pkg-manifest-new-*')
            seal --verify "$work/setup"
            # Whatever else --verify counts (the manifest, a temporary one),
            # only the temporary one fails.
            expect "$call $how: every file sealed" \
                grep -q "^$([ -n "$temp" ] && echo 1 || echo 0) of [0-9]* files would fail" "$work/out"
            check
            if [ "$signed" = yes ]; then
                expect "$call $how: signed" [ $status -eq 0 ]
                expect "$call $how: no temporary manifest" [ -z "$temp" ]
            elif [ -n "$temp" ]; then
                # Killed outright: the temporary manifest is named, the
                # package refused for sealing until it is removed.
                expect "$call $how: not signed" [ $status -eq 1 ]
                seal --verify "$work/setup"
                expect "$call $how: --verify names the temporary manifest" \
                    out_has "$temp: a manifest being written by an interrupted pkg-seal --sign or --sign-in"
                seal --sign "$keys/test-signing.key" "$work/setup"
                expect "$call $how: sealing refused" grep -qF "$temp: a manifest being written" "$work/err"
            else
                expect "$call $how: not signed, no manifest" \
                    eval '[ $status -eq 1 ] && [ ! -e "$work/setup/.pkg-manifest" ]'
            fi
        done <<ROWS
rename KILL 137 - no
unlink INT 130 stopped_by_SIGINT_while_signing:_the_package_is_sealed,_and_not_signed no
rename INT 130 came_when_the_work_was_done yes
ROWS
        ;;
    seal_sign_binding)
        # What binds the package to a camera, inside the signature: the key
        # it was sealed under always, the model and security version asked for.
        seal --sign "$keys/test-signing.key" --compatible cam-x1 --security-version 7 "$work/setup"
        expect "signed" [ $status -eq 0 ]
        decrypt "$work/setup/.pkg-manifest" "$work/manifest.txt"
        expect "version 2, then the binding lines" eval '[ "$(head -n 4 "$work/manifest.txt")" = \
            "$(printf "pkg-manifest 2\npackage-key %s\ncompatible cam-x1\nsecurity-version 7" \
                "$(fingerprint "$PKG_KEY")")" ]'
        check
        expect "verified" [ $status -eq 0 ]
        # Sealed under another family's key, only the manifest sealed again
        # under this one: --verify names the key the files were sealed under.
        { echo "key=$(openssl rand -hex 32)" && echo "iv=$(openssl rand -hex 16)"; } >"$work/other.key"
        rm -rf "$work/setup" && cp -R --preserve=mode "$root/sample/setup" "$work/setup"
        chmod -R go-w "$work/setup"
        "$PKG_SEAL" --key "$work/other.key" --sign "$keys/test-signing.key" "$work/setup" \
            >"$work/out" 2>"$work/err"
        openssl enc -d -aes-256-cbc -K "$(sed -n 's/^key=//p' "$work/other.key")" \
            -iv "$(sed -n 's/^iv=//p' "$work/other.key")" -in "$work/setup/.pkg-manifest" \
            -out "$work/manifest.txt"
        encrypt "$work/manifest.txt" "$work/setup/.pkg-manifest"
        "$PKG_SEAL" --key "$PKG_KEY" --verify --pubkey "$keys/test-trusted.pub" "$work/setup" \
            >"$work/out" 2>"$work/err" || true
        expect "another key's package key named" \
            out_has "sealed under package key $(fingerprint "$work/other.key"), --key's is $(fingerprint "$PKG_KEY")"
        # Each row: the options, and a piece of the usage error.
        while IFS='|' read -r options says; do
            # shellcheck disable=SC2086
            seal $options "$work/setup"
            expect "$options: usage" [ $status -eq 2 ]
            expect "$options: says so" grep -qF -- "$says" "$work/err"
        done <<ROWS
--compatible x|go with --sign, --sign-out, --sign-in or --verify only
--verify --compatible x|with --verify need --pubkey KEYS
--sign $keys/test-signing.key --compatible $(printf '%065d' 0)|--compatible takes one word
--sign $keys/test-signing.key --security-version 05|--security-version takes a decimal
--sign $keys/test-signing.key --security-version 4294967296|from 0 to 4294967295
--sign $keys/test-signing.key --security-version -1|--security-version takes a decimal
ROWS
        ;;
    seal_sign_bad_key)
        # The key, and the line that says why it cannot be used; only for a
        # file that is no key at all does the crypto library speak too.
        while IFS='|' read -r k says; do
            seal --sign "$k" "$work/setup"
            expect "$k refused" [ $status -eq 1 ]
            expect "$k: nothing sealed" cmp -s "$root/sample/setup/check" "$work/setup/check"
            expect "$k: says why" grep -qxF "pkg-seal: $says" "$work/err"
            case $says in *"no private key"*)
                # The library's lines, if any, after pkg-seal's own.
                other=$(grep -nv "^pkg-seal: " "$work/err" | head -n 1 | cut -d: -f1)
                own=$(grep -nxF "pkg-seal: $says" "$work/err" | cut -d: -f1)
                first=yes
                [ -z "$other" ] || [ "$own" -lt "$other" ] || first=no
                expect "$k: its own line first" [ $first = yes ] ;;
            *)
                expect "$k: pkg-seal's lines only" eval '! grep -qv "^pkg-seal: " "$work/err"' ;;
            esac
        done <<ROWS
$keys/test-signing.pub|$keys/test-signing.pub: a public key, not a private one: --sign takes the private key; its public half goes to --pubkey
$work/missing.pem|signing key $work/missing.pem: No such file or directory
$PKG_KEY|$PKG_KEY: no private key could be loaded from it (--sign takes a PEM file or a URI)
file:$work/missing.pem|file:$work/missing.pem: no private key could be loaded from it (--sign takes a PEM file or a URI)
ROWS
        openssl genpkey -algorithm ED25519 -out "$work/ed.pem" 2>/dev/null
        seal --sign "$work/ed.pem" "$work/setup"
        expect "an Ed25519 key is refused" grep -qF "not an EC P-256 key" "$work/err"
        seal --sign "$keys/test-signing.key" "$work/setup" extra
        expect "usage" [ $status -eq 2 ]
        seal --verify --sign "$keys/test-signing.key" "$work/setup"
        expect "--sign is for sealing" [ $status -eq 2 ]
        seal --pubkey "$keys/test-trusted.pub" "$work/setup"
        expect "--pubkey is for checking" [ $status -eq 2 ]
        ;;
    esac
    finish
    ;;
esac

# --- the device cases, one sandbox each ---------------------------------

if [ "${PKG_SANDBOX:-}" != 1 ]; then
    exec "$root/tests/sandbox.sh" -- sh "$here/signed.sh" "$name"
fi
[ -f /mnt/.pkg-sandbox ] || { echo "$0: not in the sandbox" >&2; exit 2; }
# A camera with trusted keys refuses a path from / that is not root's, as /
# is not in a user namespace.
[ "$(stat -c %u /)" = 0 ] || { echo "$name: skipped, / is not root's in this namespace"; exit 77; }
command -v killall >/dev/null || { echo "$name: skipped, killall not found (psmisc)"; exit 77; }

work=/mnt/.sandbox/signed
setup=/mnt/ramdisk/setup
flash=/mnt/ramdisk/flash.bin
manifest=$setup/.pkg-manifest
mkdir -p "$work"

stage() { # the sample package with a link, plaintext; the archive beside it
    cp -R --preserve=mode "$root/sample/setup" "$setup"
    ln -s bin/hello "$setup/hello-link"
    cp "$root/sample/flash.bin" "$flash"
    chmod -R go-w "$setup" "$flash"
    : >/mnt/ramdisk/flash.pkg
    rm -rf "$work/plain"
    mkdir -p "$work/plain"
    cp -R --preserve=mode "$setup" "$work/plain/setup"
    cp "$flash" "$work/plain/flash.bin"
}
seal() { # seal [--sign KEY]: seals (and signs) what is staged
    set -- --key "$PKG_KEY" "$@"
    [ ! -f "$flash" ] || set -- "$@" --flash "$flash"
    "$PKG_SEAL" "$@" "$setup" >"$work/seal.out" 2>"$work/seal.err" ||
        { cat "$work/seal.err" >&2; return 1; }
}
run() { # run ARGS...: pkg-unpack on the staged package; sets status
    # shellcheck disable=SC2086
    ${PKG_EMULATOR:-} "$PKG_UNPACK" "$@" </dev/null >"$work/out" 2>"$work/err" &&
        status=0 || status=$?
}
alive() { # alive NAME: the sandbox's process of that name still runs
    state=$(cut -d' ' -f3 "/proc/$(cat "/mnt/.sandbox/$1.pid")/stat" 2>/dev/null) || return 1
    [ "$state" != Z ]
}
no_handoff() { ! grep -q '^check:\|^patch:' "$work/out"; }
decrypted() { # every file holds its plaintext again, the manifest too
    same_tree "$work/plain/setup" "$setup" && cmp -s "$work/plain/flash.bin" "$flash" &&
        [ "$(head -n 1 "$manifest")" = "pkg-manifest 2" ]
}
edit_manifest() { # edit_manifest SED-SCRIPT: the manifest's text edited, the signature kept
    decrypt "$manifest" "$work/manifest.txt"
    sed -i "$1" "$work/manifest.txt"
    encrypt "$work/manifest.txt" "$manifest"
}
resign_manifest() { # resign_manifest SED-SCRIPT: the body edited, signed again with the test key
    decrypt "$manifest" "$work/manifest.txt"
    sed '$d' "$work/manifest.txt" | sed "$1" >"$work/body.txt"
    "$PKG_SIGN_MANIFEST" "$keys/test-signing.key" <"$work/body.txt" >"$work/manifest.txt"
    encrypt "$work/manifest.txt" "$manifest"
}
on_ramfs() { # the RAM disk a ramfs: no size, no extended attributes
    umount /mnt/ramdisk
    mount -t ramfs -o mode=755 ramdisk /mnt/ramdisk
}
no_preload() { # exits 77 where pkg-unpack cannot take a preload
    [ -n "${PKG_SIGNAL_SHIM:-}" ] || { echo "$name: skipped, not built"; exit 77; }
    if file -L "$PKG_UNPACK" | grep -q 'statically linked'; then
        echo "$name: skipped, a static pkg-unpack loads no module"
        exit 77
    fi
}
with_shim() { # with_shim SETTINGS... -- ARGS...: a run with the preload so set
    while [ "$1" != -- ]; do
        export "${1?}"
        shift
    done
    shift
    preload=LD_PRELOAD lib=$PKG_SIGNAL_SHIM
    # qemu-user hands this one to the emulated program only.
    [ -z "${PKG_EMULATOR:-}" ] || { preload=QEMU_SET_ENV && lib="LD_PRELOAD=$lib"; }
    export "$preload=$lib"
    run "$@"
    unset "$preload" PKG_SIGNAL PKG_SIGNAL_AT_WRITE PKG_SIGNAL_PATH PKG_SIGNAL_WRITTEN \
        PKG_SIGNAL_AFTER PKG_CHANGE_FILE PKG_CHANGE_HOW
}
stage_large() { # the sample with a file of eight chunks and an image of four, signed
    stage
    head -c $((2 * 1024 * 1024 - 5)) /dev/urandom >"$setup/large"
    chmod 4750 "$setup/large"
    { echo "SAMPLE FLASH IMAGE 1.0" && head -c $((1024 * 1024 - 100)) /dev/urandom; } >"$flash"
    cp -a "$setup/large" "$work/plain/setup/large"
    cp "$flash" "$work/plain/flash.bin"
    seal --sign "$keys/test-signing.key"
}
deep_dir() { # deep_dir: four directories of 200 bytes each below setup, made; the path in $dir
    long=$(printf '%0200d' 0 | tr 0 z)
    dir=$setup/$long/$long/$long/$long
    mkdir -p "$dir"
    chmod 0755 "$setup/$long" "$setup/$long/$long" "$setup/$long/$long/$long" "$dir"
}
services_stopped() { [ -s /mnt/.sandbox/calls.log ]; }
ran_through() { # the run handed off and patch finished
    expect "status 0" [ $status -eq 0 ]
    expect "check ran" out_has "check: ok"
    expect "patch ran" out_has "patch: done"
    expect "no refusal" eval '! grep -q "^Package" "$work/out"'
}

case $name in
path_at_limit)
    # A path of 1023 bytes, the longest the camera holds: signed, verified
    # and decrypted.
    stage
    deep_dir
    fits=$dir/$(printf '%0200d' 0 | tr 0 f)
    echo fits >"$fits"
    expect "the path is 1023 bytes long" [ ${#fits} -eq 1023 ]
    cp -R --preserve=mode "$setup/." "$work/plain/setup/"
    seal --sign "$keys/test-signing.key"
    run
    ran_through
    expect "decrypted" decrypted
    finish
    ;;
signed_runs | second_key)
    stage
    key=test-signing.key
    [ $name = signed_runs ] || key=test-second.key
    seal --sign "$keys/$key"
    run
    ran_through
    expect "decrypted" decrypted
    expect "nothing on stderr" [ ! -s "$work/err" ]
    finish
    ;;
d_then_full | d_then_full_ramfs)
    # On ramfs too: the records, not extended attributes, tell the files
    # decrypted.
    [ $name = d_then_full ] || on_ramfs
    stage
    seal --sign "$keys/test-signing.key"
    run -d
    expect "-d verifies and decrypts" [ $status -eq 0 ]
    expect "decrypted" decrypted
    run
    # The second run meets every file decrypted, by this camera's own marks,
    # and verifies them against their plaintext hashes.
    ran_through
    expect "left every file alone" grep -qx "Already decrypted, left alone: [0-9]* files" "$work/out"
    # A decrypted file changed since, away from the last bytes its mark
    # holds: its plaintext hash tells.
    flip "$setup/check" 2
    run
    expect "a changed plaintext: 65" [ $status -eq 65 ]
    expect "names it" grep -qF "Package fault: $setup/check: decrypted bytes differ" "$work/out"
    expect "no hand-off" no_handoff
    finish
    ;;
kill_retry | kill_retry_ramfs)
    # A run killed outright inside a file, then a full run: the retry
    # verifies the file in progress (its decrypted part sealed again along
    # the chain) and finishes it. The same package staged again in place
    # after the kill is verified as sealed and decrypted from its start. A
    # RAM disk that is full by then, with its remount refused, keeps no run
    # out that needs no new room. Each row: the file in hand, the preload's
    # settings.
    no_preload
    [ $name = kill_retry ] || on_ramfs
    large=$setup/large
    while read -r row in_hand settings; do
        # A ramfs has no size to fill.
        case $name,$row in kill_retry_ramfs,*-full) continue ;; esac
        rm -rf "$setup" "$flash" "$work/plain" /mnt/ramdisk/.pkg-unpack
        : >/mnt/.sandbox/calls.log
        stage_large
        cp "$in_hand" "$work/in-hand.sealed"
        # shellcheck disable=SC2086
        with_shim PKG_SIGNAL=9 $settings -- -d
        expect "$row: killed" [ $status -eq 137 ]
        case $row in
        *-restaged) cat "$work/in-hand.sealed" >"$in_hand" ;;
        *-full) no_room_for_records full_no_remount ;;
        esac
        run
        room_back
        expect "$row: status 0" [ $status -eq 0 ]
        expect "$row: verified, no refusal" eval '! grep -q "^Package" "$work/out"'
        case $row in
        *-restaged) expect "$row: from its start" eval '! grep -q "^Resuming" "$work/out"' ;;
        *) expect "$row: resumed" grep -qxF "Resuming an interrupted decryption: $in_hand" "$work/out" ;;
        esac
        expect "$row: patch ran" grep -qxF "patch: done" "$work/out"
        expect "$row: every file exact" decrypted
    done <<ROWS
first-chunk $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=1
middle-chunk-restaged $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5
middle-chunk-full $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5
middle-chunk $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5
partial-write $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5 PKG_SIGNAL_WRITTEN=40960
after-last-chunk $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=8 PKG_SIGNAL_WRITTEN=999999999
after-truncation $large PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AFTER=ftruncate
image-middle $flash PKG_SIGNAL_PATH=flash.bin PKG_SIGNAL_AT_WRITE=3 PKG_SIGNAL_WRITTEN=8192
image-truncation $flash PKG_SIGNAL_PATH=flash.bin PKG_SIGNAL_AFTER=ftruncate
ROWS
    finish
    ;;
kill_in_manifest)
    # A run killed inside the manifest's own decryption, then a full run:
    # the verification reads the manifest in the state the decryption left
    # it, as every reader of a file's state does, and the retry goes on. The
    # manifest spans several pages. Each row: the preload's settings.
    no_preload
    while read -r row settings; do
        rm -rf "$setup" "$flash" "$work/plain" /mnt/ramdisk/.pkg-unpack
        : >/mnt/.sandbox/calls.log
        stage
        mkdir "$setup/many"
        i=0
        while [ $i -lt 100 ]; do
            echo "file $i" >"$setup/many/a-file-with-a-long-name-for-a-long-manifest-line-$i"
            i=$((i + 1))
        done
        cp -R --preserve=mode "$setup/many" "$work/plain/setup/many"
        seal --sign "$keys/test-signing.key"
        expect "$row: the manifest spans pages" [ "$(stat -c %s "$manifest")" -gt 8192 ]
        # shellcheck disable=SC2086
        with_shim PKG_SIGNAL=9 PKG_SIGNAL_PATH=.pkg-manifest $settings -- -d
        expect "$row: killed" [ $status -eq 137 ]
        run
        ran_through
        expect "$row: every file exact" decrypted
    done <<ROWS
before-write PKG_SIGNAL_AT_WRITE=1
part-written PKG_SIGNAL_AT_WRITE=1 PKG_SIGNAL_WRITTEN=4096
written PKG_SIGNAL_AT_WRITE=1 PKG_SIGNAL_WRITTEN=999999999
record-end-torn PKG_SIGNAL_AT_WRITE=1 PKG_SIGNAL_THEN=/.pkg-unpack/ PKG_SIGNAL_WRITTEN=200
after-truncation PKG_SIGNAL_AFTER=ftruncate
after-mode PKG_SIGNAL_AFTER=fchmod
ROWS
    finish
    ;;
records_unavailable_refused)
    # No room for the records: a camera with trusted keys could not prove a
    # file's state later, so it refuses before anything changes and says what
    # to free. Rows: no_room_for_records's.
    for row in few_inodes full_no_remount; do
        umount /mnt/ramdisk
        mount -t tmpfs -o size=64M,mode=755 ramdisk /mnt/ramdisk
        : >/mnt/.sandbox/calls.log
        stage
        seal --sign "$keys/test-signing.key"
        rm -rf "$work/sealed" && mkdir "$work/sealed"
        cp -R --preserve=mode "$setup" "$work/sealed/setup"
        cp "$flash" "$work/sealed/flash.bin"
        no_room_for_records $row "$work/sealed"
        run
        expect "$row: status 73" [ $status -eq 73 ]
        expect "$row: says what to free" grep -qx "Records cannot be kept on /mnt/ramdisk (28:No space left on device): free 2 inodes and [0-9]* KiB there, then run again; nothing was changed" "$work/err"
        expect "$row: no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
        expect "$row: the archive in place" [ -e /mnt/ramdisk/flash.pkg ]
        expect "$row: every file as it was" same_tree "$work/sealed/setup" "$setup"
        expect "$row: the image as it was" cmp -s "$work/sealed/flash.bin" "$flash"
        expect "$row: no hand-off" no_handoff
        room_back
    done
    finish
    ;;
torn_page_refused)
    # A page torn inside the chunk in flight: no run can finish the file, so
    # the verification refuses the package before anything changes.
    no_preload
    stage_large
    with_shim PKG_SIGNAL=9 PKG_SIGNAL_PATH=setup/large PKG_SIGNAL_AT_WRITE=5 -- -d
    expect "killed" [ $status -eq 137 ]
    printf 'sixteen bytes!!!' | dd of="$setup/large" bs=1 seek=$((4 * 262144 + 3 * 4096)) \
        conv=notrunc 2>/dev/null
    : >/mnt/.sandbox/calls.log
    run
    expect "status 65" [ $status -eq 65 ]
    expect "names the file" grep -qF "Package fault: $setup/large: a page torn inside" "$work/out"
    expect "no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
    expect "no hand-off" no_handoff
    finish
    ;;
changed_after_verify)
    # The flash image, decrypted last, changed by another process at the
    # first write of the run, after the verification: the decryption's own
    # hash tells, and the hand-off is refused after the tear-down. Each row:
    # how it is changed, what the run says.
    no_preload
    while read -r how says; do
        rm -rf "$setup" "$flash" "$work/plain" /mnt/ramdisk/.pkg-unpack
        : >/mnt/.sandbox/calls.log
        stage_large
        with_shim PKG_SIGNAL_PATH=setup/ PKG_SIGNAL_AT_WRITE=1 PKG_CHANGE_FILE="$flash" \
            PKG_CHANGE_HOW="$how" --
        expect "$how: status 65" [ $status -eq 65 ]
        expect "$how: verified first" eval '! grep -q "^Package fault" "$work/out"'
        expect "$how: names the image" \
            grep -qxF "Package changed after verification: $flash: $says" "$work/out"
        expect "$how: the refusal last" eval 'tail -n 1 "$work/out" | grep -qxF \
            "Package refused: 1 file changed between verification and decryption; no hand-off"'
        expect "$how: after the tear-down" services_stopped
        expect "$how: no hand-off" no_handoff
        expect "$how: the large file decrypted" cmp -s "$work/plain/setup/large" "$setup/large"
    done <<ROWS
byte its plaintext differs from the signed manifest
inode not a file the verification accepted, left as it is
ROWS
    finish
    ;;
second_look)
    # The package changed by another process after the verification, before
    # the decryption: by the first service the run stops, a stand-in that
    # runs $work/mutate. The decryption compares every entry it meets with
    # what the verification accepted, name by name, and names what it never
    # met; the hand-off is refused after the tear-down. Each row: the
    # change, how many entries it changes, one line the run must print. The
    # package holds a file of two names, decrypted under one of them, and
    # install as a directory, never decrypted, its file looked at again.
    printf '#!/bin/sh\necho "smartsd $*" >>/mnt/.sandbox/calls.log\n. %s/mutate\n' "$work" \
        >/etc/init.d/smartsd
    printf '#!/bin/sh\necho "check: ok"\necho "patch: done"\n' >"$work/evil"
    mkdir -p "$work/other-bin"
    cp "$work/evil" "$work/other-bin/hello"
    chmod 755 "$work/evil" "$work/other-bin/hello"
    echo "SAMPLE FLASH IMAGE 1.0" >"$work/other.bin"
    while IFS='|' read -r row mutation count says; do
        rm -rf "$setup" "$flash" "$work/plain" /mnt/ramdisk/.pkg-unpack
        : >/mnt/.sandbox/calls.log
        stage
        for tree in "$setup" "$work/plain/setup"; do
            cp -p "$tree/etc/version" "$tree/etc/again"
            mv "$tree/install" "$tree/run" && mkdir -m 0755 "$tree/install"
            mv "$tree/run" "$tree/install/run"
        done
        seal --sign "$keys/test-signing.key"
        ln -f "$setup/etc/version" "$setup/etc/again"
        echo "$mutation" >"$work/mutate"
        run
        if [ "$count" = 0 ]; then
            ran_through
            expect "$row: decrypted, install's file left as it is" decrypted
            expect "$row: nothing on stderr" [ ! -s "$work/err" ]
            continue
        fi
        expect "$row: status 65" [ $status -eq 65 ]
        expect "$row: verified first" eval '! grep -q "^Package fault" "$work/out"'
        expect "$row: names it" grep -qxF "Package changed after verification: $says" "$work/out"
        expect "$row: counts $count" eval '[ "$(grep -c "^Package changed after" "$work/out")" = $count ]'
        noun="files"
        [ "$count" != 1 ] || noun="file"
        expect "$row: the refusal last" eval 'tail -n 1 "$work/out" | grep -qxF \
            "Package refused: $count $noun changed between verification and decryption; no hand-off"'
        expect "$row: after the service stop" services_stopped
        expect "$row: no hand-off" no_handoff
    done <<ROWS
unchanged|:|0|
check_to_link|rm $setup/check && ln -s $work/evil $setup/check|1|$setup/check: a symbolic link, the verification accepted a file
dir_to_link|rm -r $setup/bin && ln -s $work/other-bin $setup/bin|1|$setup/bin: a symbolic link, the verification accepted a directory
image_to_link|rm $flash && ln -s $work/other.bin $flash|1|$flash: a symbolic link, the verification accepted a file
check_rewritten|printf '#!/bin/sh\necho "check: ok"\n' >$setup/check|1|$setup/check: its decryption failed
image_rewritten|printf 'SAMPLE FLASH IMAGE 1.0\nx\n' >$flash|1|$flash: its decryption failed
renamed_over|mv $setup/patch $setup/check|2|$setup/check: not a file the verification accepted, left as it is
file_deleted|rm $setup/etc/version|1|$setup/etc/version: missing: the verification accepted a file
image_deleted|rm $flash|1|$flash: missing: the verification accepted a file
dir_removed|rm -r $setup/bin|1|$setup/bin: missing: the verification accepted a directory
file_added|cp -p $setup/etc/version $setup/etc/extra|1|$setup/etc/extra: not a file the verification accepted, left as it is
dir_added|mkdir $setup/var|1|$setup/var: a directory the verification did not accept, left as it is
file_to_dir|rm $setup/etc/version && mkdir $setup/etc/version|1|$setup/etc/version: a directory, the verification accepted a file
link_retargeted|ln -sfn /bin/sh $setup/hello-link|1|$setup/hello-link: link target /bin/sh, the verification accepted bin/hello
mode_changed|chmod 4755 $setup/patch|1|$setup/patch: mode 4755, the verification accepted 0755
install_edited|echo 'rm -rf /' >>$setup/install/run|1|$setup/install/run: its plaintext differs from the signed manifest
release_list_replaced|cp -p $setup/release-list $setup/new && mv $setup/new $setup/release-list|1|$setup/release-list: not a file the verification accepted, left as it is
ROWS
    finish
    ;;
bound_versions)
    # The camera of model test-camera that takes security version 5 or
    # higher, its trusted key written in compressed form: an equal version
    # (a repair) and a higher one run through.
    for version in 5 6; do
        rm -rf "$setup" "$flash" "$work/plain" /mnt/ramdisk/.pkg-unpack
        stage
        seal --sign "$keys/test-signing.key" --compatible test-camera --security-version $version
        PKG_UNPACK=$PKG_UNPACK_BOUND run
        ran_through
        expect "version $version: decrypted" decrypted
    done
    finish
    ;;
root_only_shared)
    # Root's alone, yet shared as a camera may: a sticky RAM disk open to
    # all. (A group-writable file is signed for no camera.)
    stage
    chmod 1777 /mnt/ramdisk
    seal --sign "$keys/test-signing.key"
    run
    ran_through
    expect "decrypted" decrypted
    finish
    ;;
ramdisk_through_link)
    # /mnt/ramdisk a symbolic link to the RAM disk mounted elsewhere: the
    # path is looked at as it resolves, the link and what it leads to. Each
    # row: the case, what is done to the path, the entry named and why (for
    # root's alone: none, and it hands off).
    umount /mnt/ramdisk
    rmdir /mnt/ramdisk
    while IFS='|' read -r row change where reason; do
        rm -rf /mnt/ramdisk /mnt/disks
        mkdir -p /mnt/disks/ram
        mount -t tmpfs -o size=64M,mode=755 ramdisk /mnt/disks/ram
        ln -s disks/ram /mnt/ramdisk
        : >/mnt/.sandbox/calls.log
        stage
        seal --sign "$keys/test-signing.key"
        eval "$change"
        run
        if [ -z "$where" ]; then
            ran_through
            expect "$row: decrypted" decrypted
        else
            expect "$row: status 65" [ $status -eq 65 ]
            expect "$row: names $where: $reason" grep -qxF "Package fault: $where: $reason" "$work/out"
            expect "$row: no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
        fi
        umount /mnt/disks/ram
    done <<ROWS
root_alone|:||
link_not_root|chown -h 65534 /mnt/ramdisk|/mnt/ramdisk|owned by uid 65534, not root
target_others_write|chmod 0777 /mnt/disks|/mnt/disks|mode 0777: others can write it
target_sticky|chmod 1777 /mnt/disks||
ROWS
    finish
    ;;
leases_off)
    # A kernel that grants no leases (fs.leases-enable=0, which the preload
    # plays): the run cannot tell an open writer, says so once, and goes on.
    no_preload
    stage
    seal --sign "$keys/test-signing.key"
    preload=LD_PRELOAD lib=$PKG_NO_LEASES_SHIM
    [ -z "${PKG_EMULATOR:-}" ] || { preload=QEMU_SET_ENV && lib="LD_PRELOAD=$lib"; }
    export "$preload=$lib"
    run
    unset "$preload"
    ran_through
    expect "decrypted" decrypted
    expect "said once, on a line of its own" [ "$(grep -cxF \
        "Open writers not checked: this kernel grants no leases (fs.leases-enable=0)" "$work/err")" = 1 ]
    finish
    ;;
not_root_refused)
    # A process that is not root, running beside the run as uid 65534 in one
    # group: it waits for check's plaintext and then puts its own script
    # there, by a rename or through a descriptor it opened before root took
    # the package over. Each row stages a package signed as it should be,
    # then lets that process in one way: refused with 65 before anything
    # changes. Staged right, the run hands off and the script stays signed.
    # Each row: the case, the process's group, the staging step, the entry
    # named, the reason (for right: none).
    printf '#!/bin/sh\necho "check: PWNED as $(id -u)"\nexit 0\n' >"$work/evil"
    chmod 0755 "$work/evil"
    # An ACL of mode 0755 that names uid 65534: the mask keeps it from
    # writing, and the named entry is refused all the same.
    acl=0x02000000$(printf '%s' 01000700ffffffff 02000700feff0000 04000500ffffffff \
        10000500ffffffff 20000500ffffffff)
    # CAP_NET_BIND_SERVICE, permitted.
    cap=0x0000000200040000000000000000000000000000
    attack() { # attack GID: the process, in the background; its PID in $attacker
        setpriv --reuid 65534 --regid "$1" --clear-groups sh -c '
            until read -r first <"$1/check" && [ "$first" = "#!/bin/sh" ]; do
                sleep 0.01
            done 2>/dev/null
            { cp "$2" "$1/.mine" && mv -f "$1/.mine" "$1/check"; } 2>/dev/null ||
                { [ -z "$3" ] || echo go >"$3"; }' attacker "$setup" "$work/evil" "${holder:+$work/go}" &
        attacker=$!
    }
    hold_check() { # check staged by uid 65534, which keeps it open; then root's
        cp -p "$setup/check" "$work/check.sealed"
        rm "$setup/check" && : >"$setup/check" && chown 65534:65534 "$setup/check"
        rm -f "$work/go" && mkfifo -m 0666 "$work/go"
        # Told to go, it writes its script through the descriptor.
        setpriv --reuid 65534 --regid 65534 --clear-groups sh -c \
            'exec 3<>"$1" && cat "$2" >"$1" && read -r go <"$4" && cat "$3" >&3' \
            holder "$setup/check" "$work/check.sealed" "$work/evil" "$work/go" &
        holder=$!
        until [ "$(stat -c %s "$setup/check")" = "$(stat -c %s "$work/check.sealed")" ]; do
            sleep 0.01
        done
        chown 0:0 "$setup/check" && chmod --reference="$work/check.sealed" "$setup/check"
    }
    untar_below_default_acl() { # staged by tar as root below a default ACL
        tar -C /mnt/ramdisk -cf "$work/package.tar" setup flash.bin
        rm -rf "$setup" "$flash"
        setfattr -n system.posix_acl_default -v "$acl" /mnt/ramdisk &&
            tar -C /mnt/ramdisk -xpf "$work/package.tar"
    }
    while IFS='|' read -r row group staging where reason; do
        umount /mnt/ramdisk
        mount -t tmpfs -o size=64M,mode=755 ramdisk /mnt/ramdisk
        chmod 0755 /mnt
        : >/mnt/.sandbox/calls.log
        stage
        seal --sign "$keys/test-signing.key"
        holder=
        if ! eval "$staging" 2>"$work/staging.err"; then
            echo "$row: skipped, this kernel refuses its staging: $(cat "$work/staging.err")"
            continue
        fi
        attack "$group"
        rm -rf "$work/before" && mkdir "$work/before"
        cp -a "$setup" "$flash" "$work/before/"
        run
        for pid in $attacker $holder; do kill "$pid" && wait "$pid" || true; done 2>/dev/null
        expect "$row: nothing of the process ran" eval '! grep -q PWNED "$work/out"'
        if [ -z "$where" ]; then
            ran_through
            expect "$row: decrypted" decrypted
            continue
        fi
        where=$(eval echo "$where") reason=$(eval echo "$reason")
        expect "$row: status 65" [ $status -eq 65 ]
        expect "$row: names $where: $reason" grep -qxF "Package fault: $where: $reason" "$work/out"
        expect "$row: no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
        expect "$row: every file as staged" same_tree "$work/before/setup" "$setup"
        expect "$row: the image as staged" cmp -s "$work/before/flash.bin" "$flash"
        expect "$row: no hand-off" no_handoff
    done <<ROWS
right|0|:||
group_0_setup|0|chmod 0775 $setup|$setup|mode 0775 and group 0: its group can write it
group_0_mnt|0|chmod 0775 /mnt|/mnt|mode 0775 and group 0: its group can write it
acl_entry_setup|65534|setfattr -n system.posix_acl_access -v $acl $setup|$setup|its ACL names user 65534
default_acl_ramdisk|65534|untar_below_default_acl|/mnt/ramdisk|a default ACL, which entries made in it inherit
open_before_chown|65534|hold_check|$setup/check|open for writing by process \$holder
capability_install|65534|setfattr -n security.capability -v $cap $setup/install|$setup/install|carries security.capability, which is not signed
ROWS
    chmod 0755 /mnt
    finish
    ;;
plain_build_same)
    # A build without trusted keys: the manifest is one more sealed file.
    stage
    seal
    run
    cp "$work/out" "$work/unsigned.out"
    cp "$work/err" "$work/unsigned.err"
    rm -rf "$setup" "$flash"
    stage
    seal --sign "$keys/test-signing.key"
    run
    ran_through
    expect "the same output as unsigned" cmp -s "$work/unsigned.out" "$work/out"
    expect "the same errors as unsigned" cmp -s "$work/unsigned.err" "$work/err"
    expect "decrypted, the manifest like any file" decrypted
    finish
    ;;
esac

# --- the forgeries: each refused, nothing changed -----------------------

stage
signer=test-signing.key
[ $name != forge_untrusted_key ] || signer=test-untrusted.key
[ $name != forge_image_added ] || rm -f "$flash" "$work/plain/flash.bin"
# The rows of a camera model and a security version run on the camera bound
# to test-camera at 5 or higher.
binding=
case $name in
forge_other_model) binding="--compatible other-camera --security-version 5" ;;
forge_no_model) binding="--security-version 5" ;;
forge_lower_version) binding="--compatible test-camera --security-version 4" ;;
forge_no_version) binding="--compatible test-camera" ;;
esac
[ -z "$binding" ] || PKG_UNPACK=$PKG_UNPACK_BOUND
if [ $name = forge_unsigned ]; then
    seal
elif [ $name = forge_other_family ]; then
    # Sealed under another family's package key and signed, then only its
    # manifest sealed again under this camera's key, which every camera holds.
    { echo "key=$(openssl rand -hex 32)" && echo "iv=$(openssl rand -hex 16)"; } >"$work/other.key"
    "$PKG_SEAL" --key "$work/other.key" --flash "$flash" --sign "$keys/$signer" "$setup" \
        >"$work/seal.out" 2>"$work/seal.err"
    openssl enc -d -aes-256-cbc -K "$(sed -n 's/^key=//p' "$work/other.key")" \
        -iv "$(sed -n 's/^iv=//p' "$work/other.key")" -in "$manifest" -out "$work/manifest.txt"
    encrypt "$work/manifest.txt" "$manifest"
else
    # shellcheck disable=SC2086
    seal --sign "$keys/$signer" $binding
fi

where=$manifest
case $name in
forge_staged_byte) flip "$setup/etc/version" 5; where=$setup/etc/version reason="sealed bytes differ" ;;
forge_image_byte) flip "$flash" 20; where=$flash reason="sealed bytes differ" ;;
forge_trailer_byte) flip "$flash" -1; where=$flash reason="sealed bytes differ" ;;
forge_file_added)
    encrypt "$root/sample/setup/etc/version" "$setup/etc/extra"
    where=$setup/etc/extra reason="a file not in the manifest"
    ;;
forge_file_removed) rm "$setup/etc/version"; where=$setup/etc/version reason="missing" ;;
forge_file_renamed)
    mv "$setup/bin/hello" "$setup/bin/hullo"
    where=$setup/bin/hullo reason="a file not in the manifest"
    ;;
forge_install_edited)
    echo "rm -rf /" >>"$setup/install"
    where=$setup/install reason="size"
    ;;
forge_empty_dir) mkdir "$setup/var"; where=$setup/var reason="a directory not in the manifest" ;;
forge_dir_mode) chmod 0700 "$setup/etc"; where=$setup/etc reason="mode 0700, the manifest says 0755" ;;
forge_file_to_link)
    rm "$setup/check"
    ln -s patch "$setup/check"
    where=$setup/check reason="a symbolic link, the manifest lists a file"
    ;;
forge_fifo) mkfifo "$setup/fifo"; where=$setup/fifo reason="a FIFO, which no package may hold" ;;
forge_image_added)
    encrypt "$root/sample/flash.bin" "$flash"
    printf '\0\0\0\0\0\0\0\0' >>"$flash"
    where=$flash reason="the manifest lists none"
    ;;
forge_setuid) chmod u+s "$setup/patch"; where=$setup/patch reason="mode 4755, the manifest says 0755" ;;
forge_link_retargeted)
    ln -sfn /bin/sh "$setup/hello-link"
    where=$setup/hello-link reason="link target /bin/sh, the manifest says bin/hello"
    ;;
forge_manifest_edited) edit_manifest 's/^dir etc 0755$/dir etc 0777/'; reason="does not match" ;;
forge_untrusted_key) reason="which is not trusted" ;;
forge_signature_truncated) edit_manifest '$s/..........$//'; reason="does not match" ;;
forge_unsigned) reason="missing: the package is not signed" ;;
forge_parser_dotdot) resign_manifest 's#^file etc/version #file etc/../version #'; reason="\"..\" in a path" ;;
forge_parser_duplicate) resign_manifest '/^dir etc /p'; reason="duplicate entry etc" ;;
forge_parser_oversized)
    { printf 'package-version ' && head -c 2100000 /dev/zero | tr '\0' A && echo; } >"$work/long"
    resign_manifest "1r $work/long"
    reason="larger than 2097152 bytes"
    ;;
forge_parser_version)
    # A manifest of the first format: its version alone refuses it.
    resign_manifest '1s/.*/pkg-manifest 1/'
    reason="unknown version 1: only version 2 is read"
    ;;
forge_other_family)
    reason="sealed under package key $(fingerprint "$work/other.key"), this camera's is $(fingerprint "$PKG_KEY")"
    ;;
forge_other_model) reason="for camera model other-camera, this camera is test-camera" ;;
forge_no_model) reason="names no camera model; this camera is test-camera" ;;
forge_lower_version) reason="security version 4, this camera takes 5 or higher" ;;
forge_no_version) reason="names no security version; this camera takes 5 or higher" ;;
forge_owner_other)
    # Staged by another user: refused before the verification, by owner.
    chown -R 1000:1000 "$setup" 2>/dev/null ||
        { echo "$name: skipped, no other user in this namespace"; exit 77; }
    where=$setup reason="owned by uid 1000, not root"
    ;;
forge_setup_others_write) chmod o+w "$setup"; where=$setup reason="mode 0757: others can write it" ;;
forge_ramdisk_others_write)
    chmod 0777 /mnt/ramdisk
    where=/mnt/ramdisk reason="mode 0777: others can write it"
    ;;
forge_group_write)
    chgrp 1000 "$setup/patch" 2>/dev/null ||
        { echo "$name: skipped, no other group in this namespace"; exit 77; }
    chmod 0775 "$setup/patch"
    where=$setup/patch reason="mode 0775 and group 1000: a group other than root's can write it"
    ;;
forge_check_cannot_run)
    # Signed with a check its owner cannot run (pkg-seal refuses to sign
    # one): it would fail only after every service had stopped.
    chmod 0644 "$setup/check"
    resign_manifest 's/^file check 0755 /file check 0644 /'
    where=$setup/check reason="cannot run (mode 0644): the package cannot install"
    ;;
forge_path_over_limit)
    # A path of 1024 bytes, listed in a correctly signed manifest (pkg-seal
    # refuses to sign it): the camera would leave it sealed.
    deep_dir
    over=$dir/$(printf '%0201d' 0 | tr 0 o)
    cp -p "$setup/etc/version" "$over"
    rel=${dir#"$setup"/}
    decrypt "$manifest" "$work/manifest.txt"
    {
        echo "dir $long 0755" && echo "dir $long/$long 0755" && echo "dir $long/$long/$long 0755"
        echo "dir $rel 0755"
        sed -n "s|^file etc/version |file ${over#"$setup"/} |p" "$work/manifest.txt"
    } >"$work/deep.txt"
    resign_manifest "/^image /e cat $work/deep.txt"
    where=$over reason="path too long: the camera takes 1004 bytes below setup/ at most"
    ;;
esac
rm -f "$work/manifest.txt" "$work/body.txt"

# What the run must leave exactly as it found it.
mkdir -p "$work/before"
cp -a "$setup" "$work/before/setup"
[ ! -e "$flash" ] || cp -a "$flash" "$work/before/flash.bin"
run
expect "status 65" [ $status -eq 65 ]
expect "names $where" grep -qF "Package fault: $where: " "$work/out"
expect "says: $reason" eval 'grep -F "Package fault: $where: " "$work/out" | grep -qF -- "$reason"'
expect "last line: refused" eval 'tail -n 1 "$work/out" | grep -q "^Package refused: "'
expect "no service stopped" [ ! -s /mnt/.sandbox/calls.log ]
for p in onvifeventd upgrade.cgi update_firmpkg; do
    expect "$p still running" alive $p
done
expect "archive kept" [ -e /mnt/ramdisk/flash.pkg ]
expect "every file as it was" same_tree "$work/before/setup" "$setup"
if [ -e "$work/before/flash.bin" ]; then
    expect "flash image as it was" cmp -s "$work/before/flash.bin" "$flash"
fi
expect "no check or patch" no_handoff
expect "RAM disk not remounted" \
    [ "$(df -k /mnt/ramdisk | awk 'NR == 2 { print $2 }')" = 65536 ]
finish

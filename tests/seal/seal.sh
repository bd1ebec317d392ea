#!/bin/sh
# pkg-seal's cases. The host cases run in a temporary directory of their own;
# the sandbox cases in a fresh device sandbox (tests/sandbox.sh) each:
# round_trip_unpack runs pkg-unpack on a package sealed with --out, the
# detached cases pkg-unpack-trusted on one signed through --sign-out and
# --sign-in, with a key file or a SoftHSM token.
#
#   seal.sh --list       the cases
#   seal.sh CASE         runs one; exits 0, 1 (failed) or 77 (skipped)
#
# Environment (ctest sets it):
#   PKG_SEAL           pkg-seal; empty in a cross build, which has none
#   PKG_UNPACK         the pkg-unpack of the same build
#   PKG_UNPACK_TRUSTED the one built with the test keys (keys/test-trusted.pub)
#   PKG_KEY            the key file the build was made with
#   PKG_FAIL_CALL_LIB  the preload that makes one link, rename or unlink go wrong
#   PKG_SWAP_LIB       the preload that swaps a directory right after a look
#   PKG_KEY_TABLES     the build's generated key tables
#   PKG_CMAKE          cmake, for the configure step's fingerprint
#   PKG_CXX            the build's compiler, for that configure step
#   PKG_KEEP           when set, the host cases leave their directory behind
set -eu

host_cases="like_openssl failure_changes_nothing out_like_in_place open_gives_plaintext
    verify_table second_seal_refused development_key_warning fingerprint_like_configure
    no_decryption_mark try_package_script swap_race_as_root interrupted_cleanly
    killed_during_renames leftovers_refused diagnoses usage_mistakes out_dir_rules
    key_files key_tables_private path_limit signed_sealed_again key_file_modes
    configure_refusals signing_refused sign_in_binding verify_as_camera"
sandbox_cases="round_trip_unpack detached_signing detached_token"

[ $# -eq 1 ] || { echo "usage: $0 --list | CASE" >&2; exit 2; }
if [ "$1" = --list ]; then
    echo $host_cases $sandbox_cases
    exit 0
fi
name=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$(dirname "$here")")
case " $(echo $host_cases $sandbox_cases) " in *" $name "*) ;; *)
    echo "$0: no case $name" >&2
    exit 2
    ;;
esac
[ -n "${PKG_SEAL:-}" ] || { echo "$name: skipped, no host pkg-seal in this build"; exit 77; }

last_run_files="stdout stderr"
. "$root/tests/driver.sh"

# The token's tools: SoftHSM, and OpenSSL's engine that reaches it.
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
if [ "$name" = detached_token ] && [ "${PKG_SANDBOX:-}" != 1 ] &&
    ! { command -v softhsm2-util >/dev/null && [ -f "$softhsm_module" ] &&
        openssl engine -t pkcs11 >/dev/null 2>&1; }; then
    need="softhsm2 and libengine-pkcs11-openssl, which the CI stages install (need_token_pkgs)"
    [ "$(id -u)" -eq 0 ] || { echo "$name: skipped, not installed: $need (as root)"; exit 77; }
    echo "$name: not installed: $need" >&2
    exit 1
fi
listing() { # names, types, modes, sizes, link counts and link targets below $1
    (cd "$1" && find . -type d -printf '%y %m %p\n' -o -printf '%y %m %s %n %p %l\n' | sort)
}
same_tree() { # same_tree A B: the same listing, the same contents
    [ "$(listing "$1")" = "$(listing "$2")" ] || return 1
    (cd "$1" && find . -type f) | while IFS= read -r f; do cmp -s "$1/$f" "$2/$f" || exit 1; done
}
hex_of() { sed -n "s/^$1=//p" "$2"; }
fingerprint_of() { # fingerprint_of KEYFILE: the package key's fingerprint, SHA-256 of key || IV
    perl -e 'print pack("H*", $ARGV[0])' "$(hex_of key "$1")$(hex_of iv "$1")" | sha256sum | cut -c1-16
}
encrypt() { # encrypt KEYFILE IN OUT: what every sealed file must be
    openssl enc -aes-256-cbc -K "$(hex_of key "$1")" -iv "$(hex_of iv "$1")" -in "$2" -out "$3"
}
seal() { # seal ARGS...: pkg-seal, its output in stdout and stderr; sets status
    "$PKG_SEAL" "$@" >"$work/stdout" 2>"$work/stderr" && status=0 || status=$?
}
err_has() { grep -qF -- "$1" "$work/stderr"; }
out_has() { grep -qxF -- "$1" "$work/stdout"; }
no_leftovers() { [ -z "$(find "$work" -name '.pkg-seal-*')" ]; }
# Two fixed keys, so that every outcome that hangs on the bytes is the same
# on every run: a zero byte in each, as a key may have.
key_a() { printf 'key=00%s\niv=%s00\n' "$(printf '1f%.0s' $(seq 31))" "$(printf 'e2%.0s' $(seq 15))"; }
key_b() { printf '# another\nkey=%s00\niv=00%s\n' "$(printf 'c7%.0s' $(seq 31))" "$(printf '5a%.0s' $(seq 15))"; }

# --- the sandbox case ----------------------------------------------------

if [ "$name" = round_trip_unpack ]; then
    if [ "${PKG_SANDBOX:-}" != 1 ]; then
        exec "$root/tests/sandbox.sh" -- sh "$here/seal.sh" "$name"
    fi
    [ -f /mnt/.pkg-sandbox ] || { echo "$0: not in the sandbox" >&2; exit 2; }
    command -v killall >/dev/null || { echo "$name: skipped, killall not found (psmisc)"; exit 77; }
    work=/mnt/.sandbox/seal
    plain=$work/plain
    mkdir -p "$plain/setup/bin" "$plain/setup/empty dir" "$plain/setup/lib"
    printf '#!/bin/sh\necho "check: ok"\n' >"$plain/setup/check"
    printf '#!/bin/sh\necho "patch: done"\n' >"$plain/setup/patch"
    chmod 755 "$plain/setup/check" "$plain/setup/patch"
    head -c 30000 /dev/urandom >"$plain/setup/bin/busybox"
    chmod 4755 "$plain/setup/bin/busybox"
    # BusyBox applets: one file, many names.
    for applet in ls cat sh; do ln "$plain/setup/bin/busybox" "$plain/setup/bin/$applet"; done
    head -c 4096 /dev/urandom >"$plain/setup/lib/one"
    ln "$plain/setup/lib/one" "$plain/setup/lib/two"
    ln -s ../bin/busybox "$plain/setup/lib/link"
    printf 'manifest\n' >"$plain/setup/install"
    printf 'list\n' >"$plain/setup/release-list"
    head -c 777 /dev/urandom >"$plain/flash.bin"
    chmod 640 "$plain/flash.bin"
    seal --key "$PKG_KEY" --out "$work/sealed" --flash "$plain/flash.bin" "$plain/setup"
    expect "sealed" [ $status -eq 0 ]
    expect "busybox sealed once, its links kept" \
        [ "$work/sealed/setup/bin/busybox" -ef "$work/sealed/setup/bin/sh" ]
    cp -a "$work/sealed/setup" "$work/sealed/flash.bin" /mnt/ramdisk/
    ${PKG_EMULATOR:-} "$PKG_UNPACK" -d </dev/null >"$work/out" 2>"$work/err" && status=0 ||
        status=$?
    expect "pkg-unpack: status 0" [ $status -eq 0 ]
    expect "pkg-unpack: nothing on stdout" [ ! -s "$work/out" ]
    expect "the tree back, hard links and modes included" same_tree "$plain/setup" /mnt/ramdisk/setup
    expect "applets still one file" [ /mnt/ramdisk/setup/bin/busybox -ef /mnt/ramdisk/setup/bin/ls ]
    expect "the flash image back" cmp -s "$plain/flash.bin" /mnt/ramdisk/flash.bin
    expect "flash image mode" [ "$(stat -c %a /mnt/ramdisk/flash.bin)" = 640 ]
    finish
fi

if [ "$name" = detached_signing ] || [ "$name" = detached_token ]; then
    if [ "${PKG_SANDBOX:-}" != 1 ]; then
        exec "$root/tests/sandbox.sh" -- sh "$here/seal.sh" "$name"
    fi
    [ -f /mnt/.pkg-sandbox ] || { echo "$0: not in the sandbox" >&2; exit 2; }
    command -v killall >/dev/null || { echo "$name: skipped, killall not found (psmisc)"; exit 77; }
    # pkg-seal signs nothing that others can write, and the camera takes
    # nothing that others can write.
    umask 022
    work=/mnt/.sandbox/seal
    keys=$root/keys
    mkdir -p "$work" && cd "$work"
    cp -R "$root/sample/setup" plain-setup && chmod -R go-w plain-setup
    cp "$root/sample/flash.bin" plain.bin
    camera_takes() { # camera_takes DIR: pkg-unpack-trusted -d decrypts DIR/setup, DIR/flash.bin
        rm -rf /mnt/ramdisk/setup /mnt/ramdisk/flash.bin
        cp -a "$1/setup" "$1/flash.bin" /mnt/ramdisk/
        ${PKG_EMULATOR:-} "$PKG_UNPACK_TRUSTED" -d </dev/null >unpack.out 2>&1 || return 1
        (cd plain-setup && find . -type f) | while IFS= read -r f; do
            cmp -s "plain-setup/$f" "/mnt/ramdisk/setup/$f" || exit 1
        done && cmp -s plain.bin /mnt/ramdisk/flash.bin
    }
    last_run_files="stdout stderr unpack.out"
    case $name in
    detached_signing)
        # The first half once, into a copy; each row finishes a copy of it.
        seal --key "$PKG_KEY" --out sealed --flash plain.bin --sign-out tbs plain-setup
        expect "--sign-out: sealed" [ $status -eq 0 ]
        expect "--sign-out: says what to sign" out_has "to sign tbs (8 entries and the flash image)"
        expect "--sign-out: the bytes of a manifest" [ "$(head -n 1 tbs)" = "pkg-manifest 2" ]
        expect "--sign-out: no manifest yet" [ ! -e sealed/setup/.pkg-manifest ]
        # row | signing key | what happens before --sign-in | status | what stderr says
        while IFS='|' read -r row signer before want says; do
            rm -rf try && cp -a sealed try && cp tbs try.tbs
            openssl dgst -sha256 -sign "$keys/$signer" -out try.der try.tbs
            case $before in
            edit-bytes) sed -i 's/^\(file check [0-9]*\) /\1 1/' try.tbs ;;
            edit-tree) chmod 0700 try/setup/check ;;
            raw-signature) head -c 64 /dev/zero >try.der ;;
            esac
            rm -rf before && cp -a try before
            seal --key "$PKG_KEY" --flash try/flash.bin --sign-in try.tbs --signature try.der \
                --pubkey "$keys/test-trusted.pub" try/setup
            expect "$row: status $want" [ $status -eq "$want" ]
            [ "$want" -eq 0 ] || {
                expect "$row: says so" err_has "$says"
                expect "$row: says nothing was written" [ "$(tail -n 1 stderr | sed 's/.*; //')" = "nothing was written" ]
                expect "$row: nothing written" same_tree before try
            }
        done <<ROWS
good|test-signing.key|-|0|-
second trusted key|test-second.key|-|0|-
wrong key|test-untrusted.key|-|1|try.der: not a signature of try.tbs by a key of $keys/test-trusted.pub: made with another key, or over other bytes
altered bytes|test-signing.key|edit-bytes|1|try.der: not a signature of try.tbs by a key of $keys/test-trusted.pub: made with another key, or over other bytes
package changed|test-signing.key|edit-tree|1|try/setup: not the package try.tbs was made of (line 5 differs): changed since --sign-out, or another --flash or --no-trailer
not DER|test-signing.key|raw-signature|1|try.der: not an ECDSA signature in DER
ROWS
        # The last good row's package, finished, as the camera takes it.
        rm -rf try && cp -a sealed try
        openssl dgst -sha256 -sign "$keys/test-signing.key" -out try.der tbs
        seal --key "$PKG_KEY" --flash try/flash.bin --sign-in tbs --signature try.der \
            --pubkey "$keys/test-signing.pub" try/setup
        expect "signed" out_has "signed try/setup/.pkg-manifest (8 entries and the flash image, key 10f8d18dca452e5d)"
        expect "the camera takes it" camera_takes try
        ;;
    detached_token)
        # A token of SoftHSM's, private to the case, holding the test signing
        # key; OpenSSL's engine signs with it what --sign-out wrote, in place.
        mkdir tokens
        printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" >softhsm2.conf
        export SOFTHSM2_CONF="$work/softhsm2.conf" PKCS11_MODULE_PATH=$softhsm_module
        softhsm2-util --init-token --free --label seal --pin 1234 --so-pin 12345678 >/dev/null
        sed -n '/BEGIN/,$p' "$keys/test-signing.key" >key.p8
        softhsm2-util --import key.p8 --token seal --label signing --id 01 --pin 1234 >/dev/null
        rm key.p8
        uri="pkcs11:token=seal;object=signing;type=private;pin-value=1234"
        cp -a plain-setup setup && cp plain.bin flash.bin
        seal --key "$PKG_KEY" --flash flash.bin --sign "$uri" setup
        expect "--sign refuses a pkcs11: URI" eval '[ $status -eq 1 ] && err_has "sign on the token with --sign-out and --sign-in"'
        expect "and seals nothing" same_tree plain-setup setup
        seal --key "$PKG_KEY" --flash flash.bin --sign-out setup/etc/tbs setup
        expect "--sign-out into the package: refused" eval '[ $status -eq 1 ] && err_has "setup/etc/tbs: inside the package"'
        expect "and seals nothing, makes nothing" same_tree plain-setup setup
        seal --key "$PKG_KEY" --flash flash.bin --sign-out tbs setup
        expect "--sign-out in place: sealed" [ $status -eq 0 ]
        openssl dgst -sha256 -sign "$uri" -engine pkcs11 -keyform engine -out token.der tbs >engine.out 2>&1
        expect "the token signs" [ -s token.der ]
        expect "in DER" openssl asn1parse -inform DER -in token.der >/dev/null
        mkdir pkg && mv setup flash.bin pkg/
        seal --key "$PKG_KEY" --flash pkg/flash.bin --sign-in tbs --signature token.der \
            --pubkey "$keys/test-trusted.pub" pkg/setup
        expect "--sign-in takes the token's signature" [ $status -eq 0 ]
        expect "the camera takes it" camera_takes pkg
        ;;
    esac
    finish
fi

# --- the host cases ------------------------------------------------------

work=$(mktemp -d)
trap '[ -n "${PKG_KEEP:-}" ] || rm -rf "$work"' EXIT
cd "$work"
key_a >a.key
key_b >b.key

fixture() { # the package of most cases, plaintext, in pkg and flash.bin; a copy in plain, plain.bin
    mkdir -p pkg/sub/deeper "pkg/empty dir"
    # Random-looking but the same in every run: a plaintext of whole blocks
    # passes the padding check under the key about once in 256, and a case
    # that counts what --verify finds must not depend on the draw.
    for size in 1 15 16 17 65536 65537 200000; do
        openssl enc -aes-128-ctr -K 00112233445566778899aabbccddeeff \
            -iv "$(printf '%032x' "$size")" -in /dev/zero 2>/dev/null |
            head -c $size >"pkg/sub/deeper/$size"
    done
    printf 'script\n' >pkg/run
    chmod 4750 pkg/run
    chmod 750 pkg/sub
    printf 'plain manifest\n' >pkg/install
    printf 'plain list\n' >pkg/release-list
    printf 'deeper install\n' >pkg/sub/install
    : >pkg/empty
    printf 'outside\n' >outside
    ln -s ../outside pkg/link
    mkfifo pkg/fifo
    ln pkg/sub/deeper/65537 pkg/hard1
    ln pkg/sub/deeper/65537 pkg/sub/hard2
    printf 'FLASH\n' >flash.bin
    cp -a pkg plain
    cp flash.bin plain.bin
}
sealed_files="hard1 run empty sub/hard2 sub/install sub/deeper/1 sub/deeper/15 sub/deeper/16
    sub/deeper/17 sub/deeper/65536 sub/deeper/65537 sub/deeper/200000"
sealed_once() { # every file of pkg and flash.bin sealed once, from plain and plain.bin
    for f in $sealed_files; do
        encrypt "$PKG_KEY" "plain/$f" want && cmp -s want "pkg/$f" || return 1
    done
    encrypt "$PKG_KEY" plain.bin want && printf '\0\0\0\0\0\0\0\0' >>want && cmp -s want flash.bin
}

case $name in
like_openssl)
    fixture
    seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "seals" [ $status -eq 0 ]
    for f in $sealed_files; do
        encrypt "$PKG_KEY" "plain/$f" want
        expect "$f: openssl's ciphertext" cmp -s want "pkg/$f"
        expect "$f: mode kept" [ "$(stat -c %a "plain/$f")" = "$(stat -c %a "pkg/$f")" ]
        expect "$f: listed" out_has "sealed pkg/$f"
    done
    expect "hard links kept" [ pkg/hard1 -ef pkg/sub/deeper/65537 ]
    expect "all of them" [ pkg/sub/hard2 -ef pkg/hard1 ]
    expect "three names, one file" [ "$(stat -c %h pkg/hard1)" = 3 ]
    for f in install release-list; do
        expect "$f left as it is" cmp -s "plain/$f" "pkg/$f"
    done
    expect "link still a link to the same file" [ "$(readlink pkg/link)" = ../outside ]
    expect "link's target untouched" [ "$(cat outside)" = outside ]
    expect "fifo still a fifo" [ -p pkg/fifo ]
    expect "notes on what it left" err_has "pkg/fifo: not a regular file"
    expect "the link counted" err_has "pkg-seal: 1 symbolic link left as it is"
    encrypt "$PKG_KEY" plain.bin want
    printf '\0\0\0\0\0\0\0\0' >>want
    expect "flash image with trailer" cmp -s want flash.bin
    expect "flash image listed last" [ "$(tail -n 1 stdout)" = "sealed flash.bin" ]
    cp plain.bin flash.bin
    "$PKG_SEAL" --key "$PKG_KEY" --no-trailer --flash flash.bin >/dev/null 2>&1
    encrypt "$PKG_KEY" plain.bin want
    expect "flash image without trailer" cmp -s want flash.bin
    "$PKG_SEAL" --help >stdout
    expect "--help" grep -q "^usage: pkg-seal" stdout
    expect "nothing left behind" no_leftovers
    ;;
failure_changes_nothing)
    fixture
    # One good file after another, then a missing flash image: nothing
    # may be sealed, and no temporary file may stay behind.
    seal --key "$PKG_KEY" --flash missing.bin pkg
    expect "fails" [ $status -eq 1 ]
    expect "names the image" grep -q "^pkg-seal: missing.bin: No such file or directory$" stderr
    printf 'key=abc\niv=%s\n' "$(hex_of iv "$PKG_KEY")" >bad.key
    seal --key bad.key pkg
    expect "bad key file fails" [ $status -eq 1 ]
    expect "names the line" grep -q "^pkg-seal: bad.key:1: " stderr
    seal --key "$PKG_KEY"
    expect "nothing to seal is a usage error" [ $status -eq 2 ]
    for args in "--verify --out x pkg" "--open x --verify pkg" "--force --verify pkg" "--out= pkg"; do
        # shellcheck disable=SC2086
        seal $args
        expect "usage error: $args" [ $status -eq 2 ]
    done
    expect "tree unchanged" same_tree plain pkg
    expect "image unchanged" cmp -s plain.bin flash.bin
    expect "no temporary file left" no_leftovers

    # A link (the second name each original keeps, or a hard link of a
    # sealed file) or a rename (the sealed file over the original) that
    # fails, as on an immutable file: first, part-way, last. 13 names (12
    # sealed files and the image) with a second name each, and 2 hard links
    # of the first sealed file: 15 links, then 13 renames.
    [ -n "${PKG_FAIL_CALL_LIB:-}" ] || { echo "no preload"; finish; }
    for fault in link:0 link:1 link:2 link:9 link:14 rename:0 rename:6 rename:12; do
        rm -rf pkg && cp -a plain pkg && cp plain.bin flash.bin
        LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=${fault%:*} PKG_FAIL_AT=${fault#*:} \
            seal --key "$PKG_KEY" --flash flash.bin pkg
        expect "$fault: fails" [ $status -eq 1 ]
        expect "$fault: says why" err_has "Operation not permitted"
        expect "$fault: tree unchanged, links included" same_tree plain pkg
        expect "$fault: image unchanged" cmp -s plain.bin flash.bin
        expect "$fault: nothing listed as sealed" [ ! -s stdout ]
        expect "$fault: no temporary file left" no_leftovers
        case $fault in rename:*)
            expect "$fault: says all was put back" err_has "every file was put back" ;;
        esac
    done
    # Into a copy: a hard link of the copy, or the rename that makes it DIR,
    # said once and last; nothing made.
    while IFS='|' read -r fault said; do
        LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=${fault%:*} PKG_FAIL_AT=${fault#*:} \
            seal --key "$PKG_KEY" --out out --flash flash.bin pkg
        expect "--out, $fault: fails" [ $status -eq 1 ]
        expect "--out, $fault: says why once" [ "$(grep -c "Operation not permitted" stderr)" -eq 1 ]
        expect "--out, $fault: last: $said" eval 'tail -n 1 stderr | grep -qF -- "$said"'
        expect "--out, $fault: nothing made" [ ! -e out ]
        expect "--out, $fault: no temporary file left" no_leftovers
    done <<EOF
link:0|/setup/sub/deeper/65537: Operation not permitted
link:1|/setup/sub/hard2: Operation not permitted
rename:0|pkg-seal: out: Operation not permitted
EOF
    # The counts are right: one more call and nothing fails.
    rm -rf pkg && cp -a plain pkg && cp plain.bin flash.bin
    LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=rename PKG_FAIL_AT=13 \
        seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "the renames counted right" [ $status -eq 0 ]
    rm -rf pkg && cp -a plain pkg && cp plain.bin flash.bin
    LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=link PKG_FAIL_AT=15 \
        seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "the links counted right" [ $status -eq 0 ]
    ;;
out_like_in_place)
    fixture
    seal --key "$PKG_KEY" --out out --flash flash.bin pkg
    expect "seals" [ $status -eq 0 ]
    expect "source tree unchanged" same_tree plain pkg
    expect "source image unchanged" cmp -s plain.bin flash.bin
    expect "lists what it wrote" out_has "sealed out/setup/sub/deeper/17"
    expect "image listed" out_has "sealed out/flash.bin"
    expect "laid out as on the RAM disk" [ "$(ls out)" = "flash.bin
setup" ]
    "$PKG_SEAL" --key "$PKG_KEY" --flash flash.bin pkg >/dev/null 2>&1
    expect "the same as sealing in place, byte for byte" same_tree pkg out/setup
    expect "the same image" cmp -s flash.bin out/flash.bin
    expect "hard links kept" [ out/setup/hard1 -ef out/setup/sub/hard2 ]
    expect "symbolic link copied" [ "$(readlink out/setup/link)" = ../outside ]
    expect "fifo copied" [ -p out/setup/fifo ]

    rm -rf pkg && cp -a plain pkg
    seal --key "$PKG_KEY" --out out pkg
    expect "a DIR with something in it: refused" [ $status -eq 1 ]
    expect "says so" err_has "out: exists and is not an empty directory"
    expect "and left it alone" cmp -s flash.bin out/flash.bin
    mkdir empty-out
    chmod 700 empty-out
    seal --key "$PKG_KEY" --out empty-out pkg
    expect "an empty DIR is taken" [ $status -eq 0 ]
    expect "and filled" [ -f empty-out/setup/run ]
    expect "and keeps its mode" [ "$(stat -c %a empty-out)" = 700 ]
    # Directory modes come last: a directory may forbid writing into it.
    mkdir -p ro/locked && printf 'x\n' >ro/locked/f && chmod 555 ro/locked
    seal --key "$PKG_KEY" --out ro-out ro
    expect "read-only directory copied" [ $status -eq 0 ]
    expect "with what is in it" [ -f ro-out/setup/locked/f ]
    expect "with its mode" [ "$(stat -c %a ro-out/setup/locked)" = 555 ]
    chmod 755 ro/locked ro-out/setup/locked
    expect "nothing left behind" no_leftovers
    ;;
open_gives_plaintext)
    fixture
    for trailer in "" --no-trailer; do
        rm -rf out opened
        "$PKG_SEAL" --key "$PKG_KEY" $trailer --out out --flash flash.bin pkg >/dev/null 2>&1
        cp -a out sealed-copy
        seal --key "$PKG_KEY" $trailer --open opened --flash out/flash.bin out/setup
        expect "opens ($trailer)" [ $status -eq 0 ]
        expect "the plaintext tree, modes and hard links ($trailer)" same_tree plain opened/setup
        expect "the plaintext image, no trailer ($trailer)" cmp -s plain.bin opened/flash.bin
        expect "lists what it wrote" out_has "opened opened/setup/sub/deeper/1"
        expect "sealed package unchanged ($trailer)" same_tree sealed-copy out
        rm -rf sealed-copy
    done
    # Sealed twice (or a plaintext of whole blocks that decrypts by chance):
    # one layer opens, as on the camera.
    mkdir -p twice/setup
    printf 'hello\n' >twice/setup/file
    "$PKG_SEAL" --key "$PKG_KEY" twice/setup >/dev/null 2>&1
    cp twice/setup/file once
    "$PKG_SEAL" --key "$PKG_KEY" --force twice/setup >/dev/null 2>&1
    seal --key "$PKG_KEY" --open twice-opened twice/setup
    expect "sealed twice: opens" [ $status -eq 0 ]
    expect "sealed twice: one layer" cmp -s once twice-opened/setup/file
    seal --key b.key --open wrong --flash out/flash.bin out/setup
    expect "wrong key: fails" [ $status -eq 1 ]
    expect "wrong key: names a file" err_has ": bad padding: wrong key, damaged in transfer, or not sealed"
    expect "wrong key: nothing made" [ ! -e wrong ]
    expect "nothing left behind" no_leftovers
    ;;
verify_table)
    # A small package with fixed bytes and fixed keys: every verdict below
    # hangs on bytes, so it is the same on every run.
    mkdir -p v/setup/bin
    printf 'hello\n' >v/setup/text
    printf '%032d' 7 >v/setup/blocks
    openssl enc -aes-256-ctr -K "$(hex_of key b.key)" -iv "$(hex_of iv b.key)" </dev/zero 2>/dev/null |
        head -c 100 >v/setup/bin/app
    ln v/setup/bin/app v/setup/bin/app2
    printf 'install me\n' >v/setup/install
    head -c 40 v/setup/bin/app >v/flash.bin
    all="v/setup/bin/app v/setup/blocks v/setup/text v/flash.bin"
    # name | sealed with | verified with | status | files named | cause
    while IFS='|' read -r row sealing checking want named cause; do
        rm -rf w && cp -a v w
        [ -z "$sealing" ] || for s in $sealing; do
            # shellcheck disable=SC2086
            "$PKG_SEAL" $(echo "$s" | tr , ' ') --flash w/flash.bin w/setup >/dev/null 2>&1
        done
        rm -rf before && cp -a w before
        # shellcheck disable=SC2086
        seal $checking --verify --flash w/flash.bin w/setup
        expect "$row: status $want" [ $status -eq "$want" ]
        named=$(echo $named | sed 's|\bv/|w/|g')
        expect "$row: named $named" \
            [ "$(grep -v '^every file ' stdout | sed -n 's/: .*//p' | sort)" = "$(printf '%s\n' $named | sort)" ]
        if [ "$row" = "wrong key" ]; then
            expect "$row: the package's verdict" grep -q "^every file .* most likely sealed with another key" stdout
        else
            expect "$row: no package verdict" eval '! grep -q "^every file " stdout'
        fi
        total=4
        expect "$row: the count" out_has "$(echo $named | wc -w) of $total files would fail"
        for f in $named; do
            expect "$row: $f: $cause" grep -q "^$f: .*$cause" stdout
        done
        expect "$row: nothing changed" same_tree before w
    done <<EOF
good|--key,a.key|--key a.key|0||
wrong key|--key,a.key|--key b.key|1|$all|wrong key
sealed twice|--key,a.key --key,a.key,--force|--key a.key|1|$all|sealed twice
never sealed||--key a.key|1|$all|not sealed
trailer missing|--key,a.key,--no-trailer|--key a.key|1|v/flash.bin|trailer mismatch
trailer extra|--key,a.key|--key a.key --no-trailer|1|v/flash.bin|trailer mismatch
EOF
    ;;
second_seal_refused)
    fixture
    "$PKG_SEAL" --key "$PKG_KEY" --flash flash.bin pkg >/dev/null 2>&1
    cp -a pkg once && cp flash.bin once.bin
    seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "refused" [ $status -eq 3 ]
    expect "says why and names --force" err_has "looks sealed already"
    expect "names --force" err_has "--force seals it anyway"
    expect "no odds for many files" eval '! err_has "once in 256"'
    expect "nothing listed" [ ! -s stdout ]
    expect "tree unchanged" same_tree once pkg
    expect "image unchanged" cmp -s once.bin flash.bin
    seal --key "$PKG_KEY" --out out --flash flash.bin pkg
    expect "--out: refused too" [ $status -eq 3 ]
    expect "--out: nothing made" [ ! -e out ]
    seal --key "$PKG_KEY" --force --flash flash.bin pkg
    expect "--force seals" [ $status -eq 0 ]
    expect "and lists them" [ -s stdout ]
    expect "and changes the files" eval '! cmp -s once/run pkg/run'
    seal --key a.key --flash flash.bin pkg
    expect "under another key it is no package: sealed" [ $status -eq 0 ]
    # One file alone: whole blocks that decrypt cleanly by chance.
    seal --key "$PKG_KEY" --flash once.bin
    expect "a single file: refused" [ $status -eq 3 ]
    expect "with the odds of a misfire" err_has "about once in 256"
    expect "nothing left behind" no_leftovers
    ;;
development_key_warning)
    fixture
    # The same material under another name, lines reordered: still the
    # development key.
    { echo "# a copy"; grep '^iv=' "$root/keys/development.key"; grep '^key=' "$root/keys/development.key"; } >copy.key
    for key in "$root/keys/development.key" copy.key a.key b.key; do
        seal --key "$key" --verify pkg
        if [ "$key" = a.key ] || [ "$key" = b.key ]; then
            expect "$key: no warning" eval '! err_has "development key"'
        else
            expect "$key: warning" err_has "pkg-seal: warning: $key holds the development key"
        fi
        expect "$key: the fingerprint on stderr" grep -q "^pkg-seal: key fingerprint [0-9a-f]\{16\} ($key)$" stderr
    done
    "$PKG_SEAL" --key "$root/keys/development.key" --out sealed pkg >stdout 2>stderr || true
    expect "warned when sealing too" err_has "development key"
    expect "the warning goes to stderr only" eval '! grep -q "development" stdout'
    ;;
fingerprint_like_configure)
    [ -n "${PKG_CMAKE:-}" ] || { echo "$name: skipped, no cmake named"; exit 77; }
    mkdir empty
    for key in a.key b.key "$root/keys/development.key"; do
        case $key in /*) path=$key ;; *) path=$work/$key ;; esac
        "$PKG_CMAKE" -S "$root" -B build -DPACKAGE_KEY_FILE="$path" \
            -DPKG_BUILD_TESTS=OFF ${PKG_CXX:+-DCMAKE_CXX_COMPILER="$PKG_CXX"} >configure.out 2>&1 ||
            { cat configure.out >&2; expect "$key: configures" false; continue; }
        configured=$(sed -n 's/^-- Package key fingerprint: \([0-9a-f]*\) .*/\1/p' configure.out)
        seal --key "$key" --verify empty
        sealing=$(sed -n 's/^pkg-seal: key fingerprint \([0-9a-f]*\) .*/\1/p' stderr)
        digest=$(printf '%s%s' "$(hex_of key "$key")" "$(hex_of iv "$key")" |
            perl -e 'print pack("H*", <STDIN>)' | openssl dgst -sha256 -binary | od -An -tx1 |
            tr -d ' \n' | cut -c1-16)
        expect "$key: configure printed one" [ ${#configured} -eq 16 ]
        expect "$key: configure and pkg-seal agree ($configured, $sealing)" [ "$configured" = "$sealing" ]
        expect "$key: SHA-256 of key and IV ($digest)" [ "$sealing" = "$digest" ]
    done
    expect "configure names the development key" grep -q "the development key, for tests only" configure.out
    ;;
no_decryption_mark)
    command -v setfattr >/dev/null && command -v getfattr >/dev/null ||
        { echo "$name: skipped, setfattr/getfattr not found (attr)"; exit 77; }
    fixture
    mark=trusted.pkg-unpack.decrypted
    files="flash.bin"
    for f in $sealed_files; do files="$files pkg/$f"; done
    for f in $files; do
        setfattr -n $mark -v "$(stat -c %s "$f")" "$f" 2>/dev/null ||
            { echo "$name: skipped, no $mark here (root on a file system with xattrs)"; exit 77; }
    done
    marked() { getfattr -n $mark "$1" >/dev/null 2>&1; }
    expect "the plaintext is marked" marked pkg/hard1
    seal --key "$PKG_KEY" --out out --flash flash.bin pkg
    expect "--out: sealed" [ $status -eq 0 ]
    for f in $files; do
        case $f in flash.bin) o=out/flash.bin ;; *) o=out/setup/${f#pkg/} ;; esac
        expect "--out: $o carries no mark" eval '! marked "$o"'
    done
    seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "in place: sealed" [ $status -eq 0 ]
    for f in $files; do
        expect "in place: $f carries no mark" eval '! marked "$f"'
    done
    ;;
try_package_script)
    # scripts/try-package.sh on the sample package, with this build.
    build=$(dirname "$PKG_SEAL")
    "$PKG_SEAL" --key "$PKG_KEY" --out good --flash "$root/sample/flash.bin" "$root/sample/setup" \
        >/dev/null 2>&1
    sh "$root/scripts/try-package.sh" --build "$build" good >stdout 2>stderr && status=0 || status=$?
    [ $status -ne 77 ] || { echo "$name: skipped, no sandbox here"; exit 77; }
    expect "status 0" [ $status -eq 0 ]
    expect "verified" grep -q "0 of 5 files would fail" stdout
    expect "ran" grep -q "exit status: 0" stdout
    expect "decrypted" grep -q "setup/check .*shell script" stdout
    expect "file's words whole" grep -q "setup/check .*text executable" stdout
    expect "the run's verdict" grep -q "without a failure message" stdout
    "$PKG_SEAL" --key b.key --out wrong --flash "$root/sample/flash.bin" "$root/sample/setup" \
        >/dev/null 2>&1
    sh "$root/scripts/try-package.sh" --build "$build" wrong >stdout 2>stderr && status=0 || status=$?
    expect "wrong key: status 1" [ $status -eq 1 ]
    expect "wrong key: verify says so" grep -q "most likely sealed with another key" stdout
    expect "wrong key: the camera's console" grep -q "! .*bad decrypt" stdout
    expect "wrong key: the hint counts the run's failures" grep -q "The run printed [1-9][0-9]* failure line" stdout
    expect "wrong key: and names verify's" grep -q "pkg-seal --verify found files" stdout
    sh "$root/scripts/try-package.sh" --build "$build" 2>stderr && status=0 || status=$?
    expect "no package: usage" [ $status -eq 2 ]
    expect "the recipe's staging folder is no part of the repository" grep -qx /stage/ "$root/.gitignore"
    ;;
swap_race_as_root)
    # Root seals a tree that another user (nobody) owns and can write to;
    # that user swaps the tree's directory etc for a link to a directory of
    # root's, right after pkg-seal's look at etc: after each look in turn,
    # in place and with --out. Root's files must never change, and none of
    # them may be read into the package.
    [ "$(id -u)" = 0 ] || { echo "$name: skipped, not root"; exit 77; }
    [ -n "${PKG_SWAP_LIB:-}" ] || { echo "$name: skipped, no preload"; exit 77; }
    other=65534
    chmod 755 "$work"
    mkdir -m 700 victim
    printf 'root secret\n' >victim/passwd
    printf 'root only\n' >victim/shadow
    chmod 600 victim/passwd victim/shadow
    cp -a victim victim.before
    race_tree() {
        rm -rf race out && mkdir -p race/etc
        printf 'staged\n' >race/etc/passwd
        printf 'run\n' >race/run
        ln -s "$work/victim" race/swap
        chown -hR $other:$other race
    }
    swap_seal() { # swap_seal AT ARGS...: etc swapped right after look AT (-1: none, the looks counted)
        at=$1
        shift
        LD_PRELOAD=$PKG_SWAP_LIB PKG_SWAP_NAME=etc PKG_SWAP_AT=$at PKG_SWAP_A=$work/race/etc \
            PKG_SWAP_B=$work/race/swap PKG_SWAP_UID=$other PKG_SWAP_COUNT=$work/looks \
            seal --key a.key "$@" race
    }
    for mode in in-place out; do
        set --
        [ $mode = in-place ] || set -- --out out
        race_tree
        swap_seal -1 "$@"
        looks=$(cat looks)
        expect "$mode: sealed without a swap" [ $status -eq 0 ]
        expect "$mode: looks at etc more than once ($looks)" [ "$looks" -gt 1 ]
        refused=0
        at=0
        while [ $at -lt "$looks" ]; do
            race_tree
            swap_seal $at "$@"
            expect "$mode, swap after look $at: the other user swapped" [ -L race/etc ]
            expect "$mode, swap after look $at: status 0 or 1 ($status)" [ $status -le 1 ]
            expect "$mode, swap after look $at: root's files unchanged" same_tree victim.before victim
            expect "$mode, swap after look $at: still root's" [ -z "$(find victim ! -user root)" ]
            expect "$mode, swap after look $at: no root file in the copy" \
                [ -z "$(find out -name shadow 2>/dev/null)" ]
            if [ $status -eq 1 ]; then
                refused=$((refused + 1))
                expect "$mode, swap after look $at: says why" err_has "changed while pkg-seal was at it"
            fi
            at=$((at + 1))
        done
        expect "$mode: a swap stops the run ($refused of $looks)" [ $refused -gt 0 ]
        echo "$mode: $refused of $looks swaps stopped the run"
    done
    ;;
interrupted_cleanly)
    # SIGINT, SIGTERM or SIGHUP at a given call (the preload sends it, then
    # makes the call): the run puts back what it replaced, removes what it
    # made, and dies by the signal. 15 links (13 second names, 2 hard links
    # of ciphertext), then 13 renames, in place.
    [ -n "${PKG_FAIL_CALL_LIB:-}" ] || { echo "$name: skipped, no preload"; exit 77; }
    fixture
    # signal | its number | call:calls before it | where
    while IFS='|' read -r sig number fault mode; do
        rm -rf pkg out && cp -a plain pkg && cp plain.bin flash.bin
        set -- --flash flash.bin pkg
        [ "$mode" = in-place ] || set -- --out out "$@"
        LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=${fault%:*} PKG_FAIL_AT=${fault#*:} \
            PKG_FAIL_HOW=$sig seal --key "$PKG_KEY" "$@"
        row="SIG$sig at $fault, $mode"
        expect "$row: dies by it" [ $status -eq $((128 + number)) ]
        expect "$row: says so" err_has "stopped by SIG$sig: what it had changed is put back"
        expect "$row: tree unchanged" same_tree plain pkg
        expect "$row: image unchanged" cmp -s plain.bin flash.bin
        expect "$row: nothing listed" [ ! -s stdout ]
        expect "$row: nothing made" [ ! -e out ]
        expect "$row: nothing left behind" no_leftovers
    done <<EOF
INT|2|link:0|in-place
TERM|15|link:9|in-place
HUP|1|link:14|in-place
INT|2|rename:0|in-place
TERM|15|rename:6|in-place
INT|2|link:0|out
EOF
    # The retry seals as if nothing had happened.
    seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "the retry seals" [ $status -eq 0 ]
    expect "every file sealed once" sealed_once
    ;;
killed_during_renames)
    # SIGKILL before a rename (files half replaced) or before the second
    # names are removed (all replaced): the journal says which; --verify and
    # --out point at it, and the retry in place undoes or finishes the
    # killed run, so that no file is sealed twice. 13 renames, then 13
    # second names and the journal removed.
    [ -n "${PKG_FAIL_CALL_LIB:-}" ] || { echo "$name: skipped, no preload"; exit 77; }
    fixture
    while IFS='|' read -r fault said; do
        rm -rf pkg out && cp -a plain pkg && cp plain.bin flash.bin
        LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=${fault%:*} PKG_FAIL_AT=${fault#*:} \
            PKG_FAIL_HOW=KILL seal --key "$PKG_KEY" --flash flash.bin pkg
        expect "$fault: killed" [ $status -eq 137 ]
        expect "$fault: the journal is left" [ -f pkg/.pkg-seal-journal ]
        seal --key "$PKG_KEY" --verify --flash flash.bin pkg
        expect "$fault: --verify fails" [ $status -eq 1 ]
        expect "$fault: --verify names the journal" \
            grep -q "^pkg/.pkg-seal-journal: the journal of a pkg-seal run killed" stdout
        seal --key "$PKG_KEY" --out out --flash flash.bin pkg
        expect "$fault: --out refused" [ $status -eq 1 ]
        expect "$fault: --out names the journal" err_has "pkg/.pkg-seal-journal: the journal of"
        expect "$fault: --out made nothing" [ ! -e out ]
        expect "$fault: no command to remove what the journal needs" eval '! err_has "to remove"'
        seal --key "$PKG_KEY" --flash flash.bin pkg
        expect "$fault: the retry succeeds" [ $status -eq 0 ]
        expect "$fault: and says what it found" err_has "$said"
        expect "$fault: every file sealed once" sealed_once
        expect "$fault: nothing left behind" no_leftovers
    done <<EOF
rename:0|killed while it replaced files; undone: 13 files put back as before it
rename:6|killed while it replaced files; undone: 13 files put back as before it
rename:12|killed while it replaced files; undone: 13 files put back as before it
unlink:0|killed after it had replaced every file (key fingerprint
unlink:13|killed after it had replaced every file (key fingerprint
EOF
    # The journal leads to no file outside the tree but the flash image the
    # retry names.
    rm -rf pkg && cp -a plain pkg && cp plain.bin flash.bin
    LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=rename PKG_FAIL_AT=6 PKG_FAIL_HOW=KILL \
        seal --key "$PKG_KEY" --flash flash.bin pkg
    seal --key "$PKG_KEY" pkg
    expect "image not named: refused" [ $status -eq 1 ]
    expect "image not named: names it" err_has "names the flash image $(pwd -P)/flash.bin: run"
    expect "image not named: the journal kept" [ -f pkg/.pkg-seal-journal ]
    seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "image named: undone and sealed" [ $status -eq 0 ]
    expect "image named: sealed once" sealed_once
    # Finished under another key than the retry's: said, status 1.
    rm -rf pkg && cp -a plain pkg && cp plain.bin flash.bin
    LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=unlink PKG_FAIL_AT=3 PKG_FAIL_HOW=KILL \
        seal --key "$PKG_KEY" --flash flash.bin pkg
    seal --key a.key --flash flash.bin pkg
    expect "another key: status 1" [ $status -eq 1 ]
    expect "another key: says so" err_has "not this run's"
    expect "another key: sealed once, under the first" sealed_once
    # The flash image alone: its journal beside it.
    cp plain.bin flash.bin
    LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=rename PKG_FAIL_AT=0 PKG_FAIL_HOW=KILL \
        seal --key "$PKG_KEY" --flash flash.bin
    expect "image alone: the journal beside it" [ -f .pkg-seal-journal ]
    seal --key "$PKG_KEY" --verify --flash flash.bin
    expect "image alone: --verify names it" grep -q "^.pkg-seal-journal: the journal of" stdout
    seal --key "$PKG_KEY" --flash flash.bin
    expect "image alone: the retry succeeds" [ $status -eq 0 ]
    expect "image alone: undone first" err_has "undone: 1 file put back as before it"
    expect "image alone: sealed once" sealed_once
    expect "image alone: nothing left behind" no_leftovers
    ;;
path_limit)
    # The camera holds a full path in 1024 bytes, "/mnt/ramdisk/setup/"
    # included: 1004 bytes below setup/ at most. A package with a longer
    # path is refused for sealing and signing, nothing changed, and --verify
    # names the path.
    long=$(printf '%0200d' 0 | tr 0 z)
    dir=pkg/$long/$long/$long/$long
    mkdir -p "$dir" pkg/bin
    fits=$dir/$(printf '%0200d' 0 | tr 0 f)
    over=$dir/$(printf '%0201d' 0 | tr 0 o)
    echo fits >"$fits"
    echo tool >pkg/bin/tool
    expect "the fitting path is 1004 bytes below setup/" [ $((${#fits} - 4)) -eq 1004 ]
    seal --key a.key --verify pkg
    expect "plaintext: fails, the long path no reason" eval \
        '[ $status -eq 1 ] && ! grep -q "path too long" stdout'
    echo over >"$over"
    cp -a pkg plain
    limit="path too long: the camera takes 1004 bytes below setup/ at most (1023 in all)"
    for how in "" "--sign $root/keys/test-signing.key" "--out out"; do
        # shellcheck disable=SC2086
        seal --key a.key $how pkg
        expect "${how:-in place}: refused" [ $status -eq 1 ]
        expect "${how:-in place}: names the path and the limit" err_has "pkg-seal: $over: $limit"
        expect "${how:-in place}: says nothing changed" err_has "nothing was changed"
        expect "${how:-in place}: nothing changed" same_tree plain pkg
        expect "${how:-in place}: nothing made" [ ! -e out ]
    done
    rm "$over"
    seal --key a.key pkg
    expect "within the limit: sealed" [ $status -eq 0 ]
    seal --key a.key --verify pkg
    expect "within the limit: every file passes" [ $status -eq 0 ]
    encrypt a.key plain/"${over#pkg/}" "$over"
    seal --key a.key --verify pkg
    expect "--verify: status 1" [ $status -eq 1 ]
    expect "--verify: names the path" out_has "$over: $limit, and would leave it sealed"
    expect "--verify: counts it" out_has "1 of 3 files would fail"
    ;;
leftovers_refused)
    # Killed before the renames: no journal, but its files beside the
    # package's. Sealing, --out and --open refuse, naming each; --verify
    # counts each as failing.
    [ -n "${PKG_FAIL_CALL_LIB:-}" ] || { echo "$name: skipped, no preload"; exit 77; }
    fixture
    LD_PRELOAD=$PKG_FAIL_CALL_LIB PKG_FAIL_CALL=link PKG_FAIL_AT=5 PKG_FAIL_HOW=KILL \
        seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "killed" [ $status -eq 137 ]
    expect "no journal" [ ! -e pkg/.pkg-seal-journal ]
    left=$({ find pkg -name '.pkg-seal-*'; find . -maxdepth 1 -name '.pkg-seal-*' | sed 's|^\./||'; } | sort)
    count=$(echo "$left" | wc -l)
    expect "files of its own left ($count)" [ "$count" -gt 2 ]
    cp -a pkg pkg.killed
    for args in "--flash flash.bin pkg" "--out out --flash flash.bin pkg" "--open out pkg"; do
        # shellcheck disable=SC2086
        seal --key "$PKG_KEY" $args
        expect "$args: refused" [ $status -eq 1 ]
        for f in $left; do
            # Beside the flash image only when there is one.
            case "$args $f" in --open*" pkg/"* | --flash*) ;; --open*) continue ;; esac
            expect "$args: names $f" err_has "$f: "
        done
        expect "$args: says why" err_has "refused: the package holds what an interrupted pkg-seal run left"
        expect "$args: changed nothing" same_tree pkg.killed pkg
        expect "$args: made nothing" [ ! -e out ]
    done
    expect "partial ciphertext named so" err_has "partial ciphertext left by an interrupted pkg-seal run"
    seal --key "$PKG_KEY" --verify --flash flash.bin pkg
    expect "--verify: fails" [ $status -eq 1 ]
    for f in $left; do
        expect "--verify: names $f" grep -q "^$f: .*interrupted pkg-seal run" stdout
    done
    # The 11 files of the package (plaintext still) fail too.
    expect "--verify: counts them" out_has "$((11 + count)) of $((11 + count)) files would fail"
    # The refusal's last line: one command that removes them all, and
    # nothing else, in the folder and a package whose names need quoting.
    mkdir "it's a dir" && mv pkg flash.bin .pkg-seal-* "it's a dir/"
    cp -a "it's a dir" want && find want -name '.pkg-seal-*' -prune -exec rm -rf {} +
    seal --key "$PKG_KEY" --flash "it's a dir/flash.bin" "it's a dir/pkg"
    last=$(tail -n 1 stderr)
    start="pkg-seal: to remove them all: rm -rf -- 'it'\\''s a dir/"
    expect "the last line: rm -rf -- and the paths" eval 'case $last in "$start"*) ;; *) false ;; esac'
    sh -c "${last#pkg-seal: to remove them all: }"
    expect "the command removes them all" [ -z "$(find "it's a dir" -name '.pkg-seal-*')" ]
    expect "and nothing else" same_tree want "it's a dir"
    mv "it's a dir/pkg" "it's a dir/flash.bin" . && rm -rf "it's a dir" want
    seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "then sealing goes on" [ $status -eq 0 ]
    # What the earlier version left on Ctrl-C: a partial file of its own.
    rm -rf pkg && cp -a plain pkg && head -c 1000 /dev/urandom >pkg/sub/.pkg-seal-new-123-0
    rm -f .pkg-seal-*
    seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "an old leftover: refused" [ $status -eq 1 ]
    expect "an old leftover: named" err_has "pkg/sub/.pkg-seal-new-123-0: partial ciphertext"
    rm pkg/sub/.pkg-seal-new-123-0
    seal --key "$PKG_KEY" --flash flash.bin pkg
    expect "removed: sealed" [ $status -eq 0 ]
    ;;
diagnoses)
    # Damage in transfer, a missing flash image, several bad files for
    # --open, one file counted as one; fixed bytes and a fixed key.
    mkdir -p d/setup
    printf 'hello\n' >d/setup/a
    printf '%0100d' 5 >d/setup/b
    printf 'cee\n' >d/setup/c
    ln -s c d/setup/l
    printf 'FLASH\n' >d/flash.bin
    "$PKG_SEAL" --key a.key --flash d/flash.bin d/setup >/dev/null 2>&1
    cp -a d t
    truncate -s 11 t/setup/a
    # The last byte of the block before the last: it flips a padding byte.
    byte=$(od -An -tu1 -j95 -N1 t/setup/b | tr -d ' ')
    printf "$(printf '\\%03o' $((byte ^ 255)))" | dd of=t/setup/b bs=1 seek=95 conv=notrunc 2>/dev/null
    truncate -s 21 t/flash.bin
    seal --key a.key --verify --flash t/flash.bin t/setup
    expect "verify: status 1" [ $status -eq 1 ]
    # file | cause
    while IFS='|' read -r f cause; do
        expect "verify: $f: $cause" out_has "$f: $cause"
    done <<EOF
t/setup/a|11 bytes, not whole 16-byte blocks: truncated in transfer, or not sealed
t/setup/b|bad padding: wrong key, damaged in transfer, or not sealed
t/flash.bin|21 bytes, 13 without the 8-byte image trailer: not whole 16-byte blocks: truncated in transfer, or not sealed
EOF
    expect "verify: the count" out_has "3 of 4 files would fail"
    expect "verify: no word on the link" eval '! err_has "left as it is"'
    seal --key a.key --open o --flash t/flash.bin t/setup
    expect "open: status 1" [ $status -eq 1 ]
    for f in t/setup/a t/setup/b t/flash.bin; do
        expect "open: names $f" err_has "pkg-seal: $f: "
    done
    expect "open: the count" err_has "3 of 4 files would fail (above): nothing was made"
    expect "open: nothing made" [ ! -e o ]
    expect "open: no word on the link" eval '! err_has "left as it is"'
    seal --key a.key --verify --flash t/flash.bin
    expect "one file: singular" out_has "1 of 1 file would fail"

    # No flash image: a warning saying what the camera does, on sealing and
    # --verify; --open has nothing to say about it.
    warning="pkg-seal: warning: no flash image (--flash IMAGE): on the camera pkg-unpack then prints \"Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)\", and the package's check will likely fail"
    seal --key a.key --verify d/setup
    expect "verify without image: passes" [ $status -eq 0 ]
    expect "verify without image: the warning" err_has "$warning"
    expect "verify without image: the count" out_has "0 of 3 files would fail"
    seal --key a.key --open o d/setup
    expect "open without image: opens" [ $status -eq 0 ]
    expect "open without image: no warning" eval '! err_has "no flash image"'
    expect "open: no word on the link" eval '! err_has "left as it is"'
    rm -rf d2 && mkdir d2 && cp -a o/setup d2/setup
    seal --key a.key d2/setup
    expect "sealing without image: seals" [ $status -eq 0 ]
    expect "sealing without image: the warning" err_has "$warning"
    expect "sealing: one line for the link" \
        err_has "pkg-seal: 1 symbolic link left as it is (a link is kept as a link, never sealed)"
    ln -s a o/setup/l2
    seal --key a.key --out d3 o/setup
    expect "two links: one line for both" \
        err_has "pkg-seal: 2 symbolic links left as they are (a link is kept as a link, never sealed)"
    expect "two links: no line for each" eval '! err_has "setup/l"'
    ;;
usage_mistakes)
    # args ("-" for none) | the mistake named
    while IFS='|' read -r args mistake; do
        [ "$args" != - ] || args=""
        # shellcheck disable=SC2086
        seal $args
        expect "$args: status 2" [ $status -eq 2 ]
        expect "$args: one line on stderr" [ "$(wc -l <stderr)" -eq 1 ]
        expect "$args: names the mistake" [ "$(cat stderr)" = "pkg-seal: $mistake; see pkg-seal --help" ]
        expect "$args: nothing on stdout" [ ! -s stdout ]
    done <<EOF
a b|one STAGING_DIR at most, not 2 (a, b)
--verify --out x pkg|--verify and --out do not go together
--open x --verify pkg|--open and --verify do not go together
--force --verify pkg|--force goes with sealing only, not with --verify
--out= pkg|--out needs a directory name, not an empty one
--open= pkg|--open needs a directory name, not an empty one
--bogus pkg|unknown option --bogus
--key|--key needs an argument
-|nothing to work on: name a STAGING_DIR, --flash IMAGE, or both
--sign k --sign-out f pkg|--sign and --sign-out do not go together
--sign-in f --signature s pkg|--sign-in needs --signature SIG and --pubkey KEYS
--signature s pkg|--signature goes with --sign-in only
EOF
    version=$(sed -n 's/^project(pkg-unpack VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
    seal --version
    expect "--version: status 0" [ $status -eq 0 ]
    expect "--version: the project's ($version)" [ "$(cat stdout)" = "pkg-seal $version" ]
    seal --help
    expect "--help lists --version" grep -q "^  --version" stdout
    expect "--help: exit status of --open" grep -q "^--open: a file would fail, nothing made" stdout
    expect "--help: the rule for DIR" grep -q "must be missing or an empty directory" stdout
    ;;
out_dir_rules)
    fixture
    # An empty directory of another user's, writable by all: the package
    # goes into a new directory of the sealer's, writable by it alone.
    if [ "$(id -u)" = 0 ]; then
        mkdir foreign && chown 65534:65534 foreign && chmod 777 foreign
        seal --key "$PKG_KEY" --out foreign --flash flash.bin pkg
        expect "foreign: sealed" [ $status -eq 0 ]
        expect "foreign: root's now, writable by root alone" [ "$(stat -c '%u %a' foreign)" = "0 755" ]
        expect "foreign: filled" [ -f foreign/setup/run ]
    fi
    (umask 002 && "$PKG_SEAL" --key "$PKG_KEY" --out new --flash flash.bin pkg >/dev/null 2>&1)
    expect "a new DIR under umask 002: writable by its owner alone" [ "$(stat -c %a new)" = 755 ]
    # A trailing slash means the same as none.
    seal --key "$PKG_KEY" --out out/ --flash flash.bin pkg/
    expect "--out DIR/: sealed" [ $status -eq 0 ]
    expect "--out DIR/: into DIR" [ -f out/setup/run ]
    expect "--out DIR/: listed without a double slash" out_has "sealed out/setup/run"
    seal --key "$PKG_KEY" --open opened/ --flash out/flash.bin out/setup/
    expect "--open DIR/: opened" [ $status -eq 0 ]
    expect "--open DIR/: the plaintext" same_tree plain opened/setup
    seal --key "$PKG_KEY" --verify --flash out/flash.bin out/setup/
    expect "--verify DIR/" [ $status -eq 0 ]
    seal --key "$PKG_KEY" --flash flash.bin pkg/
    expect "in place, DIR/: sealed" [ $status -eq 0 ]
    expect "in place, DIR/: listed without a double slash" out_has "sealed pkg/run"
    expect "nothing left behind" no_leftovers
    ;;
key_files)
    [ -n "${PKG_CMAKE:-}" ] || { echo "$name: skipped, no cmake named"; exit 77; }
    fixture
    # CRLF line ends: the same key for pkg-seal and for the build's reader.
    sed 's/$/\r/' a.key >crlf.key
    cat >fingerprint.cmake <<EOF
include("$root/cmake/KeyFile.cmake")
include("$root/cmake/KeyFingerprint.cmake")
read_package_key_file("\${KEY_FILE}" K)
package_key_fingerprint("\${K_KEY}" "\${K_IV}" F)
message("\${F}")
EOF
    for key in a.key crlf.key; do
        seal --key $key --verify --flash flash.bin
        eval "seal_$(echo $key | tr . _)=\$(sed -n 's/^pkg-seal: key fingerprint \([0-9a-f]*\) .*/\1/p' stderr)"
        eval "cmake_$(echo $key | tr . _)=\$(\"\$PKG_CMAKE\" -DKEY_FILE=$key -P fingerprint.cmake 2>&1)"
    done
    expect "CRLF: pkg-seal takes it, the same key ($seal_crlf_key)" [ "$seal_crlf_key" = "$seal_a_key" ]
    expect "CRLF: the build takes it, the same key ($cmake_crlf_key)" [ "$cmake_crlf_key" = "$cmake_a_key" ]
    expect "the build and pkg-seal agree" [ "$cmake_crlf_key" = "$seal_crlf_key" ]
    "$PKG_SEAL" --key a.key --out lf --flash flash.bin pkg >/dev/null 2>&1
    "$PKG_SEAL" --key crlf.key --out crlf --flash flash.bin pkg >/dev/null 2>&1
    expect "CRLF: the same package" same_tree lf crlf
    seal --key /nonexistent --verify pkg
    expect "missing key file: status 1" [ $status -eq 1 ]
    expect "missing key file: said to be the key file" \
        [ "$(cat stderr)" = "pkg-seal: key file /nonexistent: No such file or directory" ]
    ;;
signed_sealed_again)
    # A signed package sealed again in place after a change: the files its
    # manifest lists as sealed are left byte for byte, the others sealed, the
    # whole signed anew; what may be damaged ciphertext is refused.
    umask 022
    sign="--sign $root/keys/test-signing.key"
    pub=$root/keys/test-signing.pub
    mkdir -p plain/setup/bin
    printf 'check\n' >plain/setup/check
    # Scripts that can run, or it is not signed.
    chmod 755 plain/setup/check
    ln -s check plain/setup/patch
    printf '%032d' 3 >plain/setup/bin/blocks
    ln plain/setup/bin/blocks plain/setup/bin/again
    printf 'FLASH\n' >plain/flash.bin
    cp -a plain signed
    # shellcheck disable=SC2086
    "$PKG_SEAL" --key a.key $sign --flash signed/flash.bin signed/setup >/dev/null 2>&1
    flip() { # flip FILE OFFSET: one byte changed, as damage in transfer
        byte=$(od -An -tu1 -j"$2" -N1 "$1" | tr -d ' ')
        printf "$(printf '\\%03o' $((byte ^ 255)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
    }
    change() { # change ROW: what the producer did to the signed package in w
        case $1 in
        added*) printf 'forgotten\n' >w/setup/bin/forgotten ;;
        "back in plaintext") cp plain/setup/check w/setup/check ;;
        changed*) printf 'changed\n' >w/setup/check ;;
        damaged) flip w/setup/bin/blocks 0 ;;
        "sealed by hand") encrypt a.key plain/setup/check w/setup/extra ;;
        esac
    }
    # row | options | status | files sealed, below w/ | said on stderr
    while IFS='|' read -r row opts want sealed said; do
        rm -rf w before && cp -a signed w && change "$row" && cp -a w before
        # shellcheck disable=SC2086
        seal --key $opts --flash w/flash.bin w/setup
        expect "$row: status $want" [ $status -eq "$want" ]
        expect "$row: sealed: $sealed" [ "$(sed -n 's|^sealed w/||p' stdout | tr '\n' ' ')" = "$sealed" ]
        expect "$row: says so" err_has "$said"
        if [ "$want" -ne 0 ]; then
            expect "$row: nothing changed" same_tree before w
            continue
        fi
        for f in setup/check setup/bin/blocks flash.bin; do
            case " $sealed " in *" $f "*) ;; *)
                expect "$row: $f left byte for byte" cmp -s "before/$f" "w/$f" ;;
            esac
        done
        expect "$row: still one file" [ w/setup/bin/blocks -ef w/setup/bin/again ]
        case $opts in *--sign*)
            expect "$row: signed last" grep -q "^signed w/setup/.pkg-manifest (" stdout
            seal --key a.key --verify --pubkey "$pub" --flash w/flash.bin w/setup
            expect "$row: as signed" [ $status -eq 0 ]
            expect "$row: every entry checked" grep -q ", 0 faults against the manifest$" stdout
            ;;
        esac
    done <<EOF
added|a.key $sign|0|setup/bin/forgotten |w/setup/.pkg-manifest: the package was signed before: 3 of 4 files are still sealed as signed, and not sealed again
added, not signed|a.key|0|setup/bin/forgotten |removed w/setup/.pkg-manifest, the manifest of an earlier signing
back in plaintext|a.key $sign|0|setup/check |2 of 3 files are still sealed as signed
changed|a.key $sign|1||w/setup/check: neither sealed nor plaintext as the manifest of an earlier signing lists it
changed on purpose|a.key --force $sign|0|setup/check |2 of 3 files are still sealed as signed
damaged|a.key $sign|1||pkg-seal: refused: 1 file above differs from the package as signed
nothing new|a.key|3||nothing to seal, nothing was changed (--sign signs it again)
signed again|a.key $sign|0||3 of 3 files are still sealed as signed
sealed by hand|a.key $sign|3||looks sealed already
other trailer rule|a.key --no-trailer $sign|1||w/flash.bin: signed with an image trailer, and --no-trailer says there is none
another key|b.key $sign|1||w/setup/.pkg-manifest, the manifest of an earlier signing, does not read under this key
EOF
    # The same into a copy.
    rm -rf w && cp -a signed w && change added
    encrypt a.key w/setup/bin/forgotten want
    # shellcheck disable=SC2086
    seal --key a.key $sign --out out --flash w/flash.bin w/setup
    expect "--out: sealed" [ $status -eq 0 ]
    expect "--out: only the new file" [ "$(grep '^sealed ' stdout)" = "sealed out/setup/bin/forgotten" ]
    expect "--out: sealed once" cmp -s want out/setup/bin/forgotten
    expect "--out: the rest copied" eval 'cmp -s w/setup/check out/setup/check && cmp -s w/flash.bin out/flash.bin'
    seal --key a.key --verify --pubkey "$pub" --flash out/flash.bin out/setup
    expect "--out: as signed" [ $status -eq 0 ]
    # Opened: the manifest is plaintext, and so is every file: all sealed.
    "$PKG_SEAL" --key a.key --open opened --flash signed/flash.bin signed/setup >/dev/null 2>&1
    # shellcheck disable=SC2086
    seal --key a.key $sign --flash opened/flash.bin opened/setup
    expect "opened: sealed" [ $status -eq 0 ]
    expect "opened: every file" [ "$(grep -c '^sealed ' stdout)" -eq 4 ]
    expect "opened: as it was sealed" same_tree signed/setup/bin opened/setup/bin
    expect "nothing left behind" no_leftovers
    ;;
key_file_modes)
    # A key file its group or others can read is warned of, the package key
    # and the signing key alike; the development key, no secret, is not.
    mkdir -p simple
    echo plain >simple/file
    # Scripts that can run, or the signing rows are refused for them.
    printf '#!/bin/sh\n' >simple/check
    cp simple/check simple/patch
    chmod 755 simple/check simple/patch && chmod -R go-w simple
    cp "$root/keys/test-signing.key" sign.key
    cp "$root/keys/development.key" dev.key
    n=0
    for row in "600|a.key|" "640|a.key|a.key is mode 0640" "644|a.key|a.key is mode 0644" \
        "604|a.key|a.key is mode 0604" "644|dev.key|" "600|sign.key|" "644|sign.key|sign.key is mode 0644"; do
        mode=${row%%|*}
        rest=${row#*|}
        key=${rest%%|*}
        want=${rest#*|}
        n=$((n + 1))
        chmod "$mode" "$key"
        case $key in
        sign.key) seal --key a.key --sign sign.key --out "out$n" simple ;;
        *) seal --key "$key" --out "out$n" simple ;;
        esac
        chmod 600 a.key sign.key
        warned=$(grep -c '^pkg-seal: warning: .* is mode ' stderr || true)
        if [ -z "$want" ]; then
            expect "$key at $mode: no warning" [ "$warned" -eq 0 ]
        else
            expect "$key at $mode: one warning" [ "$warned" -eq 1 ]
            expect "$key at $mode: says so" err_has "pkg-seal: warning: $want: others can read the key; a key file is its owner's alone (chmod 600 $key)"
        fi
        expect "$key at $mode: sealed as ever" [ $status -eq 0 ]
    done
    ;;
configure_refusals)
    # What configure says of a binding no manifest holds, of a private key
    # given as trusted, and of a production build folder others can read.
    [ -n "${PKG_CMAKE:-}" ] || { echo "$name: skipped, no cmake named"; exit 77; }
    configure() { # configure DIR ARGS...: sets status, the output in configure.out
        "$PKG_CMAKE" -S "$root" -B "$1" -DPKG_BUILD_TESTS=OFF \
            ${PKG_CXX:+-DCMAKE_CXX_COMPILER="$PKG_CXX"} "$@" >configure.out 2>&1 && status=0 || status=$?
    }
    trusted=-DPKG_TRUSTED_KEYS=$root/keys/test-signing.pub
    configure open "$trusted" -DPKG_SECURITY_VERSION=05
    expect "05: refused" [ $status -ne 0 ]
    expect "05: said why" grep -q 'PKG_SECURITY_VERSION: "05" is not a decimal number' configure.out
    expect "05: never printed as the camera's" eval '! grep -q "Security version: 05" configure.out'
    configure open "$trusted" "-DPKG_COMPATIBLE=a b" -DPKG_SECURITY_VERSION=
    expect "a model with a space: refused" [ $status -ne 0 ]
    expect "a model with a space: never printed" eval '! grep -q "Camera model: a b" configure.out'
    configure open -DPKG_TRUSTED_KEYS="$root/keys/test-signing.key" -DPKG_COMPATIBLE=
    expect "a private key alone: refused" [ $status -ne 0 ]
    expect "a private key alone: named as one" grep -q "(a private key?)" configure.out
    mkdir -m 755 open-folder
    configure open-folder -DPACKAGE_KEY_FILE="$work/a.key"
    expect "a production folder at 755: configures" [ $status -eq 0 ]
    expect "a production folder at 755: warned" grep -q "Build folder $work/open-folder is mode 755: others can" configure.out
    mkdir -m 700 private-folder
    configure private-folder -DPACKAGE_KEY_FILE="$work/a.key"
    expect "a production folder at 700: no warning" eval '[ $status -eq 0 ] && ! grep -q "Build folder" configure.out'
    chmod 755 private-folder
    configure private-folder -DPACKAGE_KEY_FILE="$root/keys/development.key"
    expect "the development key at 755: no warning" eval '[ $status -eq 0 ] && ! grep -q "Build folder" configure.out'
    ;;
signing_refused)
    # What no camera could install, or a camera with trusted keys would
    # refuse, is never signed: refused before anything changes. Each row
    # stages the sample, does one thing to it, then signs.
    keys=$root/keys
    openssl ec -in "$keys/test-signing.key" -param_enc explicit -out explicit.key 2>/dev/null
    openssl ec -in "$keys/test-signing.key" -param_enc explicit -pubout -out explicit.pub 2>/dev/null
    while IFS='|' read -r row before options want says; do
        rm -rf setup flash.bin tbs before before.bin
        cp -R "$root/sample/setup" setup && chmod -R go-w setup && cp "$root/sample/flash.bin" flash.bin
        case $before in
        group-write) chmod g+w setup/etc ;;
        group-others-write) chmod go+w setup/bin/hello ;;
        check-0644) chmod 0644 setup/check ;;
        no-patch) rm setup/patch ;;
        patch-link-out) rm setup/patch && ln -s /bin/true setup/patch ;;
        patch-link-in) mv setup/patch setup/bin/patch && ln -s bin/patch setup/patch ;;
        patch-link-dir) rm setup/patch && ln -s etc setup/patch ;;
        check-loop) rm setup/check && ln -s check setup/check ;;
        link-to-source) ln -s setup/check tbs ;;
        hard-link) ln setup/install tbs ;;
        esac
        cp -a setup before && cp flash.bin before.bin
        # shellcheck disable=SC2086
        seal --key "$PKG_KEY" --flash flash.bin $options setup
        expect "$row: status $want" [ $status -eq "$want" ]
        [ "$want" -eq 0 ] && continue
        expect "$row: says so" grep -qxF -- "pkg-seal: $says" stderr
        rm -f tbs # a second name of a file of the tree counts in the listing
        expect "$row: nothing changed" eval 'same_tree before setup && cmp -s before.bin flash.bin'
        expect "$row: no manifest" [ ! -e setup/.pkg-manifest ]
    done <<ROWS
group-writable|group-write|--sign $keys/test-signing.key|1|setup/etc: mode 0775 lets its group write it, which a camera refuses: chmod g-w first
group-writable, --sign-out|group-write|--sign-out tbs|1|setup/etc: mode 0775 lets its group write it, which a camera refuses: chmod g-w first
group and others|group-others-write|--sign $keys/test-signing.key|1|setup/bin/hello: mode 0777 lets its group and others write it, which a camera refuses: chmod go-w first
check not executable|check-0644|--sign $keys/test-signing.key|1|setup/check: cannot run (mode 0644): the package cannot install
check not executable, --sign-out|check-0644|--sign-out tbs|1|setup/check: cannot run (mode 0644): the package cannot install
patch missing|no-patch|--sign $keys/test-signing.key|1|setup/patch: cannot run (missing): the package cannot install
patch a link out of setup/|patch-link-out|--sign $keys/test-signing.key|1|setup/patch: cannot run (a link out of setup/): the package cannot install
patch a link to a directory|patch-link-dir|--sign $keys/test-signing.key|1|setup/patch: cannot run (a directory): the package cannot install
check a link to itself|check-loop|--sign $keys/test-signing.key|1|setup/check: cannot run (a loop of links): the package cannot install
patch a link inside setup/|patch-link-in|--sign $keys/test-signing.key|0|-
FILE a link into the source|link-to-source|--out out --sign-out tbs|1|tbs: a symbolic link: --sign-out writes to FILE itself, never through a link (so not to /dev/stdout); nothing was changed
FILE /dev/stdout|-|--sign-out /dev/stdout|1|/dev/stdout: a symbolic link: --sign-out writes to FILE itself, never through a link (so not to /dev/stdout); nothing was changed
FILE a file of the source|hard-link|--sign-out tbs|1|tbs: a file of the package under another name: --sign-out writes the bytes to sign to a file of its own; nothing was changed
explicit curve parameters|-|--sign explicit.key|1|explicit.key: not an EC P-256 key (explicit curve parameters): make one with openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
ROWS
    expect "--out: nothing made" [ ! -e out ]
    # The same key spelt out is no trusted key either: one key, one fingerprint.
    seal --key "$PKG_KEY" --flash flash.bin --verify --pubkey explicit.pub setup
    expect "explicit public key: refused" grep -qxF "pkg-seal: explicit.pub: key 1 is not an EC P-256 key (explicit curve parameters) (--pubkey takes a PEM file of EC P-256 public keys)" stderr
    ;;
sign_in_binding)
    # The binding lines of --sign-out's FILE, edited before they are signed:
    # --sign-in given the binding meant refuses every edit; without it, it
    # shows what it writes.
    keys=$root/keys
    cp -R "$root/sample/setup" plain && chmod -R go-w plain
    seal --key "$PKG_KEY" --out sealed --sign-out tbs --compatible cam-a --security-version 5 plain
    expect "--sign-out: sealed" [ $status -eq 0 ]
    bound="--compatible cam-a --security-version 5"
    while IFS='|' read -r row edit options want says; do
        rm -rf try && cp -a sealed try
        sed "$edit" tbs >try.tbs
        openssl dgst -sha256 -sign "$keys/test-signing.key" -out try.der try.tbs
        # shellcheck disable=SC2086
        seal --key "$PKG_KEY" --sign-in try.tbs --signature try.der \
            --pubkey "$keys/test-trusted.pub" $options try/setup
        expect "$row: status $want" [ $status -eq "$want" ]
        if [ "$want" -eq 0 ]; then
            expect "$row: shows the binding" eval '[ "$(head -n 3 stdout)" = "$(printf "%s\n" "$says" | tr "," "\n")" ]'
        else
            expect "$row: says so" grep -qxF -- "pkg-seal: try.tbs: $says: not the binding asked for; nothing was written" stderr
            expect "$row: nothing written" [ ! -e try/setup/.pkg-manifest ]
        fi
    done <<ROWS
as written|s/^//|$bound|0|model: cam-a,security version: 5,package key: $(fingerprint_of "$PKG_KEY")
highest version|s/^security-version 5$/security-version 4294967295/|$bound|1|security version 4294967295, the options say 5
another model|s/^compatible cam-a$/compatible cam-b/|$bound|1|model cam-b, the options say cam-a
no model line|/^compatible /d|$bound|1|model any, the options say cam-a
model alone given|s/^//|--compatible cam-a|1|security version 5, the options say any
no options: shown|/^compatible /d||0|model: any,security version: 5,package key: $(fingerprint_of "$PKG_KEY")
ROWS
    ;;
verify_as_camera)
    # --verify with --pubkey: the binding shown, and judged as a camera so
    # built would; modes and, as root, owners that such a camera refuses.
    keys=$root/keys
    cp -R "$root/sample/setup" setup && chmod -R go-w setup
    seal --key "$PKG_KEY" --sign "$keys/test-signing.key" --compatible cam-a --security-version 5 setup
    expect "signed" [ $status -eq 0 ]
    verify() { seal --key "$PKG_KEY" --verify --pubkey "$keys/test-trusted.pub" "$@" setup; }
    verify --compatible cam-a --security-version 5
    expect "as built for: status 0" [ $status -eq 0 ]
    expect "shows the binding" eval '[ "$(sed -n "/^model: /,/^signing key: /p" stdout)" = "$(printf "model: cam-a\nsecurity version: 5\npackage key: %s\nsigning key: 10f8d18dca452e5d" "$(fingerprint_of "$PKG_KEY")")" ]'
    while IFS='|' read -r options says; do
        # shellcheck disable=SC2086
        verify $options
        expect "$options: status 1" [ $status -eq 1 ]
        expect "$options: says so" out_has "setup/.pkg-manifest: $says"
    done <<ROWS
--compatible cam-b|for camera model cam-a, this camera is cam-b
--security-version 6|security version 5, this camera takes 6 or higher
ROWS
    chmod g+w setup/etc
    verify
    expect "group-writable: status 1" [ $status -eq 1 ]
    expect "group-writable: named as a camera would" \
        out_has "setup/etc: mode 0775 and group $(stat -c %g setup/etc): $([ "$(stat -c %g setup/etc)" -eq 0 ] && echo "its group can write it" || echo "a group other than root's can write it")"
    chmod g-w setup/etc
    if [ "$(id -u)" -eq 0 ]; then
        chown 1000 setup/etc/version
        verify
        expect "as root: owners named" out_has "setup/etc/version: owned by uid 1000, not root"
        chown 0 setup/etc/version
    fi
    chmod 0644 setup/check
    verify
    expect "check not executable: named" out_has "setup/check: cannot run (mode 0644): the package cannot install"
    seal --key "$PKG_KEY" --verify setup
    expect "without --pubkey too" eval '[ $status -eq 1 ] && out_has "setup/check: cannot run (mode 0644): the package cannot install"'
    seal --key "$PKG_KEY" --verify --compatible cam-a setup
    expect "--compatible without --pubkey: usage" [ $status -eq 2 ]
    ;;
key_tables_private)
    # The generated key tables spell the key out: readable by their owner
    # alone, in a folder of the owner's alone, whatever the umask.
    [ -n "${PKG_CMAKE:-}" ] || { echo "$name: skipped, no cmake named"; exit 77; }
    for round in fresh unchanged; do
        [ $round = fresh ] || chmod 644 gen/generated/key_tables.cpp
        (umask 022 && "$PKG_CMAKE" -DKEY_FILE=a.key -DOUTPUT="$work/gen/generated/key_tables.cpp" \
            -P "$root/cmake/GenerateKeyTables.cmake")
        expect "$round: the folder, 700" [ "$(stat -c %a gen/generated)" = 700 ]
        expect "$round: the source, 600" [ "$(stat -c %a gen/generated/key_tables.cpp)" = 600 ]
    done
    if [ -n "${PKG_KEY_TABLES:-}" ]; then
        expect "this build's: the folder, 700" [ "$(stat -c %a "$(dirname "$PKG_KEY_TABLES")")" = 700 ]
        expect "this build's: the source, 600" [ "$(stat -c %a "$PKG_KEY_TABLES")" = 600 ]
    fi
    ;;
esac
finish

#!/bin/sh
# Boots a camera build of pkg-unpack in an emulated ARM system whose whole
# userland is BusyBox (Debian's ARM kernel and busybox-static, fetched with
# `apt-get download`; nothing of them is installed on the host) and runs the
# device cases of tests/system/cases.sh inside it. The guest prints one
# verdict line per case on its console; a FAIL or a missing verdict fails
# the run.
#
#   run.sh ARCH WORK PKG_UNPACK [CONTROL]
#     ARCH        armhf or aarch64
#     WORK        work folder (downloads, guest tree, console logs); kept,
#                 so a second run downloads nothing
#     PKG_UNPACK  the static pkg-unpack for ARCH, as it goes onto a camera
#     CONTROL     optional: a pkg-unpack that does nothing, booted the same
#                 way afterwards; the run fails unless its cases fail
#
# Environment:
#   PKG_KEY             the key file pkg-unpack was built with (required)
#   PKG_SEAL            host pkg-seal to seal the packages; without it they
#                       are sealed with `openssl enc`, as pkg-seal does
#   PKG_SYSTEM_PENDING  cases whose failure is reported but does not fail
#                       the run (behaviour not yet in this pkg-unpack)
#   PKG_SYSTEM_PACKAGE  a sealed package of your own (DIR/setup and/or
#                       DIR/flash.bin): the guest gets it alone and runs it
#                       in full, its check and patch included, and prints
#                       the console (YOURS lines); PKG_KEY is not needed
#   PKG_SYSTEM_SIGN     a private key: PKG_UNPACK is built with trusted keys,
#                       bound to camera model test-camera at security version
#                       5, and the guest gets a package signed with this key
#                       for it, a forged copy, one for another model and one
#                       at version 4, and runs the signed cases only (needs
#                       PKG_SEAL)
#   PKG_SYSTEM_AS_USER  a static helper for ARCH (tests/system/as_user.c) that
#                       runs a command as another user; without it, the
#                       signed cases that need one are skipped
#
# Needs root (the initramfs holds a device node), qemu-system-arm (or
# -aarch64), qemu-user-static, cpio, openssl, and apt sources for ARCH.
set -eu
export LC_ALL=C
# A camera with trusted keys refuses what a group or others can write:
# whatever the caller's umask, the packages made here are not.
umask 022

[ $# -ge 3 ] || { echo "usage: $0 armhf|aarch64 WORK PKG_UNPACK [CONTROL]" >&2; exit 2; }
arch=$1
work=$2
unpack=$3
control=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
yours=${PKG_SYSTEM_PACKAGE:-}
[ -n "$yours" ] || : "${PKG_KEY:?names the key file}"
pending=${PKG_SYSTEM_PENDING:-}
sign=${PKG_SYSTEM_SIGN:-}
list_mode=""
[ -z "$yours" ] || list_mode=yours
if [ -n "$sign" ]; then
    list_mode=signed
    [ -n "${PKG_SEAL:-}" ] || { echo "$0: PKG_SYSTEM_SIGN needs PKG_SEAL" >&2; exit 2; }
fi

case $arch in
armhf)
    deb_arch=armhf kernel_pkg=linux-image-armmp user_qemu=qemu-arm-static
    set -- qemu-system-arm -M virt -cpu cortex-a15
    ;;
aarch64)
    deb_arch=arm64 kernel_pkg=linux-image-arm64 user_qemu=qemu-aarch64-static
    set -- qemu-system-aarch64 -M virt -cpu cortex-a53
    ;;
*) echo "$0: unknown ARCH $arch (armhf or aarch64)" >&2; exit 2 ;;
esac
# -nic none: the virt board's default NIC wants an option ROM that a
# --no-install-recommends QEMU lacks. panic=-1 with -no-reboot ends QEMU
# should /init die.
set -- "$@" -m 256 -nic none -nographic -no-reboot -kernel "$work/vmlinuz" \
    -append "console=ttyAMA0 rdinit=/init panic=-1 quiet"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prepare_start=$(date +%s)

# --- the target's kernel and BusyBox --------------------------------------

fetch() { # fetch PACKAGE...: .debs into $work/debs
    mkdir -p "$work/debs"
    # Root's download would otherwise warn that the _apt user cannot write here.
    (cd "$work/debs" && apt-get -q -o APT::Sandbox::User=root download "$@" >/dev/null)
}
if [ ! -f "$work/vmlinuz" ]; then
    # The metapackage names the kernel of the day: linux-image-6.1.0-NN-...
    kernel=$(apt-cache depends "$kernel_pkg:$deb_arch" |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\).*/\1/p' | head -n 1)
    [ -n "$kernel" ] || { echo "$0: no kernel package behind $kernel_pkg:$deb_arch" >&2; exit 1; }
    fetch "$kernel"
    rm -rf "$work/kernel"
    dpkg-deb -x "$work/debs/${kernel%:*}"_*.deb "$work/kernel"
    cp "$work/kernel/boot/vmlinuz-"* "$work/vmlinuz"
    rm -rf "$work/kernel" "$work/debs/${kernel%:*}"_*.deb
fi
if [ ! -f "$work/busybox" ]; then
    fetch "busybox-static:$deb_arch"
    rm -rf "$work/bb"
    dpkg-deb -x "$work/debs/busybox-static_"*.deb "$work/bb"
    cp "$work/bb/bin/busybox" "$work/busybox"
    rm -rf "$work/bb"
fi

# --- the guest's tree -----------------------------------------------------

root=$work/root
big=$work/big
rm -rf "$root" "$big"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/etc/init.d" \
    "$root/usr/bin" "$root/usr/sbin" "$root/pkg" "$big/pkg"
cp "$work/busybox" "$root/bin/busybox"
# bin/busybox is listed too: a link there would replace the binary.
"$user_qemu" "$work/busybox" --list-full | grep -vx bin/busybox >"$work/applets"
(cd "$root" && sed -n 's|/[^/]*$||p' "$work/applets" | sort -u | xargs mkdir -p)
while IFS= read -r applet; do
    ln -s /bin/busybox "$root/$applet"
done <"$work/applets"
# The kernel opens the console before /init runs.
mknod -m 600 "$root/dev/console" c 5 1
install -m 755 "$here/init" "$root/init"
install -m 644 "$here/cases.sh" "$root/cases.sh"
for name in onvifeventd upgrade.cgi update_firmpkg; do
    install -m 755 "$here/standin" "$root/usr/sbin/$name"
done
for service in smartsd storm websocketserver mod onvifstoraged onvifd; do
    install -m 755 "$here/init.d" "$root/etc/init.d/$service"
done
echo "the run's own stdin" >"$root/pkg/stdin"
[ -z "${PKG_SYSTEM_AS_USER:-}" ] || install -m 755 "$PKG_SYSTEM_AS_USER" "$root/usr/bin/as-user"

# --- the packages, sealed on the host -------------------------------------

if [ -n "$yours" ]; then
    # As staged on a camera: root's, whoever owns the copy here.
    mkdir -p "$root/pkg/yours"
    [ ! -d "$yours/setup" ] || cp -R --preserve=mode "$yours/setup" "$root/pkg/yours/setup"
    [ ! -f "$yours/flash.bin" ] || cp "$yours/flash.bin" "$root/pkg/yours/flash.bin"
    echo "yours" >"$root/pkg/sealer"
fi
key_hex=$(sed -n 's/^key=//p' "${PKG_KEY:-/dev/null}")
iv_hex=$(sed -n 's/^iv=//p' "${PKG_KEY:-/dev/null}")
encrypt() { # encrypt FILE [KEY]: FILE sealed in place
    openssl enc -aes-256-cbc -K "${2:-$key_hex}" -iv "$iv_hex" -in "$1" -out "$work/sealed"
    cat "$work/sealed" >"$1"
    rm -f "$work/sealed"
}
. "$here/../seal_other.sh"
seal() { # seal DIR: DIR/setup and DIR/flash.bin sealed as a producer does
    if [ -n "${PKG_SEAL:-}" ]; then
        set -- --key "$PKG_KEY"
        [ ! -f "$dir/flash.bin" ] || set -- "$@" --flash "$dir/flash.bin"
        # shellcheck disable=SC2086
        [ -z "$sign" ] || set -- "$@" --sign "$sign" ${binding:-}
        "$PKG_SEAL" "$@" "$dir/setup" >/dev/null
        return
    fi
    find "$dir/setup" -mindepth 1 \( -path "$dir/setup/install" -o \
        -path "$dir/setup/release-list" \) -prune -o -type f -print |
        while IFS= read -r f; do encrypt "$f"; done
    if [ -f "$dir/flash.bin" ]; then
        encrypt "$dir/flash.bin"
        printf '\0\0\0\0\0\0\0\0' >>"$dir/flash.bin" # the trailer
    fi
}
sums() { # sums DIR: md5 of every file, relative to the RAM disk
    (cd "$dir" && find . -type f | sort | xargs md5sum)
}
package() { # package TOP NAME: TOP/pkg/NAME, sealed, and its lists
    dir=$1/pkg/$2
    (
        cd "$dir"
        mkdir -p setup/data/deeper
        install -m 755 "$here/check" setup/check
        install -m 755 "$here/patch" setup/patch
        printf 'left as it is\n' >setup/install
        printf 'left as it is\n' >setup/release-list
        : >setup/data/empty
        head -c 3000 /dev/urandom >setup/data/small
        chmod 4750 setup/data/small
        head -c 600000 /dev/urandom >setup/data/deeper/chunks
        # Whatever the umask: a mode that lets the group write is signed
        # for no camera.
        chmod -R go-w setup
    )
    sums >"$work/plain"
    seal
    sums >"$work/sealed.md5"
    # A good run leaves every file as it was before sealing: the image
    # without its trailer, install and release-list untouched.
    cp "$work/plain" "$1/pkg/$2.plain.md5"
    join -1 2 -2 2 -o 0,1.1,2.1 "$work/plain" "$work/sealed.md5" >"$1/pkg/$2.sums"
}
# The test packages, unless the guest runs a package of its own.
if [ -z "$yours" ]; then
    mkdir -p "$root/pkg/good"
    head -c 300000 /dev/urandom >"$root/pkg/good/flash.bin"
    [ -z "$sign" ] || binding="--compatible test-camera --security-version 5"
    package "$root" good
    if [ -n "$sign" ]; then
        # The good package signed, a copy with one byte of a sealed file
        # changed, and two signed as well as it but bound elsewhere: for another
        # model, and at an older security version. Nothing else goes into the
        # guest.
        for bound in "other-model:--compatible other-camera --security-version 5" \
            "older:--compatible test-camera --security-version 4"; do
            binding=${bound#*:}
            mkdir -p "$root/pkg/${bound%%:*}"
            head -c 30000 /dev/urandom >"$root/pkg/${bound%%:*}/flash.bin"
            package "$root" "${bound%%:*}"
        done
        cp -a "$root/pkg/good" "$root/pkg/forged"
        f=$root/pkg/forged/setup/data/small
        b=$(od -An -tu1 -j 100 -N1 "$f" | tr -d ' ')
        printf "\\$(printf %03o $((b ^ 1)))" | dd of="$f" bs=1 seek=100 conv=notrunc 2>/dev/null
        : >"$root/pkg/signed"
        echo pkg-seal >"$root/pkg/sealer"
    fi
    if [ -z "$sign" ]; then
        # Large enough that a signal sent when the run opens it lands mid-file. It
        # rides in a cpio of its own, uncompressed: ciphertext does not compress.
        mkdir -p "$big/pkg/big/setup"
        head -c $((16 * 1024 * 1024)) /dev/urandom >"$big/pkg/big/setup/large"
        # An image large enough that a kill -9 sent when the run opens it lands mid-image.
        head -c $((8 * 1024 * 1024)) /dev/urandom >"$big/pkg/big/flash.bin"
        package "$big" big
        head -c 1000 /dev/urandom >"$root/pkg/other-key"
        seal_other "$root/pkg/other-key"
        if [ -n "${PKG_SEAL:-}" ]; then echo pkg-seal; else echo "openssl enc"; fi >"$root/pkg/sealer"
    fi
fi

# --- the initramfs: the large file first, uncompressed; then the rest -----

newc() { # newc DIR: a newc cpio of DIR on stdout, owned by root
    (cd "$1" && find . -mindepth 1 | sort | cpio -o -H newc -R 0:0 --quiet)
}
mkdir -p "$big"
newc "$big" >"$work/big.cpio"
newc "$root" | gzip -1 >"$work/root.cpio.gz"
rm -rf "$big"
echo "system: kernel, BusyBox and sealed packages ready in $(($(date +%s) - prepare_start)) s"

boot() { # boot PKG_UNPACK LOG QEMU...: the guest with that pkg-unpack; the console in LOG
    program=$1
    log=$2
    shift 2
    rm -rf "$work/over"
    mkdir -p "$work/over/usr/bin"
    install -m 755 "$program" "$work/over/usr/bin/pkg-unpack"
    # Later archives of an initramfs add to (and replace in) the earlier
    # ones. An uncompressed one would have to start 4-byte aligned.
    newc "$work/over" | gzip -1 | cat "$work/big.cpio" "$work/root.cpio.gz" - >"$work/initrd"
    start=$(date +%s)
    timeout 600 "$@" -initrd "$work/initrd" </dev/null 2>&1 | tr -d '\r' >"$log"
    echo "system: $(basename "$program") booted in $arch, $(($(date +%s) - start)) s to power-off"
}

# judge LOG: prints the verdicts; 0 when every case passed (pending ones
# aside), 1 when one failed or is missing, 3 when the guest did not finish.
judge() {
    result=0
    for c in $(sh "$here/cases.sh" --list $list_mode); do
        line=$(grep "^VERDICT $c " "$1" | head -n 1)
        case " $pending " in *" $c "*) note=" (pending, not counted)" ;; *) note="" ;; esac
        case $line in
        "VERDICT $c PASS") echo "  $c: PASS" ;;
        "VERDICT $c SKIP"*) echo "  $c: SKIP${line#"VERDICT $c SKIP"}" ;;
        "VERDICT $c FAIL"*) echo "  $c: FAIL${note}${line#"VERDICT $c FAIL"}"
            [ -n "$note" ] || result=1 ;;
        *) echo "  $c: NO VERDICT$note"
            [ -n "$note" ] || result=1 ;;
        esac
    done
    grep -q "^SYSTEM-END" "$1" || { echo "  the guest did not finish"; result=3; }
    return $result
}

boot "$unpack" "$work/console.log" "$@"
result=0
judge "$work/console.log" || result=$?
if [ -n "$yours" ]; then
    echo "--- the run in the guest ($work/console.log):"
    sed -n 's/^YOURS /  /p' "$work/console.log"
    [ $result -ne 3 ] || cat "$work/console.log"
    [ $result -eq 0 ] || exit 1
    exit 0
fi
if [ $result -ne 0 ]; then
    echo "--- guest console ($work/console.log):"
    cat "$work/console.log"
    exit 1
fi

[ -n "$control" ] || exit 0
boot "$control" "$work/control.log" "$@"
result=0
judge "$work/control.log" >"$work/control.verdicts" || result=$?
if [ $result -ne 1 ] || ! grep -q "^  full_run: FAIL" "$work/control.verdicts"; then
    cat "$work/control.verdicts"
    echo "system: the do-nothing pkg-unpack was not caught (judged $result)" >&2
    exit 1
fi
echo "system: the do-nothing pkg-unpack failed $(grep -c ': FAIL' "$work/control.verdicts")" \
    "of $(sh "$here/cases.sh" --list | wc -w) cases, as it must"

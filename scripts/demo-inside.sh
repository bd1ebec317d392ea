#!/bin/sh
# Runs inside the device sandbox (scripts/demo.sh): seals a copy of the sample
# package onto the RAM disk, runs pkg-unpack on it as the upgrade machinery
# would, and shows what happened.
set -eu
build=$PKG_ROOT/build
work=/mnt/.sandbox/demo
mkdir -p "$work"

. "$PKG_ROOT/scripts/show.sh"
process() { # process NAME: whether the sandbox's process of that name still runs
    state=$(cut -d' ' -f3 "/proc/$(cat "/mnt/.sandbox/$1.pid")/stat" 2>/dev/null) || state=Z
    if [ "$state" = Z ]; then echo "killed"; else echo "running"; fi
}
processes() {
    for name in onvifeventd upgrade.cgi update_firmpkg; do
        printf '%-15s %s\n' "$name" "$(process "$name")"
    done | indent
}
ramdisk_size() { df -h /mnt/ramdisk | awk 'NR == 2 { print $2 }'; }

section "The sample package staged on the RAM disk, sealed by pkg-seal"
cp -R --preserve=mode "$PKG_ROOT/sample/setup" /mnt/ramdisk/setup
cp "$PKG_ROOT/sample/flash.bin" /mnt/ramdisk/flash.bin
: >/mnt/ramdisk/flash.pkg
"$build/pkg-seal" --flash /mnt/ramdisk/flash.bin /mnt/ramdisk/setup | indent
kinds
echo "   package archive flash.pkg present, RAM disk $(ramdisk_size)"
processes

section "pkg-unpack, a full run (stdout | and stderr ! of the run, the package's scripts included)"
status=0
"$build/pkg-unpack" >"$work/out" 2>"$work/err" || status=$?
sed 's/^/   | /' "$work/out"
sed 's/^/   ! /' "$work/err"
echo "   exit status: $status"

section "Afterwards"
kinds
echo "   flash.bin begins: $(head -n 1 /mnt/ramdisk/flash.bin)"
echo "   services stopped, in this order (/etc/init.d calls):"
indent </mnt/.sandbox/calls.log | indent
processes
if [ -e /mnt/ramdisk/flash.pkg ]; then archive=present; else archive=deleted; fi
echo "   package archive flash.pkg $archive, RAM disk $(ramdisk_size)"
exit "$status"

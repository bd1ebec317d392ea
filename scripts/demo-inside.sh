#!/bin/sh
# Runs inside the sandbox: stages an encrypted flash image and decrypts it.
set -eu
key=$(sed -n 's/^key=//p' "$PKG_ROOT/keys/development.key")
iv=$(sed -n 's/^iv=//p' "$PKG_ROOT/keys/development.key")
printf 'sample flash image\n' >/tmp/plain.$$
openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in /tmp/plain.$$ -out /mnt/ramdisk/flash.bin
printf 'TRAILER!' >>/mnt/ramdisk/flash.bin
echo "staged: $(wc -c </mnt/ramdisk/flash.bin) encrypted bytes at /mnt/ramdisk/flash.bin"
"$PKG_ROOT/build/pkg-unpack" -d
echo "pkg-unpack -d exited with $?"
echo "decrypted: $(cat /mnt/ramdisk/flash.bin)"
rm -f /tmp/plain.$$

#!/bin/sh
# Writes seed inputs for decrypt_fuzz: real ciphertexts under the key file,
# each behind the case byte (0 staged file, 1 flash image with the verifier,
# 2 flash image without it; /3 gives the group and other permission bits).
#   fuzz/make-seeds.sh DIR            the small seeds kept in fuzz/corpus
#   fuzz/make-seeds.sh --large DIR    seeds around the 256 KiB read size too
set -eu
large=0
if [ "${1:-}" = "--large" ]; then large=1; shift; fi
[ $# -eq 1 ] || { echo "usage: $0 [--large] DIR" >&2; exit 2; }
dir=$1
root=$(cd "$(dirname "$0")/.." && pwd)
keyfile=${PACKAGE_KEY_FILE:-$root/keys/development.key}
key=$(sed -n 's/^key=//p' "$keyfile")
iv=$(sed -n 's/^iv=//p' "$keyfile")
mkdir -p "$dir"

# seed NAME CASE-BYTE-OCTAL PLAINTEXT-LENGTH [TRAILER]
seed() {
    {
        printf "\\$2"
        seq 1 200000 | head -c "$3" | openssl enc -aes-256-cbc -K "$key" -iv "$iv"
        printf '%s' "${4:-}"
    } >"$dir/$1"
}

if [ "$large" = 0 ]; then
    seed staged-text 000 14
    seed staged-padding-only 000 0
    seed staged-one-block 017 16
    seed staged-blocks 033 100
    seed flash-verifier 001 37
    seed flash-trailer 002 20 TRAILER!
    seed flash-trailer-padding-only 002 0 TRAILER!
else
    # Ciphertexts of exactly one read, one block over, and a flash image
    # whose trailer starts a read of its own.
    seed large-one-read 000 262128
    seed large-block-over 000 262144
    seed large-flash-trailer 002 262128 TRAILER!
fi

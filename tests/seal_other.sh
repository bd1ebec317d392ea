# Sourced by the drivers that need a file sealed under a key pkg-unpack does
# not have; they set key_hex and iv_hex (the build's key) and work (a folder).

other_key=000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f

# seal_other FILE: FILE sealed in place under other_key, and sure to fail
# under the build's key. Whole blocks decrypted under the wrong key end in
# valid padding about once in 256, so until they do not, the plaintext's
# first byte is changed.
seal_other() {
    n=0
    while openssl enc -aes-256-cbc -K $other_key -iv "$iv_hex" -in "$1" -out "$work/sealed" &&
        openssl enc -d -aes-256-cbc -K "$key_hex" -iv "$iv_hex" -in "$work/sealed" -out /dev/null \
            2>/dev/null; do
        n=$((n + 1))
        { printf "\\$(printf %03o $((n % 256)))" && tail -c +2 "$1"; } >"$work/tweaked"
        cat "$work/tweaked" >"$1"
    done
    cat "$work/sealed" >"$1"
    rm -f "$work/sealed" "$work/tweaked"
}

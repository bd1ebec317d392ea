# Sourced by the scripts that show a run in the device sandbox
# (demo-inside.sh, try-package.sh): headings, indented output, and what the
# package on the RAM disk holds.
section() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/   /'; }
kinds() { # what file(1) makes of every file of the package
    cd /mnt/ramdisk
    find setup flash.bin -type f 2>/dev/null | sort | while IFS= read -r f; do
        printf '%-32s %s %s\n' "$f" "$(stat -c %A "$f")" "$(file -b "$f")"
    done | indent
    cd - >/dev/null
}

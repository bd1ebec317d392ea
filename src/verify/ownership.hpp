// The package belongs to root for the whole run: a pkg-unpack built with
// trusted keys refuses, before the verification, a package that anyone but
// root could change while it runs. The verification and the decryption
// compare names and inodes; the ownership and mode bits, no ACL besides them
// and every directory up to / being root's keep another process from opening
// a verified file for writing or swapping an entry between the two passes.
// Ownership alone cannot stop a descriptor opened before root took the
// package over, since write permission is checked only at the open: a file
// held open for writing is refused too.
#pragma once

#include <string>
#include <sys/stat.h>

// What lets anyone but root change the entry status describes, or empty. A
// sticky directory (sticky_ok) owned by root may be writable by all: nobody
// else can rename or remove root's entries in it.
[[nodiscard]] std::string who_else_can_change(const struct stat &status, bool sticky_ok);

// Looks at every directory and link the path /mnt/ramdisk resolves through
// from /, at /mnt/ramdisk, setup/ and everything below it, and flash.bin.
// Returns 0 when root alone can change them; otherwise prints a fault line
// for each entry and a last line that says the package was refused, and
// returns -1. A missing entry is left to the verification to name.
[[nodiscard]] int refuse_unless_root_only();

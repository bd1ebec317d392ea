// The mark a decrypted file carries, so that a later run does not take its
// plaintext for ciphertext: only the padding tells them apart, and a
// plaintext of whole blocks passes for ciphertext about once in 256.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Extended attribute of the mark. Its value is the size and modification
// time the file had when its decryption ended ("<size> <seconds>.<nanoseconds>"),
// so that a file written since (sealed again in place, say) no longer counts
// as marked. A tmpfs keeps trusted.* attributes for root.
constexpr const char decrypted_mark_name[] = "trusted.pkg-unpack.decrypted";

// True when the open file, whose status is given, carries a mark that
// matches its size and modification time.
bool has_decrypted_mark(int fd, const struct stat &status);

// Marks the open file as decrypted as it is now. Where the file system
// cannot hold the mark nothing is said: the run goes on unmarked.
void set_decrypted_mark(int fd);

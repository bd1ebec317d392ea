// The mark a decrypted file carries, so that a later run does not take its
// plaintext for ciphertext: only the padding tells them apart, and a
// plaintext of whole blocks passes for ciphertext about once in 256.
#pragma once

#include <sys/types.h>

// Extended attribute of the mark; its value is the decrypted length in
// decimal, so that a file rewritten in place since (sealed again, say) no
// longer counts as marked. A tmpfs keeps trusted.* attributes for root.
constexpr const char decrypted_mark_name[] = "trusted.pkg-unpack.decrypted";

// True when the open file carries a mark that matches its size.
bool has_decrypted_mark(int fd, off_t size);

// Marks the open file as decrypted to size bytes. Where the file system
// cannot hold the mark nothing is said: the run goes on unmarked.
void set_decrypted_mark(int fd, off_t size);

// The package decryption: key material, in-place decryption of one file and
// the walk over the staging directory. Every operation that can fail returns
// 0 or -1 and has reported its failure on the console before it returns.
#pragma once

#include <sys/stat.h>

#include "decrypt/tallies.hpp"
#include "decrypt/walk.hpp"
#include "state/records.hpp"

// Bytes that decrypt_open_file reads, decrypts and writes back at a time:
// its whole memory demand for a file, whatever the file's size. Each chunk
// is recorded whole before it is written.
constexpr int decrypt_chunk_size = 256 * 1024;
static_assert(decrypt_chunk_size <= record_chunk_capacity, "a record describes a whole chunk");

struct accepted_package; // decrypt/verification.hpp

// Process-wide key material: 32-byte key and 16-byte IV, each in a 1025-byte
// buffer with a zero byte behind the value. Null until build_package_key
// succeeds; never released. Users take them by length, never up to a zero.
extern unsigned char *package_key;
extern unsigned char *package_iv;

constexpr int package_key_length = 32;
constexpr int package_iv_length = 16;

[[nodiscard]] int build_package_key(unsigned char **key_out, unsigned char **iv_out);

void crypto_setup();
void crypto_teardown();

// What the decryption of each file uses of the run: the records and marks
// that tell and keep its state, the tallies of the run's summary, and what
// the verification accepted (null: nothing), which the second look compares
// the plaintext with.
struct decryption {
    records &recs;
    run_tallies &tallies;
    accepted_package *accepted;
};

// Decrypts the open regular file fd in place; status is its fstat record and
// path names it (the flash image rule goes by the exact path). Both the walk
// and decrypt_file_in_place end here.
[[nodiscard]] int decrypt_open_file(const decryption &run, int fd, const struct stat &status,
                                    const char *path);
// Looks at path first and opens it only if it is a regular file, unless the
// walk has decrypted it under another name.
[[nodiscard]] int decrypt_file_in_place(const decryption &run, const walked_inodes &walked,
                                        const char *path);
// Decrypts every file the walk of dir accepts, each inode once (walked).
[[nodiscard]] int decrypt_tree(const decryption &run, walked_inodes &walked, const char *dir);

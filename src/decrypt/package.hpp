// The package decryption: key material, in-place decryption of one file and
// the walk over the staging directory. Every operation that can fail returns
// 0 or -1 and has reported its failure on the console before it returns.
#pragma once

#include <sys/stat.h>

struct accepted_package; // decrypt/verification.hpp

// Process-wide key material: 32-byte key and 16-byte IV, each in a 1025-byte
// buffer with a zero byte behind the value. Null until build_package_key
// succeeds; never released. Users take them by length, never up to a zero.
extern unsigned char *package_key;
extern unsigned char *package_iv;

constexpr int package_key_length = 32;
constexpr int package_iv_length = 16;

int build_package_key(unsigned char **key_out, unsigned char **iv_out);

void crypto_setup();
void crypto_teardown();

// Decrypts the open regular file fd in place; status is its fstat record and
// path names it (the flash image rule goes by the exact path). Both the walk
// and decrypt_file_in_place end here.
int decrypt_open_file(int fd, const struct stat &status, const char *path,
                      accepted_package *accepted);
// Looks at path first and opens it only if it is a regular file.
int decrypt_file_in_place(const char *path, accepted_package *accepted);
int decrypt_tree(const char *dir, accepted_package *accepted);

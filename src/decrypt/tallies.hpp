// The decryption's tallies, for the run's summary once the flash image is
// done.
#pragma once

// Cipher errors printed whole, each once: a rerun over plaintext meets two
// (a ragged length, a bad padding).
constexpr int cipher_errors_kept = 4;

struct run_tallies {
    int left_alone = 0;
    int part_decrypted = 0;
    unsigned long cipher_errors[cipher_errors_kept] = {}; // printed whole, 0 when free
    int cipher_repeats = 0; // files that failed with one of them since
};

// A file left alone, decrypted already.
void count_left_alone(run_tallies &tallies);
// Names a file left part decrypted, with the reason; it blocks the hand-off.
void count_part_decrypted(run_tallies &tallies, const char *why, const char *path);
// A file's decryption failed in the cipher with error (the library's first
// queued error): true when its errors are to be printed whole (the first
// file to fail so), false when it is counted with the earlier ones.
[[nodiscard]] bool count_cipher_error(run_tallies &tallies, unsigned long error);
// Prints the tallies of files left alone and of repeated cipher errors, and
// returns the number of files left part decrypted.
[[nodiscard]] int decryption_summary(const run_tallies &tallies);

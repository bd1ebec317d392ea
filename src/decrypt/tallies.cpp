/*
 * Updates the caller's run_tallies as files end, then turns them into the closing summary lines
 * and the number of files left part decrypted.
 */
#include "decrypt/tallies.hpp"

#include "base/output.hpp"

void count_left_alone(run_tallies &tallies)
{
    tallies.left_alone++;
}

void count_part_decrypted(run_tallies &tallies, const char *why, const char *path)
{
    tallies.part_decrypted++;
    to_stdout("%s: %s\n", why, path);
}

bool count_cipher_error(run_tallies &tallies, unsigned long error)
{
    // Slots fill from the front, so the first 0 ends the search: errors A, A, B return true,
    // false, true and leave one repeat.
    for (unsigned long &printed : tallies.cipher_errors) {
        if (printed == error) {
            tallies.cipher_repeats++;
            return false;
        }
        if (printed == 0) {
            printed = error;
            return true;
        }
    }
    // Every slot holds another error, so this one is printed whole each time and not counted.
    return true;
}

int decryption_summary(const run_tallies &tallies)
{
    if (tallies.left_alone > 0)
        to_stdout("Already decrypted, left alone: %d file%s\n", tallies.left_alone,
                  tallies.left_alone == 1 ? "" : "s");
    if (tallies.cipher_repeats > 0)
        to_stderr("…and %d more file%s with the same error\n", tallies.cipher_repeats,
                  tallies.cipher_repeats == 1 ? "" : "s");
    return tallies.part_decrypted;
}

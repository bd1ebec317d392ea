// The journal of sealing in place: written before the first original is
// replaced, marked once the last one is, removed when the run is done. A run
// killed outright (SIGKILL, a crash) leaves it, and the next run in place
// finds in it which files were being replaced, and under which names their
// originals and their ciphertext are kept, so that it can undo the killed
// run, or finish it, instead of sealing its files a second time.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <variant>
#include <vector>

#include "base/error.hpp"

// In the staging directory, or beside the flash image when there is none.
constexpr char journal_name[] = ".pkg-seal-journal";

struct journal_entry {
    bool image = false;
    // image: the absolute path of its directory; else the directory below
    // the staging directory, empty at its top.
    std::string dir;
    std::string name;           // the file of the package
    std::string temp;           // its ciphertext, until renamed over name
    std::string backup;         // its original, under a second name
    unsigned long long ino = 0; // the original's inode
};

struct journal {
    std::string fingerprint; // of the key the files were sealed with
    std::vector<journal_entry> entries;
};

// A journal as read back.
struct journal_read {
    journal j;
    bool complete = false; // its end line was written: renames may have begun
    bool done = false;     // every file was replaced
};

// The line of a journal that is not one of a journal's: its number, from 1;
// 0 for a journal without a line.
struct journal_fault {
    int line = 0;
};

// Reads the text of a journal. A last line without its newline, cut off by
// the kill, is not part of it.
[[nodiscard]] std::variant<journal_read, journal_fault> parse_journal(std::string_view text);

// The text of a journal as write_journal writes it, before any mark.
std::string journal_text(const journal &j);

// Writes the journal into base (shown names it); it must not exist yet.
[[nodiscard]] expected<void> write_journal(int base, const std::string &shown, const journal &j);

// Notes in the journal that every file has been replaced.
[[nodiscard]] expected<void> mark_journal_done(int base, const std::string &shown);

// What a journal found in base was, and what became of it.
enum class recovery {
    none,     // no journal
    undone,   // the killed run had not replaced every file: all put back
    finished, // it had: its leftovers removed, the package is sealed
    failed,   // reported; the journal is kept
};

// Undoes or finishes the run that left a journal in base. image names this
// run's flash image (the absolute path of its directory, then its name;
// empty without one): the journal may name no other file outside base. In
// finished, sealed_with is the fingerprint of the key that run used.
[[nodiscard]] recovery recover_journal(int base, const std::string &shown,
                                       const journal_entry &image, std::string &sealed_with);

// What the first look (first_look.cpp) accepted and the second look
// (second_look.cpp) compares the decryption with: the verification's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <vector>

#include "decrypt/verification.hpp"
#include "manifest/manifest.hpp"

// How far the second look has come with an entry the verification accepted.
enum class look : unsigned char {
    unmet,     // not met yet
    met,       // met under its name as accepted; a file's plaintext still to come
    entered,   // a directory as accepted, walked into
    confirmed, // as accepted, a file's plaintext too
    reported,  // named and counted
};

struct looked_entry {
    std::uint64_t dev = 0; // a file's inode, as accepted
    std::uint64_t ino = 0;
    look state = look::unmet;

    // Remembers the inode status names as the accepted one.
    void accept(const struct stat &status)
    {
        dev = static_cast<std::uint64_t>(status.st_dev);
        ino = static_cast<std::uint64_t>(status.st_ino);
    }
    [[nodiscard]] bool same_file(const struct stat &status) const
    {
        return dev == static_cast<std::uint64_t>(status.st_dev) &&
               ino == static_cast<std::uint64_t>(status.st_ino);
    }
};

// The manifest's entries by name, and beside them the manifest itself and
// the flash image.
struct accepted_package {
    manifest m;
    std::vector<looked_entry> entries; // one for each of m.entries
    looked_entry manifest_file;
    std::uint64_t manifest_length = 0;
    sha256_digest manifest_plain{};
    looked_entry image;
    int changed_files = 0; // named by the second look

    // Where the second look stands with e, one of m.entries.
    looked_entry &entry_of(const manifest_entry &e)
    {
        return entries[static_cast<std::size_t>(&e - m.entries.data())];
    }
};

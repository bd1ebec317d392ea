/*
 * Records which files are already decrypted as empty files in the records directory, whose names
 * carry the whole record. A name joins device, inode, length and last bytes, so a file whose
 * length or ending has changed no longer matches. A file of no bytes is told apart by its
 * modification time instead. Without a records directory no file counts as marked.
 */
#include "package/mark.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "package/file_io.hpp"
#include "package/records.hpp"

namespace {

// "d." and four fields, the last one up to 32 hex digits: well under a name's limit.
constexpr int mark_name_size = 128;

void mark_name(char (&name)[mark_name_size], const struct stat &status, long long length,
               const unsigned char *last, int last_length)
{
    int n = std::snprintf(name, sizeof name, "d.%llx.%llx.%lld.",
                          static_cast<unsigned long long>(status.st_dev),
                          static_cast<unsigned long long>(status.st_ino), length);
    // The 3 leaves room for two digits and the terminating null; bytes 0a ff append "0aff".
    for (int i = 0; i < last_length && n + 3 <= mark_name_size; ++i)
        n += std::snprintf(name + n, sizeof name - n, "%02x", last[i]);
}

void empty_mark_name(char (&name)[mark_name_size], const struct stat &status)
{
    // A later write that moves the modification time leaves this mark unmatched, even if the file
    // ends up empty again.
    std::snprintf(name, sizeof name, "d.%llx.%llx.0.t%lld.%09ld",
                  static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino),
                  static_cast<long long>(status.st_mtim.tv_sec),
                  static_cast<long>(status.st_mtim.tv_nsec));
}

bool mark_exists(const char *name)
{
    struct stat status;
    // A symbolic link or a directory under this name does not count as a mark.
    return fstatat(records_dir_fd(), name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

// An empty file: the name says it all. One made before counts as well.
int make_mark(const char *name)
{
    if (mknodat(records_dir_fd(), name, S_IFREG | 0600, 0) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

} // namespace

bool has_decrypted_mark(int fd, const struct stat &status)
{
    if (records_dir_fd() < 0)
        return false;
    char name[mark_name_size];
    if (status.st_size == 0) {
        empty_mark_name(name, status);
        return mark_exists(name);
    }
    // A file shorter than cipher_block is named by all its bytes: 5 bytes give ten digits.
    const int last_length =
        status.st_size < cipher_block ? static_cast<int>(status.st_size) : cipher_block;
    unsigned char last[cipher_block];
    if (pread(fd, last, last_length, status.st_size - last_length) != last_length)
        return false;
    mark_name(name, status, status.st_size, last, last_length);
    return mark_exists(name);
}

// Only device and inode come from status; length and ending are the caller's, so the name does not
// depend on what the file holds now.
int make_decrypted_mark(const struct stat &status, long long plain_length,
                        const unsigned char *last, int last_length)
{
    if (records_dir_fd() < 0) {
        errno = EBADF;
        return -1;
    }
    // Nothing to make: a file of no bytes is marked once it has them.
    if (plain_length == 0)
        return 0;
    char name[mark_name_size];
    mark_name(name, status, plain_length, last, last_length);
    return make_mark(name);
}

void mark_empty_file(int fd)
{
    struct stat status;
    if (records_dir_fd() < 0 || fstat(fd, &status) != 0 || status.st_size != 0)
        return;
    char name[mark_name_size];
    empty_mark_name(name, status);
    if (make_mark(name) != 0) {
        // Unmarked, a file of no bytes is only refused by a later run.
    }
}

// Rebuilds the name from its arguments, so they must match those given to make_decrypted_mark,
// which makes nothing for length 0.
void remove_decrypted_mark(const struct stat &status, long long plain_length,
                           const unsigned char *last, int last_length)
{
    if (records_dir_fd() < 0 || plain_length == 0)
        return;
    char name[mark_name_size];
    mark_name(name, status, plain_length, last, last_length);
    unlinkat(records_dir_fd(), name, 0);
}

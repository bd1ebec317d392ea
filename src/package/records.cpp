/*
 * Keeps crash records in files of two slots written in turn, so that a write cut off in one slot
 * leaves the other readable. open_records() comes first: it moves a leftover progress record to a
 * name made from its file's device and inode, then makes a fresh progress file. The caller writes
 * through progress_record(); keep_progress_record() sets an unfinished file's record aside, and
 * open_file_record() or find_file_record() finds it again. The directory descriptor, progress file
 * and tallies are process-wide and unlocked, and decryption_summary() closes the first two and
 * zeroes the tallies.
 */
#include "package/records.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "package/state_dir.hpp"

namespace {

constexpr std::uint64_t record_magic = 0x31636572706b7031ULL; // "1pkprec1", little-endian
constexpr off_t slot_size = 4096;
constexpr const char progress_name[] = "progress";
static_assert(sizeof(decrypt_record) <= slot_size, "a record fits its slot");

// Owned here, and -1 while the records are closed; close_records() gives it back.
int dir_fd = -1;
record_file progress;
bool progress_usable = false;
// Whether a file's own record may exist: only then is one looked for.
bool any_file_records = false;
int left_alone = 0;
int part_decrypted = 0;

// The header plus the pages in use, not the whole struct. page_count is trusted here, so
// read_latest() checks its range before it calls this.
std::size_t used_length(const decrypt_record &r)
{
    return offsetof(decrypt_record, pages) +
           static_cast<std::size_t>(r.page_count) * sizeof(record_page);
}

// Writes to the records go past the program's I/O seam: the tests count and
// fail the file's own writes only.
int write_all(int fd, const void *data, std::size_t length, off_t at)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = pwrite(fd, bytes + done, length - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A pwrite that returns 0 sets no errno, so one is supplied for the caller to report.
            if (n == 0)
                errno = EIO;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// FNV-1a: a torn or stale slot is told from a whole one, nothing more is asked.
std::uint64_t checksum_of(const decrypt_record &r)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&r);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const std::size_t length = used_length(r);
    for (std::size_t i = 0; i < length; ++i) {
        // The checksum field counts as zero bytes, so the sum comes out the same in write(),
        // before it is stored, and in read_latest(), where the stored sum is in place.
        const bool in_checksum = i >= offsetof(decrypt_record, checksum) &&
                                 i < offsetof(decrypt_record, checksum) + sizeof r.checksum;
        h ^= in_checksum ? 0 : bytes[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Both numbers are in hex: device 2049 and inode 255 give "p.801.ff". Two full 64-bit values take
// 35 characters, well inside the buffer.
void file_record_name(char (&name)[64], std::uint64_t dev, std::uint64_t ino)
{
    std::snprintf(name, sizeof name, "p.%llx.%llx", static_cast<unsigned long long>(dev),
                  static_cast<unsigned long long>(ino));
}

bool own_private(const struct stat &s, bool directory)
{
    return (directory ? S_ISDIR(s.st_mode) : S_ISREG(s.st_mode)) && s.st_uid == geteuid() &&
           (s.st_mode & 077) == 0;
}

// A record file of the directory, only if it is a regular file of root's own.
int open_record_file(const char *name, int flags)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO left under the name; the file type is
    // checked only afterwards.
    const int fd =
        openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0600);
    if (fd < 0)
        return -1;
    struct stat s;
    if (fstat(fd, &s) != 0 || !own_private(s, false)) {
        close(fd);
        unlinkat(dir_fd, name, 0);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// A new progress file with both slots allocated, so that the records of a
// file never need room once it is started.
void make_progress_file()
{
    progress.close_file();
    progress_usable = false;
    const int fd = open_record_file(progress_name, O_CREAT | O_TRUNC);
    if (fd < 0)
        return;
    // Zeroed slots fail the magic check in read_latest(), so a new file reads as holding no
    // record.
    static const unsigned char zeros[2 * slot_size] = {};
    if (write_all(fd, zeros, sizeof zeros, 0) != 0) {
        const int err = errno;
        close(fd);
        unlinkat(dir_fd, progress_name, 0);
        errno = err;
        return;
    }
    // Numbering starts over: the first write gets sequence 1 and goes to offset 4096, the second
    // gets 2 and goes to offset 0.
    progress.adopt(fd, 0);
    progress_usable = true;
}

// Whether the records directory holds a record of a file of its own.
bool holds_file_records()
{
    // Opened anew rather than duplicated, because closedir() closes the descriptor it was given
    // and a duplicate would share its read position with dir_fd.
    const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // When the directory cannot be listed the answer is yes: that costs a lookup per file, while a
    // wrong no would hide a record.
    if (fd < 0)
        return true;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return true;
    }
    bool found = false;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == 'p' && e->d_name[1] == '.') {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

record_file::~record_file()
{
    close_file();
}

void record_file::adopt(int fd, std::uint64_t last_sequence)
{
    close_file();
    fd_ = fd;
    sequence_ = last_sequence;
}

void record_file::close_file()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

int record_file::write(decrypt_record &r)
{
    r.magic = record_magic;
    r.sequence = ++sequence_;
    r.checksum = 0;
    r.checksum = checksum_of(r);
    // Odd numbers go to the second slot and even ones to the first, so the newest record is not
    // the one overwritten, as long as sequence_ continues from it.
    const off_t at = static_cast<off_t>(r.sequence % 2) * slot_size;
    return write_all(fd_, &r, used_length(r), at);
}

int record_file::read_latest(decrypt_record &r) const
{
    int found = 0;
    for (off_t slot = 0; slot < 2; ++slot) {
        decrypt_record candidate;
        const ssize_t n = pread(fd_, &candidate, sizeof candidate, slot * slot_size);
        if (n < 0)
            return -1;
        // The order matters: page_count must be in range before used_length() uses it, and the
        // used part must have been read in full before it is summed.
        if (static_cast<std::size_t>(n) < offsetof(decrypt_record, pages) ||
            candidate.magic != record_magic || candidate.page_count < 0 ||
            candidate.page_count > record_max_pages ||
            used_length(candidate) > static_cast<std::size_t>(n) ||
            candidate.checksum != checksum_of(candidate))
            continue;
        // With 7 in the second slot and 8 in the first, 8 wins; if 8 is torn, 7 is returned.
        // Testing found first keeps r.sequence from being read before r is filled.
        if (found == 0 || candidate.sequence > r.sequence) {
            std::memcpy(&r, &candidate, used_length(candidate));
            found = 1;
        }
    }
    return found;
}

int open_records(int state_fd)
{
    close_records();
    if (state_fd < 0) {
        errno = EBADF;
        return -1;
    }
    // A descriptor of the records' own, closed with them.
    const int fd = fcntl(state_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    dir_fd = fd;
    // Needs dir_fd, so it comes after the assignment above.
    any_file_records = holds_file_records();

    // A run cut short left the record of its file in hand: set aside under
    // that file's name, it waits for the walk to meet the file.
    const int old = open_record_file(progress_name, 0);
    if (old >= 0) {
        record_file previous;
        previous.adopt(old, 0);
        decrypt_record r;
        if (previous.read_latest(r) == 1 && r.phase != record_phase::idle) {
            char name[64];
            file_record_name(name, r.dev, r.ino);
            if (renameat(dir_fd, progress_name, dir_fd, name) == 0)
                any_file_records = true;
        }
    }
    // A failure here does not change the return value; it shows as a null progress_record().
    make_progress_file();
    return 0;
}

int open_records_to_look(const char *path)
{
    close_records();
    unique_fd fd = look_at_state_dir(path);
    if (!fd.valid())
        return -1;
    dir_fd = fd.release();
    return 0;
}

int find_file_record(const struct stat &status, decrypt_record &r)
{
    if (dir_fd < 0)
        return 0;
    char own_name[64];
    file_record_name(own_name, status.st_dev, status.st_ino);
    for (const char *name : {progress_name, static_cast<const char *>(own_name)}) {
        // Opened directly and read-only, since open_record_file() would unlink a file it does not
        // accept and this lookup must change nothing.
        const int fd =
            openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        record_file file;
        file.adopt(fd, 0);
        struct stat seen;
        if (fstat(fd, &seen) != 0 || !own_private(seen, false))
            return -1;
        const int found = file.read_latest(r);
        const bool progress_file = name == progress_name;
        // A progress record that is idle, unreadable or of another file is no answer, so the
        // search goes on to the file's own name. There, an unreadable record is reported as -1.
        if (progress_file && (found != 1 || r.phase == record_phase::idle ||
                              r.dev != static_cast<std::uint64_t>(status.st_dev) ||
                              r.ino != static_cast<std::uint64_t>(status.st_ino)))
            continue;
        return found == 1 ? 1 : -1;
    }
    return 0;
}

void close_records()
{
    progress.close_file();
    progress_usable = false;
    if (dir_fd >= 0)
        close(dir_fd);
    dir_fd = -1;
}

int records_dir_fd()
{
    return dir_fd;
}

record_file *progress_record()
{
    return progress_usable ? &progress : nullptr;
}

void keep_progress_record(const struct stat &status)
{
    if (!progress_usable)
        return;
    char name[64];
    file_record_name(name, status.st_dev, status.st_ino);
    any_file_records = true;
    if (renameat(dir_fd, progress_name, dir_fd, name) != 0) {
        // Still the progress file: no other file may be started over it.
        progress.close_file();
        progress_usable = false;
        return;
    }
    // Also closes the descriptor that still refers to the renamed record, so later writes cannot
    // reach it.
    make_progress_file();
}

int open_file_record(const struct stat &status, record_file &file)
{
    if (dir_fd < 0 || !any_file_records)
        return 0;
    char name[64];
    file_record_name(name, status.st_dev, status.st_ino);
    const int fd = open_record_file(name, 0);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    file.adopt(fd, 0);
    decrypt_record r;
    // Without this, a file whose newest record is 7 would get 1 next, written over that very slot;
    // following 7, the next is 8 and goes to the other one. With no readable slot, numbering
    // starts from 0 and the result is still 1.
    if (file.read_latest(r) == 1)
        file.follow(r.sequence);
    return 1;
}

void remove_file_record(const struct stat &status)
{
    char name[64];
    file_record_name(name, status.st_dev, status.st_ino);
    unlinkat(dir_fd, name, 0);
}

void count_left_alone()
{
    left_alone++;
}

void count_part_decrypted(const char *why, const char *path)
{
    part_decrypted++;
    std::printf("%s: %s\n", why, path);
}

int decryption_summary()
{
    if (left_alone > 0)
        std::printf("Already decrypted, left alone: %d file%s\n", left_alone,
                    left_alone == 1 ? "" : "s");
    close_records();
    // Copied before the tallies are reset, so a second call returns 0 unless more files were
    // counted.
    const int result = part_decrypted;
    left_alone = 0;
    part_decrypted = 0;
    return result;
}

#include "state/mark.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <unordered_map>

#include "base/io.hpp"
#include "state/records.hpp"
#include "state/state_dir.hpp"

namespace {

// One mark: whole when its check holds, free when it is all zeros.
struct mark_entry {
    std::uint64_t check; // mark_check of the rest
    std::uint64_t dev;
    std::uint64_t ino;
    std::int64_t length; // the plaintext's; 0: last holds the modification time
    unsigned char last[16];
    unsigned char reserved[16];
};
static_assert(sizeof(mark_entry) == 64, "marks tile a page");

// Marks added when the file is full, one page at a time at least.
constexpr long long marks_step = 1024;

int marks_fd = -1;
// Each whole mark, by its content, with its place in the file.
std::unordered_map<std::string, long long> marks;
long long next_entry = 0;
long long entry_room = 0;

// FNV-1a with a seed of this format's own: zeros and other formats fail it.
std::uint64_t mark_check(const mark_entry &e)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&e);
    std::uint64_t h = 0x6d61726b32000000ULL ^ 0xcbf29ce484222325ULL;
    for (std::size_t i = sizeof e.check; i < sizeof e; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string key_of(const mark_entry &e)
{
    return std::string(reinterpret_cast<const char *>(&e.dev),
                       offsetof(mark_entry, reserved) - offsetof(mark_entry, dev));
}

mark_entry content_entry(const struct stat &status, long long length, const unsigned char *last,
                         int last_length)
{
    mark_entry e = {};
    e.dev = static_cast<std::uint64_t>(status.st_dev);
    e.ino = static_cast<std::uint64_t>(status.st_ino);
    e.length = length;
    std::memcpy(e.last, last, static_cast<std::size_t>(last_length));
    return e;
}

mark_entry empty_entry(const struct stat &status)
{
    mark_entry e = {};
    e.dev = static_cast<std::uint64_t>(status.st_dev);
    e.ino = static_cast<std::uint64_t>(status.st_ino);
    const std::int64_t when[2] = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    std::memcpy(e.last, when, sizeof when);
    return e;
}

// Appends e into the room made for it, making more when there is none.
int add_mark(mark_entry e)
{
    if (marks_fd < 0 && make_mark_room(marks_step) != 0) {
        // Records without a marks file, which could not be made: said once.
        if (records_ready())
            records_lost(errno);
        return -1;
    }
    const std::string key = key_of(e);
    if (marks.count(key) != 0)
        return 0;
    if (next_entry == entry_room) {
        if (write_zeros(marks_fd, static_cast<off_t>(entry_room * sizeof e),
                        marks_bytes(marks_step)) != 0) {
            records_lost(errno);
            return -1;
        }
        entry_room += marks_step;
    }
    e.check = mark_check(e);
    if (write_full_at(marks_fd, &e, sizeof e, static_cast<off_t>(next_entry * sizeof e)) != 0) {
        records_lost(errno);
        return -1;
    }
    marks[key] = next_entry++;
    return 0;
}

void drop_mark(const mark_entry &e)
{
    const auto found = marks.find(key_of(e));
    if (found == marks.end())
        return;
    static const mark_entry zero = {};
    if (write_full_at(marks_fd, &zero, sizeof zero,
                      static_cast<off_t>(found->second * sizeof zero)) != 0) {
        // Left standing, it matches only a file cut to that plaintext.
    }
    marks.erase(found);
}

} // namespace

long long marks_bytes(long long room)
{
    return room * static_cast<long long>(sizeof(mark_entry));
}

int load_marks(int dir_fd, bool make, long long room)
{
    close_marks();
    marks_fd = open_record_file(dir_fd, marks_file_name, make ? O_RDWR | O_CREAT : O_RDONLY);
    if (marks_fd < 0)
        return make || errno != ENOENT ? -1 : 0;
    struct stat s;
    if (fstat(marks_fd, &s) != 0)
        return -1;
    entry_room = s.st_size / static_cast<off_t>(sizeof(mark_entry));
    std::string bytes(static_cast<std::size_t>(entry_room) * sizeof(mark_entry), '\0');
    if (read_full_at(marks_fd, &bytes[0], static_cast<long>(bytes.size()), 0) !=
        static_cast<long>(bytes.size()))
        return -1;
    for (long long i = 0; i < entry_room; ++i) {
        mark_entry e;
        std::memcpy(&e, bytes.data() + i * sizeof e, sizeof e);
        if (e.check != mark_check(e))
            continue;
        marks[key_of(e)] = i;
        next_entry = i + 1;
    }
    return make_mark_room(room);
}

int make_mark_room(long long room)
{
    if (entry_room - next_entry >= room)
        return 0;
    // Not made when the records were opened: tried again, for room or its error.
    if (marks_fd < 0)
        return load_marks(records_dir_fd(), true, room);
    const long long more = room - (entry_room - next_entry);
    if (write_zeros(marks_fd, static_cast<off_t>(entry_room * sizeof(mark_entry)),
                    marks_bytes(more)) != 0)
        return -1;
    entry_room += more;
    return 0;
}

void close_marks()
{
    if (marks_fd >= 0)
        close(marks_fd);
    marks_fd = -1;
    marks.clear();
    next_entry = 0;
    entry_room = 0;
}

bool has_decrypted_mark(int fd, const struct stat &status)
{
    if (marks.empty())
        return false;
    if (status.st_size == 0)
        return marks.count(key_of(empty_entry(status))) != 0;
    const int last_length =
        status.st_size < cipher_block ? static_cast<int>(status.st_size) : cipher_block;
    unsigned char last[cipher_block];
    if (read_full_at(fd, last, last_length, status.st_size - last_length) != last_length)
        return false;
    return marks.count(key_of(content_entry(status, status.st_size, last, last_length))) != 0;
}

int make_decrypted_mark(const struct stat &status, long long plain_length,
                        const unsigned char *last, int last_length)
{
    // Nothing to make: a file of no bytes is marked once it has them.
    if (plain_length == 0)
        return marks_fd < 0 ? (errno = EBADF, -1) : 0;
    return add_mark(content_entry(status, plain_length, last, last_length));
}

void mark_empty_file(int fd)
{
    struct stat status;
    if (marks_fd < 0 || fstat(fd, &status) != 0 || status.st_size != 0)
        return;
    if (add_mark(empty_entry(status)) != 0) {
        // Unmarked, a file of no bytes is only refused by a later run.
    }
}

void remove_decrypted_mark(const struct stat &status, long long plain_length,
                           const unsigned char *last, int last_length)
{
    if (marks_fd < 0 || plain_length == 0)
        return;
    drop_mark(content_entry(status, plain_length, last, last_length));
}

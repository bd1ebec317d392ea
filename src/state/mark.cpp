/*
 * Keeps marks as fixed-size entries in a file, with a map from each entry's content to its index
 * for lookups. load fills the map from the entries whose check holds; add writes an entry to the
 * file before the map learns of it. next_entry_ is the index the next mark takes and entry_room_
 * the number of entries the file has space for, both counted in entries, not bytes. Lookup and
 * removal rebuild the same key from a file's status and last bytes.
 */
#include "state/mark.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/io.hpp"
#include "state/record_file.hpp"
#include "state/state_dir.hpp"

// One mark: whole when its check holds, free when it is all zeros.
struct mark_entry {
    std::uint64_t check; // mark_check of the rest
    std::uint64_t dev;
    std::uint64_t ino;
    std::int64_t length; // the plaintext's; 0: last holds the modification time
    unsigned char last[16];
    // Zero in new entries; covered by the check but left out of the key.
    unsigned char reserved[16];
};
static_assert(sizeof(mark_entry) == 64, "marks tile a page");

namespace {

// FNV-1a with a seed of this format's own: zeros and other formats fail it.
std::uint64_t mark_check(const mark_entry &e)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&e);
    std::uint64_t h = 0x6d61726b32000000ULL ^ 0xcbf29ce484222325ULL;
    // Starts past check itself. An all-zero entry cannot pass: h starts nonzero and multiplying by
    // an odd number keeps it so, while the stored check is 0.
    for (std::size_t i = sizeof e.check; i < sizeof e; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The 40 bytes from dev through last, compared as raw memory.
std::string key_of(const mark_entry &e)
{
    return std::string(reinterpret_cast<const char *>(&e.dev),
                       offsetof(mark_entry, reserved) - offsetof(mark_entry, dev));
}

mark_entry content_entry(const struct stat &status, long long length, const unsigned char *last,
                         int last_length)
{
    // Zeroed first, since the bytes of last beyond last_length are part of the key.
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
    // Two 64-bit values fill the 16 bytes of last exactly; length stays 0.
    const std::int64_t when[2] = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    std::memcpy(e.last, when, sizeof when);
    return e;
}

} // namespace

long long marks_bytes(long long room)
{
    return room * static_cast<long long>(sizeof(mark_entry));
}

expected<void> marks::add(mark_entry e)
{
    if (fd_ < 0)
        return record_error(EBADF);
    const std::string key = key_of(e);
    // A mark already held is a success and takes no second entry.
    if (by_content_.count(key) != 0)
        return {};
    // With 1024 entries all used, this writes 65536 zero bytes at offset 65536 and the room
    // becomes 2048.
    if (next_entry_ == entry_room_) {
        if (write_zeros(fd_, static_cast<off_t>(entry_room_ * sizeof e), marks_bytes(marks_step)) !=
            0)
            return record_error(errno);
        entry_room_ += marks_step;
    }
    e.check = mark_check(e);
    if (write_full_at(fd_, &e, sizeof e, static_cast<off_t>(next_entry_ * sizeof e)) != 0)
        return record_error(errno);
    // Advances only after a full write, so a failed one leaves its place to the next mark.
    by_content_[key] = next_entry_++;
    return {};
}

expected<void> marks::load(int dir_fd, bool make, long long room)
{
    close();
    dir_fd_ = dir_fd;
    fd_ = open_record_file(dir_fd, marks_file_name, make ? O_RDWR | O_CREAT : O_RDONLY);
    if (fd_ < 0) {
        const int err = errno;
        // Without make, a missing file just means no marks yet.
        if (make || err != ENOENT)
            return record_error(err);
        return {};
    }
    struct stat s;
    if (fstat(fd_, &s) != 0)
        return record_error(errno);
    // Rounds down: a partial entry at the end is not read, and later growth overwrites it.
    entry_room_ = s.st_size / static_cast<off_t>(sizeof(mark_entry));
    std::string bytes(static_cast<std::size_t>(entry_room_) * sizeof(mark_entry), '\0');
    if (read_full_at(fd_, &bytes[0], static_cast<long>(bytes.size()), 0) !=
        static_cast<long>(bytes.size()))
        return record_error(errno);
    for (long long i = 0; i < entry_room_; ++i) {
        mark_entry e;
        std::memcpy(&e, bytes.data() + i * sizeof e, sizeof e);
        if (e.check != mark_check(e))
            continue;
        by_content_[key_of(e)] = i;
        // New marks go after the last whole one: with whole marks at 0 and 2, the next takes 3 and
        // the gap at 1 stays.
        next_entry_ = i + 1;
    }
    return make_room(room);
}

expected<void> marks::make_room(long long room)
{
    if (entry_room_ - next_entry_ >= room)
        return {};
    // Not made when the records were opened: tried again, for room or its error.
    if (fd_ < 0)
        return load(dir_fd_, true, room);
    // Only the shortfall is added: with 1024 entries, 1020 used and room 10, 6 more are written,
    // 384 bytes.
    const long long more = room - (entry_room_ - next_entry_);
    if (write_zeros(fd_, static_cast<off_t>(entry_room_ * sizeof(mark_entry)), marks_bytes(more)) !=
        0)
        return record_error(errno);
    entry_room_ += more;
    return {};
}

void marks::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // dir_fd_ is kept, so make_room can still open the file afterwards.
    fd_ = -1;
    by_content_.clear();
    next_entry_ = 0;
    entry_room_ = 0;
}

bool marks::has_decrypted_mark(int fd, const struct stat &status) const
{
    if (by_content_.empty())
        return false;
    if (status.st_size == 0)
        return by_content_.count(key_of(empty_entry(status))) != 0;
    // A file shorter than cipher_block is read whole from offset 0.
    const int last_length =
        status.st_size < cipher_block ? static_cast<int>(status.st_size) : cipher_block;
    unsigned char last[cipher_block];
    if (read_full_at(fd, last, last_length, status.st_size - last_length) != last_length)
        return false;
    return by_content_.count(key_of(content_entry(status, status.st_size, last, last_length))) != 0;
}

expected<void> marks::add_content(const struct stat &status, long long length,
                                  const unsigned char *last, int last_length)
{
    return add(content_entry(status, length, last, last_length));
}

expected<void> marks::add_empty(const struct stat &status)
{
    return add(empty_entry(status));
}

void marks::remove_content(const struct stat &status, long long length, const unsigned char *last,
                           int last_length)
{
    const auto found = by_content_.find(key_of(content_entry(status, length, last, last_length)));
    if (found == by_content_.end())
        return;
    static const mark_entry zero = {};
    // Left standing, it matches only a file cut to that plaintext.
    static_cast<void>(
        write_full_at(fd_, &zero, sizeof zero, static_cast<off_t>(found->second * sizeof zero)));
    // next_entry_ does not move back, so the cleared place is not reused while the file stays
    // open.
    by_content_.erase(found);
}

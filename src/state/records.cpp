#include "state/records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "base/io.hpp"
#include "base/output.hpp"
#include "format/camera.hpp"
#include "seams/alloc.hpp"
#include "state/mark.hpp"
#include "state/record_file.hpp"
#include "state/state_dir.hpp"

namespace {

constexpr std::uint64_t record_magic = 0x32636572706b7032ULL;     // "2pkprec2", little-endian
constexpr std::uint64_t old_record_magic = 0x31636572706b7031ULL; // the first format
constexpr off_t slot_size = 4096;
constexpr off_t pair_size = 2 * slot_size;
// Free pairs when the run starts: the file in hand, and one more should a
// file be left part decrypted.
constexpr int spare_pairs = 2;
static_assert(sizeof(decrypt_record) <= slot_size, "a record fits its slot");

std::size_t used_length(const decrypt_record &r)
{
    return offsetof(decrypt_record, pages) +
           static_cast<std::size_t>(r.page_count) * sizeof(record_page);
}

// FNV-1a: a torn or stale slot is told from a whole one, nothing more is asked.
std::uint64_t checksum_of(const decrypt_record &r)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(&r);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const std::size_t length = used_length(r);
    for (std::size_t i = 0; i < length; ++i) {
        const bool in_checksum = i >= offsetof(decrypt_record, checksum) &&
                                 i < offsetof(decrypt_record, checksum) + sizeof r.checksum;
        h ^= in_checksum ? 0 : bytes[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

} // namespace

// Reads every pair of the progress file into pairs.
expected<void> records::read_pairs()
{
    pairs_.clear();
    struct stat s;
    if (fstat(progress_fd_, &s) != 0)
        return record_error(errno);
    const off_t count = s.st_size / pair_size;
    for (off_t i = 0; i < count; ++i) {
        pair_use use = {};
        const record_slots slots(progress_fd_, i * pair_size, 0);
        decrypt_record r;
        const expected<bool> found = slots.read_latest(r);
        if (!found)
            return found.fault();
        if (*found)
            use.sequence = r.sequence;
        if (*found && r.phase != record_phase::idle) {
            use.busy = true;
            use.dev = r.dev;
            use.ino = r.ino;
        }
        // The first format's slots begin as this one's: its magic, then the
        // sequence, the checksum, the device and the inode.
        for (off_t slot = 0; slot < 2 && !use.busy; ++slot) {
            std::uint64_t head[5];
            if (read_full_at(progress_fd_, head, sizeof head, i * pair_size + slot * slot_size) ==
                    static_cast<long>(sizeof head) &&
                head[0] == old_record_magic) {
                use = {true, true, head[3], head[4], 0};
            }
        }
        pairs_.push_back(use);
    }
    return {};
}

// Pairs enough for a run to begin: one free for the file in hand, and one
// more should a file be left part decrypted, which a pair kept for a file
// left so before already is.
bool records::pairs_enough() const
{
    const long free =
        std::count_if(pairs_.begin(), pairs_.end(), [](const pair_use &p) { return !p.busy; });
    return free >= spare_pairs || (free >= 1 && free < static_cast<long>(pairs_.size()));
}

// Grows the progress file by one free pair. Returns 0, or -1 with errno set.
expected<void> records::add_pair()
{
    // Not made when the records were opened: tried again, for room or its error.
    if (progress_fd_ < 0)
        progress_fd_ = open_record_file(dir_fd_, progress_file_name, O_RDWR | O_CREAT);
    if (progress_fd_ < 0)
        return record_error(errno);
    if (write_zeros(progress_fd_, static_cast<off_t>(pairs_.size()) * pair_size, pair_size) != 0)
        return record_error(errno);
    pairs_.push_back(pair_use{});
    return {};
}

namespace {

// Whether a record file's open failed only because it is not there and
// cannot be made: it holds nothing, and its room is asked for again later.
bool none_there(int err)
{
    return err == ENOENT || err == ENOSPC;
}

} // namespace

// The records directory's two files, on the directory descriptor in hand:
// what they hold is read whether or not they can grow. Returns -1 with errno
// set when what is there cannot be read.
expected<void> records::load(bool make)
{
    progress_fd_ =
        open_record_file(dir_fd_, progress_file_name, (make ? O_RDWR | O_CREAT : O_RDONLY));
    if (progress_fd_ < 0) {
        const int err = errno;
        if (!none_there(err))
            return record_error(err);
    } else {
        expected<void> read = read_pairs();
        if (!read)
            return read;
    }
    expected<void> marks_read = marks_.load(dir_fd_, make, 0);
    if (!marks_read && !none_there(marks_read.fault().code))
        return marks_read;
    return {};
}

// Room for the run's new files: spare pairs and mark_room marks; the
// records read count either way. The first failure is the one told.
expected<void> records::make_room(long long mark_room)
{
    expected<void> made;
    while (made.ok() && !pairs_enough())
        made = add_pair();
    expected<void> marks_made = marks_.make_room(mark_room);
    return made.ok() ? marks_made : made;
}

namespace {

int pair_index(const record_slots &slots)
{
    return static_cast<int>(slots.at() / pair_size);
}

} // namespace

std::uint64_t page_hash(const unsigned char *page, int length)
{
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(length);
    auto add = [&h](const unsigned char *sample) {
        for (std::size_t half = 0; half < 2; ++half) {
            std::uint64_t word;
            std::memcpy(&word, sample + sizeof word * half, sizeof word);
            h = (h ^ word) * 0xff51afd7ed558ccdULL;
            h ^= h >> 32;
        }
    };
    for (int at = 0; at + cipher_block <= length - cipher_block; at += 512)
        add(page + at);
    add(page + length - cipher_block);
    return h;
}

expected<void> record_slots::write(decrypt_record &r)
{
    r.magic = record_magic;
    r.sequence = ++sequence_;
    r.checksum = 0;
    r.checksum = checksum_of(r);
    const off_t slot = static_cast<off_t>(r.sequence % 2) * slot_size;
    if (write_full_at(fd_, &r, static_cast<long>(used_length(r)), at_ + slot) != 0)
        return record_error(errno);
    return {};
}

expected<bool> record_slots::read_latest(decrypt_record &r) const
{
    bool found = false;
    for (off_t slot = 0; slot < 2; ++slot) {
        decrypt_record candidate;
        const long n = read_full_at(fd_, &candidate, sizeof candidate, at_ + slot * slot_size);
        if (n < 0)
            return record_error(errno);
        if (static_cast<std::size_t>(n) < offsetof(decrypt_record, pages) ||
            candidate.magic != record_magic || candidate.page_count < 0 ||
            candidate.page_count > record_max_pages ||
            used_length(candidate) > static_cast<std::size_t>(n) ||
            candidate.checksum != checksum_of(candidate))
            continue;
        if (!found || candidate.sequence > r.sequence) {
            std::memcpy(&r, &candidate, used_length(candidate));
            found = true;
        }
    }
    return found;
}

records::~records()
{
    close_records(*this);
}

expected<void> open_records(records &recs, int state_fd, long long mark_room)
{
    close_records(recs);
    if (state_fd < 0)
        return record_error(EBADF);
    // A descriptor of the records' own, closed with them.
    const int fd = fcntl(state_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return record_error(errno);
    recs.dir_fd_ = fd;
    expected<void> loaded = recs.load(true);
    if (!loaded) {
        close_records(recs);
        return loaded;
    }
    // What the records hold counts from now on, for every file they name.
    recs.ready_ = true;
    return recs.make_room(mark_room);
}

expected<void> open_records_to_look(records &recs, const char *path)
{
    close_records(recs);
    expected<unique_fd> fd = look_at_state_dir(path);
    if (!fd)
        return fd.fault();
    recs.dir_fd_ = fd->release();
    // What cannot be read counts as none: every file as the package brought it.
    static_cast<void>(recs.load(false));
    return {};
}

void close_records(records &recs)
{
    recs.marks_.close();
    recs.pairs_.clear();
    recs.ready_ = false;
    if (recs.progress_fd_ >= 0)
        close(recs.progress_fd_);
    recs.progress_fd_ = -1;
    if (recs.dir_fd_ >= 0)
        close(recs.dir_fd_);
    recs.dir_fd_ = -1;
}

bool records_ready(const records &recs)
{
    return recs.ready_;
}

void records_refused(int err, long long mark_room)
{
    // Its two files, and the room they are made with: the state directory
    // that holds them is there already.
    const long long kib = (spare_pairs * pair_size + marks_bytes(mark_room) + 1023) / 1024;
    to_stderr("Records cannot be kept on /mnt/ramdisk (%d:%s): free 2 inodes and %lld KiB "
              "there, then run again; nothing was changed\n",
              err, std::strerror(err), kib);
}

void records_lost(records &recs, int err)
{
    if (recs.lost_)
        return;
    recs.lost_ = true;
    to_stderr("Records cannot be kept on /mnt/ramdisk (%d:%s): decrypting without them, a kill "
              "or a second run of this package is now unsafe\n",
              err, std::strerror(err));
}

file_view::~file_view()
{
    std::free(chunk);
}

namespace {

// Whether the length bytes at offset are expected.
bool bytes_are(int fd, off_t at, const unsigned char *expected, int length)
{
    unsigned char got[cipher_block];
    return read_full_at(fd, got, length, at) == length && std::memcmp(got, expected, length) == 0;
}

} // namespace

// The record of the file status names, from the pair that holds it, read
// into view; a record of the first format is foreign.
expected<records::lookup> records::find_record(const struct stat &status, file_view &view) const
{
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const pair_use &p = pairs_[i];
        if (!p.busy || p.dev != static_cast<std::uint64_t>(status.st_dev) ||
            p.ino != static_cast<std::uint64_t>(status.st_ino))
            continue;
        if (p.foreign)
            return lookup::foreign;
        view.slots = record_slots(progress_fd_, static_cast<off_t>(i) * pair_size, 0);
        const expected<bool> whole = view.slots.read_latest(view.r);
        if (!whole)
            return whole.fault();
        // Busy when the run began, its record no longer whole.
        if (!*whole)
            return record_error(0);
        view.slots = record_slots(progress_fd_, view.slots.at(), view.r.sequence);
        return lookup::record;
    }
    return lookup::none;
}

namespace {

// Whether the record's own fields can describe the file, before its bytes
// are looked at.
bool record_sane(const decrypt_record &r, const struct stat &status)
{
    const std::int64_t chunk_end = std::int64_t{r.chunk_at} + r.chunk_length;
    return r.dev == static_cast<std::uint64_t>(status.st_dev) &&
           r.ino == static_cast<std::uint64_t>(status.st_ino) && r.phase == record_phase::chunk &&
           r.last_plain_length >= 0 && r.last_plain_length <= cipher_block &&
           r.plain_length >= r.last_plain_length && r.plain_length <= r.cipher_length &&
           r.chunk_at >= 0 && r.chunk_at % cipher_block == 0 && r.chunk_length >= cipher_block &&
           r.chunk_length <= record_chunk_capacity && r.chunk_length % cipher_block == 0 &&
           chunk_end <= r.cipher_length && r.cipher_length <= r.file_length &&
           r.page_count == (r.chunk_length + record_page_size - 1) / record_page_size;
}

// Classifies the pages of the chunk in flight, read into view.chunk.
file_state classify_pages(file_view &view)
{
    const decrypt_record &r = view.r;
    view.written_pages = 0;
    for (int i = 0; i < r.page_count; ++i) {
        const int start = i * record_page_size;
        const int length =
            r.chunk_length - start < record_page_size ? r.chunk_length - start : record_page_size;
        const unsigned char *page = view.chunk + start;
        const bool first = std::memcmp(page, r.pages[i].first, cipher_block) == 0;
        const bool last =
            std::memcmp(page + length - cipher_block, r.pages[i].last, cipher_block) == 0;
        if (first && last)
            continue;
        if (page_hash(page, length) == r.pages[i].plain_hash) {
            view.written_pages |= std::uint64_t{1} << i;
            continue;
        }
        return first != last ? file_state::torn : file_state::mismatch;
    }
    return file_state::in_progress;
}

// Whether the file shows the record's ciphertext wherever the record
// expects plaintext: the block before the chunk, the last block and both
// ends of every page of the chunk (read into chunk). A run that wrote
// anything left plaintext in one of them. In the first chunk the record
// expects no plaintext before it, and a file whose pages all show their
// ciphertext is resumed from its start, as a fresh copy would be decrypted.
bool staged_again(int fd, const decrypt_record &r, const unsigned char *chunk)
{
    if (r.chunk_at < cipher_block ||
        !bytes_are(fd, r.chunk_at - cipher_block, r.chain, cipher_block) ||
        !bytes_are(fd, r.cipher_length - cipher_block, r.tail_cipher, cipher_block))
        return false;
    for (int i = 0; i < r.page_count; ++i) {
        const int start = i * record_page_size;
        const int length =
            r.chunk_length - start < record_page_size ? r.chunk_length - start : record_page_size;
        if (std::memcmp(chunk + start, r.pages[i].first, cipher_block) != 0 ||
            std::memcmp(chunk + start + length - cipher_block, r.pages[i].last, cipher_block) != 0)
            return false;
    }
    return true;
}

} // namespace

file_state state_of_file(const records &recs, int fd, const struct stat &status, file_view &view)
{
    const expected<records::lookup> found = recs.find_record(status, view);
    if (!found)
        return file_state::unreadable;
    if (*found == records::lookup::none)
        return recs.marks_.has_decrypted_mark(fd, status) ? file_state::decrypted
                                                          : file_state::sealed;
    const decrypt_record &r = view.r;
    if (*found == records::lookup::foreign || !record_sane(r, status))
        return file_state::mismatch;
    // Cut already: only the mode and the record's end were left to do.
    if (r.chunk_at + r.chunk_length == r.cipher_length && status.st_size == r.plain_length)
        return bytes_are(fd, r.plain_length - r.last_plain_length, r.last_plain,
                         r.last_plain_length)
                   ? file_state::cut
                   : file_state::mismatch;
    if (status.st_size != r.file_length)
        return file_state::mismatch;
    if (view.chunk == nullptr)
        view.chunk = static_cast<unsigned char *>(pkg_malloc(record_chunk_capacity));
    if (view.chunk == nullptr) {
        errno = ENOMEM;
        return file_state::unreadable;
    }
    if (read_full_at(fd, view.chunk, r.chunk_length, r.chunk_at) != r.chunk_length)
        return file_state::unreadable;
    // The same package staged again over the file: its record is stale, and
    // the pair goes to the file's decryption from its start.
    if (staged_again(fd, r, view.chunk)) {
        view.restaged = true;
        return recs.marks_.has_decrypted_mark(fd, status) ? file_state::decrypted
                                                          : file_state::sealed;
    }
    const int chunk_end = r.chunk_at + r.chunk_length;
    if ((r.chunk_at >= cipher_block &&
         !bytes_are(fd, r.chunk_at - cipher_block, r.head_plain, cipher_block)) ||
        (chunk_end != r.cipher_length &&
         !bytes_are(fd, r.cipher_length - cipher_block, r.tail_cipher, cipher_block)))
        return file_state::mismatch;
    return classify_pages(view);
}

record_slots *claim_record(records &recs)
{
    if (!recs.ready_)
        return nullptr;
    for (std::size_t i = 0; i < recs.pairs_.size(); ++i) {
        if (recs.pairs_[i].busy)
            continue;
        recs.in_hand_ = record_slots(recs.progress_fd_, static_cast<off_t>(i) * pair_size,
                                     recs.pairs_[i].sequence);
        return &recs.in_hand_;
    }
    const expected<void> added = recs.add_pair();
    if (!added) {
        records_lost(recs, added.fault().code);
        return nullptr;
    }
    recs.in_hand_ =
        record_slots(recs.progress_fd_, static_cast<off_t>(recs.pairs_.size() - 1) * pair_size, 0);
    return &recs.in_hand_;
}

void release_record(records &recs, const record_slots &slots)
{
    const int i = pair_index(slots);
    if (i >= 0 && static_cast<std::size_t>(i) < recs.pairs_.size())
        recs.pairs_[static_cast<std::size_t>(i)] = {false, false, 0, 0, slots.sequence()};
}

void keep_record(records &recs, const record_slots &slots, const struct stat &status)
{
    const int i = pair_index(slots);
    if (i >= 0 && static_cast<std::size_t>(i) < recs.pairs_.size())
        recs.pairs_[static_cast<std::size_t>(i)] = {
            true, false, static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino), slots.sequence()};
}

template <typename Add> expected<void> records::add_mark(Add add)
{
    if (!marks_.file_open()) {
        expected<void> made = marks_.make_room(marks_step);
        // Records without a marks file, which could not be made: said once.
        if (!made && ready_)
            records_lost(*this, made.fault().code);
        if (!made)
            return made;
    }
    expected<void> added = add();
    if (!added)
        records_lost(*this, added.fault().code);
    return added;
}

expected<void> make_decrypted_mark(records &recs, const struct stat &status, long long plain_length,
                                   const unsigned char *last, int last_length)
{
    // Nothing to make: a file of no bytes is marked once it has them.
    if (plain_length == 0 && !recs.marks_.file_open())
        return record_error(EBADF);
    if (plain_length == 0)
        return {};
    return recs.add_mark(
        [&] { return recs.marks_.add_content(status, plain_length, last, last_length); });
}

bool has_decrypted_mark(const records &recs, int fd, const struct stat &status)
{
    return recs.marks_.has_decrypted_mark(fd, status);
}

void mark_empty_file(records &recs, int fd)
{
    struct stat status;
    if (!recs.marks_.file_open() || fstat(fd, &status) != 0 || status.st_size != 0)
        return;
    // Unmarked, a file of no bytes is only refused by a later run.
    static_cast<void>(recs.add_mark([&] { return recs.marks_.add_empty(status); }));
}

void remove_decrypted_mark(records &recs, const struct stat &status, long long plain_length,
                           const unsigned char *last, int last_length)
{
    if (!recs.marks_.file_open() || plain_length == 0)
        return;
    recs.marks_.remove_content(status, plain_length, last, last_length);
}

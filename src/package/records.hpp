// The run's records on the RAM disk: the marks of decrypted files and the
// record of a file being decrypted, from which a later run finishes it after
// a kill. They live in the run's state directory (package/state_dir.hpp),
// root's own beside the lock, so they work on any RAM disk, with or without
// extended attributes.
//
// In the directory:
//   progress              the record of the file in hand, two slots
//   p.<dev>.<ino>         the record of a file a run left part decrypted
//   d.<dev>.<ino>.<size>.<last bytes in hex>    the mark of a decrypted file
//
// A record slot is written before each chunk of the file; its checksum and
// sequence number let a torn slot fall back to the other one, which still
// describes a consistent state since the chunk it announces was not started.
#pragma once

#include <cstdint>
#include <sys/stat.h>

#include "format/sealed.hpp"
#include "package/file_io.hpp"

#include "package/state_dir.hpp"

// The records' files live directly in the state directory.
constexpr const char *const records_path = state_dir_path;

// Exit status of a run that left a file part decrypted: no hand-off.
constexpr int part_decrypted_status = 74;

constexpr int cipher_block = sealed_block;
// Pages as the kernel writes them: a kill stops a write between two pages.
constexpr int record_page_size = 4096;
constexpr int record_max_pages = decrypt_chunk_size / record_page_size;

// A progress file is idle between files; a chunk record stands until the
// next one, the last chunk's until the file is cut and its mode given back.
enum class record_phase : std::uint32_t { idle = 0, chunk = 1 };

struct record_page {
    unsigned char first[cipher_block]; // ciphertext of the page's first block
    unsigned char last[cipher_block];  // and of its last one
};

struct decrypt_record {
    std::uint64_t magic;
    std::uint64_t sequence;
    std::uint64_t checksum; // over the used part, this field zero
    std::uint64_t dev;
    std::uint64_t ino;
    std::int64_t file_length; // before the truncation, trailer included (cut if not equal)
    std::int32_t cipher_length;
    std::int32_t plain_length;
    std::uint32_t mode;
    record_phase phase;
    std::int32_t chunk_at;
    std::int32_t chunk_length;
    std::int32_t page_count;
    std::int32_t last_plain_length;
    unsigned char chain[cipher_block];       // ciphertext block before the chunk, or the IV
    unsigned char head_plain[cipher_block];  // plaintext of that block, when there is one
    unsigned char tail_cipher[cipher_block]; // the last ciphertext block of the file
    unsigned char last_plain[cipher_block];  // the plaintext's last bytes
    record_page pages[record_max_pages];
};

// One record file with its two slots.
class record_file {
  public:
    record_file() = default;
    ~record_file();
    record_file(const record_file &) = delete;
    record_file &operator=(const record_file &) = delete;
    int fd() const { return fd_; }
    // Takes over an open descriptor; the next sequence number follows
    // what the slots hold.
    void adopt(int fd, std::uint64_t last_sequence);
    void close_file();
    // Goes on after the sequence number given.
    void follow(std::uint64_t sequence) { sequence_ = sequence; }
    // Writes r into the older slot. Returns 0, or -1 with errno set.
    int write(decrypt_record &r);
    // Fills r with the newest slot whose checksum holds. Returns 1 when
    // there is one, 0 when none, -1 on a read failure.
    int read_latest(decrypt_record &r) const;

  private:
    int fd_ = -1;
    std::uint64_t sequence_ = 0;
};

// Opens the records in the state directory STATE_FD (state_dir_fd(), or -1
// when there is none), on a descriptor of their own, and sets a record of a
// run that was cut short aside under its file's name. Returns 0, or -1: then
// no file can be started.
int open_records(int state_fd);
// Closes what open_records opened.
void close_records();
// Opens the state directory at path for looking only, as the verification
// of a signed package does before the run changes anything: nothing is made,
// moved or removed. Returns 0, or -1 when there is no usable directory (then
// no file counts as decrypted or in progress). close_records closes it.
int open_records_to_look(const char *path);
// The record a run left for the file status names: the progress record of
// a run cut short when it is of that file, else the file's own. Looks only.
// Returns 1 with r, 0 when there is none, -1 when one is there but no slot of
// it can be read.
int find_file_record(const struct stat &status, decrypt_record &r);

// The record file of the file in hand, or null when none can be had.
record_file *progress_record();
// Sets the progress record of the file status names aside under that
// file's name (it was left part decrypted) and makes a new progress file.
void keep_progress_record(const struct stat &status);
// Opens the record a run left for the file status names. Returns 1 with
// file holding it, 0 when there is none, -1 on a failure (errno set).
int open_file_record(const struct stat &status, record_file &file);
// Removes that record once its file is finished.
void remove_file_record(const struct stat &status);

// The walk's tallies for the end of the run.
void count_left_alone();
// Names a file left part decrypted, with the reason; it blocks the hand-off.
void count_part_decrypted(const char *why, const char *path);
// Prints the tally of files left alone, closes the records and returns the
// number of files left part decrypted.
int decryption_summary();

// The descriptor of the records directory, or -1.
int records_dir_fd();

// The mark a decrypted file carries, so that a later run does not take its
// plaintext for ciphertext: only the padding tells them apart, and a
// plaintext of whole blocks passes for ciphertext about once in 256.
//
// A mark is a 64-byte entry of the records' marks file that holds the file's
// device, inode, plaintext length and last plaintext bytes: keyed by the
// inode and confirmed by the content, so that neither a mode change nor kept
// modification times fool it, and a file written since (sealed again in
// place, say) no longer counts as marked. A file of no bytes has nothing to
// confirm with and is marked with its modification time instead. The entries
// are appended into room made beforehand, so a mark costs no inode.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>

#include "base/error.hpp"

// Marks added when the file is full, one page at a time at least.
constexpr long long marks_step = 1024;

// Bytes that room marks take.
long long marks_bytes(long long room);

// One entry of the marks file (mark.cpp's own).
struct mark_entry;

// The marks file of a state directory and the marks it holds. Nothing here
// is said on the console: the records, which own the marks, say what a
// failure costs.
class marks {
  public:
    marks() = default;
    ~marks() { close(); }
    marks(const marks &) = delete;
    marks &operator=(const marks &) = delete;

    // Opens the marks file in the state directory dir_fd, which stays the
    // caller's and is used again to make the file later, and reads its
    // marks. With make, the file is made when missing and given room for at
    // least room more marks. The marks read are kept when only the room
    // could not be made.
    expected<void> load(int dir_fd, bool make, long long room);
    // Makes room for at least room more marks, making the file first when
    // there is none.
    expected<void> make_room(long long room);
    // Forgets the marks and closes their file.
    void close();
    bool file_open() const { return fd_ >= 0; }

    // True when the open file, whose status is given, carries a mark that
    // matches its length and last bytes.
    [[nodiscard]] bool has_decrypted_mark(int fd, const struct stat &status) const;
    // Appends the mark of the file status names, decrypted to length bytes
    // ending in last, or of a file of no bytes (by its modification time),
    // into the open file.
    expected<void> add_content(const struct stat &status, long long length,
                               const unsigned char *last, int last_length);
    expected<void> add_empty(const struct stat &status);
    // Takes a mark back; one that cannot be cleared stays in the file.
    void remove_content(const struct stat &status, long long length, const unsigned char *last,
                        int last_length);

  private:
    expected<void> add(mark_entry e);

    int fd_ = -1;
    int dir_fd_ = -1;
    // Each whole mark, by its content, with its place in the file.
    std::unordered_map<std::string, long long> by_content_;
    long long next_entry_ = 0;
    long long entry_room_ = 0;
};

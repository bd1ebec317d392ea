/*
 * Turns single transfers, which may be interrupted or move fewer bytes than asked, into whole
 * ones. Two templates hold the loops and take the system call as a lambda that is given the count
 * done so far. The positioned functions add that count to the file offset as well as to the
 * buffer; read_once_at uses no template and repeats only after EINTR.
 */
#include "base/io.hpp"

#include <cerrno>
#include <fcntl.h>

namespace {

// pread or read, as one call shape.
template <typename Call> long read_loop(long length, Call call)
{
    long done = 0;
    while (done < length) {
        const ssize_t n = call(done);
        if (n < 0 && errno == EINTR)
            continue;
        // An error after some bytes arrived still gives -1; the partial count is not returned.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

template <typename Call> int write_loop(long length, long *written, Call call)
{
    long done = 0;
    int status = 0;
    while (done < length) {
        const ssize_t n = call(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A file takes something or says why; nothing at all counts as
            // an I/O error.
            if (n == 0)
                errno = EIO;
            status = -1;
            break;
        }
        done += n;
    }
    // Filled in on failure too: if 4096 of 10000 bytes went out before the disk was full, *written
    // is 4096 and the result -1.
    if (written != nullptr)
        *written = done;
    return status;
}

} // namespace

long read_full_at(int fd, void *data, long length, off_t offset, pread_call call)
{
    auto *bytes = static_cast<unsigned char *>(data);
    return read_loop(length, [&](long done) {
        return call(fd, bytes + done, static_cast<size_t>(length - done), offset + done);
    });
}

long read_once_at(int fd, void *data, long length, off_t offset, pread_call call)
{
    ssize_t n = 0;
    do
        n = call(fd, data, static_cast<size_t>(length), offset);
    while (n < 0 && errno == EINTR);
    return n;
}

int write_full_at(int fd, const void *data, long length, off_t offset, long *written,
                  pwrite_call call)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    return write_loop(length, written, [&](long done) {
        return call(fd, bytes + done, static_cast<size_t>(length - done), offset + done);
    });
}

long read_full(int fd, void *data, long length)
{
    auto *bytes = static_cast<unsigned char *>(data);
    return read_loop(length, [&](long done) {
        return ::read(fd, bytes + done, static_cast<size_t>(length - done));
    });
}

int write_full(int fd, const void *data, long length)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    return write_loop(length, nullptr, [&](long done) {
        return ::write(fd, bytes + done, static_cast<size_t>(length - done));
    });
}

long read_small_file(const char *path, char *text, long cap)
{
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One byte is kept for the NUL, so cap must be at least 1.
    const long n = read_full(fd, text, cap - 1);
    // Saved because close may overwrite the errno of a failed read.
    const int err = errno;
    close(fd);
    errno = err;
    text[n < 0 ? 0 : n] = '\0';
    return n;
}

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "package/alloc.hpp"
#include "package/file_io.hpp"
#include "package/handles.hpp"
#include "package/io.hpp"
#include "package/package.hpp"

void print_errno_message(const char *format, int saved_errno)
{
    std::printf(format, saved_errno, std::strerror(saved_errno));
}

int open_regular_fd(const char *path, int flags, struct stat *status)
{
    const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        // Only a directory refuses a read-write open this way; it is told
        // apart as a read-only open would find it.
        if (err == EISDIR && (flags & O_ACCMODE) == O_RDWR)
            std::printf("Not a regular file: %s\n", path);
        else
            std::printf("Open file fail %s (%d:%s)\n", path, err, std::strerror(err));
        return -1;
    }
    if (fstat(fd, status) != 0) {
        std::printf("Unable to stat file: %s\n", path);
        close(fd);
        return -1;
    }
    if (!S_ISREG(status->st_mode)) {
        std::printf("Not a regular file: %s\n", path);
        close(fd);
        return -1;
    }
    return fd;
}

long read_at(int fd, unsigned char *data, long length, off_t offset)
{
    long done = 0;
    while (done < length) {
        const ssize_t n = pkg_pread(fd, data + done, length - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

int write_at(int fd, const unsigned char *data, long length, off_t offset, long *written)
{
    *written = 0;
    while (*written < length) {
        const ssize_t n = pkg_pwrite(fd, data + *written, length - *written, offset + *written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A regular file takes something or says why; nothing at all
            // counts as an I/O error.
            if (n == 0)
                errno = EIO;
            return -1;
        }
        *written += n;
    }
    return 0;
}

namespace {

// The package is not ours to trust: see open_regular_fd.
file_ptr open_regular(const char *path, int flags, const char *mode, struct stat *status)
{
    const int fd = open_regular_fd(path, flags, status);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, mode);
    if (f == nullptr) {
        const int err = errno;
        close(fd);
        std::printf("Open file fail %s (%d:%s)\n", path, err, std::strerror(err));
        return nullptr;
    }
    return file_ptr(f);
}

} // namespace

int load_file(const char *path, unsigned char **contents, int *length, struct stat *status)
{
    if (path == nullptr || contents == nullptr || length == nullptr || status == nullptr) {
        std::puts("Invalid input parameters");
        return -1;
    }
    *contents = nullptr;
    *length = 0;

    file_ptr file = open_regular(path, O_RDONLY, "r", status);
    if (!file)
        return -1;
    FILE *f = file.get();

    if (std::fseek(f, 0, SEEK_END) != 0) {
        print_errno_message("seek file to end fail (%d:%s)\n", errno);
        return -1;
    }
    // ftello: a long position overflows at 2 GiB on 32-bit targets, before
    // the size check below could refuse the file.
    const off_t size = ftello(f);
    if (size == -1) {
        print_errno_message("get file size fail (%d:%s)\n", errno);
        return -1;
    }
    // The length is an int everywhere, the cipher calls included.
    if (size > INT_MAX) {
        print_errno_message("get file size fail (%d:%s)\n", EFBIG);
        return -1;
    }
    if (std::fseek(f, 0, SEEK_SET) != 0) {
        print_errno_message("seek file to end start (%d:%s)\n", errno);
        return -1;
    }
    // An empty file still gets a real buffer.
    heap_bytes buffer(static_cast<unsigned char *>(pkg_malloc(size > 0 ? size : 1)));
    if (!buffer) {
        std::puts("Insufficient memory");
        return -1;
    }
    const std::size_t got = std::fread(buffer.get(), 1, size, f);
    if (got != static_cast<std::size_t>(size)) {
        print_errno_message("fread fail (%d:%s)\n", errno);
        return -1;
    }
    if (std::feof(f)) {
        std::puts("data not complete");
        return -1;
    }
    file.reset();
    *contents = buffer.release();
    *length = static_cast<int>(size);
    return 0;
}

int store_file(const char *path, const unsigned char *data, int length)
{
    if (data == nullptr || path == nullptr || length <= 0) {
        std::puts("Invalid input parameters");
        return -1;
    }
    struct stat status;
    file_ptr file = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, "w", &status);
    if (!file)
        return -1;
    FILE *f = file.get();

    int written = 0;
    while (written < length) {
        const std::size_t took = std::fwrite(data + written, 1, length - written, f);
        if (took == 0) {
            print_errno_message("fwrite fail (%d:%s)\n", errno);
            return -1;
        }
        written += static_cast<int>(took);
        if (written > length) {
            std::puts("write lenth is abnormal");
            return 0;
        }
    }
    // The tail may still sit in the stream's buffer; a full RAM disk must not
    // pass for a complete write.
    if (std::fflush(f) != 0) {
        print_errno_message("fwrite fail (%d:%s)\n", errno);
        return -1;
    }
    return 0;
}

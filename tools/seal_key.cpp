/*
 * Reads the package key from its file and names it by a fingerprint. The file is opened, read into
 * one buffer and parsed into the key structure; the buffer is wiped whether the read succeeded or
 * not. Faults are said here, and the caller gets -1. The descriptor stays open to the end, because
 * the permission bits are checked on the file that was read, not on its path.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/output.hpp"
#include "format/key_file.hpp"
#include "seal_key.hpp"
#include "seal_output.hpp"

void warn_if_others_read(int fd, const char *path)
{
    // Mode 0640 has the group bit 0040 set and warns; 0600 does not. If fstat fails there is no
    // warning, and the run goes on.
    struct stat status;
    if (fstat(fd, &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0)
        to_stderr("pkg-seal: warning: %s is mode %04o: others can read the key; a key file "
                  "is its owner's alone (chmod 600 %s)\n",
                  path, static_cast<unsigned>(status.st_mode & 07777), path);
}

namespace {

// The key file, open for reading.
expected<unique_fd> open_key_file(const char *path)
{
    unique_fd file(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file.valid())
        return errno_error(errno, std::string("key file ") + path);
    return expected<unique_fd>(std::move(file));
}

// The key file's bytes into text, which holds one past the cap: how many.
expected<std::size_t> read_key_text(int fd, const char *path, std::string &text)
{
    const long got = read_full(fd, &text[0], static_cast<long>(text.size()));
    if (got < 0)
        return errno_error(errno, path);
    if (static_cast<std::size_t>(got) > key_file_size_cap)
        return noted(path, "too large for a key file");
    return static_cast<std::size_t>(got);
}

} // namespace

int read_key_file(const char *path, package_key &out)
{
    const unique_fd file(opened_or_said(open_key_file(path)));
    if (!file.valid())
        return -1;
    // One byte past the cap tells a file that is too large.
    std::string text(key_file_size_cap + 1, '\0');
    const expected<std::size_t> got = read_key_text(file.get(), path, text);
    if (!got) {
        OPENSSL_cleanse(&text[0], text.size());
        report(got.fault());
        return -1;
    }
    // Views the bytes read instead of copying them, so no second copy of the key text is made here
    // that the wipe below would miss.
    const key_file_result parsed =
        parse_key_file(std::string_view(text).substr(0, *got), out.key, out.iv);
    // Comes before the switch so that none of its returns can skip it; the messages need just
    // parsed and path.
    OPENSSL_cleanse(&text[0], text.size());
    switch (parsed.fault) {
    case key_file_fault::none:
        // The development key is no secret, and says so in a warning of its own.
        if (key_fingerprint(out) != PKG_SEAL_DEVELOPMENT_FINGERPRINT)
            warn_if_others_read(file.get(), path);
        return 0;
    case key_file_fault::bad_line:
        to_stderr("pkg-seal: %s:%d: want key=<64 lowercase hex digits>, "
                  "iv=<32 lowercase hex digits> or a # comment\n",
                  path, parsed.line);
        return -1;
    case key_file_fault::no_key:
        note(path, "no key= line");
        return -1;
    case key_file_fault::no_iv:
        note(path, "no iv= line");
        return -1;
    }
    return -1;
}

std::string key_fingerprint(const package_key &key)
{
    return package_key_fingerprint(key.key, key.iv);
}

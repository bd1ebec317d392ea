#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>

#include "package/handles.hpp"
#include "seal_key.hpp"

namespace {

constexpr std::size_t largest_key_file = 65536;

bool parse_hex(const std::string &text, unsigned char *out, std::size_t bytes)
{
    auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
    if (text.size() != 2 * bytes || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    for (std::size_t i = 0; i < bytes; i++)
        out[i] = static_cast<unsigned char>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return true;
}

} // namespace

void report(const std::string &what, int err)
{
    std::fprintf(stderr, "pkg-seal: %s: %s\n", what.c_str(), std::strerror(err));
}

void note(const std::string &what, const char *text)
{
    std::fprintf(stderr, "pkg-seal: %s: %s\n", what.c_str(), text);
}

int read_key_file(const char *path, package_key &out)
{
    file_ptr file(std::fopen(path, "re"));
    if (!file) {
        const int err = errno;
        report(std::string("key file ") + path, err);
        return -1;
    }
    std::string text;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0 &&
           text.size() <= largest_key_file)
        text.append(chunk, got);
    const int err = std::ferror(file.get()) ? errno : 0;
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (err != 0) {
        report(path, err);
        return -1;
    }
    if (text.size() > largest_key_file) {
        note(path, "too large for a key file");
        return -1;
    }

    bool have_key = false;
    bool have_iv = false;
    int line_number = 0;
    int result = 0;
    for (std::size_t start = 0; start < text.size() && result == 0; line_number++) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // A file written on Windows: the CR of CRLF is no part of the line,
        // as for the build's reader.
        const std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        const std::string line = text.substr(start, stop - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (!have_key && line.compare(0, 4, "key=") == 0 &&
            parse_hex(line.substr(4), out.key, key_length))
            have_key = true;
        else if (!have_iv && line.compare(0, 3, "iv=") == 0 &&
                 parse_hex(line.substr(3), out.iv, iv_length))
            have_iv = true;
        else {
            std::fprintf(stderr,
                         "pkg-seal: %s:%d: want key=<64 lowercase hex digits>, "
                         "iv=<32 lowercase hex digits> or a # comment\n",
                         path, line_number + 1);
            result = -1;
        }
    }
    OPENSSL_cleanse(&text[0], text.size());
    if (result == 0 && !(have_key && have_iv)) {
        note(path, have_key ? "no iv= line" : "no key= line");
        result = -1;
    }
    return result;
}

std::string key_fingerprint(const package_key &key)
{
    unsigned char material[key_length + iv_length];
    std::memcpy(material, key.key, key_length);
    std::memcpy(material + key_length, key.iv, iv_length);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    const int ok =
        EVP_Digest(material, sizeof material, digest, &digest_length, EVP_sha256(), nullptr);
    OPENSSL_cleanse(material, sizeof material);
    if (ok != 1 || digest_length < 8)
        return std::string();
    std::string text;
    for (int i = 0; i < 8; i++) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

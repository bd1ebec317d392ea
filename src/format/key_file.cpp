/*
 * Reads a key file's text line by line into raw key and IV bytes, and derives a short printable
 * name for such a pair. The parser fills the caller's arrays as it goes and reports the first
 * fault; the fingerprint works from the raw bytes, not from the text.
 */
#include "format/key_file.hpp"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/hex.hpp"

namespace {

bool value_of(std::string_view line, std::string_view name, unsigned char *out, std::size_t length)
{
    return line.substr(0, name.size()) == name &&
           bytes_of_hex(line.substr(name.size()), out, length) == 0;
}

} // namespace

key_file_result parse_key_file(std::string_view text, unsigned char (&key)[sealed_key_length],
                               unsigned char (&iv)[sealed_iv_length])
{
    bool have_key = false;
    bool have_iv = false;
    int line_number = 0;
    for (std::size_t start = 0; start < text.size(); line_number++) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        // A file written on Windows: the CR of CRLF is no part of the line.
        const std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        const std::string_view line = text.substr(start, stop - start);
        // After a last line without a newline this is text.size() + 1, which ends the loop as
        // well.
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // The flags make a repeat fail: once have_key is set, a second key= line matches neither
        // branch and ends as bad_line, even with the same value.
        if (!have_key && value_of(line, "key=", key, sealed_key_length))
            have_key = true;
        else if (!have_iv && value_of(line, "iv=", iv, sealed_iv_length))
            have_iv = true;
        else
            return {key_file_fault::bad_line, line_number + 1};
    }
    if (!have_key)
        return {key_file_fault::no_key, 0};
    if (!have_iv)
        return {key_file_fault::no_iv, 0};
    return {};
}

std::string package_key_fingerprint(const unsigned char *key, const unsigned char *iv)
{
    unsigned char material[sealed_key_length + sealed_iv_length];
    std::memcpy(material, key, sealed_key_length);
    std::memcpy(material + sealed_key_length, iv, sealed_iv_length);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    const int ok =
        EVP_Digest(material, sizeof material, digest, &digest_length, EVP_sha256(), nullptr);
    // Wipes the stack copy of the key before either return, whether or not the digest succeeded.
    OPENSSL_cleanse(material, sizeof material);
    if (ok != 1 || digest_length < 8)
        return std::string();
    return hex_of(digest, 8);
}

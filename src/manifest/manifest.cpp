/*
 * Writes, signs, verifies and parses the text manifest that lists a package's directories, files,
 * links and image. Reading goes through manifest_read: manifest_split cuts off the last line,
 * manifest_check_signature tries it against the keyring, and only then does manifest_parse_body
 * interpret the rest. For writing, manifest_write_body makes the body and manifest_sign the line
 * that follows it. The parser insists on a fixed order of lines and rejects needless escapes, so
 * writer and parser have to change together. The keyring functions load the public keys, which are
 * looked up by fingerprint.
 */
#include "manifest/manifest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/io.hpp"

namespace {

constexpr const char signature_kind[] = "ecdsa-p256-sha256";
constexpr const char escape_digits[] = "0123456789ABCDEF";
// In bytes: as text a fingerprint is 16 hex digits.
constexpr std::size_t fingerprint_length = 8;
// A DER ECDSA P-256 signature is at most 72 bytes.
constexpr std::size_t signature_cap = 80;

// Shared by manifest_escape and manifest_unescape, so that both agree on which bytes stand for
// themselves. Space is left out because it separates fields, "%" because it starts an escape.
bool kept_as_is(unsigned char c)
{
    return c > ' ' && c <= '~' && c != '%';
}

int digit_of(char c, const char *digits)
{
    // strchr also finds the terminating NUL, so without the test a NUL byte would count as digit
    // 16 of escape_digits.
    const char *at = c != '\0' ? std::strchr(digits, c) : nullptr;
    return at == nullptr ? -1 : static_cast<int>(at - digits);
}

// Splits line at single spaces into exactly count fields.
bool split_fields(std::string_view line, std::string_view *fields, std::size_t count)
{
    std::size_t n = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t space = line.find(' ', from);
        const std::string_view field = line.substr(
            from, space == std::string_view::npos ? std::string_view::npos : space - from);
        // An empty field means a leading, trailing or doubled space. The count is tested before
        // the store, so a line with too many fields never writes past the caller's array.
        if (field.empty() || n == count)
            return false;
        fields[n++] = field;
        if (space == std::string_view::npos)
            break;
        from = space + 1;
    }
    return n == count;
}

bool parse_hex_bytes(std::string_view text, unsigned char *out, std::size_t length)
{
    return bytes_of_hex(text, out, length) == 0;
}

// Decimal without a sign or leading zeros, at most cap.
bool parse_size(std::string_view text, std::uint64_t cap, std::uint64_t &value)
{
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so value is at most cap before the next multiplication; a cap
        // must leave room for ten times itself in 64 bits. With cap 4294967295, "4294967296"
        // stands at 429496729 after nine digits and is refused on the tenth.
        if (value > cap)
            return false;
    }
    return true;
}

bool parse_mode(std::string_view text, mode_t &mode)
{
    // Exactly four octal digits, the form mode_octal writes, so the result cannot exceed 07777.
    // "0755" runs through 0, 7, 61 and 493.
    if (text.size() != 4)
        return false;
    mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7')
            return false;
        mode = mode * 8 + static_cast<mode_t>(c - '0');
    }
    return true;
}

// A relative path of plain components: no leading or trailing "/", no empty,
// "." or ".." component, and not the manifest itself.
bool check_path(const std::string &path, std::string &why)
{
    if (path.empty() || path.size() > manifest_path_cap) {
        why = path.empty() ? "empty path" : "path too long";
        return false;
    }
    if (path[0] == '/') {
        why = "absolute path";
        return false;
    }
    // from is at most path.size(), where substr still gives an empty string. For "a/" the second
    // round starts at 2, finds an empty component and refuses the trailing slash.
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = path.find('/', from);
        const std::string component =
            path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (component.empty()) {
            why = "empty path component";
            return false;
        }
        if (component == "." || component == "..") {
            why = "\"" + component + "\" in a path";
            return false;
        }
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    // Compares the whole path, so only the manifest's own place is refused, not a file of that
    // name in a subdirectory.
    if (path == manifest_name) {
        why = "the manifest lists itself";
        return false;
    }
    return true;
}

// Empty for a top-level path, which manifest_parse_body takes as needing no directory line.
std::string parent_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool parse_path_field(std::string_view field, std::string &path, std::string &why)
{
    // The path is checked after unescaping, on the bytes that will be used as the name. An escaped
    // slash or dot does not get that far: manifest_unescape refuses to decode a byte that may
    // stand as it is.
    return manifest_unescape(field, path, why) == 0 && check_path(path, why);
}

int parse_entry(std::string_view line, manifest_entry &e, std::string &why)
{
    // Six is the field count of the longest entry, the file line; split_fields is never asked for
    // more here. On a failure e may be partly filled, and the caller drops it.
    std::string_view f[6];
    if (line.substr(0, 4) == "dir ") {
        e.type = manifest_type::directory;
        if (!split_fields(line, f, 3)) {
            why = "a dir line has 3 fields";
            return -1;
        }
        if (!parse_path_field(f[1], e.path, why))
            return -1;
        if (!parse_mode(f[2], e.mode)) {
            why = "bad mode";
            return -1;
        }
        return 0;
    }
    if (line.substr(0, 5) == "file ") {
        e.type = manifest_type::file;
        if (!split_fields(line, f, 6)) {
            why = "a file line has 6 fields";
            return -1;
        }
        if (!parse_path_field(f[1], e.path, why))
            return -1;
        if (!parse_mode(f[2], e.mode)) {
            why = "bad mode";
            return -1;
        }
        if (!parse_size(f[3], manifest_file_size_cap, e.size)) {
            why = "bad size";
            return -1;
        }
        if (!parse_hex_bytes(f[4], e.sealed.data(), sha256_length) ||
            !parse_hex_bytes(f[5], e.plain.data(), sha256_length)) {
            why = "bad SHA-256";
            return -1;
        }
        // An entry left as it is has the same bytes before and after the run, so its two hashes
        // must be equal.
        if (!is_decrypted_path(e.path) && e.sealed != e.plain) {
            why = "a file that is not decrypted with two hashes";
            return -1;
        }
        return 0;
    }
    if (line.substr(0, 5) == "link ") {
        e.type = manifest_type::link;
        if (!split_fields(line, f, 3)) {
            why = "a link line has 3 fields";
            return -1;
        }
        if (!parse_path_field(f[1], e.path, why))
            return -1;
        if (manifest_unescape(f[2], e.target, why) != 0)
            return -1;
        if (e.target.empty() || e.target.size() > manifest_path_cap) {
            why = "bad link target";
            return -1;
        }
        return 0;
    }
    why = "not a manifest line";
    return -1;
}

// The caller has already matched "image ", so the first field is not looked at again. present is
// set last, once every field has parsed.
int parse_image(std::string_view line, manifest_image &image, std::string &why)
{
    std::string_view f[6];
    if (!split_fields(line, f, 6)) {
        why = "an image line has 6 fields";
        return -1;
    }
    if (!parse_size(f[1], manifest_file_size_cap, image.sealed_size) ||
        !parse_size(f[3], manifest_file_size_cap, image.plain_size)) {
        why = "bad size";
        return -1;
    }
    if (!parse_hex_bytes(f[2], image.sealed.data(), sha256_length) ||
        !parse_hex_bytes(f[4], image.plain.data(), sha256_length)) {
        why = "bad SHA-256";
        return -1;
    }
    if (f[5] != "trailer" && f[5] != "no-trailer") {
        why = "trailer or no-trailer";
        return -1;
    }
    image.trailer = f[5] == "trailer";
    image.present = true;
    return 0;
}

void append_hex(std::string &out, const sha256_digest &d)
{
    out += hex_of(d.data(), d.size());
}

// The lines between the version and the entries, in their order.
constexpr const char *header_keys[] = {"package-key", "compatible", "security-version",
                                       "package-version"};
// An index into header_keys is also the case number in parse_header and the rank that
// manifest_parse_body compares, so a key added or moved there needs its case moved too; the last
// key is handled by default.
constexpr std::size_t header_count = sizeof header_keys / sizeof header_keys[0];

// Which header line starts line, or header_count for none.
std::size_t header_of(std::string_view line)
{
    for (std::size_t i = 0; i < header_count; i++) {
        const std::string_view key = header_keys[i];
        // The key must be followed by a space, so a longer word that merely begins with it does
        // not match. The size test comes first and keeps line[key.size()] within the line.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ' ')
            return i;
    }
    return header_count;
}

int parse_header(std::size_t which, std::string_view line, manifest &m, std::string &why)
{
    std::string_view f[2];
    if (!split_fields(line, f, 2)) {
        why = std::string("a ") + header_keys[which] + " line has 2 fields";
        return -1;
    }
    switch (which) {
    case 0: {
        unsigned char fp[fingerprint_length];
        // Lower-case only: one spelling, compared as text.
        if (!parse_hex_bytes(f[1], fp, sizeof fp) || hex_of(fp, sizeof fp) != f[1]) {
            why = "bad package-key";
            return -1;
        }
        m.binding.package_key = std::string(f[1]);
        return 0;
    }
    case 1:
        if (!manifest_compatible_ok(f[1])) {
            why = "bad compatible";
            return -1;
        }
        m.binding.compatible = std::string(f[1]);
        return 0;
    case 2:
        if (!manifest_parse_security_version(f[1], m.binding.security_version)) {
            why = "bad security-version";
            return -1;
        }
        // A flag of its own, since 0 is a valid version and could not stand for a missing line.
        m.binding.has_security_version = true;
        return 0;
    default:
        // split_fields lets no empty field through, so a line that parses leaves a non-empty
        // version. manifest_write_body relies on that when it takes an empty string to mean no
        // line.
        if (manifest_unescape(f[1], m.package_version, why) != 0) {
            why = "bad package-version";
            return -1;
        }
        return 0;
    }
}

} // namespace

std::string mode_octal(mode_t mode)
{
    char text[8];
    // The mask drops the file type bits and keeps the text at four digits: 0100644 becomes "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool manifest_compatible_ok(std::string_view name)
{
    // Unlike kept_as_is this allows "%", because the name is written and read without escaping.
    // Space and control bytes would break the line into other fields or lines.
    return !name.empty() && name.size() <= manifest_compatible_cap &&
           std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c <= '~'; });
}

bool manifest_parse_security_version(std::string_view text, std::uint32_t &version)
{
    std::uint64_t value = 0;
    // Parsed into 64 bits first, so that a value above 32 bits is refused rather than cut short;
    // version is left alone on failure.
    if (!parse_size(text, 0xffffffff, value))
        return false;
    version = static_cast<std::uint32_t>(value);
    return true;
}

std::string manifest_escape(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (const char ch : raw) {
        // Without the cast a byte above 127 could be negative as a char, and the shift below would
        // index before escape_digits.
        const auto c = static_cast<unsigned char>(ch);
        if (kept_as_is(c)) {
            out += ch;
            continue;
        }
        out += '%';
        out += escape_digits[c >> 4];
        out += escape_digits[c & 15];
    }
    return out;
}

// The strict inverse of manifest_escape: each string has one accepted spelling, so "a b" is read
// only from "a%20b". On failure raw holds what was decoded up to the fault.
int manifest_unescape(std::string_view text, std::string &raw, std::string &why)
{
    raw.clear();
    for (std::size_t i = 0; i < text.size(); i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            if (!kept_as_is(c)) {
                why = "a byte that must be escaped";
                return -1;
            }
            raw += static_cast<char>(c);
            continue;
        }
        // Both digits must lie inside text. In "a%20" the escape starts at 1 and 3 is below the
        // size 4; in "a%2" the size is 3 and the escape is refused.
        const bool room = i + 2 < text.size();
        const int hi = room ? digit_of(text[i + 1], escape_digits) : -1;
        const int lo = room ? digit_of(text[i + 2], escape_digits) : -1;
        if (hi < 0 || lo < 0) {
            why = "bad escape";
            return -1;
        }
        const auto b = static_cast<unsigned char>(hi * 16 + lo);
        // "%41" is refused because "A" needs no escape, and lower-case digits already failed in
        // digit_of. A NUL would end the name early in any C call that takes it.
        if (b == 0 || kept_as_is(b)) {
            why = b == 0 ? "NUL in a name" : "a byte escaped that need not be";
            return -1;
        }
        raw += static_cast<char>(b);
        // Steps to the second digit; the loop's own increment then moves past it.
        i += 2;
    }
    return 0;
}

// Orders paths so that what lies below a directory follows it directly: "a", "a/b", "a-b". In
// plain byte order "-" comes before "/", and "a-b" would fall between the directory and its
// content.
bool manifest_path_less(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; i++) {
        if (a[i] == b[i])
            continue;
        // "/" ends a component: it sorts before every byte a name may hold.
        const int x = a[i] == '/' ? -1 : static_cast<unsigned char>(a[i]);
        const int y = b[i] == '/' ? -1 : static_cast<unsigned char>(b[i]);
        return x < y;
    }
    // One path is a prefix of the other here, or they are equal: the shorter sorts first, so a
    // directory precedes its entries, and equal paths give false.
    return a.size() < b.size();
}

std::uint64_t manifest_sealed_size(std::uint64_t size)
{
    // Standard padding adds 1 to 16 bytes, a whole block when the size is already a multiple: 0
    // gives 16, 15 gives 16, 16 gives 32, 100 gives 112.
    return size - size % sealed_block + sealed_block;
}

// Writes the entries in the order they stand in m and checks nothing. For manifest_parse_body to
// accept the result, the caller must have sorted them by manifest_path_less, listed each directory
// before its content and set the package key.
std::string manifest_write_body(const manifest &m)
{
    std::string out = std::string(manifest_magic) + " " + std::to_string(manifest_version) + "\n";
    out += "package-key " + m.binding.package_key + "\n";
    if (!m.binding.compatible.empty())
        out += "compatible " + m.binding.compatible + "\n";
    if (m.binding.has_security_version)
        out += "security-version " + std::to_string(m.binding.security_version) + "\n";
    if (!m.package_version.empty())
        out += "package-version " + manifest_escape(m.package_version) + "\n";
    for (const manifest_entry &e : m.entries) {
        switch (e.type) {
        case manifest_type::directory:
            out += "dir " + manifest_escape(e.path) + " " + mode_octal(e.mode) + "\n";
            break;
        case manifest_type::file:
            out += "file " + manifest_escape(e.path) + " " + mode_octal(e.mode) + " " +
                   std::to_string(e.size) + " ";
            append_hex(out, e.sealed);
            out += " ";
            append_hex(out, e.plain);
            out += "\n";
            break;
        case manifest_type::link:
            out += "link " + manifest_escape(e.path) + " " + manifest_escape(e.target) + "\n";
            break;
        }
    }
    if (m.image.present) {
        out += "image " + std::to_string(m.image.sealed_size) + " ";
        append_hex(out, m.image.sealed);
        out += " " + std::to_string(m.image.plain_size) + " ";
        append_hex(out, m.image.plain);
        out += m.image.trailer ? " trailer\n" : " no-trailer\n";
    }
    return out;
}

// Takes the body without its signature line, as manifest_split returns it. m is reset at the start
// and again on every fault, so a failed parse leaves no partial manifest behind.
int manifest_parse_body(std::string_view body, manifest &m, std::string &why)
{
    m = manifest();
    std::set<std::string> dirs;
    std::size_t line_number = 0;
    std::size_t at = 0;
    bool image_seen = false;
    std::size_t next_header = 0; // the first header line still allowed
    auto fail = [&](const std::string &reason) {
        // reason may be a reference to why itself, as in fail(why). The right side is built in
        // full before the assignment, so the old text is still there to be copied.
        why = "line " + std::to_string(line_number) + ": " + reason;
        m = manifest();
        return -1;
    };
    while (at < body.size()) {
        line_number++;
        const std::size_t end = body.find('\n', at);
        if (end == std::string_view::npos)
            return fail("no newline at the end");
        const std::string_view line = body.substr(at, end - at);
        at = end + 1;
        if (line_number == 1) {
            const std::string magic = std::string(manifest_magic) + " ";
            if (line.substr(0, magic.size()) != magic)
                return fail("not a manifest");
            // The version found is escaped for the message, so that control bytes in the input are
            // not passed on to whoever prints it.
            if (line.substr(magic.size()) != std::to_string(manifest_version))
                return fail("unknown version " + manifest_escape(line.substr(magic.size())) +
                            ": only version " + std::to_string(manifest_version) + " is read");
            continue;
        }
        const std::size_t header = header_of(line);
        if (line_number == 2 && header != 0)
            return fail("no package-key line");
        if (header < header_count) {
            // Optional header lines may be skipped but not swapped. After security-version, index
            // 2, next_header is 3, so a compatible line, index 1, is refused, and so is a second
            // security-version.
            if (header < next_header || !m.entries.empty() || image_seen)
                return fail(std::string("a ") + header_keys[header] +
                            " line repeated or out of order");
            if (parse_header(header, line, m, why) != 0)
                return fail(why);
            next_header = header + 1;
            continue;
        }
        if (image_seen)
            return fail("a line after the image");
        if (line.substr(0, 6) == "image ") {
            if (parse_image(line, m.image, why) != 0)
                return fail(why);
            image_seen = true;
            continue;
        }
        if (m.entries.size() == manifest_entry_cap)
            return fail("more than " + std::to_string(manifest_entry_cap) + " entries");
        manifest_entry e;
        if (parse_entry(line, e, why) != 0)
            return fail(why);
        // Comparing with the last entry alone is enough: as each path must sort after the one
        // before it, a duplicate anywhere in the list would break the order.
        if (!m.entries.empty()) {
            const std::string &last = m.entries.back().path;
            if (last == e.path)
                return fail("duplicate entry " + manifest_escape(e.path));
            if (manifest_path_less(e.path, last))
                return fail("entry out of order " + manifest_escape(e.path));
        }
        const std::string parent = parent_of(e.path);
        // dirs holds only the directory lines read so far, so a parent must come first and must be
        // a directory: an entry below a listed file or link fails here. Each directory passed the
        // same test, so the whole chain of ancestors is listed.
        if (!parent.empty() && dirs.count(parent) == 0)
            return fail("entry below an unlisted directory " + manifest_escape(e.path));
        if (e.type == manifest_type::directory)
            dirs.insert(e.path);
        // Moves e away, so it has to come after the uses of e.path above.
        m.entries.push_back(std::move(e));
    }
    if (line_number == 0)
        return fail("empty");
    if (m.binding.package_key.empty())
        return fail("no package-key line");
    return 0;
}

// body is a view into text, not a copy, so text has to outlive it. sig holds its own copies.
int manifest_split(std::string_view text, std::string_view &body, manifest_signature &sig,
                   std::string &why)
{
    if (text.size() > manifest_size_cap) {
        why = "larger than " + std::to_string(manifest_size_cap) + " bytes";
        return -1;
    }
    if (text.empty() || text.back() != '\n') {
        why = "no signature line";
        return -1;
    }
    // The search starts before the final newline, to find the one that ends the line above. For a
    // text of a single newline, size() - 2 wraps to npos and the search finds position 0; line is
    // then empty and is refused below.
    const std::size_t start = text.rfind('\n', text.size() - 2);
    const std::size_t line_at = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = text.substr(line_at, text.size() - 1 - line_at);
    std::string_view f[4];
    if (line.substr(0, 10) != "signature " || !split_fields(line, f, 4)) {
        why = "no signature line";
        return -1;
    }
    if (f[1] != signature_kind) {
        why = "unknown signature kind";
        return -1;
    }
    unsigned char fp[fingerprint_length];
    // Decoded only to check its form. The text is what is kept, and manifest_check_signature
    // compares it as text.
    if (!parse_hex_bytes(f[2], fp, sizeof fp)) {
        why = "bad key fingerprint in the signature line";
        return -1;
    }
    sig.fingerprint = std::string(f[2]);
    // Checked before the resize, so the input cannot ask for more than 80 bytes. The field is not
    // empty and its length is even, so der gets at least one byte.
    if (f[3].size() % 2 != 0 || f[3].size() > 2 * signature_cap) {
        why = "bad signature";
        return -1;
    }
    sig.der.resize(f[3].size() / 2);
    if (!parse_hex_bytes(f[3], sig.der.data(), sig.der.size())) {
        why = "bad signature";
        return -1;
    }
    // Everything before the signature line, with the newline that ends the body: exactly the bytes
    // the signature is checked over.
    body = text.substr(0, line_at);
    return 0;
}

int manifest_sign(std::string_view body, EVP_PKEY *key, std::string &line, std::string &why)
{
    if (!is_p256_key(key, &why))
        return -1;
    const std::string fingerprint = public_key_fingerprint(key);
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    unsigned char der[signature_cap];
    // Holds the room in der on entry to EVP_DigestSign and the signature's true length after it; a
    // DER signature varies in length.
    std::size_t length = sizeof der;
    if (fingerprint.empty() || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), der, &length,
                       reinterpret_cast<const unsigned char *>(body.data()), body.size()) != 1) {
        why = "signing failed";
        return -1;
    }
    line = manifest_signature_line(fingerprint, der, length);
    return 0;
}

// Must give the four fields in the order manifest_split expects, with the newline it requires at
// the end of the text.
std::string manifest_signature_line(const std::string &fingerprint, const unsigned char *der,
                                    std::size_t length)
{
    return std::string("signature ") + signature_kind + " " + fingerprint + " " +
           hex_of(der, length) + "\n";
}

int manifest_check_signature(std::string_view body, const manifest_signature &sig,
                             const keyring &keys, std::string &why)
{
    bool known = false;
    for (const pkey_ptr &key : keys) {
        // Goes on to the next key instead of stopping, so that keys sharing a shortened
        // fingerprint are all tried. A key whose fingerprint could not be made gives an empty
        // string, which matches no fingerprint that manifest_split accepts.
        if (public_key_fingerprint(key.get()) != sig.fingerprint)
            continue;
        known = true;
        md_ctx_ptr ctx(EVP_MD_CTX_new());
        // EVP_DigestVerify returns 1 for a match, and 0 or a negative value otherwise, so only a
        // comparison with 1 tells a good signature from an error.
        if (ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.der.data(), sig.der.size(),
                             reinterpret_cast<const unsigned char *>(body.data()),
                             body.size()) == 1) {
            ERR_clear_error();
            return 0;
        }
    }
    // A failed check leaves its reasons queued; the reason given here is all
    // there is to say.
    ERR_clear_error();
    why = known ? "signature does not match: altered after signing, or damaged"
                : "signed by key " + sig.fingerprint + ", which is not trusted";
    return -1;
}

// The signature is checked before a line of the body is interpreted. If the split or the check
// fails, m is left as the caller passed it; if the parse fails, it is reset.
int manifest_read(std::string_view text, const keyring &keys, manifest &m, std::string &why)
{
    std::string_view body;
    manifest_signature sig;
    if (manifest_split(text, body, sig, why) != 0 ||
        manifest_check_signature(body, sig, keys, why) != 0)
        return -1;
    return manifest_parse_body(body, m, why);
}

std::string public_key_fingerprint(EVP_PKEY *key)
{
    // One key, one fingerprint: an EC key is encoded with its point
    // uncompressed, whichever form it was read in. A copy takes the form, so
    // the caller's key is left as it was.
    pkey_ptr copy;
    if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        copy.reset(EVP_PKEY_dup(key));
        if (!copy ||
            EVP_PKEY_set_utf8_string_param(copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           "uncompressed") != 1) {
            ERR_clear_error();
            return std::string();
        }
        // copy is declared outside this block so that the duplicate lives until the key has been
        // encoded.
        key = copy.get();
    }
    // A null pointer makes i2d_PUBKEY allocate the buffer itself. It belongs to this function and
    // is freed once the digest is taken, before the result is looked at.
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0)
        return std::string();
    unsigned char digest[sha256_length];
    const bool ok = EVP_Digest(der, static_cast<std::size_t>(length), digest, nullptr, EVP_sha256(),
                               nullptr) == 1;
    OPENSSL_free(der);
    return ok ? hex_of(digest, fingerprint_length) : std::string();
}

bool is_p256_key(EVP_PKEY *key, std::string *why)
{
    char group[32];
    std::size_t length = 0;
    int explicit_curve = 0;
    const bool p256 = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
                      EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
                      std::strcmp(group, "prime256v1") == 0;
    // The curve spelt out matches P-256 by name, but its public key encodes
    // the parameters and so gives a second fingerprint of the one key.
    if (p256 && EVP_PKEY_get_int_param(key, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS,
                                       &explicit_curve) != 1)
        explicit_curve = 0;
    // Queries that fail on a key of another type leave error records behind. This clears the whole
    // queue, including records from before the call.
    ERR_clear_error();
    if (p256 && explicit_curve == 0)
        return true;
    // keyring_add_pem compares the shorter text word for word to choose its message, so the two
    // have to be changed together.
    if (why != nullptr)
        *why = p256 ? "not an EC P-256 key (explicit curve parameters)" : "not an EC P-256 key";
    return false;
}

// Works in two passes: the first looks at each BEGIN line and counts the blocks, the second
// decodes them. Keys are appended as they are read, so after a failure in the second pass ring may
// already hold those before the bad one.
int keyring_add_pem(std::string_view pem, keyring &ring, std::string &why)
{
    // Public keys only: a private key in a file of trusted keys is a
    // mistake worth stopping at, and the PEM reader would pass it over.
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view public_begin = "-----BEGIN PUBLIC KEY-----";
    std::size_t blocks = 0;
    for (std::size_t at = pem.find(begin); at != std::string_view::npos;
         at = pem.find(begin, at + 1)) {
        if (pem.substr(at, public_begin.size()) != public_begin) {
            why = "a block that is not a public key (" +
                  std::string(pem.substr(at, pem.find('\n', at) - at)) + ")";
            return -1;
        }
        blocks++;
    }
    if (blocks == 0) {
        why = "no public key (-----BEGIN PUBLIC KEY-----)";
        return -1;
    }
    // The BIO reads from pem in place, so pem must stay valid until the loop is done. Its length
    // has to fit an int, which the size limit in keyring_load_file ensures for files.
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        why = "out of memory";
        return -1;
    }
    // Runs once for each block counted above, so a damaged block is an error and not taken for the
    // end of the input. n starts at 1 because it is shown in the message.
    for (std::size_t n = 1; n <= blocks; n++) {
        pkey_ptr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        std::string fault;
        if (!key || !is_p256_key(key.get(), &fault)) {
            why = "key " + std::to_string(n) +
                  (!key                             ? " cannot be read"
                   : fault == "not an EC P-256 key" ? " is not an EC P-256 public key"
                                                    : " is " + fault);
            ERR_clear_error();
            return -1;
        }
        ring.push_back(std::move(key));
    }
    ERR_clear_error();
    return 0;
}

int keyring_load_file(const char *path, keyring &ring, std::string &why)
{
    const unique_fd fd(open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        why = std::strerror(err);
        return -1;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const long n = read_full(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            const int err = errno;
            why = std::strerror(err);
            return -1;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so text passes the limit by one buffer at most before the load
        // is given up; a file of exactly 1 MiB is still accepted.
        if (text.size() > std::size_t{1024} * 1024) {
            why = "too large for a key file";
            return -1;
        }
        // A short count is taken as the end of the file. A file of exactly 4096 bytes takes a
        // second round, which reads 0 bytes.
        if (n < static_cast<long>(sizeof buffer))
            break;
    }
    return keyring_add_pem(text, ring, why);
}

// The manifest format: escaping, the canonical text, the parser's refusals,
// and signatures against one or two keys.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/buffer.hpp"
#include "manifest/manifest.hpp"
#include "manifest/tree.hpp"

namespace {

// PKG_KEYS_DIR has to come from the build as a string; the test keys are read from that directory.
std::string key_file(const char *name)
{
    return std::string(PKG_KEYS_DIR) + "/" + name;
}

// A file that cannot be opened gives an empty string and no failure here. The callers notice it
// later, when the empty text does not parse as a key.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keys from all the named files gather in one ring. A load that fails is only recorded, because a
// function returning a value cannot use the fatal ASSERT macros. The ring may then come back
// short, so tests that index it or count on its size check that size first.
keyring ring_of(std::initializer_list<const char *> names)
{
    keyring ring;
    std::string why;
    for (const char *name : names)
        EXPECT_EQ(keyring_load_file(key_file(name).c_str(), ring, why), 0) << name << ": " << why;
    return ring;
}

// Gives a null pointer when the file is missing or its PEM does not parse; signed_text checks for
// that before it signs.
pkey_ptr private_key(const char *name)
{
    const std::string pem = slurp(key_file(name));
    // The BIO reads straight from pem's memory without copying it, so pem is declared first and is
    // destroyed after it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// manifest_sign hands back only the signature line. The complete text that manifest_read takes is
// the body with that line after it, joined here with nothing between.
std::string signed_text(const std::string &body, const char *key)
{
    std::string line;
    std::string why;
    const pkey_ptr k = private_key(key);
    EXPECT_TRUE(k);
    EXPECT_EQ(manifest_sign(body, k.get(), line, why), 0) << why;
    return body + line;
}

// Sixty-four lower-case hex digits, the written length of a SHA-256. The parser tests have no
// files to hash, so the values themselves are arbitrary.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

// The path goes in as it stands, without manifest_escape, so callers can pass malformed paths such
// as "a//b". A path with a space would change the number of fields instead.
std::string file_line(const std::string &path, const std::string &sealed = hash_a,
                      const std::string &plain = hash_b)
{
    return "file " + path + " 0644 10 " + sealed + " " + plain + "\n";
}

const std::string key_line = "package-key 0123456789abcdef\n";

// One entry of each type, with every optional binding line and an image, so that a round trip
// touches each kind of line. The file's name holds a space, a newline and a byte that is not
// UTF-8, and the link repeats it as its target, so both fields need escaping.
manifest sample_manifest()
{
    manifest m;
    m.binding.package_key = "0123456789abcdef";
    m.binding.compatible = "cam-x1";
    m.binding.has_security_version = true;
    m.binding.security_version = 7;
    m.package_version = "1.0 beta";
    manifest_entry d;
    d.type = manifest_type::directory;
    d.path = "bin";
    d.mode = 0755;
    manifest_entry f;
    f.type = manifest_type::file;
    f.path = "bin/odd name\n\xff";
    // A set-user-ID mode, to show that the bits above 0777 survive the round trip.
    f.mode = 04755;
    f.size = 47;
    f.sealed.fill(1);
    f.plain.fill(2);
    manifest_entry l;
    l.type = manifest_type::link;
    l.path = "link";
    l.target = "bin/odd name\n\xff";
    // Already in manifest_path_less order: "bin", what is under it, then "link". The parser
    // refuses entries out of order, so an addition must keep to it.
    m.entries = {d, f, l};
    m.image.present = true;
    m.image.sealed_size = 88;
    m.image.plain_size = 66;
    m.image.sealed.fill(3);
    m.image.plain.fill(4);
    m.image.trailer = true;
    return m;
}

} // namespace

// Escapes and unescapes each string and expects the same bytes back. The escaped form may hold
// only '!' to '~', so no field can contain the space or newline that would split a line.
TEST(ManifestEscape, EveryByteButNulSurvives)
{
    std::string all;
    // Counts in an int, since a char could never reach 256. NUL is left out: the unescaper refuses
    // "%00", as the next test shows.
    for (int c = 1; c < 256; c++)
        all += static_cast<char>(c);
    for (const std::string &raw : {std::string("plain"), std::string("with space"),
                                   std::string("new\nline"), std::string("\xff\xfe not UTF-8 \xc3"),
                                   std::string("100%"), std::string("tab\tcr\r"), all}) {
        const std::string text = manifest_escape(raw);
        // Bytes above 0x7f fail this whether char is signed or not: they are either negative,
        // below ' ', or greater than '~'.
        for (const char c : text)
            EXPECT_TRUE(c > ' ' && c <= '~') << "escaped form of " << display_path(raw);
        std::string back;
        std::string why;
        ASSERT_EQ(manifest_unescape(text, back, why), 0) << why;
        EXPECT_EQ(back, raw);
    }
}

// Each path has exactly one accepted escaped form, so two different texts cannot stand for one
// name. "%41" would be 'A', which is written plainly, and "%0a" is refused for its lower-case
// digit. "%4" and "a%" end before both digits are there.
TEST(ManifestEscape, OneSpellingOnly)
{
    const struct {
        const char *text;
        const char *why;
    } cases[] = {
        {"%00", "NUL"},
        {"%0a", "bad escape"},
        {"%41", "need not be"},
        {"%4", "bad escape"},
        {"a%", "bad escape"},
        {"a b", "must be escaped"},
        {"a\nb", "must be escaped"},
        {"\x80", "must be escaped"},
    };
    for (const auto &c : cases) {
        std::string raw;
        std::string why;
        EXPECT_EQ(manifest_unescape(c.text, raw, why), -1) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

// Writing, parsing and writing again must give the same bytes. The single fields are checked as
// well, since a value dropped by both the writer and the parser would leave the two texts equal.
TEST(ManifestText, WritesAndParsesBack)
{
    const manifest m = sample_manifest();
    const std::string body = manifest_write_body(m);
    // "pkg-manifest 2\n" is 15 characters, so the version line must come first with nothing before
    // it.
    EXPECT_EQ(body.substr(0, 15), "pkg-manifest 2\n");
    manifest parsed;
    std::string why;
    ASSERT_EQ(manifest_parse_body(body, parsed, why), 0) << why;
    EXPECT_EQ(manifest_write_body(parsed), body);
    ASSERT_EQ(parsed.entries.size(), 3u);
    EXPECT_EQ(parsed.entries[1].path, "bin/odd name\n\xff");
    EXPECT_EQ(parsed.entries[1].mode, 04755u);
    EXPECT_EQ(parsed.entries[2].target, "bin/odd name\n\xff");
    EXPECT_EQ(parsed.package_version, "1.0 beta");
    EXPECT_EQ(parsed.binding.package_key, "0123456789abcdef");
    EXPECT_EQ(parsed.binding.compatible, "cam-x1");
    EXPECT_TRUE(parsed.binding.has_security_version);
    EXPECT_EQ(parsed.binding.security_version, 7u);
    EXPECT_TRUE(parsed.image.present && parsed.image.trailer);
}

// A security-version of 0 is different from no such line, which is why has_version is compared
// apart from the number. The cases also reach the upper limits: 4294967295 is the largest 32-bit
// value, and 64 characters is the longest compatible taken, 65 being refused below. The value
// "a%b" with its quotes comes back unchanged, so no unescaping is done on compatible.
TEST(ManifestParser, TakesTheBindingLines)
{
    // Each: the lines after the version, and what they bind.
    const struct {
        std::string lines;
        std::string compatible;
        bool has_version;
        std::uint32_t version;
    } cases[] = {
        {key_line, "", false, 0},
        {key_line + "compatible cam-x1\n", "cam-x1", false, 0},
        {key_line + "security-version 0\n", "", true, 0},
        {key_line + "compatible \"a%b\"\nsecurity-version 4294967295\npackage-version 3\n",
         "\"a%b\"", true, 4294967295u},
        {key_line + "compatible " + std::string(64, 'x') + "\n", std::string(64, 'x'), false, 0},
    };
    for (const auto &c : cases) {
        manifest m;
        std::string why;
        ASSERT_EQ(manifest_parse_body("pkg-manifest 2\n" + c.lines + "dir a 0755\n", m, why), 0)
            << c.lines << ": " << why;
        EXPECT_EQ(m.binding.package_key, "0123456789abcdef");
        EXPECT_EQ(m.binding.compatible, c.compatible) << c.lines;
        EXPECT_EQ(m.binding.has_security_version, c.has_version) << c.lines;
        EXPECT_EQ(m.binding.security_version, c.version) << c.lines;
        // The text must come back exactly: a line that was absent is not invented, and a version
        // of 0 is not dropped.
        EXPECT_EQ(manifest_write_body(m), "pkg-manifest 2\n" + c.lines + "dir a 0755\n");
    }
}

// '/' sorts before every other byte, which keeps a directory's contents directly behind it. In
// plain byte order "a b" would come before "a/b", since a space is 0x20 and '/' is 0x2f, and "a-c"
// before "a/z" likewise. The last case needs unsigned bytes: as a signed char, 0xff is -1 and
// would sort before 0x01.
TEST(ManifestText, OrderIsDepthFirst)
{
    EXPECT_TRUE(manifest_path_less("a", "a/b"));
    EXPECT_TRUE(manifest_path_less("a/b", "a b"));
    EXPECT_TRUE(manifest_path_less("a/z", "a-c"));
    EXPECT_TRUE(manifest_path_less("a-c", "b"));
    // A path is not less than itself, as std::sort and std::is_sorted require of their comparison.
    EXPECT_FALSE(manifest_path_less("a", "a"));
    EXPECT_TRUE(manifest_path_less("\x01", "\xff"));
}

// Each case is a body with one thing wrong and a part of the message it must give. Matching the
// message shows that the intended rule refused it and not an earlier one. Numbers have one
// spelling, so "05", "010" and "1e3" fail; 4294967296 is one past the 32-bit range. A doubled
// space makes an extra, empty field, and a carriage return stays in the last field, giving "bad
// mode". A name may appear once whatever the entry's type, so a link "a" after a directory "a" is
// a duplicate.
TEST(ManifestParser, Refuses)
{
    // A valid start, so that a case built on it fails at the line it adds.
    const std::string head = "pkg-manifest 2\n" + key_line;
    // The version line alone, for the cases where the package-key line itself is missing, late or
    // malformed.
    const std::string v2 = "pkg-manifest 2\n";
    std::string many = head;
    // The "<=" makes one entry more than the cap, 16385 against 16384.
    for (std::size_t i = 0; i <= manifest_entry_cap; i++) {
        char name[16];
        // Padding with zeros keeps the names in ascending text order: f000009 comes before
        // f000010, while f9 would come after f10. Without it the parser would refuse the body as
        // out of order before it reached the cap.
        std::snprintf(name, sizeof name, "f%06zu", i);
        many += file_line(name);
    }
    const struct {
        std::string body;
        const char *why;
    } cases[] = {
        {"", "empty"},
        {"pkg-manifest 1\n" + key_line, "unknown version 1: only version 2 is read"},
        {"pkg-manifest 3\n" + key_line, "unknown version 3"},
        {"pkg-manifest 2.0\n", "unknown version"},
        {"manifest 2\n", "not a manifest"},
        {"pkg-manifest 2", "no newline"},
        {v2, "no package-key line"},
        {v2 + "dir a 0755\n", "no package-key line"},
        {v2 + "compatible x\n" + key_line, "no package-key line"},
        {head + key_line, "a package-key line repeated or out of order"},
        {v2 + "package-key 0123456789ABCDEF\n", "bad package-key"},
        {v2 + "package-key 0123456789abcd\n", "bad package-key"},
        {v2 + "package-key 0123456789abcdef0\n", "bad package-key"},
        {v2 + "package-key  0123456789abcdef\n", "2 fields"},
        {head + "compatible a b\n", "2 fields"},
        {head + "compatible " + std::string(65, 'x') + "\n", "bad compatible"},
        {head + "compatible caf\xc3\xa9\n", "bad compatible"},
        {head + "compatible x\ncompatible y\n", "a compatible line repeated or out of order"},
        {head + "security-version 5\ncompatible x\n", "a compatible line repeated or out of"},
        {head + "package-version 1\nsecurity-version 5\n", "a security-version line repeated"},
        {head + "dir a 0755\ncompatible x\n", "a compatible line repeated or out of order"},
        {head + "security-version 05\n", "bad security-version"},
        {head + "security-version -1\n", "bad security-version"},
        {head + "security-version 4294967296\n", "bad security-version"},
        {head + "security-version 1e3\n", "bad security-version"},
        {head + "security-version \n", "2 fields"},
        {head + "dir /etc 0755\n", "absolute path"},
        {head + "dir .. 0755\n", "\"..\" in a path"},
        {head + "dir a 0755\n" + file_line("a/../b"), "\"..\" in a path"},
        {head + file_line("./a"), "\".\" in a path"},
        {head + "dir a 0755\n" + file_line("a//b"), "empty path component"},
        {head + file_line("a/"), "empty path component"},
        {head + file_line("a") + file_line("a"), "duplicate entry a"},
        {head + "dir a 0755\n" + "link a x\n", "duplicate entry a"},
        {head + file_line("b") + file_line("a"), "out of order"},
        {head + file_line("x/y"), "unlisted directory"},
        {head + file_line(".pkg-manifest"), "lists itself"},
        {head + "dir a 755\n", "bad mode"},
        {head + "dir a 0855\n", "bad mode"},
        {head + "file a 0644 010 " + hash_a + " " + hash_b + "\n", "bad size"},
        {head + "file a 0644 2147483648 " + hash_a + " " + hash_b + "\n", "bad size"},
        {head + file_line("a", std::string(64, 'A')), "bad SHA-256"},
        {head + file_line("a", hash_a.substr(1)), "bad SHA-256"},
        {head + file_line("install"), "not decrypted"},
        {head + "file a  0644 10 " + hash_a + " " + hash_b + "\n", "6 fields"},
        {head + "dir a 0755 \n", "3 fields"},
        {head + "dir a 0755\r\n", "bad mode"},
        {head + "link a\n", "3 fields"},
        {head + "frob a\n", "not a manifest line"},
        {head + "\n", "not a manifest line"},
        {head + "image 88 " + hash_a + " 66 " + hash_b + " trailer\n" + file_line("a"),
         "after the image"},
        {head + "image 88 " + hash_a + " 66 " + hash_b + " maybe\n", "trailer or no-trailer"},
        {head + "dir a 0755\npackage-version 2\n", "a package-version line repeated or out of"},
        {many, "more than 16384 entries"},
    };
    for (const auto &c : cases) {
        manifest m;
        std::string why;
        EXPECT_EQ(manifest_parse_body(c.body, m, why), -1) << c.body.substr(0, 80);
        EXPECT_NE(why.find(c.why), std::string::npos)
            << c.body.substr(0, 80) << ": " << why << " (expected " << c.why << ")";
        // Nothing half read may be left to a caller that ignores the result. With two lines for
        // "a", the first is good by itself, and still no entry remains.
        EXPECT_TRUE(m.entries.empty());
    }
}

// The text is one byte over the cap and has no signature line either. The message must be about
// the size, which shows that the size is looked at first.
TEST(ManifestParser, RefusesOversizedTextBeforeItsSignature)
{
    const std::string text = std::string(manifest_size_cap + 1, 'x');
    std::string_view body;
    manifest_signature sig;
    std::string why;
    EXPECT_EQ(manifest_split(text, body, sig, why), -1);
    EXPECT_NE(why.find("larger than"), std::string::npos) << why;
}

// A ring with both keys accepts a signature by either, so the signing key can change while
// manifests signed by the old one are still read. The second key failing against the ring of one
// shows that its success comes from the ring holding it. The third signer is in neither ring.
TEST(ManifestSignature, OneKeyAndTwoForARotation)
{
    const std::string body = manifest_write_body(sample_manifest());
    const keyring first = ring_of({"test-signing.pub"});
    const keyring both = ring_of({"test-trusted.pub"});
    // Both keys come from the one file, test-trusted.pub. If only one had loaded, the cases below
    // would fail for a reason that has nothing to do with signatures.
    ASSERT_EQ(both.size(), 2u);
    const struct {
        const char *signer;
        const keyring *ring;
        // A part of the refusal otherwise.
        const char *why; // empty: accepted
    } cases[] = {
        {"test-signing.key", &first, ""},
        {"test-signing.key", &both, ""},
        {"test-second.key", &both, ""},
        {"test-second.key", &first, "not trusted"},
        {"test-untrusted.key", &both, "not trusted"},
    };
    for (const auto &c : cases) {
        manifest m;
        std::string why;
        const int result = manifest_read(signed_text(body, c.signer), *c.ring, m, why);
        if (*c.why == '\0') {
            EXPECT_EQ(result, 0) << c.signer << ": " << why;
            EXPECT_EQ(m.entries.size(), 3u);
        } else {
            EXPECT_EQ(result, -1) << c.signer;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.signer << ": " << why;
        }
    }
}

// Each case starts from a signed text that would be accepted, or from the same body unsigned.
// Changes inside the text must fail the signature check. The signature line must also be whole,
// ending in its newline, and last: a line added after it is refused, not passed over.
TEST(ManifestSignature, RefusesWhatWasChangedAfterSigning)
{
    const keyring both = ring_of({"test-trusted.pub"});
    const std::string good =
        signed_text(manifest_write_body(sample_manifest()), "test-signing.key");
    std::string edited = good;
    // The first "0755" is the mode of "bin", which becomes 1755. That is still four octal digits,
    // so it is the signature that has to give the change away.
    edited[edited.find("0755")] = '1';
    // Takes off the newline and the last eight characters of the signature, then puts the newline
    // back. The line is still recognised as a signature line but its signature is cut short.
    std::string truncated = good.substr(0, good.size() - 9) + "\n";
    std::string unsigned_body = manifest_write_body(sample_manifest());
    std::string other_kind = good;
    // Both names are 17 characters long, so only the kind changes and the rest of the line stays
    // where it was.
    other_kind.replace(other_kind.find("ecdsa-p256-sha256"), 17, "ed25519-sha512-xx");
    const struct {
        std::string text;
        const char *why;
    } cases[] = {
        {edited, "does not match"},
        {truncated, "does not match"},
        {good.substr(0, good.size() - 1), "no signature line"},
        {unsigned_body, "no signature line"},
        {other_kind, "unknown signature kind"},
        {good + "dir z 0755\n", "no signature line"},
    };
    for (const auto &c : cases) {
        manifest m;
        std::string why;
        EXPECT_EQ(manifest_read(c.text, both, m, why), -1);
        EXPECT_NE(why.find(c.why), std::string::npos) << why << " (expected " << c.why << ")";
    }
}

// Sixteen hex digits are the first eight bytes of the digest. The private key must give the same
// value, so only its public half may enter the hash.
TEST(ManifestKeys, FingerprintOverTheDerPublicKey)
{
    // As `openssl pkey -pubin -outform DER | sha256sum` gives, its first 16 digits.
    const keyring ring = ring_of({"test-signing.pub"});
    // Fatal, because the next line indexes the ring.
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(public_key_fingerprint(ring[0].get()), "10f8d18dca452e5d");
    const pkey_ptr priv = private_key("test-signing.key");
    EXPECT_EQ(public_key_fingerprint(priv.get()), "10f8d18dca452e5d");
}

// The fingerprint has to be taken over one fixed encoding of the point. Hashing the key in the
// form it was loaded in would give a compressed copy a fingerprint of its own.
TEST(ManifestKeys, OneFingerprintWhateverTheKeysForm)
{
    // test-signing's point compressed: the same key, the same fingerprint,
    // and a signature by it checks against either form.
    const keyring compressed = ring_of({"test-compressed.pub"});
    ASSERT_EQ(compressed.size(), 1u);
    EXPECT_EQ(public_key_fingerprint(compressed[0].get()), "10f8d18dca452e5d");
    const pkey_ptr priv = private_key("test-signing.key");
    const std::string body = manifest_write_body(sample_manifest());
    std::string line;
    std::string why;
    ASSERT_EQ(manifest_sign(body, priv.get(), line, why), 0) << why;
    manifest m;
    // The signature was made with the private key, and the ring holds only the compressed public
    // key, so this shows that verifying does not depend on the form.
    EXPECT_EQ(manifest_read(body + line, compressed, m, why), 0) << why;
    // Asked again: the key itself keeps its form.
    EXPECT_EQ(public_key_fingerprint(compressed[0].get()), "10f8d18dca452e5d");
}

// Refuses other key types, other curves, private keys and text with no key in it. A good public
// key does not make up for a private key after it: one unsuitable block fails the whole call. The
// last case requires named curve parameters, since the same key with its curve spelt out would be
// encoded, and so fingerprinted, differently.
TEST(ManifestKeys, OnlyP256PublicKeys)
{
    const char ed25519[] = "-----BEGIN PUBLIC KEY-----\n"
                           "MCowBQYDK2VwAyEACAl9o2uae9SYzMpPSNfdVlP62wzfP3y3qq709kNFTE8=\n"
                           "-----END PUBLIC KEY-----\n";
    const char p384[] = "-----BEGIN PUBLIC KEY-----\n"
                        "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAExFpc0jClGGFHpVwcX+bRijjGPaEJQwqU\n"
                        "QdIvYVjI+/fPNSyrdWhfM4Yl+/xLi0+d0m0sFdIuwZ8/RF8dsJ3bdJqCwYJSis99\n"
                        "SFwtMVslcDGzpcgeectBw/n9o/CxOFUL\n"
                        "-----END PUBLIC KEY-----\n";
    const std::string private_pem = slurp(key_file("test-signing.key"));
    const struct {
        std::string pem;
        const char *why;
    } cases[] = {
        {ed25519, "not an EC P-256"},
        {p384, "not an EC P-256"},
        {"", "no public key"},
        {private_pem, "not a public key"},
        {slurp(key_file("test-signing.pub")) + private_pem, "not a public key"},
        // The test signing key with its curve spelt out: a second
        // fingerprint of the one key.
        {"-----BEGIN PUBLIC KEY-----\n"
         "MIIBSzCCAQMGByqGSM49AgEwgfcCAQEwLAYHKoZIzj0BAQIhAP////8AAAABAAAA\n"
         "AAAAAAAAAAAA////////////////MFsEIP////8AAAABAAAAAAAAAAAAAAAA////\n"
         "///////////8BCBaxjXYqjqT57PrvVV2mIa8ZR0GsMxTsPY7zjw+J9JgSwMVAMSd\n"
         "NgiG5wSTamZ44ROdJreBn36QBEEEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5\n"
         "RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9QIhAP////8AAAAA\n"
         "//////////+85vqtpxeehPO5ysL8YyVRAgEBA0IABFAXj0BqyNWAJ6sdfx8X3QSo\n"
         "aRs9aFCpC4WqztMZphbeZOSl1Mk2j33IyGPBzcfD0EMbck40C7v5Rud6Ijb1MiM=\n"
         "-----END PUBLIC KEY-----\n",
         "key 1 is not an EC P-256 key (explicit curve parameters)"},
    };
    for (const auto &c : cases) {
        keyring ring;
        std::string why;
        EXPECT_EQ(keyring_add_pem(c.pem, ring, why), -1) << c.pem;
        EXPECT_NE(why.find(c.why), std::string::npos) << why << " (expected " << c.why << ")";
    }
}

namespace {

// Notes the path of everything the walk reports and always goes on, so one problem does not hide
// what comes after it. The paths are copied into strings, so they stay valid once the visit has
// returned.
class order_visitor : public package_visitor {
  public:
    std::vector<std::string> paths;
    std::vector<std::string> troubles;
    walk_step visit(const walk_entry &e) override
    {
        paths.emplace_back(e.rel);
        return walk_step::go_on;
    }
    walk_step trouble(const walk_problem &p) override
    {
        troubles.emplace_back(p.rel);
        return walk_step::go_on;
    }
};

} // namespace

// Builds a tree whose names sort differently by plain bytes and by manifest_path_less, then walks
// it. Directory order on disk is arbitrary, so the expected list holds only if the walk sorts.
TEST(ManifestTree, WalksInTheManifestsOrder)
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char dir[] = "/tmp/manifest-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    // Parents come before their children, as mkdir makes one level only.
    for (const char *d : {"a", "a/x", "a-c", "b"})
        ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
    for (const char *f : {"a b", "a/x/y", "a/z", "b/\xff", ".pkg-manifest"})
        std::ofstream(root + "/" + f) << "x";
    // The target does not exist. The walk must report the link itself and not count the dangling
    // target as trouble.
    ASSERT_EQ(symlink("nowhere", (root + "/a/link").c_str()), 0);
    // Opening a FIFO for reading waits for a writer, so a walk that opened it in the ordinary way
    // would hang here.
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);

    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    order_visitor v;
    EXPECT_EQ(walk_package_tree(fd, v), 0);
    close(fd);
    // The manifest at the top is left out; the FIFO is met, never opened.
    const std::vector<std::string> expected = {"a",   "a/link", "a/x", "a/x/y",  "a/z",
                                               "a b", "a-c",    "b",   "b/\xff", "fifo"};
    EXPECT_EQ(v.paths, expected);
    EXPECT_TRUE(v.troubles.empty());
    // Checks the walk against the function that orders manifest entries, so the two cannot drift
    // apart even if the list above is edited.
    EXPECT_TRUE(std::is_sorted(
        v.paths.begin(), v.paths.end(),
        [](const std::string &x, const std::string &y) { return manifest_path_less(x, y); }));
    EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0);
}

// Links are followed through the manifest's entries, never on disk. A relative target starts from
// the link's own directory: check leads to bin/c, whose "../real" gives real. An absolute one
// counts only under /mnt/ramdisk/setup/, which stands for the top of the package. "../setup/real"
// is refused although it would come back in, since it climbs above the top first. Mode 0655 gives
// execution to the group but only 6, read and write, to the owner.
TEST(ManifestScripts, RunOnlyWhenTheirOwnerCanRunThem)
{
    // A tree as a manifest lists it; each case adds check, and the entries
    // it needs, and names what keeps check from running ("" when it runs).
    const auto dir = [](const char *path) {
        // Positional, in the order of the fields: type, path, mode, size, the sealed and plain
        // digests, target. A change to the order in manifest_entry has to be made here too.
        return manifest_entry{manifest_type::directory, path, 0755, 0, {}, {}, ""};
    };
    const auto file = [](const char *path, mode_t mode) {
        return manifest_entry{manifest_type::file, path, mode, 0, {}, {}, ""};
    };
    const auto link = [](const char *path, const char *target) {
        return manifest_entry{manifest_type::link, path, 0, 0, {}, {}, target};
    };
    const struct {
        const char *what;
        std::vector<manifest_entry> entries;
        const char *fault;
    } cases[] = {
        {"a file, 0755", {file("check", 0755)}, ""},
        {"a file, 0700", {file("check", 0700)}, ""},
        {"a file, 0644", {file("check", 0644)}, "mode 0644"},
        {"its group may run it, not its owner", {file("check", 0655)}, "mode 0655"},
        {"missing", {file("patch", 0755)}, "missing"},
        {"a directory", {dir("check")}, "a directory"},
        {"a link to a file",
         {dir("bin"), link("bin/c", "../real"), link("check", "bin/c"), file("real", 0755)},
         ""},
        {"a link to a file that cannot run",
         {link("check", "real"), file("real", 0644)},
         "mode 0644"},
        {"a link by the camera's path",
         {link("check", "/mnt/ramdisk/setup/bin/real"), dir("bin"), file("bin/real", 0755)},
         ""},
        {"a link through a linked directory",
         {dir("a"), file("a/real", 0755), link("b", "a"), link("check", "b/real")},
         ""},
        {"a link out of setup/", {link("check", "/bin/true")}, "a link out of setup/"},
        {"a link above setup/",
         {link("check", "../setup/real"), file("real", 0755)},
         "a link out of setup/"},
        {"a link to nothing", {link("check", "gone")}, "a link to nothing in the package"},
        {"a link to itself", {link("check", "check")}, "a loop of links"},
        {"a link to setup/ itself", {link("check", ".")}, "setup/ itself"},
        {"a path through a file",
         {link("check", "real/x"), file("real", 0755)},
         "a path through a file"},
    };
    for (const auto &c : cases) {
        manifest m;
        m.entries = c.entries;
        // The cases are written in the order that reads best, such as check before bin. A
        // manifest's entries are in path order, so they are put in it before script_fault sees
        // them.
        std::sort(m.entries.begin(), m.entries.end(),
                  [](const manifest_entry &a, const manifest_entry &b) {
                      return manifest_path_less(a.path, b.path);
                  });
        // An empty fault means an empty result. Otherwise "mode 0644" becomes "cannot run (mode
        // 0644): the package cannot install", and the whole message is compared.
        const std::string want = *c.fault == '\0' ? ""
                                                  : std::string("cannot run (") + c.fault +
                                                        "): the package cannot install";
        EXPECT_EQ(script_fault(m, "check"), want) << c.what;
    }
}

// Group write is reported even for group 0, with different words from those for another group.
// Write for others is reported first: 0777 with group 1000 names only the others. A symbolic
// link's 0777 is passed over, because Linux gives links that mode and does not use it for access.
TEST(ManifestModes, AnyGroupThatCanWriteIsNamed)
{
    const struct {
        mode_t mode;
        gid_t gid;
        const char *what;
    } cases[] = {
        {S_IFREG | 0755, 0, ""},
        {S_IFREG | 0775, 0, "mode 0775 and group 0: its group can write it"},
        {S_IFREG | 0775, 1000, "mode 0775 and group 1000: a group other than root's can write it"},
        {S_IFDIR | 0757, 0, "mode 0757: others can write it"},
        {S_IFDIR | 0777, 1000, "mode 0777: others can write it"},
        {S_IFLNK | 0777, 0, ""},
    };
    for (const auto &c : cases) {
        // Zeroed first, so the owner is 0 and only the mode and group differ between the cases.
        struct stat status = {};
        status.st_mode = c.mode;
        status.st_gid = c.gid;
        EXPECT_EQ(who_else_can_write(status), c.what) << std::oct << c.mode << " " << c.gid;
    }
}

namespace {

// The reads sha256_of_file makes, through the pread it is handed.
struct hash_reads {
    int count = 0;
    // Reads whose buffer did not start on a multiple of io_buffer_alignment.
    int misaligned = 0;
};
// A global, because recording_pread has pread's parameters and no room for a context. It is reset
// before each measured call.
hash_reads seen_reads;

// Notes the call and passes it on unchanged, so the hashing works on what the file really returns.
ssize_t recording_pread(int fd, void *data, size_t length, off_t offset)
{
    seen_reads.count++;
    if (reinterpret_cast<std::uintptr_t>(data) % io_buffer_alignment != 0)
        seen_reads.misaligned++;
    return pread(fd, data, length, offset);
}

} // namespace

// The hash of a file is its bytes' hash, read into a buffer on a page, and a
// read that comes back short is the last: a small file costs one read.
TEST(ManifestTree, HashOfAFileReadsUntilAShortRead)
{
    char name[] = "/tmp/manifest-hash-XXXXXX";
    const int fd = mkostemp(name, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name goes at once and the file lives on through fd, so nothing stays in /tmp however the
    // test ends.
    unlink(name);
    const std::size_t cap = hash_buffer_cap;
    // A read that fills the buffer cannot tell whether the file ends there, so exactly cap bytes
    // cost a second read, which returns 0. cap + 1 also takes two, the second giving one byte, and
    // 3 * cap + 5 takes three full reads and one of five bytes. An empty file still costs one.
    const struct {
        std::size_t size;
        int reads;
    } cases[] = {{0, 1}, {1, 1}, {4097, 1}, {cap - 1, 1}, {cap, 2}, {cap + 1, 2}, {3 * cap + 5, 4}};
    for (const auto &c : cases) {
        std::string bytes(c.size, '\0');
        // i * 131 alone repeats every 256 bytes, which would make all pages alike. The i / 4099
        // term shifts the pattern along the file, so a block read twice or in the wrong place
        // changes the hash.
        for (std::size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<char>(i * 131 + i / 4099);
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        struct stat status;
        ASSERT_EQ(fstat(fd, &status), 0);
        sha256_digest expected;
        // Hashes the bytes in memory with OpenSSL directly, which gives an answer that does not
        // depend on the reading being tested.
        ASSERT_EQ(
            EVP_Digest(bytes.data(), bytes.size(), expected.data(), nullptr, EVP_sha256(), nullptr),
            1);
        seen_reads = hash_reads();
        sha256_digest digest;
        std::uint64_t length = 0;
        ASSERT_EQ(sha256_of_file(fd, status, digest, length, recording_pread), 0) << c.size;
        EXPECT_EQ(length, c.size);
        EXPECT_TRUE(digest == expected) << c.size;
        EXPECT_EQ(seen_reads.count, c.reads) << c.size;
        EXPECT_EQ(seen_reads.misaligned, 0) << c.size;
    }
    // A file that grew since its status was taken is hashed to its end.
    const std::string grown(3 * 4096, 'g');
    ASSERT_EQ(ftruncate(fd, 0), 0);
    // Taken while the file is empty. The 12288 bytes written next must still be counted, so the
    // size in the status may not limit the reading.
    struct stat empty;
    ASSERT_EQ(fstat(fd, &empty), 0);
    ASSERT_EQ(pwrite(fd, grown.data(), grown.size(), 0), static_cast<ssize_t>(grown.size()));
    sha256_digest digest;
    std::uint64_t length = 0;
    ASSERT_EQ(sha256_of_file(fd, empty, digest, length), 0);
    EXPECT_EQ(length, grown.size());
    close(fd);
}

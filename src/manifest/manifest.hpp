// The signed manifest of a package: what pkg-seal --sign writes into the
// package and what a pkg-unpack built with trusted keys checks before it
// changes anything. Shared by both programs, so that they read and write one
// format. Every operation that can fail returns 0 or -1 and says why in a
// string; nothing here prints.
//
// The text, one entry a line, fields split by single spaces:
//
//   pkg-manifest 2
//   package-key FINGERPRINT                           (the key and IV sealed under)
//   compatible NAME                                   (optional: the camera model)
//   security-version N                                (optional)
//   package-version VERSION                           (optional, not checked)
//   dir PATH MODE
//   file PATH MODE SIZE SEALED-SHA256 PLAIN-SHA256
//   link PATH TARGET
//   image SEALED-SIZE SEALED-SHA256 PLAIN-SIZE PLAIN-SHA256 trailer|no-trailer
//   signature ecdsa-p256-sha256 KEY-FINGERPRINT DER-SIGNATURE-HEX
//
// PATH is relative to setup/; entries come in depth-first order, names sorted
// by their bytes (manifest_path_less), each below a directory listed before
// it. MODE is four octal digits, SIZE the plaintext size in decimal. The
// lines before the entries come in the order above, each at most once;
// FINGERPRINT is 16 lower-case hex digits, NAME printable ASCII without a
// space, N decimal within 32 bits. The signature covers every byte before its
// own line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/hex.hpp"
#include "base/ossl.hpp"
#include "format/sealed.hpp"

// Where the manifest lives: an ordinary sealed file at the top of setup/,
// not listed in itself.
constexpr const char manifest_name[] = ".pkg-manifest";
constexpr const char manifest_magic[] = "pkg-manifest";
constexpr int manifest_version = 2;

// Limits of the parser: a larger text or more entries is refused before any
// of it is trusted.
constexpr std::size_t manifest_size_cap = std::size_t{2} * 1024 * 1024;
constexpr std::size_t manifest_entry_cap = 16384;
constexpr std::size_t manifest_path_cap = 4095;
// pkg-unpack holds a file's length in an int.
constexpr std::uint64_t manifest_file_size_cap = 0x7fffffff;
constexpr std::size_t manifest_compatible_cap = 64;

enum class manifest_type { directory, file, link };

struct manifest_entry {
    manifest_type type = manifest_type::file;
    std::string path;       // raw bytes, relative to setup/
    mode_t mode = 0;        // permission bits with set-ID and sticky (directory, file)
    std::uint64_t size = 0; // plaintext size (file)
    sha256_digest sealed{}; // of the bytes as sealed (file)
    sha256_digest plain{};  // of the plaintext (file)
    std::string target;     // raw bytes (link)
};

struct manifest_image {
    bool present = false;
    std::uint64_t sealed_size = 0; // the trailer included
    sha256_digest sealed{};        // over the trailer too
    std::uint64_t plain_size = 0;
    sha256_digest plain{};
    bool trailer = false;
};

// What binds a package to the cameras it is for.
struct manifest_binding {
    std::string package_key; // fingerprint of the package key and IV sealed under
    std::string compatible;  // the camera model; empty: none
    bool has_security_version = false;
    std::uint32_t security_version = 0;
};

struct manifest {
    manifest_binding binding;
    std::string package_version; // empty: none
    std::vector<manifest_entry> entries;
    manifest_image image;
};

// The public keys a signature may come from; two allow a rotation.
using keyring = std::vector<pkey_ptr>;

// "0755": a mode as the manifest and messages spell it.
std::string mode_octal(mode_t mode);

// Every byte but NUL survives: bytes outside '!'..'~' and '%' itself become
// %XX (upper-case hex). unescape refuses NUL, lower-case hex and a byte that
// need not have been escaped, so every name has exactly one spelling.
std::string manifest_escape(std::string_view raw);
int manifest_unescape(std::string_view text, std::string &raw, std::string &why);

// A camera model as a manifest names it: 1 to manifest_compatible_cap bytes
// of printable ASCII, no space.
bool manifest_compatible_ok(std::string_view name);
// A security version: decimal without a sign or leading zeros, within 32
// bits.
bool manifest_parse_security_version(std::string_view text, std::uint32_t &version);

// The order of entries: component by component, so that a directory's
// contents follow it before its next sibling.
bool manifest_path_less(std::string_view a, std::string_view b);

// Size of the sealed form of a plaintext of size bytes.
std::uint64_t manifest_sealed_size(std::uint64_t size);

// The canonical text without the signature line.
std::string manifest_write_body(const manifest &m);

// Parses a body (everything before the signature line). Refuses, with the
// line number in why: an unknown version, a missing package-key line, lines
// before the entries out of order or repeated, lines that do not parse, absolute
// paths and "." or ".." components, duplicates and entries out of order,
// entries below an unlisted directory, more than the entry cap.
int manifest_parse_body(std::string_view body, manifest &m, std::string &why);

// Splits a whole manifest into its body and its signature line's fields.
struct manifest_signature {
    std::string fingerprint;
    std::vector<unsigned char> der;
};
int manifest_split(std::string_view text, std::string_view &body, manifest_signature &sig,
                   std::string &why);

// The signature line ("signature ...\n") over body, by key (EC P-256).
int manifest_sign(std::string_view body, EVP_PKEY *key, std::string &line, std::string &why);
// The same line for a DER signature made elsewhere by the key of fingerprint.
std::string manifest_signature_line(const std::string &fingerprint, const unsigned char *der,
                                    std::size_t length);

// Checks the signature over body against every key of the ring with the
// signature's fingerprint.
int manifest_check_signature(std::string_view body, const manifest_signature &sig,
                             const keyring &keys, std::string &why);

// The whole check of a manifest's text: size cap, signature, then the body.
int manifest_read(std::string_view text, const keyring &keys, manifest &m, std::string &why);

// The first 8 bytes of SHA-256 over the DER SubjectPublicKeyInfo, an EC
// point uncompressed (the same for a key read in compressed form), lower-case
// hex. Empty if it cannot be made.
std::string public_key_fingerprint(EVP_PKEY *key);

// Whether key is an EC key on the named curve P-256, the one kind a manifest
// is signed with; when it is not and why is given, why says so ("not an EC
// P-256 key", with the cause when it is one in explicit parameters).
bool is_p256_key(EVP_PKEY *key, std::string *why = nullptr);

// Adds every public key of a PEM text to ring; each must be P-256.
int keyring_add_pem(std::string_view pem, keyring &ring, std::string &why);
int keyring_load_file(const char *path, keyring &ring, std::string &why);

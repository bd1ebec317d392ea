// pkg-seal's signed manifest: --sign writes it into a sealed package,
// --pubkey checks it under --verify and --open.
//
// Both walk the tree with the walk pkg-unpack verifies with
// (manifest/tree.hpp), so that a manifest lists exactly what, and in the
// order, the camera compares; sealing keeps its own walk (seal_tree.hpp),
// which also finds leftovers, hard links and the entries left unsealed.
#pragma once

#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "manifest/tree.hpp"
#include "seal_key.hpp"
#include "seal_tree.hpp"

// Loads the private key to sign with: a PEM file or a URI that a provider of
// the crypto library's store takes; a pkcs11: URI is refused, pointing to
// --sign-out and --sign-in (seal_detached.hpp). Loaded before
// anything is sealed, so that a key that cannot be used changes nothing.
// Prints its fingerprint. Reports and returns null on failure.
[[nodiscard]] pkey_ptr load_signing_key(const char *uri);

// Leaves the manifest of an earlier signing out of what is sealed: it is
// replaced, never sealed a second time, and it does not count towards the
// double-seal guard. Returns whether there was one.
bool leave_out_manifest(std::vector<tree_entry> &entries);

// The flash image as pkg-seal holds it: its directory, open, and its name
// there; dir -1 when there is none.
struct image_place {
    int dir = -1;
    std::string name;
    std::string shown;
};

// The manifest's body (every byte its signature covers) of the sealed package
// in setup (shown as staging) and of the flash image at image, if any: the
// bytes --sign signs and --sign-out writes out. m brings the binding; the
// package key's fingerprint, the entries and the image are filled in. Names
// every entry it cannot list, and returns 0 or -1.
[[nodiscard]] int manifest_body_of(int setup, const std::string &staging, const image_place &image,
                                   bool trailer, const package_key &key, manifest &m,
                                   std::string &body);

// Seals text, a whole signed manifest of m, into setup as sign_package does;
// on 0, done holds the "signed ..." line naming the key fingerprint signer.
[[nodiscard]] int put_signed_manifest(int setup, const std::string &staging, const manifest &m,
                                      const std::string &text, const package_key &key,
                                      const std::string &signer, std::string &done);

// Writes the signed manifest of the sealed package (the staging directory
// setup, shown as staging; the flash image at image, if any) into setup,
// sealed under key, replacing one that is there. It is written under a
// temporary name (manifest_temp_prefix) and renamed into place, so that an
// interrupted run leaves the earlier manifest or the new one, never a part.
// Names every entry it cannot sign. The manifest binds the package to key
// (its fingerprint) and to what binding names. Returns 0 or -1; on 0, done
// holds the "signed ..." line, for the caller to print after its "sealed"
// lines.
[[nodiscard]] int sign_package(int setup, const std::string &staging, const image_place &image,
                               bool trailer, const package_key &key, EVP_PKEY *signing_key,
                               const manifest_binding &binding, std::string &done);

// Reads the sealed manifest below setup (shown as name) and decrypts it
// under key into text; the bytes as read into raw, when given. Returns 0, or
// -1 with the fault.
[[nodiscard]] int read_sealed_manifest(int setup, const std::string &name, const package_key &key,
                                       std::string &text, fault_list &faults,
                                       std::string *raw = nullptr);

// Removes the manifest of an earlier signing from a package just sealed
// again without --sign: it can no longer match. Says so.
void drop_stale_manifest(int setup, const std::string &staging);

// The model and the security version of a binding as pkg-seal shows them:
// "any" for a line the manifest leaves out.
std::string shown_model(const manifest_binding &b);
std::string shown_security_version(const manifest_binding &b);

// Prints what binding binds a package to, on standard output, one line
// each: "model: NAME", "security version: N", "package key: FINGERPRINT".
void print_binding(const manifest_binding &binding);

// What --verify asks of a signed package beyond its manifest, as a camera
// built with trusted keys would judge it.
struct camera_judgement {
    // The camera's model and security version, to judge the binding by;
    // null: the binding is neither shown nor judged (--open).
    const manifest_binding *camera = nullptr;
    // What the caller found in owners and modes.
    fault_list ownership;
};

// Checks a sealed package against its manifest and the public keys in
// pubkey_file: the signature, every entry, the flash image, and every
// plaintext under key; with judge, also as judge asks. Names every fault.
// Returns 0 when there is none, 1 otherwise.
[[nodiscard]] int check_signed_package(int setup, const std::string &staging,
                                       const image_place &image, bool trailer,
                                       const package_key &key, const char *pubkey_file,
                                       const camera_judgement *judge = nullptr);

// Checking a package as the camera would decrypt it: --verify, the guard
// against sealing twice, a package signed before, and what --sign refuses.
#pragma once

#include <cstddef>
#include <vector>

#include "manifest/tree.hpp"
#include "seal_key.hpp"
#include "seal_options.hpp"
#include "seal_package.hpp"

// Whether every file to be sealed decrypts cleanly already: then the package
// has most likely been sealed before, and a second layer would leave the
// camera with ciphertext. Returns -1 after a reported failure.
[[nodiscard]] int looks_sealed(const settings &s, const package &p,
                               const std::vector<target> &targets, const package_key &key,
                               bool *sealed);
// A package that holds the manifest of an earlier signing, sealed under
// key, is a sealed package: the files sealed as it lists them become
// entry_kind::as_signed (the flash image: image_as_signed), and are left as
// they are; new files and listed ones back in plaintext are sealed. A listed
// file that matches the manifest neither as sealed nor as plaintext may be
// a changed plaintext or damaged ciphertext: refused, unless --force, which
// seals it. So is a manifest that does not decrypt under key, unless it is
// plaintext (an opened package's). as_signed tells whether the manifest was
// taken. Returns 0 to go on, or the run's status after a report.
[[nodiscard]] int sort_out_signed(const settings &s, package &p, const package_key &key,
                                  bool &as_signed);
// Every file the camera would fail on, as --verify finds them: printed on
// standard output (--verify) or as notes (--open). Returns how many failed.
[[nodiscard]] std::size_t check_all(const std::vector<target> &targets, const settings &s,
                                    const package &p, const package_key &key, bool as_notes,
                                    std::size_t *count, std::size_t *unknown_key);
// --verify: every file the camera would decrypt, checked as it would be, and
// whatever an interrupted run left.
[[nodiscard]] int verify(const std::vector<target> &targets, const settings &s, const package &p,
                         const package_key &key);
// --open: names every file that would fail, then makes nothing; else the
// copy.
[[nodiscard]] int open_package_copy(const std::vector<target> &targets, const settings &s,
                                    const package &p, const package_key &key);
// The package's scripts that cannot run (script_fault), as the tree is
// listed, into faults; missing ones only when missing_too. Returns -1 after
// a report when a link cannot be read.
[[nodiscard]] int script_faults(const settings &s, const package &p, bool missing_too,
                                fault_list &faults);
// What --sign would refuse after sealing, refused before it: a mode that
// lets anyone but the owner write, special files, more entries than a
// manifest holds, and scripts that cannot run.
[[nodiscard]] int refuse_unsignable(const settings &s, const package &p);

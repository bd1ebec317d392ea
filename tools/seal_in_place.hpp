// Sealing in place, all or nothing.
#pragma once

#include <string>
#include <vector>

#include "seal_key.hpp"
#include "seal_options.hpp"
#include "seal_package.hpp"

// Every file is sealed into a new file beside it first, and every original
// keeps a second name (a hard link) until all of them have been replaced, so
// that a failure or a signal at any point puts the package back as it was: a
// half-sealed package would be sealed twice by the next attempt. The journal
// names both for a run killed outright. Returns the run's status.
[[nodiscard]] int seal_in_place(const std::vector<target> &targets, const settings &s,
                                const package &p, const package_key &key,
                                const std::string &fingerprint);

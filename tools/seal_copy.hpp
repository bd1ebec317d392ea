// --out and --open: the package copied into a new directory, which takes
// the asked-for name only once it is complete.
#pragma once

#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>

#include "seal_key.hpp"
#include "seal_options.hpp"
#include "seal_package.hpp"

// What a copy does with the files the camera decrypts.
using transform_fn = int (*)(int in, const std::string &in_name, const struct stat &status,
                             bool image, const settings &s, int out, const std::string &out_name,
                             const package_key &key);

[[nodiscard]] int seal_transform(int in, const std::string &in_name, const struct stat &status,
                                 bool image, const settings &s, int out,
                                 const std::string &out_name, const package_key &key);
[[nodiscard]] int open_transform(int in, const std::string &in_name, const struct stat &status,
                                 bool image, const settings &s, int out,
                                 const std::string &out_name, const package_key &key);
[[nodiscard]] int copy_transform(int in, const std::string &in_name, const struct stat &status,
                                 bool, const settings &, int out, const std::string &out_name,
                                 const package_key &);
// The package copied into a new directory beside s.out, which becomes s.out
// only once it is complete. Returns the run's status.
[[nodiscard]] int copy_package(const package &p, const settings &s, const package_key &key,
                               transform_fn transform, const char *verb, EVP_PKEY *signing_key);

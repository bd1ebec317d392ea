// The public keys a signed package must come from: the PEM file given to
// the build as PKG_TRUSTED_KEYS, built in as a generated source.
#pragma once

#include <cstddef>

extern const char trusted_keys_pem[];
extern const std::size_t trusted_keys_pem_length;

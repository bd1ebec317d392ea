// The sealed format both programs speak: every staged file is AES-256-CBC
// ciphertext with standard padding and no header, under one package key and
// IV; the flash image may carry a trailer that is never decrypted.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

constexpr int sealed_key_length = 32;
constexpr int sealed_iv_length = 16;
constexpr int sealed_block = 16;
// Zero bytes behind the flash image's ciphertext; the camera drops them.
constexpr int image_trailer_length = 8;

// The digest every check of a sealed file compares: SHA-256.
constexpr std::size_t sha256_length = 32;
using sha256_digest = std::array<unsigned char, sha256_length>;

// The top-level staged entries the camera leaves as they are, with all below
// them: it decrypts a path below the staging directory unless its first
// component is one of these.
constexpr std::string_view plain_top_entries[] = {"install", "release-list"};

// Whether the camera decrypts the entry at rel, a path below the staging
// directory ("bin/tool", "install").
bool is_decrypted_path(std::string_view rel);

// The flash image's one rule of its own: on a camera without the package
// verifier, the image ends in a trailer that is not ciphertext, and the
// decryption cuts it off with the padding.
#pragma once

// Whether this camera strips the flash image's trailer: only without the
// verifier.
[[nodiscard]] bool camera_strips_image_trailer();

// The ciphertext's length in the file path names, of length bytes: all of
// them, but the trailer for the flash image (the exact spelled path, as the
// device names it) on a camera that strips it. Negative for an image
// shorter than its trailer.
[[nodiscard]] long long ciphertext_length(const char *path, long long length);

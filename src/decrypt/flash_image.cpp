/*
 * Works out how much of a file is ciphertext; ciphertext_length asks the file system about the
 * verifier only after the path has matched.
 */
#include "decrypt/flash_image.hpp"

#include <cstring>
#include <unistd.h>

#include "format/camera.hpp"
#include "format/sealed.hpp"

bool camera_strips_image_trailer()
{
    return access(package_verifier_path, F_OK) != 0;
}

long long ciphertext_length(const char *path, long long length)
{
    if (std::strcmp(path, flash_image_path) == 0 && camera_strips_image_trailer())
        return length - image_trailer_length;
    return length;
}

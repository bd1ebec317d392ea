// pkg-seal: the producer's side of pkg-unpack. Seals an upgrade package:
// every staged file and the flash image become AES-256-CBC ciphertext under
// the package key, exactly as `openssl enc -aes-256-cbc -K -iv` writes it;
// checks a sealed package the way the camera will decrypt it; opens one for
// inspection. A host tool; it never goes onto a camera.
//
// It may run as root on a tree that another user can write to: below the
// staging directory every name is reached through directory descriptors
// (seal_tree.hpp), never resolved as a whole path. The work is in the
// library (seal_run.hpp), which the tests link too.
#include "seal_run.hpp"

int main(int argc, char *argv[])
{
    return pkg_seal_main(argc, argv);
}

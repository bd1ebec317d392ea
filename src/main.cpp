// pkg-unpack: decrypts a staged firmware upgrade package in place and hands
// over to the package's own check and patch scripts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "package/package.hpp"
#include "services.hpp"

namespace {

int decrypt_only = 0;

constexpr const char remount_command[] = "mount /mnt/ramdisk -o remount,size=2G";
constexpr const char handoff_command[] = "/mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch";

} // namespace

int main(int argc, char *argv[])
{
    stop_services();
    if (std::system(remount_command) == -1) {
        // Not examined: the run goes on with the RAM disk as it was.
    }
    if (argc > 1 && std::strcmp(argv[1], "-d") == 0)
        decrypt_only = 1;

    if (build_package_key(&package_key, &package_iv) != 0)
        return -1;
    crypto_setup();
    decrypt_tree(staging_dir);
    decrypt_file_in_place(flash_image_path);
    crypto_teardown();

    if (decrypt_only)
        return 0;
    // Buffered messages would be lost with the process image.
    std::fflush(stdout);
    execl("/bin/sh", "sh", "-c", handoff_command, static_cast<char *>(nullptr));
    return 0;
}

// The camera's fixed layout, which both programs take as given: where a
// package is staged, where the run keeps its state, and the limits of every
// package. pkg-seal refuses what a camera would.
#pragma once

#include <cstddef>
#include <string_view>

// The RAM disk the package is staged in, and the names in it.
constexpr const char ramdisk_path[] = "/mnt/ramdisk";
constexpr const char setup_name[] = "setup";
constexpr const char flash_image_name[] = "flash.bin";
constexpr const char staging_dir[] = "/mnt/ramdisk/setup";
constexpr const char flash_image_path[] = "/mnt/ramdisk/flash.bin";
// The package archive the upgrade unpacked; the run deletes it for room.
constexpr const char package_archive[] = "/mnt/ramdisk/flash.pkg";
// Staged files that are never sealed.
constexpr const char excluded_install[] = "/mnt/ramdisk/setup/install";
constexpr const char excluded_release_list[] = "/mnt/ramdisk/setup/release-list";
// The run's own state directory on the RAM disk, and its hand-off record as
// messages name it.
constexpr const char state_dir_path[] = "/mnt/ramdisk/.pkg-unpack";
constexpr const char handoff_record_path[] = "/mnt/ramdisk/.pkg-unpack/handoff";
// What the run has the shell do: make room on the RAM disk, and hand over
// to the package's own scripts.
constexpr const char remount_command[] = "mount /mnt/ramdisk -o remount,size=2G";
constexpr const char handoff_shell[] = "/bin/sh";
constexpr const char handoff_command[] = "/mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch";
// Present on a camera that checks packages itself: its flash image then
// carries no trailer.
constexpr const char package_verifier_path[] = "/usr/bin/verify_pkg";

// The camera holds a full path in a 1024-byte buffer: 1023 bytes and the NUL.
constexpr std::size_t camera_path_limit = 1023;
// Where the camera walks, with the slash that joins a path below it.
constexpr std::string_view camera_staging_prefix = "/mnt/ramdisk/setup/";
// The longest path below the staging directory that the camera takes.
constexpr std::size_t package_path_limit = camera_path_limit - camera_staging_prefix.size();

// pkg-unpack's exit statuses, as the camera's upgrade machinery reads them.
// Besides these: 0 done, -1 (255) when the key material cannot be built,
// and after the hand-off whatever the package's scripts end with.
#pragma once

// The package is not exactly as signed, or changed after its verification.
constexpr int package_refused_status = 65;
// Started without standard descriptors: the first file opened would
// become one.
constexpr int no_standard_descriptors_status = 71;
// A camera built with trusted keys that cannot keep its records: it could
// not prove a file's state later, so it changes nothing.
constexpr int records_unavailable_status = 73;
// A file was left part decrypted: no hand-off.
constexpr int part_decrypted_status = 74;
// The run stood back: another run or its hand-off in progress, or no lock
// to be had.
constexpr int run_busy_status = 75;
// The hand-off could not start the shell.
constexpr int handoff_failed_status = 127;

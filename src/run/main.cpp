// pkg-unpack: decrypts a staged firmware upgrade package in place and hands
// over to the package's own check and patch scripts.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/output.hpp"
#include "decrypt/package.hpp"
#include "decrypt/verification.hpp"
#include "format/camera.hpp"
#include "run/build_line.hpp"
#include "run/context.hpp"
#include "run/exit_status.hpp"
#include "run/guard.hpp"
#include "run/services.hpp"
#include "state/records.hpp"
#include "state/state_dir.hpp"

namespace {

int decrypt_only = 0;

// The run's status once the decryption is over: 0 to go on to the hand-off.
int decryption_status(int part_decrypted, accepted_package *accepted)
{
    const int changed = recheck_summary(accepted);
    // A half-decrypted file must never reach the package's scripts.
    if (part_decrypted > 0)
        to_stderr("Run incomplete: %d file%s left part decrypted, no hand-off\n", part_decrypted,
                  part_decrypted == 1 ? "" : "s");
    // Read again as it was decrypted, a file was not what had been verified:
    // this refusal comes first, since a retry cannot mend it.
    if (changed > 0)
        return package_refused_status;
    return part_decrypted > 0 ? part_decrypted_status : 0;
}

void remount_ramdisk()
{
    // Not examined: the run goes on with the RAM disk as it was.
    static_cast<void>(std::system(remount_command));
}

// The run's records in its state directory, with a mark's room for each
// file of the package.
expected<void> open_run_records(run_context &run)
{
    return open_records(run.recs, run.state.fd.get(), package_mark_room());
}

} // namespace

int main(int argc, char *argv[])
{
    // The build line is never printed, only read from the file: this use
    // keeps it in the program, whatever the compiler, linker or strip drop.
    asm volatile("" : : "r"(pkg_unpack_build_line));
    // Each message leaves as it is printed, in order with standard error,
    // and none is lost when the run is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (guard_standard_descriptors() != 0)
        return no_standard_descriptors_status;
    launcher_signals launcher;
    guard_signals(&launcher);
    // Before anything changes: a second run must leave the first one's work,
    // and the scripts it handed over to, alone.
    run_context run;
    run.state = open_run_state_dir(state_dir_path);
    if (run.lock.emplace(run.state, state_dir_path).refused())
        return run_busy_status;
    if (run.handoff.emplace(run.state.fd.get()).refused())
        return run_busy_status;
    // Built with trusted keys: a package that is not exactly as signed is
    // refused before anything changes.
    const int verified = verify_before_changes(run.accepted);
    if (verified != 0)
        return verified < 0 ? -1 : package_refused_status;
    // Such a camera could not prove a file's state later without its
    // records: it refuses before anything changes, once the remount's room
    // is tried.
    if (records_required()) {
        expected<void> opened = open_run_records(run);
        if (!opened) {
            remount_ramdisk();
            opened = open_run_records(run);
        }
        if (!opened) {
            records_refused(opened.fault().code, package_mark_room());
            return records_unavailable_status;
        }
    }

    stop_services();
    remount_ramdisk();
    if (argc > 1 && std::strcmp(argv[1], "-d") == 0)
        decrypt_only = 1;

    if (package_key == nullptr && build_package_key(&package_key, &package_iv) != 0)
        return -1;
    // Without its records every file is decrypted all the same, and the run
    // says once what that costs. Records it has but cannot make room in
    // still count for every file they name; a new file that finds no room
    // says so then.
    if (!records_ready(run.recs)) {
        const expected<void> opened = open_run_records(run);
        if (!opened && !records_ready(run.recs))
            records_lost(run.recs, opened.fault().code);
    }
    crypto_setup();
    // Each file's failure is said as it ends and counted in the tallies.
    static_cast<void>(decrypt_tree(run.decrypting(), run.walked, staging_dir));
    static_cast<void>(decrypt_file_in_place(run.decrypting(), run.walked, flash_image_path));
    const int part_decrypted = decryption_summary(run.tallies);
    close_records(run.recs);
    crypto_teardown();
    const int ended = decryption_status(part_decrypted, run.accepted.get());
    if (ended != 0)
        return ended;

    if (decrypt_only)
        return 0;
    run.handoff->record_self();
    prepare_handoff(launcher);
    execl(handoff_shell, "sh", "-c", handoff_command, static_cast<char *>(nullptr));
    const int err = errno;
    to_stderr("Hand-off failed: %s (%d:%s)\n", handoff_shell, err, std::strerror(err));
    return handoff_failed_status;
}

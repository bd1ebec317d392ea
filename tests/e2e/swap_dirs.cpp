// Test-only helper: exchanges two names (a directory and a symbolic link) with
// renameat2(RENAME_EXCHANGE) as fast as it can, as a process that can write
// into the staging tree might during a run. Writes its pid to PIDFILE once
// running; on SIGTERM prints how many exchanges it made and exits 0.
//
//   swap_dirs A B PIDFILE
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_term(int)
{
    stop = 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: swap_dirs A B PIDFILE\n");
        return 2;
    }
    std::signal(SIGTERM, on_term);
    FILE *pid = std::fopen(argv[3], "we");
    if (pid == nullptr || std::fprintf(pid, "%d\n", static_cast<int>(getpid())) < 0 ||
        std::fclose(pid) != 0) {
        std::fprintf(stderr, "swap_dirs: %s: %s\n", argv[3], std::strerror(errno));
        return 1;
    }
    unsigned long swaps = 0;
    while (stop == 0) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            std::fprintf(stderr, "swap_dirs: %s, %s: %s\n", argv[1], argv[2], std::strerror(errno));
            return 1;
        }
        swaps++;
    }
    std::printf("%lu\n", swaps);
    return 0;
}

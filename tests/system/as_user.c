/* Runs a command as another user in one group alone, inside the test guest,
 * whose BusyBox setpriv takes no user or group:
 *
 *   as-user UID GID COMMAND [ARG...]
 *
 * Exits 77 when the kernel refuses the change (the case is then skipped),
 * 127 when COMMAND cannot run. */
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: as-user UID GID COMMAND [ARG...]\n");
        return 2;
    }
    const uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
    const gid_t gid = (gid_t)strtoul(argv[2], NULL, 10);
    /* The groups first: once the user is changed, they cannot be. */
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        perror("as-user");
        return 77;
    }
    execvp(argv[3], argv + 3);
    perror(argv[3]);
    return 127;
}

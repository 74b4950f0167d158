// A service user racing run-unit's folder step: run as `folder_swapper UID
// GID DIR TARGET`, it takes that user and group, makes DIR/sub a folder of
// its own (mode 0700, so that run-unit has a mode to change) and DIR/link a
// link to TARGET, then swaps the two names for ever with one atomic
// exchange after another, putting the folder's mode back each time. A
// folder step that checks a path and then changes it by path follows the
// link sooner or later.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    uid_t uid = static_cast<uid_t>(atoi(argv[1]));
    gid_t gid = static_cast<gid_t>(atoi(argv[2]));
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return 3;
    int dir = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 4;
    unlinkat(dir, "link", 0);
    if (mkdirat(dir, "sub", 0700) != 0 && fchmodat(dir, "sub", 0700, 0) != 0) return 5;
    if (symlinkat(argv[4], dir, "link") != 0) return 6;
    const char *where = "sub";   // the folder's name now
    for (;;) {
        fchmodat(dir, where, 0700, 0);
        if (renameat2(dir, "sub", dir, "link", RENAME_EXCHANGE) != 0) return 7;
        where = where[0] == 's' ? "link" : "sub";
    }
}

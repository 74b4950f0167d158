/*
 * Opens a path, then checks the type on the descriptor rather than the path, so a file swapped in
 * between cannot pass unchecked.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_regular_file(const char *path, int flags, int mode, int *not_regular) {
    if (not_regular) *not_regular = 0;
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (not_regular) *not_regular = 1;
        close(fd);
        return -1;
    }
    return fd;
}

// The standard descriptors of pid 1 itself: /dev/null, never closed, so
// that no file pid 1 opens lands on them.
#include <fcntl.h>
#include <unistd.h>

#include "core/core.h"

void hold_null_on_standard_descriptors(int replace) {
    int null = open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; fd++) {
        if (fd == null) continue;
        if (replace || fcntl(fd, F_GETFD) < 0) dup2(null, fd);
    }
    if (null > 2) {
        close(null);
    } else {
        // Opened onto a closed standard descriptor: it stays there, and
        // children and a re-exec inherit it as they would the others.
        fcntl(null, F_SETFD, 0);
    }
}

// The console's opening and writing. Nothing here keeps it open.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/state.h"
#include "system/system.h"

int console_open(int flags) {
    int fd = -1;
    for (int attempt = 0; attempt < 5; attempt++) {
        // Never pid 1's controlling terminal, whatever the caller asked.
        if (console_device) fd = open(console_device, flags | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) break;
        usleep(100);
    }
    if (fd < 0) return fd;
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
    return fd;
}

void console_write(const char *text) {
    int fd = console_open(O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t written = write(fd, text, strlen(text));
    (void)written;
    close(fd);
}

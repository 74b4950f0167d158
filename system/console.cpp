// The console: its choice along the fall-back chain, its opening and
// writing. Nothing here keeps it open.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/state.h"
#include "system/system.h"

static char path_console[] = "/dev/console";
static char path_tty0[] = "/dev/tty0";
static char path_null[] = "/dev/null";

static int can_open(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

void console_select() {
    char *candidate;
    int console_tried = 0;
    if (console_override) {
        candidate = console_override;
    } else if (getenv("CONSOLE")) {
        candidate = getenv("CONSOLE");
    } else {
        candidate = path_console;
        console_tried = 1;
    }
    if (can_open(candidate)) {
        console_device = candidate;
        return;
    }
    if (!console_tried && can_open(path_console)) {
        console_device = path_console;
        return;
    }
    if (can_open(path_tty0)) {
        console_device = path_tty0;
        return;
    }
    console_device = path_null;
}

int console_open(int flags) {
    int fd = -1;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (console_device) fd = open(console_device, flags | O_NONBLOCK);
        if (fd >= 0) break;
        usleep(100);
    }
    if (fd < 0) return fd;
    if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
    return fd;
}

void console_write(const char *text) {
    int fd = console_open(O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    ssize_t written = write(fd, text, strlen(text));
    (void)written;
    close(fd);
}

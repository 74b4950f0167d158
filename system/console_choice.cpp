// The choice of the console along the fall-back chain: an override set
// over the control channel, then CONSOLE, /dev/console, /dev/tty0 and
// /dev/null. It sits above logging, since a refused path is reported.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/state.h"
#include "system/system.h"

static char path_console[] = "/dev/console";
static char path_tty0[] = "/dev/tty0";
static char path_null[] = "/dev/null";

static int can_open(const char *path) {
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// Why `path` cannot be the console, or null; *opened tells whether it
// opened at all. One open per candidate, as for the fixed paths.
static const char *inspect_console_path(const char *path, int *opened) {
    // Without O_NOCTTY a terminal would become pid 1's controlling terminal
    // (it leads a session and has none), and without O_NONBLOCK a serial
    // line would wait for its carrier.
    *opened = 0;
    int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    *opened = 1;
    struct stat status;
    int looked = fstat(fd, &status);
    int error = errno;
    close(fd);
    if (looked != 0) return strerror(error);
    // Each message would land at offset 0 of a file, and children would get
    // it read-write on 0-2; a FIFO or a disk is no console either.
    if (!S_ISCHR(status.st_mode)) return "not a character device";
    return nullptr;
}

const char *console_path_problem(const char *path) {
    int opened;
    return inspect_console_path(path, &opened);
}

// console_select runs after every request read; a refused CONSOLE value is
// reported once per path instead of each time.
static void report_refused(const char *path, const char *problem) {
    static char reported[128];
    if (strncmp(reported, path, sizeof reported) == 0) return;
    snprintf(reported, sizeof reported, "%s", path);
    log_event(LOG_TO_BOTH, "can't use %s as console: %s", path, problem);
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
    if (console_tried) {
        if (can_open(candidate)) {
            console_device = candidate;
            return;
        }
    } else {
        // A path that does not open goes down the chain silently (a console
        // may come and go); one that opens but is no character device is
        // refused and reported.
        int opened;
        const char *problem = inspect_console_path(candidate, &opened);
        if (!problem) {
            console_device = candidate;
            return;
        }
        if (opened) report_refused(candidate, problem);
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

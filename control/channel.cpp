// The supervisor's end of /dev/initctl: keeps the FIFO open on descriptor
// 10, waits a bounded time for request records and carries them out.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/helpers.h"
#include "control/control.h"
#include "core/signals.h"
#include "system/system.h"
#include "table/table.h"

constexpr int CHANNEL_WAIT_SECONDS = 5;
constexpr int CONSOLE_PATH_ROOM = CONTROL_DATA_SIZE - CONTROL_CONSOLE_OFFSET;   // 128

// True while control_fd still refers to the FIFO that stands at the path.
// A FIFO that was removed or replaced keeps working for whoever holds it,
// but no client can reach it any more.
static int channel_still_current() {
    struct stat held, at_path;
    if (fstat(control_fd, &held) != 0) return 0;
    if (stat(CONTROL_PATH, &at_path) != 0) return 0;
    return held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino;
}

// A FIFO that anyone but root may write to lets that user change the run
// level and the children's variables.
static int channel_is_private(const struct stat *status) {
    return status->st_uid == 0 && (status->st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Set once something in the FIFO's place has been reported, so that a
// thing that cannot be replaced is reported once and not at every wake-up.
static int reported_in_the_way = 0;

// Something that is not a FIFO stands at the path: clients would write
// into it, or fail, and no request would reach pid 1. The path is the
// supervisor's, so what stands there (a file, a link, a device node) is
// removed (a link, not what it points to) and a FIFO made in its place; a
// directory is left and reported.
static void replace_what_is_in_the_way() {
    if (unlink(CONTROL_PATH) == 0 && mkfifo(CONTROL_PATH, 0600) == 0) {
        log_event(LOG_TO_BOTH, "%s is not a fifo: made a new one", CONTROL_PATH);
        return;
    }
    if (reported_in_the_way) return;
    reported_in_the_way = 1;
    log_event(LOG_TO_BOTH, "%s is not a fifo and cannot be replaced: %s", CONTROL_PATH, strerror(errno));
}

// Opens what stands at the path, if it is a FIFO, never as a controlling
// terminal and never blocking; what is no FIFO is replaced first. Returns
// the descriptor, or -1 when nothing opens.
static int open_fifo_at_path(struct stat *status) {
    // Looked at before the open: opening a device can have side effects.
    if (stat(CONTROL_PATH, status) == 0 && !S_ISFIFO(status->st_mode)) replace_what_is_in_the_way();
    // Read and write: the supervisor is then a writer of its own FIFO, so it
    // never sees end of file and the open never waits for a client.
    int fd = open(CONTROL_PATH, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, status) != 0 || !S_ISFIFO(status->st_mode)) {
        // Swapped between the look and the open: the next attempt sees it.
        close(fd);
        return -1;
    }
    reported_in_the_way = 0;
    return fd;
}

// Opens the FIFO onto CONTROL_FD. Returns 0, or -1 when the channel cannot
// be used now; the caller then sleeps until a signal.
static int open_channel() {
    control_fd = -1;
    struct stat status;
    int fd = open_fifo_at_path(&status);
    if (fd < 0) return -1;
    if (!channel_is_private(&status)) {
        // Mending the mode would not shut out a writer that already holds
        // it open: a new FIFO takes its place.
        log_event(LOG_TO_BOTH, "%s is writable by others (owner %d, mode %o): made a new one", CONTROL_PATH,
                  (int)status.st_uid, (unsigned)(status.st_mode & 07777));
        close(fd);
        if (unlink(CONTROL_PATH) != 0 || mkfifo(CONTROL_PATH, 0600) != 0) {
            log_event(LOG_TO_BOTH, "can't make %s: %s", CONTROL_PATH, strerror(errno));
            return -1;
        }
        fd = open_fifo_at_path(&status);
        if (fd < 0) return -1;
        if (!channel_is_private(&status)) {
            close(fd);
            return -1;
        }
    }
    if (fd != CONTROL_FD) {
        int moved = dup3(fd, CONTROL_FD, O_CLOEXEC);
        close(fd);
        if (moved != CONTROL_FD) return -1;
    }
    control_fd = CONTROL_FD;
    return 0;
}

// The path starts at a fixed place near the end of the record; it is taken
// only when its terminating NUL lies inside the record. A record without one
// is malformed and changes nothing, so the override never runs past the
// record nor turns into a path the sender did not finish.
static void set_console_from_request(const control_request *request) {
    const char *path = request->data + CONTROL_CONSOLE_OFFSET;
    if (strnlen(path, CONSOLE_PATH_ROOM) == CONSOLE_PATH_ROOM) return;
    if (path[0]) {
        // A file would have every message written over its start; the
        // console in use stays.
        const char *problem = console_path_problem(path);
        if (problem) {
            log_event(LOG_TO_BOTH, "can't use %s as console: %s", path, problem);
            return;
        }
    }
    // The copy is made before the old text goes: console_device may point at
    // it, and anything logged meanwhile still finds a live string.
    char *replacement = path[0] ? dup_string(path) : nullptr;
    char *old = console_override;
    console_override = replacement;
    free(old);
    console_select();
}

int handle_control_read(const unsigned char *bytes, int got) {
    // Whoever writes to the channel may just have changed the console.
    console_select();

    // A short read leaves the rest of the record zero, as the server's own
    // buffer does.
    unsigned char wire[CONTROL_REQUEST_SIZE] = {};
    if (got > 0) memcpy(wire, bytes, got < CONTROL_REQUEST_SIZE ? got : CONTROL_REQUEST_SIZE);
    control_request request;
    unpack_request(wire, &request);
    if (got != CONTROL_REQUEST_SIZE || request.magic != CONTROL_MAGIC) {
        log_event(LOG_TO_BOTH, "got bogus initrequest");
        return 0;
    }

    switch (request.opcode) {
    case REQ_SET_LEVEL:
        kill_delay = bounded_kill_delay(request.delay);
        apply_level_request(request.level);
        return 1;
    case REQ_POWER_FAIL:
        kill_delay = bounded_kill_delay(request.delay);
        mark_power_entries('F');
        return 1;
    case REQ_POWER_FAIL_NOW:
        kill_delay = bounded_kill_delay(request.delay);
        mark_power_entries('L');
        return 1;
    case REQ_POWER_OK:
        kill_delay = bounded_kill_delay(request.delay);
        mark_power_entries('O');
        return 1;
    case REQ_SET_ENV:
        // Variables start nothing, so further requests are served now.
        set_extra_env(request.data, CONTROL_DATA_SIZE);
        return 0;
    case REQ_SET_CONSOLE:
        set_console_from_request(&request);
        return 1;
    default:
        log_event(LOG_TO_BOTH, "got unimplemented initrequest.");
        return 0;
    }
}

void serve_control_channel() {
    struct stat status;
    if (stat(CONTROL_PATH, &status) != 0 && errno == ENOENT) mkfifo(CONTROL_PATH, 0600);

    if (control_fd >= 0 && !channel_still_current()) {
        close(control_fd);
        control_fd = -1;
    }
    if (control_fd < 0 && open_channel() != 0) {
        pause_for_signal();
        return;
    }

    for (;;) {
        // A signal recorded before the wait ends it at once; one that comes
        // during it interrupts it: the loop then does the signal's work now.
        int ready = wait_for_input(control_fd, CHANNEL_WAIT_SECONDS);
        if (ready == 0 || ready == -1) return;
        if (ready < 0) continue;

        unsigned char wire[CONTROL_REQUEST_SIZE] = {};
        ssize_t got = read(control_fd, wire, sizeof wire);
        if (got == 0) {
            close(control_fd);
            control_fd = -1;
            return;
        }
        if (got < 0) {
            if (errno == EINTR) return;
            log_event(LOG_TO_BOTH, "error reading initrequest");
            continue;
        }

        if (handle_control_read(wire, (int)got) == 0) continue;

        // The request closed the channel itself (a re-exec that did not take
        // place): it is opened again now. Waiting for a signal first could
        // leave it closed for good: the only one due, the end of the state
        // writer, matches no entry and may have come already.
        if (control_fd < 0 && open_channel() != 0) pause_for_signal();
        return;
    }
}

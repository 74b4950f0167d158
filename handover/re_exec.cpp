// Re-exec in place: pid 1 executes a fresh image of its program file and
// hands its state over through a pipe whose read end survives the exec on
// a fixed descriptor, so no child is lost and nothing is restarted.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "core/signals.h"
#include "handover/handover.h"
#include "system/system.h"
#include "table/table.h"

const char state_signature[] = "12567362";
constexpr int SIGNATURE_LENGTH = 8;
static_assert(sizeof state_signature == SIGNATURE_LENGTH + 1, "the signature is 8 characters");

// Re-executing while the machine halts, reboots or boots would only get in
// the way of what those stages are doing.
constexpr char REEXEC_LEVELS[] = "S12345";

int open_state_pipe(int read_fd) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    // pipe hands out the lowest free numbers, which may include read_fd
    // itself: the write end must not sit there when the read end is moved
    // over it, and a read end already in place must not be closed.
    // A read end that cannot reach read_fd counts as no pipe at all: the
    // new image would not find it and would boot afresh over the running
    // children.
    if (ends[1] == read_fd) {
        int moved = fcntl(ends[1], F_DUPFD, read_fd + 1);
        close(ends[1]);
        if (moved < 0) {
            close(ends[0]);
            return -1;
        }
        ends[1] = moved;
    }
    if (ends[0] != read_fd) {
        int placed = dup2(ends[0], read_fd);
        close(ends[0]);
        if (placed != read_fd) {
            close(ends[1]);
            return -1;
        }
    }
    fcntl(ends[1], F_SETFD, 1);
    fcntl(read_fd, F_SETFD, 0);
    ssize_t written = write(ends[1], state_signature, SIGNATURE_LENGTH);
    (void)written;
    return ends[1];
}

int state_pipe_ready(int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval no_wait = {0, 0};
    if (select(fd + 1, &readable, nullptr, nullptr, &no_wait) != 1) return 0;
    char received[SIGNATURE_LENGTH];
    if (read(fd, received, SIGNATURE_LENGTH) < SIGNATURE_LENGTH) return 0;
    return strncmp(received, state_signature, SIGNATURE_LENGTH) == 0;
}

extern "C" __attribute__((visibility("default"))) void re_exec() {
    if (run_level == '\0' || !strchr(REEXEC_LEVELS, run_level)) return;
    alarm(0);

    // From here to the exec no handler may run: a signal that arrives stays
    // pending and is delivered to the new image once it unblocks.
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    int write_end = open_state_pipe(STATE_FD);
    if (write_end < 0) {
        // Nothing has been touched yet, so the old image goes on exactly as
        // it was; exec'ing without the pipe would boot a fresh image.
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        log_event(LOG_TO_CONSOLE, "Attempt to re-exec failed");
        return;
    }

    clear_failing_marks();
    // The new image opens the control channel afresh; that is also all a
    // pending FIFO reopen would have done.
    close(control_fd);
    control_fd = -1;
    signal_clear(SIGHUP);
    signal_clear(SIGUSR1);
    signal_clear(SIGCHLD);
    // Reaped exits are accounted now; their flags do not cross the hand-over.
    account_exited_entries();

    pid_t writer = fork();
    if (writer == 0) {
        close(STATE_FD);
        write_state(write_end);
        _exit(0);
    }
    // Without a writer the new image would read an empty stream and come up
    // with no entries at all, so a failed fork stays in the old image.
    char **env = nullptr;
    if (writer > 0) {
        env = build_child_env(0);
        execle(exec_path, exec_path, "--init", static_cast<char *>(nullptr), env);
    }

    close(write_end);
    close(STATE_FD);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (env) free_env(env);
    log_event(LOG_TO_CONSOLE, "Attempt to re-exec failed");
}

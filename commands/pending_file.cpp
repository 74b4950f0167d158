// The pending shutdown's files as shutdown handles them: the schedule lock,
// the pid file's lock that proves the pending one alive, files written under
// a name of their own and renamed, and the end of a pending one.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "admin/admin.h"
#include "commands/commands.h"

file_identity identity_of(int fd) {
    file_identity id;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.known = true;
    }
    return id;
}

static bool names(const char *path, const file_identity &id) {
    struct stat st;
    return id.known && lstat(path, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

void unlink_if_same(const char *path, const file_identity &id) {
    if (names(path, id)) unlink(path);
}

void remove_pending_files(const file_identity &pid_file) {
    if (!names(COMMANDS_SHUTDOWN_PID_PATH, pid_file)) return;
    unlink(COMMANDS_SHUTDOWN_PLAN_PATH);
    unlink(COMMANDS_SHUTDOWN_PID_PATH);
}

int write_by_rename(const char *path, const std::string &content, int *held) {
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return -1;
    bool ok = (!held || flock(fd, LOCK_EX | LOCK_NB) == 0) &&
              write(fd, content.data(), content.size()) == (ssize_t)content.size() && fchmod(fd, 0600) == 0;
    int saved = errno;
    if (!ok || rename(temporary.c_str(), path) != 0) {
        saved = errno;
        unlink(temporary.c_str());
        close(fd);
        errno = saved;
        return -1;
    }
    if (held) *held = fd;
    else close(fd);
    return 0;
}

int hold_schedule_lock() {
    int fd = open(COMMANDS_SHUTDOWN_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "shutdown: cannot open %s (%s); going on without it\n", COMMANDS_SHUTDOWN_LOCK_PATH,
                strerror(errno));
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        fprintf(stderr, "shutdown: cannot lock %s (%s); going on without it\n", COMMANDS_SHUTDOWN_LOCK_PATH,
                strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void let_go(int *lock) {
    if (*lock >= 0) close(*lock);
    *lock = -1;
}

// Whether the flock on the file of `fd` is held by someone (the pending
// process itself; only root can open the file).
static bool lock_is_held(int fd) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

bool find_pending(pending_shutdown *found) {
    int fd = open(COMMANDS_SHUTDOWN_PID_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    char text[64];
    ssize_t got;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || !lock_is_held(fd) ||
        (got = pread(fd, text, sizeof text, 0)) < 0) {
        close(fd);
        return false;
    }
    long pid_max = kernel_pid_max();
    found->fd = fd;
    found->pid = parse_pid_text(std::string(text, (size_t)got), pid_max);
    std::string plan_text;
    pending_plan plan;
    if (found->pid != 0 && read_whole_file(COMMANDS_SHUTDOWN_PLAN_PATH, &plan_text) == 0 &&
        parse_plan(plan_text, pid_max, &plan) && plan.pid == found->pid)
        found->plan = plan;
    return true;
}

void forget_pending(pending_shutdown *pending) {
    if (pending->fd >= 0) close(pending->fd);
    pending->fd = -1;
}

// The signal goes through a pid descriptor taken before the last look at the
// lock: while the lock is held its holder lives, so the pid cannot have been
// reused in between.
int end_pending(pending_shutdown *pending) {
    if (pending->pid == 0) {
        fprintf(stderr, "shutdown: %s does not hold a valid process id; nothing was signalled\n",
                COMMANDS_SHUTDOWN_PID_PATH);
        return 1;
    }
    int pidfd = (int)syscall(SYS_pidfd_open, pending->pid, 0);
    bool no_pidfd = pidfd < 0 && errno == ENOSYS;
    int sent = -1;
    if (!lock_is_held(pending->fd)) {
        sent = 0;  // ended meanwhile
    } else if (pidfd >= 0) {
        sent = (int)syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    } else if (no_pidfd) {
        sent = kill(pending->pid, SIGTERM);
    } else {
        errno = ESRCH;
    }
    int saved = errno;
    if (pidfd >= 0) close(pidfd);
    if (sent != 0) {
        fprintf(stderr, "shutdown: cannot end the pending shutdown (process %d): %s\n", (int)pending->pid,
                strerror(saved));
        return 1;
    }
    bool ended = false;
    for (int i = 0; i < 100 && !(ended = !lock_is_held(pending->fd)); i++) usleep(50 * 1000);
    if (!ended) {
        fprintf(stderr, "shutdown: the pending shutdown (process %d) did not end\n", (int)pending->pid);
        return 1;
    }
    // It removes its own files as it ends; these are left only when it was
    // killed outright.
    remove_pending_files(identity_of(pending->fd));
    return 0;
}

// shutdown [-r|-h|-P|-H] [-k] [-u] [-c] [-t SEC] TIME [MESSAGE...]: brings
// the machine down at a set time, warning everybody logged in on the way and
// closing logins five minutes before. One shutdown is pending at a time; it
// waits in the background holding a lock on its pid file, until its time or
// a cancel. A shutdown at once or one of a power failure takes the place of
// a pending one that would go down later.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include "admin/admin.h"
#include "commands/commands.h"

static const char PROGNAME[] = "shutdown";
static volatile sig_atomic_t cancel_requested = 0;

static void on_cancel(int) { cancel_requested = 1; }

static void usage() {
    fprintf(stderr,
            "Usage: shutdown [-r|-h|-P|-H] [-k] [-u] [-t SEC] TIME [MESSAGE...]\n"
            "       shutdown [-u] -c [MESSAGE...]\n"
            "  TIME  now, +MINUTES or HH:MM\n"
            "  -r  reboot      -h, -P  power off (the default)      -H  halt\n"
            "  -k  only warn, do not go down\n"
            "  -c  cancel the pending shutdown\n"
            "  -u  scheduled (or, with -c, cancelled) by the power supply's lines\n"
            "  -t  seconds between TERM and KILL when processes are stopped (default 5)\n");
}

static std::string host_name() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    return name;
}

static std::string clock_text(time_t when) {
    char text[64] = "";
    struct tm local;
    localtime_r(&when, &local);
    strftime(text, sizeof text, "%a %Y-%m-%d %H:%M:%S %Z", &local);
    return text;
}

// A stat identity: the file a name pointed to when it was written.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

static file_identity identity_of(int fd) {
    file_identity id;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.known = true;
    }
    return id;
}

// Removes `path` only while it still names the file of `id`, so that a
// file someone else put there since stays.
static void unlink_if_same(const char *path, const file_identity &id) {
    struct stat st;
    if (id.known && lstat(path, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) unlink(path);
}

// Writes `content` under a name of this process's own and renames it to
// `path`, so that a reader sees the whole file or none. With `held`, the
// file keeps an exclusive flock, taken before it gets its name, and stays
// open there. Returns 0, or -1 with errno.
static int write_by_rename(const char *path, const std::string &content, int *held) {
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

// The lock that makes looking at the pending shutdown and taking its place
// one step. Held for moments only (at most the wait for a replaced
// shutdown's end). Returns the descriptor or -1.
static int hold_schedule_lock() {
    int fd = open(COMMANDS_SHUTDOWN_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "shutdown: cannot open %s: %s\n", COMMANDS_SHUTDOWN_LOCK_PATH, strerror(errno));
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        fprintf(stderr, "shutdown: cannot lock %s: %s\n", COMMANDS_SHUTDOWN_LOCK_PATH, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

struct pending_shutdown {
    int fd = -1;          // its pid file, open to see the lock go
    pending_plan plan;    // plan.pid 0 when the plan file does not match
    pid_t pid = 0;
};

// Whether the flock on the file of `fd` is held by someone (the pending
// process itself; only root can open the file).
static bool lock_is_held(int fd) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// Under the schedule lock: the pending shutdown, proven alive by the lock on
// its pid file; false when there is none (no file, or one that nobody holds:
// left by a shutdown that is gone, whatever it names).
static bool find_pending(pending_shutdown *found) {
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

static void forget_pending(pending_shutdown *pending) {
    if (pending->fd >= 0) close(pending->fd);
    pending->fd = -1;
}

// Ends the pending shutdown with TERM and waits (up to 5 s) until its lock
// is gone. The signal goes only to the process the pid file names while
// that file is still locked, through a pid descriptor taken before the
// check, so that a pid reused in between is never hit. Under the schedule
// lock; removes what the ended one left. Returns 0, or 1 after a message.
static int end_pending(pending_shutdown *pending) {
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
    file_identity id = identity_of(pending->fd);
    struct stat st;
    if (id.known && lstat(COMMANDS_SHUTDOWN_PID_PATH, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) {
        unlink(COMMANDS_SHUTDOWN_PLAN_PATH);
        unlink(COMMANDS_SHUTDOWN_PID_PATH);
    }
    return 0;
}

struct shutdown_plan {
    power_action action = POWER_OFF;
    bool warn_only = false;
    bool power = false;  // scheduled by a power failure (-u)
    int delay = 5;
    time_t when = 0;
    std::string message;
    std::string host;
};

static void warn_all(const shutdown_plan &plan, bool cancelled, const std::string &message) {
    time_t now = time(nullptr);
    warn_terminals(COMMANDS_UTMP_PATH,
                   warning_text(plan.host, now, plan.action, plan.when - now, message, cancelled));
}

// The /run/nologin this shutdown wrote; an administrator's own one is
// neither replaced nor removed.
static file_identity nologin_written;

static void write_nologin(const shutdown_plan &plan) {
    std::string text = "The system is going down for " + action_phrase(plan.action) + " at " + clock_text(plan.when) +
                       ".\n";
    if (!plan.message.empty()) text += plan.message + "\n";
    int fd = open(COMMANDS_NOLOGIN_PATH, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno != EEXIST) syslog(LOG_WARNING, "cannot write %s: %s", COMMANDS_NOLOGIN_PATH, strerror(errno));
        return;
    }
    nologin_written = identity_of(fd);
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
        syslog(LOG_WARNING, "cannot write %s: %s", COMMANDS_NOLOGIN_PATH, strerror(errno));
    close(fd);
}

// Logins open again, as far as this shutdown closed them.
static void remove_nologin() { unlink_if_same(COMMANDS_NOLOGIN_PATH, nologin_written); }

// The pid file this process holds while pending, -1 when it holds none.
static int held_pid_file = -1;

// Gives up the pid file and the plan as the pending shutdown ends. No other
// shutdown can put its own there while this one's lock is held.
static void release_pid_file() {
    if (held_pid_file < 0) return;
    file_identity id = identity_of(held_pid_file);
    struct stat st;
    if (id.known && lstat(COMMANDS_SHUTDOWN_PID_PATH, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) {
        unlink(COMMANDS_SHUTDOWN_PLAN_PATH);
        unlink(COMMANDS_SHUTDOWN_PID_PATH);
    }
    close(held_pid_file);
    held_pid_file = -1;
}

// Asks pid 1 for the level; the halt or power-off choice goes first, as a
// run-time variable the level-0 entry sees.
static int bring_down(const shutdown_plan &plan) {
    if (plan.action != POWER_REBOOT) {
        std::string choice =
            std::string(COMMANDS_HALT_VARIABLE "=") + (plan.action == POWER_HALT ? "HALT" : "POWEROFF");
        if (request_variable(PROGNAME, choice) != 0) return 1;
    }
    return request_level(PROGNAME, plan.action == POWER_REBOOT ? '6' : '0', plan.delay);
}

// Waits for the time, warning on the way; then goes down. Returns the exit
// status. Leaves no pid file behind and no nologin file unless the machine
// is on its way down.
static int wait_and_go(const shutdown_plan &plan) {
    bool nologin_due = false;
    time_t next_warning = 0;
    for (;;) {
        if (cancel_requested) {
            // A canceller warns the terminals with its own message; a TERM
            // from anyone else still leaves logins open and no pid file.
            remove_nologin();
            release_pid_file();
            syslog(LOG_NOTICE, "shutdown cancelled");
            return 1;
        }
        time_t now = time(nullptr);
        int64_t remaining = plan.when - now;
        if (!plan.warn_only && !nologin_due && remaining <= NOLOGIN_LEAD_SECONDS) {
            write_nologin(plan);
            nologin_due = true;
        }
        if (now >= next_warning) {
            warn_all(plan, false, plan.message);
            next_warning = now + (time_t)next_warning_after(remaining);
        }
        if (remaining <= 0) break;
        // Short sleeps, so a clock step or a suspend is noticed in time.
        int64_t sleep_for = std::min<int64_t>(next_warning - now, 60);
        if (!plan.warn_only && !nologin_due) sleep_for = std::min<int64_t>(sleep_for, remaining - NOLOGIN_LEAD_SECONDS);
        sleep((unsigned)std::max<int64_t>(sleep_for, 1));
    }
    release_pid_file();
    if (plan.warn_only) {
        syslog(LOG_NOTICE, "shutdown warning given; the system stays up");
        return 0;
    }
    syslog(LOG_NOTICE, "shutting down for %s", action_phrase(plan.action).c_str());
    if (bring_down(plan) != 0) {
        // Logins must not stay closed on a machine that stays up.
        remove_nologin();
        syslog(LOG_ERR, "init did not take the request for %s; the system stays up",
               action_phrase(plan.action).c_str());
        fprintf(stderr, "shutdown: init did not take the request; the system stays up\n");
        return 1;
    }
    return 0;
}

// -c: ends the pending shutdown (with `power_only`, only one a power failure
// scheduled) and tells the terminals. The ended one opens logins again.
static int cancel_pending(const std::string &message, bool power_only) {
    int lock = hold_schedule_lock();
    if (lock < 0) return 1;
    pending_shutdown pending;
    if (!find_pending(&pending)) {
        fprintf(stderr, "shutdown: no shutdown is pending\n");
        return 1;
    }
    if (!may_cancel(pending.plan, power_only)) {
        fprintf(stderr, "shutdown: the pending shutdown (process %d) was not scheduled by a power failure; it stays\n",
                (int)pending.pid);
        return 1;
    }
    if (end_pending(&pending) != 0) return 1;
    forget_pending(&pending);
    close(lock);
    shutdown_plan plan;
    plan.host = host_name();
    plan.when = time(nullptr);
    warn_all(plan, true, message);
    syslog(LOG_NOTICE, "pending shutdown (process %d) cancelled", (int)pending.pid);
    printf("Shutdown cancelled.\n");
    return 0;
}

// Leaves the terminal: the pending shutdown must outlive the login that
// typed it. The child takes the pid file (its lock, then the name) while
// the parent still holds the schedule lock; the parent returns once that is
// done, so that a cancel right afterwards finds it.
static int go_to_background(const shutdown_plan &plan, int schedule_lock) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        perror("shutdown: pipe");
        return -1;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        perror("shutdown: fork");
        return -1;
    }
    if (child > 0) {
        close(ready[1]);
        char answer = 0;
        ssize_t got;
        while ((got = read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        if (got != 1 || answer != 'y') {
            fprintf(stderr, "shutdown: cannot write %s\n", COMMANDS_SHUTDOWN_PID_PATH);
            exit(1);
        }
        printf("Shutdown scheduled for %s, use 'shutdown -c' to cancel.\n", clock_text(plan.when).c_str());
        exit(0);
    }
    close(ready[0]);
    setsid();
    // Keeps no directory of the caller's busy.
    if (chdir("/") != 0) syslog(LOG_WARNING, "cannot change to /: %s", strerror(errno));
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    pending_plan mine;
    mine.pid = getpid();
    mine.when = plan.when;
    mine.warn_only = plan.warn_only;
    mine.power = plan.power;
    // The plan first: once the pid file has its name, the plan is there.
    bool written = write_by_rename(COMMANDS_SHUTDOWN_PLAN_PATH, format_plan(mine), nullptr) == 0 &&
                   write_by_rename(COMMANDS_SHUTDOWN_PID_PATH, std::to_string(mine.pid) + "\n", &held_pid_file) == 0;
    if (!written) syslog(LOG_ERR, "cannot write %s: %s", COMMANDS_SHUTDOWN_PID_PATH, strerror(errno));
    // The lock is shared with the parent; it goes once both have let go.
    close(schedule_lock);
    ssize_t sent = write(ready[1], written ? "y" : "n", 1);
    (void)sent;
    close(ready[1]);
    return written ? 0 : -1;
}

int main(int argc, char **argv) {
    shutdown_plan plan;
    bool cancel = false;
    int option;
    while ((option = getopt(argc, argv, "rhPHkcut:")) != -1) {
        switch (option) {
        case 'r': plan.action = POWER_REBOOT; break;
        case 'h':
        case 'P': plan.action = POWER_OFF; break;
        case 'H': plan.action = POWER_HALT; break;
        case 'k': plan.warn_only = true; break;
        case 'c': cancel = true; break;
        case 'u': plan.power = true; break;
        case 't':
            if (parse_kill_delay("shutdown", optarg, &plan.delay) != 0) return 1;
            break;
        default:
            usage();
            return 1;
        }
    }
    require_superuser(PROGNAME);
    openlog(PROGNAME, LOG_PID, LOG_AUTH);

    std::string message;
    int words_from = cancel ? optind : optind + 1;
    for (int i = words_from; i < argc; i++) message += (message.empty() ? "" : " ") + std::string(argv[i]);
    if (cancel) return cancel_pending(message, plan.power);

    if (optind >= argc) {
        usage();
        return 1;
    }
    time_t now = time(nullptr);
    if (parse_shutdown_time(argv[optind], now, &plan.when) != 0) {
        fprintf(stderr, "shutdown: invalid time %s (now, +MINUTES or HH:MM)\n", argv[optind]);
        return 1;
    }
    plan.message = message;
    plan.host = host_name();
    int schedule_lock = hold_schedule_lock();
    if (schedule_lock < 0) return 1;
    pending_shutdown other;
    bool found = find_pending(&other);
    pending_plan wanted;
    wanted.when = plan.when;
    wanted.warn_only = plan.warn_only;
    wanted.power = plan.power;
    switch (decide_schedule(found ? &other.plan : nullptr, wanted, now)) {
    case SCHEDULE_ALONE: break;
    case SCHEDULE_REFUSE:
        fprintf(stderr, "shutdown: a shutdown is already pending (process %d); cancel it with shutdown -c\n",
                (int)other.pid);
        return 1;
    case SCHEDULE_REPLACE:
        if (end_pending(&other) != 0) return 1;
        syslog(LOG_NOTICE, "the pending shutdown (process %d) gives way to this one", (int)other.pid);
        break;
    }
    forget_pending(&other);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_cancel;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGHUP, SIG_IGN);

    if (plan.when > now) {
        if (go_to_background(plan, schedule_lock) != 0) return 1;
        syslog(LOG_NOTICE, "%s scheduled for %s%s%s", action_phrase(plan.action).c_str(), clock_text(plan.when).c_str(),
               plan.warn_only ? " (warning only)" : "", plan.power ? " (power failure)" : "");
    } else {
        close(schedule_lock);
    }
    return wait_and_go(plan);
}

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
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include "base/disposition.h"
#include "commands/commands.h"

static const char PROGNAME[] = "shutdown";
static volatile sig_atomic_t cancel_requested = 0;

static void on_cancel(int) { cancel_requested = 1; }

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

struct shutdown_plan {
    down_action action = DOWN_POWER_OFF;
    bool warn_only = false;
    bool power = false;  // scheduled by a power failure (-u)
    int delay = KILL_DELAY_DEFAULT;
    time_t when = 0;
    std::string message;
    std::string host;
};

static void warn_all(const shutdown_plan &plan, bool cancelled, const std::string &message) {
    time_t now = time(nullptr);
    warn_terminals(ACCOUNT_UTMP_PATH,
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
    remove_pending_files(identity_of(held_pid_file));
    close(held_pid_file);
    held_pid_file = -1;
}

// Asks pid 1 for the level; the halt or power-off choice goes first, as a
// run-time variable the level-0 entry sees.
static int bring_down(const shutdown_plan &plan) { return request_power(PROGNAME, plan.action, plan.delay); }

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
    let_go(&lock);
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
    let_go(&schedule_lock);
    ssize_t sent = write(ready[1], written ? "y" : "n", 1);
    (void)sent;
    close(ready[1]);
    return written ? 0 : -1;
}

int main(int argc, char **argv) {
    shutdown_arguments given;
    command_verdict verdict = parse_shutdown_arguments(argc, argv, &given);
    if (verdict != COMMAND_RUN) return finish_command(verdict, PROGNAME, SHUTDOWN_USAGE);
    require_superuser(PROGNAME);
    openlog(PROGNAME, LOG_PID, LOG_AUTH);
    if (given.cancel) return cancel_pending(given.message, given.power);

    shutdown_plan plan;
    plan.action = given.action;
    plan.warn_only = given.warn_only;
    plan.power = given.power;
    plan.delay = given.delay;
    time_t now = time(nullptr);
    if (parse_shutdown_time(given.time, now, &plan.when) != 0) {
        fprintf(stderr, "shutdown: invalid time %s (now, +MINUTES, MINUTES or HH:MM)\n", given.time.c_str());
        return 1;
    }
    plan.message = given.message;
    plan.host = host_name();
    int schedule_lock = hold_schedule_lock();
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

    // TERM and INT cancel; the end of the login that started it does not.
    set_disposition(SIGTERM, on_cancel, 0);
    set_disposition(SIGINT, on_cancel, 0);
    set_disposition(SIGHUP, SIG_IGN, 0);

    if (plan.when > now) {
        if (go_to_background(plan, schedule_lock) != 0) return 1;
        syslog(LOG_NOTICE, "%s scheduled for %s%s%s", action_phrase(plan.action).c_str(), clock_text(plan.when).c_str(),
               plan.warn_only ? " (warning only)" : "", plan.power ? " (power failure)" : "");
    } else {
        let_go(&schedule_lock);
    }
    return wait_and_go(plan);
}

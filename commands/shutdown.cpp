// shutdown [-r|-h|-P|-H] [-k] [-c] [-t SEC] TIME [MESSAGE...]: brings the
// machine down at a set time, warning everybody logged in on the way and
// closing logins five minutes before. One shutdown is pending at a time; it
// waits in the background, found through its pid file, until its time or a
// cancel.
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
#include <fstream>
#include <sstream>

#include "commands/commands.h"

static const char PROGNAME[] = "shutdown";
static volatile sig_atomic_t cancel_requested = 0;

static void on_cancel(int) { cancel_requested = 1; }

static void usage() {
    fprintf(stderr,
            "Usage: shutdown [-r|-h|-P|-H] [-k] [-t SEC] TIME [MESSAGE...]\n"
            "       shutdown -c [MESSAGE...]\n"
            "  TIME  now, +MINUTES or HH:MM\n"
            "  -r  reboot      -h, -P  power off (the default)      -H  halt\n"
            "  -k  only warn, do not go down\n"
            "  -c  cancel the pending shutdown\n"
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

// The pending shutdown's pid, or 0 when the file is missing or names a
// process that is gone or is not a shutdown (a stale file from before a
// crash, its pid since reused).
static pid_t pending_shutdown() {
    std::ifstream file(COMMANDS_SHUTDOWN_PID_PATH);
    long pid = 0;
    if (!(file >> pid) || pid <= 1) return 0;
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) return 0;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && name != PROGNAME) return 0;
    return (pid_t)pid;
}

static int write_file(const char *path, const std::string &content, int mode) {
    std::string temporary = std::string(path) + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    ok = fchmod(fd, mode) == 0 && ok;
    close(fd);
    if (!ok || rename(temporary.c_str(), path) != 0) {
        unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

struct shutdown_plan {
    power_action action = POWER_OFF;
    bool warn_only = false;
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

static void write_nologin(const shutdown_plan &plan) {
    std::string text = "The system is going down for " + action_phrase(plan.action) + " at " + clock_text(plan.when) +
                       ".\n";
    if (!plan.message.empty()) text += plan.message + "\n";
    if (write_file(COMMANDS_NOLOGIN_PATH, text, 0644) != 0)
        syslog(LOG_WARNING, "cannot write %s: %s", COMMANDS_NOLOGIN_PATH, strerror(errno));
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
static int wait_and_go(const shutdown_plan &plan, bool pending) {
    bool nologin_written = false;
    time_t next_warning = 0;
    for (;;) {
        if (cancel_requested) {
            // The canceller warns the terminals with its own message.
            if (nologin_written) unlink(COMMANDS_NOLOGIN_PATH);
            if (pending) unlink(COMMANDS_SHUTDOWN_PID_PATH);
            syslog(LOG_NOTICE, "shutdown cancelled");
            return 1;
        }
        time_t now = time(nullptr);
        int64_t remaining = plan.when - now;
        if (!plan.warn_only && !nologin_written && remaining <= NOLOGIN_LEAD_SECONDS) {
            write_nologin(plan);
            nologin_written = true;
        }
        if (now >= next_warning) {
            warn_all(plan, false, plan.message);
            next_warning = now + (time_t)next_warning_after(remaining);
        }
        if (remaining <= 0) break;
        // Short sleeps, so a clock step or a suspend is noticed in time.
        int64_t sleep_for = std::min<int64_t>(next_warning - now, 60);
        if (!plan.warn_only && !nologin_written) sleep_for = std::min<int64_t>(sleep_for, remaining - NOLOGIN_LEAD_SECONDS);
        sleep((unsigned)std::max<int64_t>(sleep_for, 1));
    }
    if (pending) unlink(COMMANDS_SHUTDOWN_PID_PATH);
    if (plan.warn_only) {
        syslog(LOG_NOTICE, "shutdown warning given; the system stays up");
        return 0;
    }
    syslog(LOG_NOTICE, "shutting down for %s", action_phrase(plan.action).c_str());
    if (bring_down(plan) != 0) {
        // Logins must not stay closed on a machine that stays up.
        if (nologin_written) unlink(COMMANDS_NOLOGIN_PATH);
        syslog(LOG_ERR, "init did not take the request for %s; the system stays up",
               action_phrase(plan.action).c_str());
        fprintf(stderr, "shutdown: init did not take the request; the system stays up\n");
        return 1;
    }
    return 0;
}

static int cancel_pending(const std::string &message) {
    pid_t pid = pending_shutdown();
    if (pid == 0) {
        fprintf(stderr, "shutdown: no shutdown is pending\n");
        return 1;
    }
    if (kill(pid, SIGTERM) != 0) {
        fprintf(stderr, "shutdown: cannot cancel the pending shutdown (process %d): %s\n", (int)pid,
                strerror(errno));
        return 1;
    }
    for (int i = 0; i < 100 && kill(pid, 0) == 0; i++) usleep(50 * 1000);
    // Whatever the pending process managed before it ended, nothing of it
    // may stay: logins open again, no pid file.
    unlink(COMMANDS_NOLOGIN_PATH);
    unlink(COMMANDS_SHUTDOWN_PID_PATH);
    shutdown_plan plan;
    plan.host = host_name();
    plan.when = time(nullptr);
    warn_all(plan, true, message);
    syslog(LOG_NOTICE, "pending shutdown (process %d) cancelled", (int)pid);
    printf("Shutdown cancelled.\n");
    return 0;
}

// Leaves the terminal: the pending shutdown must outlive the login that
// typed it. The parent returns once the child has written its pid file, so
// that a cancel right afterwards finds it.
static int go_to_background(const shutdown_plan &plan) {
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
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    bool written = write_file(COMMANDS_SHUTDOWN_PID_PATH, std::to_string(getpid()) + "\n", 0644) == 0;
    ssize_t sent = write(ready[1], written ? "y" : "n", 1);
    (void)sent;
    close(ready[1]);
    return written ? 0 : -1;
}

int main(int argc, char **argv) {
    shutdown_plan plan;
    bool cancel = false;
    int option;
    while ((option = getopt(argc, argv, "rhPHkct:")) != -1) {
        switch (option) {
        case 'r': plan.action = POWER_REBOOT; break;
        case 'h':
        case 'P': plan.action = POWER_OFF; break;
        case 'H': plan.action = POWER_HALT; break;
        case 'k': plan.warn_only = true; break;
        case 'c': cancel = true; break;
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
    if (cancel) return cancel_pending(message);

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
    if (pid_t other = pending_shutdown()) {
        fprintf(stderr, "shutdown: a shutdown is already pending (process %d); cancel it with shutdown -c\n",
                (int)other);
        return 1;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_cancel;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGHUP, SIG_IGN);

    bool pending = plan.when > now;
    if (pending) {
        if (go_to_background(plan) != 0) return 1;
        syslog(LOG_NOTICE, "%s scheduled for %s%s", action_phrase(plan.action).c_str(), clock_text(plan.when).c_str(),
               plan.warn_only ? " (warning only)" : "");
    }
    return wait_and_go(plan, pending);
}

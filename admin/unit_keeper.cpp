// velmora keep-unit: what the init script made from a unit runs. The
// keeper is a process in a session of its own that holds a lock on its pid
// file while it lives (the lock, not the pid, says whether it runs), starts
// the service through run-unit in a process group of its own, relays the
// service's output to the system log line by line, and starts it again as
// Restart= says, within the start limit.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "admin/admin.h"
#include "admin/units.h"

namespace {

constexpr char USAGE[] =
    "usage: velmora keep-unit NAME.service {start|stop|restart|try-restart|reload|force-reload|status}\n";

// The exit statuses of an init script's actions, as the LSB defines them.
enum { LSB_OK = 0, LSB_FAILED = 1, LSB_BAD_USE = 2, LSB_UNIMPLEMENTED = 3, LSB_NOT_RUNNING = 7 };
constexpr int LSB_STATUS_NOT_RUNNING = 3;
// How long stop waits beyond the unit's own stop time for the keeper.
constexpr long STOP_GRACE_MS = 5000;
// How long output is still read once the service ended, from what it
// left behind.
constexpr long LEFTOVER_OUTPUT_MS = 2000;
// The longest piece of output given to the log as one line.
constexpr size_t LOG_LINE_MAX = 2048;

long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct keeper_paths {
    std::string pid, main;
    std::string ran;   // a oneshot's mark
};

keeper_paths paths_of(const std::string &name) {
    std::string base = std::string(UNIT_KEEPER_FOLDER) + "/" + name;
    return {base + ".pid", base + ".main", base + ".ran"};
}

// The pid written in `path`, or 0.
pid_t pid_in(const std::string &path) {
    std::string text;
    if (read_whole_file(path, &text) != 0) return 0;
    long pid = strtol(text.c_str(), nullptr, 10);
    return pid > 1 ? static_cast<pid_t>(pid) : 0;
}

void write_pid(int fd, pid_t pid) {
    std::string text = std::to_string(pid) + "\n";
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) < 0) return;
}

// Whether a keeper holds the lock of `path`.
bool keeper_runs(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool make_folders() {
    for (const char *folder : {"/run/velmora", UNIT_KEEPER_FOLDER})
        if (mkdir(folder, 0755) != 0 && errno != EEXIST) return false;
    return true;
}

// The unit as run-unit will start it: false with `err` set when it cannot.
bool read_policy(const std::string &name, unit_keep_policy *policy, std::string *err) {
    unit_settings settings;
    unit_verdict verdict;
    std::string why;
    if (!load_startable_unit(name, &settings, &verdict, &why)) {
        *err += name + ": " + why + "\n";
        return false;
    }
    *policy = keep_policy_of(settings);
    return true;
}

// Gives the complete lines of `pending` to the log, and the rest too when
// `all` (the output ended) or when it is overlong.
void log_output(std::string *pending, bool all) {
    size_t start = 0;
    for (;;) {
        size_t end = pending->find('\n', start);
        if (end == std::string::npos) break;
        syslog(LOG_INFO, "%s", pending->substr(start, end - start).c_str());
        start = end + 1;
    }
    pending->erase(0, start);
    if (!pending->empty() && (all || pending->size() >= LOG_LINE_MAX)) {
        syslog(LOG_INFO, "%s", pending->c_str());
        pending->clear();
    }
}

std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
}

// One run of the service: started, its output relayed, until it ends.
// Returns its wait status; sets *stop when TERM or INT came.
int run_service_once(const std::string &name, const keeper_paths &paths, int signal_fd, const unit_keep_policy &policy,
                     bool *stop) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return W_EXITCODE(1, 0);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        std::string err;
        run_run_unit({name}, &err);
        if (write(2, err.data(), err.size()) < 0) _exit(1);
        _exit(1);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return W_EXITCODE(1, 0);
    }
    setpgid(pid, pid);   // either side may win; both ask for the same
    int main_fd = open(paths.main.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (main_fd >= 0) {
        write_pid(main_fd, pid);
        close(main_fd);
    }

    std::string pending;
    int status = 0;
    bool ended = false, output_open = true;
    long deadline = -1;   // of the stop, once TERM was sent
    long ended_at = 0;
    while (!ended || output_open) {
        long wait = -1;
        if (deadline >= 0) wait = deadline > now_ms() ? deadline - now_ms() : 0;
        // Once the service ended, output its leftovers still write is read
        // only while it comes.
        if (ended) wait = 200;
        if (ended && now_ms() - ended_at > LEFTOVER_OUTPUT_MS) break;
        struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {out[0], POLLIN, 0}};
        int ready = poll(fds, output_open ? 2 : 1, static_cast<int>(wait));
        if (ready == 0 && ended) break;
        if (ready == 0 && deadline >= 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            deadline = -1;
        }
        if (output_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got > 0) {
                pending.append(buffer, static_cast<size_t>(got));
                log_output(&pending, false);
            } else if (got == 0 || errno != EINTR) {
                output_open = false;
            }
        }
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) != sizeof info) continue;
            int sig = static_cast<int>(info.ssi_signo);
            if ((sig == SIGTERM || sig == SIGINT) && !ended) {
                *stop = true;
                kill(-pid, SIGTERM);
                kill(pid, SIGTERM);
                kill(-pid, SIGCONT);
                if (policy.stop_timeout_ms > 0 && deadline < 0) deadline = now_ms() + policy.stop_timeout_ms;
            } else if (sig == SIGTERM || sig == SIGINT) {
                *stop = true;
            } else if (sig == SIGHUP && !ended) {
                kill(pid, SIGHUP);
            }
            while (!ended && waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                ended_at = now_ms();
            }
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
    }
    close(out[0]);
    log_output(&pending, true);
    // What the service left in its group goes with it, as with the service
    // manager's default kill mode.
    kill(-pid, SIGTERM);
    unlink(paths.main.c_str());
    return status;
}

void keep(const std::string &name, const keeper_paths &paths, const unit_keep_policy &policy) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int signal_fd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (signal_fd < 0) return;
    std::string tag = name.substr(0, name.rfind('.'));
    openlog(tag.c_str(), LOG_PID, LOG_DAEMON);
    std::vector<long> starts;
    bool stop = false;
    while (!stop) {
        if (!start_within_limit(policy, &starts, now_ms())) {
            syslog(LOG_ERR, "started %d times within %ld ms: not started again", policy.start_burst,
                   policy.start_interval_ms);
            break;
        }
        int status = run_service_once(name, paths, signal_fd, policy, &stop);
        if (stop) break;
        if (!restart_after_exit(policy, status)) {
            syslog(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? LOG_INFO : LOG_ERR, "%s %s", name.c_str(),
                   how_it_ended(status).c_str());
            break;
        }
        syslog(LOG_NOTICE, "%s %s: starting it again (Restart=%s)", name.c_str(), how_it_ended(status).c_str(),
               policy.restart.c_str());
        // RestartSec=, cut short by TERM.
        long until = now_ms() + policy.restart_ms;
        while (!stop && now_ms() < until) {
            struct pollfd fd = {signal_fd, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(until - now_ms())) <= 0) continue;
            struct signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) != sizeof info) continue;
            stop = info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT;
        }
    }
    closelog();
}

// A oneshot, in the foreground: its output is the script's.
int run_oneshot(const std::string &name, const keeper_paths &paths, std::string *err) {
    if (access(paths.ran.c_str(), F_OK) == 0) return LSB_OK;   // it ran in this boot
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *err += std::string("cannot fork: ") + strerror(errno) + "\n";
        return LSB_FAILED;
    }
    if (pid == 0) {
        std::string problem;
        if (chdir("/") != 0) _exit(1);
        run_run_unit({name}, &problem);
        if (write(2, problem.data(), problem.size()) < 0) _exit(1);
        _exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *err += name + " " + how_it_ended(status) + "\n";
        return LSB_FAILED;
    }
    int fd = open(paths.ran.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) close(fd);
    return LSB_OK;
}

int start(const std::string &name, const keeper_paths &paths, std::string *err) {
    unit_keep_policy policy;
    if (!read_policy(name, &policy, err)) return LSB_FAILED;
    if (!make_folders()) {
        *err += std::string("cannot make ") + UNIT_KEEPER_FOLDER + ": " + strerror(errno) + "\n";
        return LSB_FAILED;
    }
    if (policy.oneshot) return run_oneshot(name, paths, err);
    int fd = open(paths.pid.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *err += "cannot open " + paths.pid + ": " + strerror(errno) + "\n";
        return LSB_FAILED;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return errno == EWOULDBLOCK ? LSB_OK : LSB_FAILED;   // running already
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        close(fd);
        return LSB_FAILED;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *err += std::string("cannot fork: ") + strerror(errno) + "\n";
        return LSB_FAILED;
    }
    if (pid == 0) {
        close(ready[0]);
        setsid();
        if (chdir("/") != 0) _exit(1);
        // The script's output pipes (an init-script runner's) end here.
        int null_fd = open("/dev/null", O_RDWR);
        for (int k = 0; k < 3 && null_fd >= 0; k++) dup2(null_fd, k);
        if (null_fd > 2) close(null_fd);
        close_inherited(fd, ready[1]);
        write_pid(fd, getpid());
        char byte = 1;
        if (write(ready[1], &byte, 1) < 0) _exit(1);
        close(ready[1]);
        keep(name, paths, policy);
        _exit(0);
    }
    close(ready[1]);
    close(fd);
    char byte;
    ssize_t got;
    while ((got = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return got == 1 ? LSB_OK : LSB_FAILED;
}

int stop(const std::string &name, const keeper_paths &paths, std::string *err) {
    unlink(paths.ran.c_str());   // a oneshot runs again at its next start
    if (!keeper_runs(paths.pid)) return LSB_OK;
    pid_t keeper = pid_in(paths.pid);
    if (keeper == 0) {
        *err += paths.pid + " names no process\n";
        return LSB_FAILED;
    }
    unit_keep_policy policy;
    std::string ignored;
    read_policy(name, &policy, &ignored);   // a unit gone meanwhile: the defaults
    kill(keeper, SIGTERM);
    long limit = policy.stop_timeout_ms > 0 ? policy.stop_timeout_ms + STOP_GRACE_MS : -1;
    long until = now_ms() + limit;
    while (keeper_runs(paths.pid)) {
        if (limit >= 0 && now_ms() >= until) {
            pid_t service = pid_in(paths.main);
            kill(keeper, SIGKILL);
            if (service) kill(-service, SIGKILL);
            *err += name + ": the keeper did not end in time: killed\n";
            return LSB_FAILED;
        }
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    // What is logged from now on (the rest of the way down, or the gap of
    // a restart) is kept until a logger listens again.
    if (policy.logger) run_early_log({}, err);
    return LSB_OK;
}

}  // namespace

int run_keep_unit(const std::vector<std::string> &args, std::string *out, std::string *err) {
    if (args.size() != 2 || args[0].empty() || args[0][0] == '-' || args[0].find('/') != std::string::npos ||
        args[0].size() < 9 || args[0].compare(args[0].size() - 8, 8, ".service") != 0) {
        *err += USAGE;
        return LSB_BAD_USE;
    }
    const std::string &name = args[0], &action = args[1];
    keeper_paths paths = paths_of(name);
    std::string said = "velmora keep-unit: ";
    std::string problem;
    int status;
    if (action == "start") {
        status = start(name, paths, &problem);
    } else if (action == "stop") {
        status = stop(name, paths, &problem);
    } else if (action == "restart") {
        status = stop(name, paths, &problem);
        if (status == LSB_OK) status = start(name, paths, &problem);
    } else if (action == "try-restart") {
        status = LSB_OK;
        if (keeper_runs(paths.pid) || access(paths.ran.c_str(), F_OK) == 0) {
            status = stop(name, paths, &problem);
            if (status == LSB_OK) status = start(name, paths, &problem);
        }
    } else if (action == "reload" || action == "force-reload") {
        unit_keep_policy policy;
        if (!read_policy(name, &policy, &problem)) {
            status = LSB_FAILED;
        } else if (!policy.reload_by_hangup) {
            if (action == "reload") {
                problem = name + ": its unit gives no reload that sends the daemon SIGHUP\n";
                status = LSB_UNIMPLEMENTED;
            } else {
                status = stop(name, paths, &problem);
                if (status == LSB_OK) status = start(name, paths, &problem);
            }
        } else if (!keeper_runs(paths.pid)) {
            status = action == "reload" ? LSB_NOT_RUNNING : start(name, paths, &problem);
        } else {
            // The keeper passes SIGHUP on to the service.
            pid_t keeper = pid_in(paths.pid);
            status = keeper != 0 && kill(keeper, SIGHUP) == 0 ? LSB_OK : LSB_FAILED;
        }
    } else if (action == "status" && access(paths.ran.c_str(), F_OK) == 0) {
        *out += name + " has run\n";
        status = LSB_OK;
    } else if (action == "status") {
        bool runs = keeper_runs(paths.pid);
        *out += name + (runs ? " is running\n" : " is not running\n");
        status = runs ? LSB_OK : LSB_STATUS_NOT_RUNNING;
    } else {
        *err += USAGE;
        return LSB_BAD_USE;
    }
    if (!problem.empty()) *err += said + shown_in_comment(problem.substr(0, problem.size() - 1)) + "\n";
    return status;
}

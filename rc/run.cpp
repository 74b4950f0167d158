#include "rc/run.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "rc/schedule.h"
#include "rc/state_io.h"

namespace rc {

namespace {

// At its time limit a script's process group gets TERM, then KILL this
// much later.
constexpr int kill_grace_ms = 5000;
// Where the relay writes, once the caller's descriptors are let go.
constexpr const char *console_device = "/dev/console";
// What the relay calls itself: not the level's run, which has ended.
constexpr char relay_title[] = "velmora-rc relay";
// A line longer than this is cut into pieces.
constexpr std::size_t max_line = 1024;

// Deadlines use this clock because setting the wall clock, common during boot, does not move it.
std::int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void write_all(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A console that cannot be written loses the text but does not stop the run.
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

struct Running {
    pid_t pid = -1;
    int out = -1;  // read end of the script's output pipe; -1 for interactive
    std::string partial;  // an unfinished line
    std::int64_t deadline_ms = 0;  // the time limit; 0: none, or passed
    bool timed_out = false;
    int limit_seconds = 0;
    bool foreground = false;  // holds the terminal
};

// The process group of a script past its time limit: it got TERM, and
// KILL follows at `kill_at` whether or not the script itself has ended by
// then, since what it started may ignore TERM and hold its output pipe.
struct Condemned {
    pid_t group = -1;
    std::int64_t kill_at = 0;
};

void emit_line(const RunContext &c, const std::string &name, std::string_view line) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    write_all(c.console, name + ": " + std::string(line) + "\n");
    // The view need not end in a NUL, so its length goes along as the precision.
    syslog(LOG_INFO, "%s: %.*s", name.c_str(), static_cast<int>(line.size()), line.data());
}

// Reads what the pipe holds now; lines go out as they are complete, and
// at the end of the output the unfinished one. Returns true at the end
// (every writer gone).
bool drain(const RunContext &c, const std::string &name, int fd, std::string &partial) {
    char buf[4096];
    ssize_t n;
    for (;;) {
        // The descriptor must be non-blocking: on a blocking one this loop would hold up the whole
        // run until the last writer left.
        n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            emit_line(c, name, std::string_view(partial).substr(0, nl));
            partial.erase(0, nl + 1);
        }
        // Only the unfinished rest is cut here: 2500 bytes without a newline go out as two pieces
        // of 1024, and 452 stay in partial.
        while (partial.size() >= max_line) {
            emit_line(c, name, std::string_view(partial).substr(0, max_line));
            partial.erase(0, max_line);
        }
    }
    // EAGAIN means that the pipe is empty but still has a writer. Any other read error counts as
    // the end, so that the caller drops the pipe instead of polling it forever.
    bool ended = n == 0 || (n < 0 && errno != EAGAIN);
    if (ended && !partial.empty()) {
        emit_line(c, name, partial);
        partial.clear();
    }
    return ended;
}

// Reads the leftover pipes that poll found ready; drops those that ended.
void serve_leftovers(const RunContext &c, const std::vector<pollfd> &fds, std::size_t first) {
    std::vector<Leftover> &left = *c.leftovers;
    for (std::size_t k = first; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        // Found by descriptor, not by position: an erase below shifts the later entries of left,
        // while fds keeps the order it had before poll.
        for (std::size_t i = 0; i < left.size(); ++i)
            if (left[i].fd == fds[k].fd) {
                if (drain(c, left[i].name, left[i].fd, left[i].partial)) {
                    close(left[i].fd);
                    left.erase(left.begin() + static_cast<long>(i));
                }
                break;
            }
    }
}

// Shows the relay as such in ps and the like: its command line (the
// runner's own, written over within the room it has) and its name.
void name_relay() {
    prctl(PR_SET_NAME, "velmora-relay", 0, 0, 0);
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[4096];
    ssize_t room = read(fd, buf, sizeof buf);
    close(fd);
    // The arguments lie one after the other from argv[0] on.
    char *args = program_invocation_name;
    if (room <= 0 || !args || std::strncmp(args, buf, static_cast<std::size_t>(room)) != 0)
        return;
    std::size_t n = std::min(static_cast<std::size_t>(room) - 1, sizeof relay_title - 1);
    std::memcpy(args, relay_title, n);
    std::memset(args + n, 0, static_cast<std::size_t>(room) - n);
}

std::vector<std::string> script_environment(const RunContext &c) {
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "RUNLEVEL=" + c.level, "PREVLEVEL=" + c.previous};
    // Nothing else of the runner's own environment reaches a script; a name that is not set is
    // left out.
    for (const char *keep : {"TERM", "CONSOLE", "INIT_VERSION", "LANG"})
        if (const char *v = getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    return env;
}

// Forks the script; the child gets its own process group (so that a level
// change that stops the runner's group leaves the daemons alone), the
// output pipe or, when interactive, the console, and an empty signal mask.
pid_t spawn(const Job &job, const std::vector<std::string> &env, int out_write, bool interactive, int in_fd) {
    // Both arrays point into the strings of job and env and are built before the fork, which
    // leaves the child little to do before execve.
    std::vector<char *> argv, envp;
    for (const std::string &a : job.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setpgid(0, 0);
    // Ignored signals stay ignored across execve, and so does the blocked mask that the signalfd
    // needs; a script that inherited them could miss a TERM.
    for (int s = 1; s < NSIG; ++s)
        signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!interactive) {
        int null = open("/dev/null", O_RDONLY | O_NOCTTY);
        // If descriptor 0 was closed, open has already put /dev/null there, and closing it would
        // undo that.
        if (null >= 0 && null != 0) {
            dup2(null, 0);
            close(null);
        }
        // dup2 clears close-on-exec on the copies, so output survives execve although the pipe
        // itself was opened with O_CLOEXEC.
        dup2(out_write, 1);
        dup2(out_write, 2);
        if (out_write > 2)
            close(out_write);
    } else if (in_fd != 0) {
        dup2(in_fd, 0);
    }
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. finish reports code
    // 127 as "cannot be run".
    _exit(127);
}

}  // namespace

// Microseconds since the epoch: 2 s and 500000 ns give 2000500.
Stamp now_stamp() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<Stamp>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

const char *lsb_exit_meaning(int code) {
    switch (code) {
    case 1: return "generic or unspecified error";
    case 2: return "invalid or excess arguments";
    case 3: return "unimplemented feature";
    case 4: return "user had insufficient privilege";
    case 5: return "program is not installed";
    case 6: return "program is not configured";
    case 7: return "program is not running";
    default: return "";
    }
}

void relay_leftovers(const RunContext &c, int lock_fd) {
    if (!c.leftovers || c.leftovers->empty())
        return;
    pid_t pid = fork();
    if (pid == 0) {
        // In a session of its own: a level change that stops the runner's
        // process group leaves it alone; it ends with the last writer.
        setsid();
        if (lock_fd >= 0)
            close(lock_fd);
        if (c.signal_fd >= 0)
            close(c.signal_fd);
        // Nothing of the caller's: one that reads the run's output through
        // a pipe (a remote shell, a --foreground run piped on) waits for
        // its end, which would come only with the daemon's. The lines go
        // to the console itself, and to the log.
        int null = open("/dev/null", O_RDWR | O_NOCTTY);
        for (int fd = 0; fd <= 2; ++fd)
            if (null >= 0 && null != fd)
                dup2(null, fd);
        if (null > 2)
            close(null);
        RunContext relay = c;
        relay.console = open(console_device, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        name_relay();
        while (!relay.leftovers->empty()) {
            std::vector<pollfd> fds;
            for (const Leftover &l : *relay.leftovers)
                fds.push_back(pollfd{l.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                break;
            serve_leftovers(relay, fds, 0);
        }
        _exit(0);
    }
    for (const Leftover &l : *c.leftovers)
        close(l.fd);
    c.leftovers->clear();
}

void report(const RunContext &c, const std::string &message) {
    write_all(c.console, "velmora-rc: " + message + "\n");
    syslog(LOG_WARNING, "%s", message.c_str());
}

int run_graph(const Graph &graph, const std::vector<Job> &jobs, const RunContext &c) {
    const std::size_t n = graph.nodes.size();
    std::vector<NodeRun> run(n, NodeRun::waiting);
    for (std::size_t i = 0; i < n; ++i)
        if (jobs[i].elsewhere)
            run[i] = NodeRun::elsewhere;
    std::vector<Stamp> ended(n, no_stamp);
    std::vector<Running> running(n);
    const std::vector<std::string> env = script_environment(c);
    const Action action = graph.action;
    int failures = 0, active = 0;
    std::vector<Condemned> condemned;
    StateFile &state = *c.state;

    auto record = [&](std::size_t i) -> ScriptRecord & {
        // A script acted on again moves to the end: the file lists them in
        // the order they were started.
        for (std::size_t k = 0; k < state.scripts.size(); ++k)
            if (state.scripts[k].name == graph.nodes[i].name) {
                ScriptRecord r = std::move(state.scripts[k]);
                state.scripts.erase(state.scripts.begin() + static_cast<long>(k));
                state.scripts.push_back(std::move(r));
                return state.scripts.back();
            }
        state.scripts.push_back(ScriptRecord{graph.nodes[i].name, action, RunState::running, no_stamp, no_stamp, {}, {}});
        return state.scripts.back();
    };
    auto save = [&] {
        std::string path = c.writes_state && !*c.writes_state ? joined_state_file() : state_file_path;
        if (!write_state_file(state, path.c_str()))
            syslog(LOG_ERR, "cannot write %s: %s", path.c_str(), strerror(errno));
    };

    auto finish = [&](std::size_t i, int status) {
        Running &r = running[i];
        const std::string &name = graph.nodes[i].name;
        if (r.out >= 0) {
            if (drain(c, name, r.out, r.partial) || !c.leftovers)
                close(r.out);
            else
                c.leftovers->push_back(Leftover{name, r.out, std::move(r.partial)});
            r.out = -1;
        }
        if (r.foreground && isatty(0)) {
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(0, getpgrp());
            signal(SIGTTOU, SIG_DFL);
        }
        ScriptRecord &rec = *find_record(state, name);
        rec.end = now_stamp();
        ended[i] = rec.end;
        std::string line;
        if (WIFEXITED(status)) {
            int code = WEXITSTATUS(status);
            rec.exit = ExitStatus{ExitStatus::code, code};
            if (code == 0) {
                rec.state = action == Action::start ? RunState::started : RunState::stopped;
                line = name + ": ok";
            } else {
                rec.state = RunState::failed;
                const char *meaning = code == 127 ? "cannot be run" : lsb_exit_meaning(code);
                line = name + ": FAILED (exit " + std::to_string(code) + (*meaning ? std::string(": ") + meaning : "") + ")";
            }
        } else {
            int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
            rec.exit = ExitStatus{ExitStatus::signal, sig};
            rec.state = r.timed_out ? RunState::timeout : RunState::failed;
            line = r.timed_out ? name + ": FAILED (time limit of " + std::to_string(r.limit_seconds) + " s, killed)"
                               : name + ": FAILED (signal " + std::to_string(sig) + ")";
        }
        if (rec.state != RunState::started && rec.state != RunState::stopped)
            ++failures;
        write_all(c.console, line + "\n");
        syslog(rec.state == RunState::started || rec.state == RunState::stopped ? LOG_INFO : LOG_ERR, "%s",
               line.c_str());
        run[i] = NodeRun::done;
        r.pid = -1;
        --active;
        save();
    };

    auto launch = [&](std::size_t i) {
        const std::string &name = graph.nodes[i].name;
        ScriptRecord &rec = record(i);
        rec.action = action;
        rec.start = now_stamp();
        rec.end = no_stamp;
        rec.exit = ExitStatus{};
        rec.waited = waited_for(graph, i, ended);
        if (jobs[i].not_executable) {
            rec.state = RunState::skipped;
            rec.end = rec.start;
            run[i] = NodeRun::done;
            ended[i] = rec.end;
            ++failures;
            std::string line = name + ": skipped (not executable)";
            write_all(c.console, line + "\n");
            syslog(LOG_ERR, "%s", line.c_str());
            save();
            return;
        }
        rec.state = RunState::running;
        Running &r = running[i];
        r = Running{};
        bool interactive = graph.nodes[i].interactive;
        int pipe_fds[2] = {-1, -1};
        if (!interactive && pipe2(pipe_fds, O_CLOEXEC) != 0) {
            rec.state = RunState::failed;
            rec.end = rec.start;
            run[i] = NodeRun::done;
            ended[i] = rec.end;
            ++failures;
            report(c, name + ": no pipe for its output: " + strerror(errno));
            save();
            return;
        }
        r.pid = spawn(jobs[i], env, pipe_fds[1], interactive, 0);
        if (pipe_fds[1] >= 0)
            close(pipe_fds[1]);
        if (r.pid < 0) {
            if (pipe_fds[0] >= 0)
                close(pipe_fds[0]);
            rec.state = RunState::failed;
            rec.end = rec.start;
            run[i] = NodeRun::done;
            ended[i] = rec.end;
            ++failures;
            report(c, name + ": cannot fork: " + strerror(errno));
            save();
            return;
        }
        setpgid(r.pid, r.pid);  // also here, against the race with the child
        if (interactive && isatty(0) && tcgetpgrp(0) == getpgrp()) {
            signal(SIGTTOU, SIG_IGN);
            r.foreground = tcsetpgrp(0, r.pid) == 0;
            signal(SIGTTOU, SIG_DFL);
        }
        r.out = pipe_fds[0];
        if (r.out >= 0)
            fcntl(r.out, F_SETFL, O_NONBLOCK);
        r.limit_seconds = c.map ? timeout_for(*c.map, name, interactive) : default_timeout_seconds;
        r.deadline_ms = r.limit_seconds > 0 ? monotonic_ms() + r.limit_seconds * 1000LL : 0;
        run[i] = NodeRun::running;
        ++active;
        save();
    };

    // The other run's nodes that have ended count as done from now on;
    // those it runs take places of the limit. True while any is pending.
    int busy_elsewhere = 0;
    auto check_elsewhere = [&] {
        std::vector<std::string> names;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < n; ++i)
            if (run[i] == NodeRun::elsewhere) {
                names.push_back(graph.nodes[i].name);
                index.push_back(i);
            }
        if (names.empty())
            return false;
        ElsewhereNow now;
        if (c.ended_elsewhere)
            now = c.ended_elsewhere(names);
        else
            now.ended.assign(names.size(), true);
        const std::vector<bool> &done = now.ended;
        bool pending = false;
        for (std::size_t k = 0; k < index.size(); ++k)
            if (k < done.size() && done[k]) {
                run[index[k]] = NodeRun::done;
                ended[index[k]] = now_stamp();
            } else {
                pending = true;
            }
        busy_elsewhere = pending ? now.running : 0;
        return pending;
    };

    for (;;) {
        bool pending = check_elsewhere();
        const int limit = c.limit - busy_elsewhere;
        if (!*c.stop_requested)
            for (std::size_t i : ready_nodes(graph, run, limit))
                launch(i);
        if (active == 0) {
            bool more = !*c.stop_requested && !ready_nodes(graph, run, limit).empty();
            if (more)
                continue;
            // Stopped, or nothing of this run waits for the other run's
            // nodes: what that run still does is its own business. But
            // while it goes on, the pipes this run's daemons keep are read
            // here, since the caller would only wait for it without reading.
            bool waiting = std::find(run.begin(), run.end(), NodeRun::waiting) != run.end();
            bool kept = c.leftovers && !c.leftovers->empty();
            if ((!pending || !(waiting || kept) || *c.stop_requested) && condemned.empty())
                break;
        }
        std::vector<pollfd> fds;
        std::vector<std::size_t> owner;
        fds.push_back(pollfd{c.signal_fd, POLLIN, 0});
        owner.push_back(SIZE_MAX);
        std::int64_t now = monotonic_ms(), wait_ms = -1;
        for (std::size_t i = 0; i < n; ++i) {
            if (run[i] != NodeRun::running)
                continue;
            if (running[i].out >= 0) {
                fds.push_back(pollfd{running[i].out, POLLIN, 0});
                owner.push_back(i);
            }
            if (running[i].deadline_ms) {
                std::int64_t left = std::max<std::int64_t>(0, running[i].deadline_ms - now);
                wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
            }
        }
        std::size_t first_leftover = fds.size();
        if (c.leftovers)
            for (const Leftover &l : *c.leftovers)
                fds.push_back(pollfd{l.fd, POLLIN, 0});
        for (const Condemned &k : condemned) {
            std::int64_t left = std::max<std::int64_t>(0, k.kill_at - now);
            wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
        }
        if (pending)
            wait_ms = wait_ms < 0 ? elsewhere_poll_ms : std::min<std::int64_t>(wait_ms, elsewhere_poll_ms);
        int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(wait_ms, 60000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t k = 1; k < first_leftover; ++k)
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                Running &r = running[owner[k]];
                if (drain(c, graph.nodes[owner[k]].name, r.out, r.partial)) {
                    // Every writer is gone; the exit status comes by SIGCHLD.
                    close(r.out);
                    r.out = -1;
                }
            }
        if (c.leftovers)
            serve_leftovers(c, fds, first_leftover);
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(c.signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT || si.ssi_signo == SIGHUP)
                    *c.stop_requested = true;
            int status;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
                for (std::size_t i = 0; i < n; ++i)
                    if (run[i] == NodeRun::running && running[i].pid == pid)
                        finish(i, status);
        }
        now = monotonic_ms();
        for (std::size_t i = 0; i < n; ++i) {
            Running &r = running[i];
            if (run[i] != NodeRun::running || !r.deadline_ms || now < r.deadline_ms)
                continue;
            r.timed_out = true;
            r.deadline_ms = 0;
            report(c, graph.nodes[i].name + ": past its time limit of " + std::to_string(r.limit_seconds) +
                          " s, stopped");
            kill(-r.pid, SIGTERM);
            condemned.push_back(Condemned{r.pid, now + kill_grace_ms});
        }
        // A group whose last process has gone is dropped at once: its
        // number may then be taken by another group.
        condemned.erase(std::remove_if(condemned.begin(), condemned.end(),
                                       [&](const Condemned &k) {
                                           if (now >= k.kill_at)
                                               kill(-k.group, SIGKILL);
                                           return now >= k.kill_at || (kill(-k.group, 0) != 0 && errno == ESRCH);
                                       }),
                        condemned.end());
    }
    return failures;
}

}  // namespace rc

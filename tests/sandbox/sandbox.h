// The sandbox in which system tests run the real binary as pid 1.
//
// Each sandbox is a new PID and mount namespace chrooted into a private
// temporary root: read-only binds of /usr (and /bin, /lib, /lib64 as the
// host has them), a writable /etc, /sbin holding the binary under test as
// /sbin/init, /dev as a tmpfs with null, zero, tty, urandom, a pty slave as
// /dev/console (the test keeps the master) and a datagram socket as
// /dev/log (the test reads it), /run with /var/run pointing to it,
// /var/log, /tmp and /proc. velmora runs on its real paths; the sandbox
// makes them private. Killing the namespace's pid 1 ends everything in it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sandbox_process {
    pid_t host_pid = 0;   // as seen from the test
    pid_t pid = 0;        // as seen inside the sandbox
    pid_t ppid = 0;       // inside the sandbox
    char state = '?';     // from /proc: R, S, Z, ...
    std::string comm;
    std::string cmdline;  // words joined by single blanks
};

struct sandbox_result {
    int status = -1;      // exit status, or -1 when the program did not exit normally
    std::string out;      // standard output
    std::string err;      // standard error
};

class sandbox {
public:
    // Prepares the private root; nothing runs yet. Files written before
    // boot() (the inittab, /etc/initscript, ...) are what pid 1 finds.
    sandbox();
    ~sandbox();
    sandbox(const sandbox &) = delete;
    sandbox &operator=(const sandbox &) = delete;

    // Why the sandbox cannot run here, or empty when it can. Tests fail
    // with this text.
    static std::string unavailable();

    // Writes a file inside the root (parents created), before or after boot.
    void write(const std::string &inside, const std::string &content, int mode = 0644);
    void inittab(const std::string &content) { write("/etc/inittab", content); }
    // Makes a file inside the root executable with the given script text.
    void script(const std::string &inside, const std::string &content) { write(inside, content, 0755); }
    void remove(const std::string &inside);
    bool exists(const std::string &inside) const;
    std::string read(const std::string &inside) const;

    // Where an inside path can be reached from the test. Paths under /dev
    // live in the sandbox's own tmpfs and are reachable only while it runs.
    std::string outside(const std::string &inside) const;
    std::string initctl_path() const { return outside("/dev/initctl"); }
    std::string utmp_path() const { return outside("/var/run/utmp"); }
    std::string wtmp_path() const { return outside("/var/log/wtmp"); }

    // Starts /sbin/init as pid 1 with `args` as its command-line words and
    // `env` added to the environment the kernel would give it. Returns
    // false (with the reason in failure()) when it could not start.
    bool boot(const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {});
    const std::string &failure() const { return failure_; }
    // Whether pid 1 has not ended. This and signal(), processes(), run()
    // and spawn() hold to pid 1 by a pidfd, so that none of them reaches
    // a later process that got its number; init_pid() is only a number.
    bool running() const;
    pid_t init_pid() const { return init_host_pid_; }

    // Signals pid 1 from outside.
    void signal(int signo) const;

    // Everything the console and the system log have received so far. The
    // console text is what programs wrote: the terminal's "\n" to "\r\n"
    // output mapping is undone.
    std::string console();
    std::vector<std::string> syslog();   // message texts, one per line
    std::string console_raw();           // as the terminal delivered it
    // Waits (polling, up to `seconds`) until `text` appears in the console
    // output after byte `from`, or in a syslog message at index `from` or
    // later. Returns true when it did.
    bool wait_console(const std::string &text, int seconds = 30, size_t from = 0);
    bool wait_syslog(const std::string &text, int seconds = 30, size_t from = 0);
    size_t console_mark();
    size_t syslog_mark();
    // Types into the console, as an operator would.
    void type(const std::string &text);
    // Stops (false) or resumes (true) the console's output by flow control,
    // as a terminal that sent XOFF would: writes to it fill its buffer and
    // then block, or fail at once when made without waiting.
    void console_output(bool flowing);

    // The processes of the sandbox, pid 1 included.
    std::vector<sandbox_process> processes() const;
    // The live processes whose command line contains `text` (zombies not
    // counted).
    std::vector<sandbox_process> find(const std::string &text) const;

    // Runs a program inside the root (not as pid 1), e.g. the client:
    // `argv[0]` is the inside path; stdin is /dev/null. Waits for its end.
    // `uid` other than 0 runs it as that user.
    sandbox_result run(const std::vector<std::string> &argv, int timeout_seconds = 60, uid_t uid = 0);
    // Both run the program as a process of the sandbox (its namespaces and
    // root), so pid 1 is not its parent's parent but its own reaper.
    // Starts a program inside the root without waiting; returns its pid as
    // seen from the test. stdout and stderr go to the console; once it ends
    // pid 1 collects it, as it collects any orphan.
    pid_t spawn(const std::vector<std::string> &argv);

    // Waits up to `seconds` for pid 1 to end by itself (a reboot(2) inside
    // the namespace ends it by SIGHUP for a restart, SIGINT for a halt or
    // power off). Returns 128 + the signal that ended it, or its exit
    // status; -1 while it still runs.
    int wait_init_end(int seconds);

    // Kills the namespace and waits for it to be gone. Files under the
    // root stay readable through outside() until the destructor.
    void shutdown();

    // Waits until `condition` holds, polling every 50 ms for up to `seconds`.
    template <class F>
    static bool wait_for(F condition, int seconds = 30) {
        for (int i = 0; i < seconds * 20; i++) {
            if (condition()) return true;
            poll_pause();
        }
        return condition();
    }

private:
    static void poll_pause();
    // A pidfd of `pid` (-1 when it cannot be had), whether its process has
    // not ended yet, and a signal to it that cannot reach a later process
    // of the same number.
    static int open_pidfd(pid_t pid);
    static bool alive(int pidfd);
    static bool send_signal(int pidfd, int signo);
    // Closes pid 1's pidfd and forgets its number.
    void forget_init();
    void start_readers();
    void stop_readers();

    std::string dir_;       // temporary directory holding the root
    std::string root_;      // dir_/root
    std::string failure_;
    std::string plan_console_path_;   // the console's terminal, seen from here
    pid_t keeper_pid_ = -1;       // the process that holds the namespaces
    pid_t init_host_pid_ = -1;    // pid 1 of the sandbox, as seen from here
    int init_pidfd_ = -1;         // and its pidfd, for every signal and liveness test
    int init_end_ = -1;           // what wait_init_end found
    int pty_master_ = -1;
    int pty_slave_ = -1;
    int log_socket_ = -1;
    bool stopping_ = false;
    std::thread console_reader_;
    std::thread syslog_reader_;
    std::mutex lock_;
    std::string console_text_;
    std::vector<std::string> syslog_lines_;
};

// Steps of the forked child that becomes pid 1 of a sandbox, shared by the
// sandboxes of this folder. Only system calls: the test process has threads,
// so the child may not touch locks or the heap.
//
// Writes "WHAT: errno text" to report_fd and exits with 127.
[[noreturn]] void sandbox_fail_child(int report_fd, const char *what);
// Starts a session, puts /dev/console on 0-2, closes every other descriptor
// but report_fd (which closes on exec), unblocks every signal and executes
// /sbin/init with argv and envp.
[[noreturn]] void sandbox_exec_init(int report_fd, char *const *argv, char *const *envp);
// In the parent of that child: sends "pid N" over report_fd, closes it and
// waits for the child's end. Returns the wait status.
int sandbox_report_and_wait(int report_fd, pid_t init);
// How pid 1 ended, as the exit status that sandbox::wait_init_end reads:
// 128 + the signal, or its exit status.
inline int sandbox_end_code(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status) & 127;
}

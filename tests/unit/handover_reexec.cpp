// The state pipe (signature test, descriptor placement and flags) and the
// paths of re_exec that stay in the old image. The re-exec that succeeds is
// exercised by the sandbox tests against a real pid 1.
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/state.h"
#include "handover/handover.h"
#include "tests/support/handover_support.h"
#include "tests/support/host_files.h"
#include "tests/support/private_paths.h"
#include "tests/support/records.h"

using HandoverPipe = HandoverTest;
using HandoverReExec = HandoverTest;

static std::string read_available(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string text = read_all(fd);
    fcntl(fd, F_SETFL, flags);
    return text;
}

TEST_F(HandoverPipe, ReadyOnlyForTheSignatureAtOnce) {
    struct pipe_case {
        const char *name;
        const char *data;      // null: the descriptor is closed before the test
        bool close_writer;     // end of input after the data
        int ready;
        const char *left;      // what the test left in the pipe
    };
    const pipe_case cases[] = {
        {"closed descriptor", nullptr, true, 0, ""},
        {"empty pipe", "", false, 0, ""},
        {"empty pipe at end of input", "", true, 0, ""},
        {"wrong bytes, only 8 consumed", "VERsome-X.YZ\n", false, 0, "X.YZ\n"},
        {"fewer than 8 bytes", "1256736", true, 0, ""},
        {"last character differs", "12567363VER", false, 0, "VER"},
        {"the signature", "12567362", false, 1, ""},
        {"the signature with a stream behind it", "12567362VERx\n", false, 1, "VERx\n"},
    };
    for (const pipe_case &c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        if (!c.data) {
            close(ends[0]);
            ASSERT_FALSE(descriptor_is_open(ends[0]));
            EXPECT_EQ(state_pipe_ready(ends[0]), c.ready);
            close(ends[1]);
            continue;
        }
        ssize_t length = (ssize_t)strlen(c.data);
        ASSERT_EQ(write(ends[1], c.data, length), length);
        if (c.close_writer) close(ends[1]);
        EXPECT_EQ(state_pipe_ready(ends[0]), c.ready);
        EXPECT_EQ(read_available(ends[0]), c.left);
        close(ends[0]);
        if (!c.close_writer) close(ends[1]);
    }
}

// open_state_pipe leaves the read end on STATE_FD, kept across exec, and
// returns a close-on-exec write end; `data` written there arrives whole.
static void expect_state_pipe_carries(const std::string &data) {
    int write_end = open_state_pipe(STATE_FD);
    ASSERT_GE(write_end, 0);
    EXPECT_NE(write_end, STATE_FD);
    EXPECT_EQ(fcntl(STATE_FD, F_GETFD), 0);
    EXPECT_EQ(fcntl(write_end, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(state_pipe_ready(STATE_FD), 1);
    ASSERT_EQ(write(write_end, data.data(), data.size()), (ssize_t)data.size());
    close(write_end);
    EXPECT_EQ(read_all(STATE_FD), data);
}

TEST_F(HandoverPipe, ReadEndSurvivesExecAndWriteEndDoesNot) {
    ASSERT_FALSE(descriptor_is_open(STATE_FD)) << "the test needs descriptor 11 free";
    ASSERT_NO_FATAL_FAILURE(expect_state_pipe_carries("VER"));
    close(STATE_FD);
}

// pipe takes the lowest free numbers, so either of its ends can land on the
// descriptor meant for the read end.
TEST_F(HandoverPipe, PipeEndLandingOnTheTargetDescriptor) {
    struct landing_case {
        const char *name;
        int first_free;   // descriptors 3 .. first_free-1 are taken
    };
    const landing_case cases[] = {
        {"read end lands on it", STATE_FD},
        {"write end lands on it", STATE_FD - 1},
    };
    for (const landing_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_privately(0, [&] {
            for (int fd = 3; fd < 64; fd++) close(fd);
            for (int fd = 3; fd < c.first_free; fd++) ASSERT_EQ(open("/dev/null", O_RDONLY), fd);
            expect_state_pipe_carries("END\n");
        });
    }
}

static sigset_t current_mask() {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

static bool same_mask(const sigset_t &a, const sigset_t &b) {
    for (int signo = 1; signo < NSIG; signo++)
        if (sigismember(&a, signo) != sigismember(&b, signo)) return false;
    return true;
}

// A console on a raw pty, so the bytes the supervisor writes arrive as they are.
struct test_console {
    pty_pair pty;
    int slave = -1;
    test_console() {
        pty = open_pty();
        slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        struct termios mode;
        tcgetattr(slave, &mode);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        console_device = const_cast<char *>(pty.slave.c_str());
    }
    ~test_console() {
        console_device = nullptr;
        close(slave);
        close(pty.master);
    }
};

static uint32_t bit(int signo) { return 1u << signo; }

// The supervisor state that re_exec prepares before the hand-over.
struct prepared_state {
    service_entry *exited, *throttled, *quiet;
    int control;
    sigset_t mask;
};

static prepared_state prepare_supervisor(char level) {
    prepared_state s;
    s.exited = make_entry("a1", "2345", ACT_RESPAWN, "/sbin/getty tty1");
    s.exited->flags = ENTRY_RUNNING | ENTRY_WAITING | ENTRY_EXITED | ENTRY_DONE;
    s.exited->pid = 4242;
    s.exited->exit_status = 256;
    s.throttled = make_entry("a2", "2345", ACT_RESPAWN, "/sbin/getty tty2");
    s.throttled->flags = ENTRY_RUNNING | ENTRY_FAILING;
    s.throttled->pid = 4343;
    s.throttled->window_start = 1700000000;
    s.throttled->respawn_count = 9;
    s.quiet = make_entry("a3", "2345", ACT_ONCE, "+/bin/quiet");
    s.quiet->flags = ENTRY_RUNNING | ENTRY_EXITED;
    s.quiet->pid = 4444;
    append_entry(s.exited);
    append_entry(s.throttled);
    append_entry(s.quiet);

    s.control = open("/dev/null", O_RDONLY);
    control_fd = s.control;
    store_pending_signals(bit(SIGHUP) | bit(SIGUSR1) | bit(SIGCHLD) | bit(SIGINT) | bit(SIGPWR));
    run_level = level;

    sigemptyset(&s.mask);
    sigaddset(&s.mask, SIGUSR2);
    sigprocmask(SIG_SETMASK, &s.mask, nullptr);
    alarm(100);
    return s;
}

static void create_accounting_files() {
    write_file("/var/run/utmp", "");
    write_file("/var/log/wtmp", "");
}

// The process-end records in the wtmp file, as "id:pid" words.
static std::string wtmp_dead_processes() {
    std::string found;
    for (const test_records::account_record &record : test_records::read_records("/var/log/wtmp")) {
        if (record.type != DEAD_PROCESS) continue;
        if (!found.empty()) found += " ";
        found += record.id + ":" + std::to_string(record.pid);
    }
    return found;
}

// What every path that stays in the old image after preparing must leave.
static void expect_stayed_in_old_image(const prepared_state &s, const std::set<int> &fds_before,
                                       const test_console &console) {
    EXPECT_EQ(drain_pty(console.pty.master), "\rINIT: Attempt to re-exec failed\r\n");
    EXPECT_FALSE(descriptor_is_open(STATE_FD));
    std::set<int> expected = fds_before;
    expected.erase(s.control);
    EXPECT_EQ(open_descriptors(), expected) << "the pipe ends and the control channel are closed";
    EXPECT_TRUE(same_mask(current_mask(), s.mask)) << "the previous signal mask is back";
    EXPECT_EQ(control_fd, -1);
    EXPECT_EQ(alarm(0), 0u) << "the pending alarm was cancelled";
    EXPECT_EQ(load_pending_signals(), bit(SIGINT) | bit(SIGPWR));

    EXPECT_EQ(s.exited->flags, (uint32_t)ENTRY_DONE);
    EXPECT_EQ(s.throttled->flags, (uint32_t)ENTRY_RUNNING);
    EXPECT_EQ(s.throttled->window_start, 0);
    EXPECT_EQ(s.throttled->respawn_count, 0);
    EXPECT_EQ(s.quiet->flags, 0u);
    // The "+" entry is not accounted.
    EXPECT_EQ(wtmp_dead_processes(), "a1:4242");
}

TEST_F(HandoverReExec, FailedExecKeepsTheOldImageRunning) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        create_accounting_files();
        test_console console;
        ASSERT_FALSE(descriptor_is_open(STATE_FD));
        char missing[] = "/nonexistent/velmora/init";
        exec_path = missing;
        std::set<int> fds_before = open_descriptors();
        prepared_state s = prepare_supervisor('3');

        re_exec();

        expect_stayed_in_old_image(s, fds_before, console);
        // The stream writer was started and ends by itself once the pipe is gone.
        int status = -1;
        pid_t writer = waitpid(-1, &status, 0);
        EXPECT_GT(writer, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
}

// Makes the given system calls fail with `error` for the rest of this process.
static bool refuse_system_calls(std::initializer_list<long> numbers, int error) {
    std::vector<struct sock_filter> filter;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    unsigned char remaining = (unsigned char)numbers.size();
    for (long number : numbers) {
        // A match jumps over the remaining tests and the ALLOW to the refusal.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)number, remaining, 0));
        remaining--;
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t)error));
    struct sock_fprog program = {(unsigned short)filter.size(), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Makes every way of creating a process fail as if the process table were full.
static bool forbid_process_creation() {
    return refuse_system_calls({__NR_clone, __NR_clone3, __NR_fork, __NR_vfork}, EAGAIN);
}

TEST_F(HandoverReExec, FailedForkDoesNotExec) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        create_accounting_files();
        test_console console;
        ASSERT_FALSE(descriptor_is_open(STATE_FD));
        // A program that exists: executing it would end this child with
        // status 1, which the harness reports as a failure.
        char present[] = "/bin/false";
        exec_path = present;
        ASSERT_EQ(access(present, X_OK), 0);
        std::set<int> fds_before = open_descriptors();
        ASSERT_TRUE(forbid_process_creation()) << "seccomp filters are needed for this test";
        pid_t probe = fork();
        if (probe == 0) _exit(0);
        ASSERT_EQ(probe, -1) << "process creation is still possible";
        prepared_state s = prepare_supervisor('S');

        re_exec();

        expect_stayed_in_old_image(s, fds_before, console);
    });
}

TEST_F(HandoverReExec, LevelsOutsideS12345DoNothing) {
    for (char level : {'0', '6', '#', '*', 's', 'N', '\0'}) {
        SCOPED_TRACE(testing::Message() << "run_level " << (int)level);
        run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [level] {
            create_accounting_files();
            test_console console;
            ASSERT_FALSE(descriptor_is_open(STATE_FD));
            std::set<int> fds_before = open_descriptors();
            prepared_state s = prepare_supervisor(level);
            fds_before.insert(s.control);
            uint32_t pending = load_pending_signals();

            re_exec();

            EXPECT_EQ(drain_pty(console.pty.master, 100), "");
            EXPECT_EQ(open_descriptors(), fds_before);
            EXPECT_EQ(control_fd, s.control);
            EXPECT_EQ(load_pending_signals(), pending);
            EXPECT_TRUE(same_mask(current_mask(), s.mask));
            EXPECT_GT(alarm(0), 0u) << "the alarm was left alone";
            EXPECT_EQ(s.exited->flags, (uint32_t)(ENTRY_RUNNING | ENTRY_WAITING | ENTRY_EXITED | ENTRY_DONE));
            EXPECT_EQ(s.throttled->flags, (uint32_t)(ENTRY_RUNNING | ENTRY_FAILING));
            EXPECT_EQ(s.throttled->respawn_count, 9);
            EXPECT_EQ(wtmp_dead_processes(), "");
            int status;
            EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no writer was forked";
        });
    }
}

// Ways in which no state pipe can be made, all through the descriptor
// limit: no room for a pipe at all, or no room where an end has to go.
struct no_pipe_case {
    const char *name;
    int first_free;   // descriptors 3 .. first_free-1 are taken
    rlim_t limit;     // RLIMIT_NOFILE while the pipe is attempted
};
static const no_pipe_case no_pipe_cases[] = {
    // One free descriptor: the console still opens, a pipe does not.
    {"room for one descriptor only", STATE_FD - 1, STATE_FD},
    {"read end cannot reach descriptor 11", 6, STATE_FD},
    {"write end lands on 11 and nothing above is allowed", STATE_FD - 1, STATE_FD + 1},
};

static struct rlimit saved_limit;

// Takes descriptors up to first_free-1 and lowers the soft limit.
static void impose_no_pipe_case(const no_pipe_case &c) {
    int fd;
    while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < c.first_free) {
    }
    ASSERT_EQ(fd, c.first_free) << "descriptors at or above the first free one were taken";
    close(fd);
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    // Only the soft limit, which may be raised again without privileges.
    struct rlimit limit = {c.limit, saved_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// The checks themselves need descriptors (and so does a sanitizer's
// runtime), so the limit goes back up before them.
static void lift_no_pipe_case() { ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved_limit), 0); }

static void close_from(int first) {
    for (int fd = first; fd < 1024; fd++) close(fd);
}

TEST_F(HandoverPipe, NoPipeLeavesNothingOpen) {
    for (const no_pipe_case &c : no_pipe_cases) {
        SCOPED_TRACE(c.name);
        run_privately(0, [&] {
            close_from(3);
            impose_no_pipe_case(c);
            std::set<int> fds_before = open_descriptors();

            int result = open_state_pipe(STATE_FD);
            lift_no_pipe_case();
            EXPECT_EQ(result, -1);

            EXPECT_FALSE(descriptor_is_open(STATE_FD));
            EXPECT_EQ(open_descriptors(), fds_before);
        });
    }
}

// Without the pipe the new image could not find the state and would boot
// afresh over the running children, so no exec may happen; as nothing has
// been given up yet, the old image carries on exactly as it was.
TEST_F(HandoverReExec, NoPipeMeansNoExec) {
    for (const no_pipe_case &c : no_pipe_cases) {
        SCOPED_TRACE(c.name);
        run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [&] {
            create_accounting_files();
            close_from(3);
            test_console console;
            // An exec or a fork that got through would show in the state
            // checked below instead of ending this child.
            char present[] = "/bin/true";
            exec_path = present;
            ASSERT_TRUE(refuse_system_calls({__NR_execve, __NR_execveat}, EACCES));
            prepared_state s = prepare_supervisor('3');
            impose_no_pipe_case(c);
            std::set<int> fds_before = open_descriptors();
            uint32_t pending = load_pending_signals();

            re_exec();
            lift_no_pipe_case();

            EXPECT_EQ(drain_pty(console.pty.master), "\rINIT: Attempt to re-exec failed\r\n");
            EXPECT_FALSE(descriptor_is_open(STATE_FD));
            EXPECT_EQ(open_descriptors(), fds_before) << "no pipe end is left, the control channel stays";
            EXPECT_EQ(control_fd, s.control);
            EXPECT_TRUE(same_mask(current_mask(), s.mask)) << "the previous signal mask is back";
            EXPECT_EQ(load_pending_signals(), pending) << "no pending work was dropped";
            EXPECT_EQ(s.exited->flags, (uint32_t)(ENTRY_RUNNING | ENTRY_WAITING | ENTRY_EXITED | ENTRY_DONE))
                << "the exit is left for the loop to account";
            EXPECT_EQ(s.throttled->flags, (uint32_t)(ENTRY_RUNNING | ENTRY_FAILING));
            EXPECT_EQ(wtmp_dead_processes(), "");
            int status;
            EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no writer was forked";
        });
    }
}

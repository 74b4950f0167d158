// log_event on its real destinations: a syslog socket bound at /dev/log and
// a pty standing in for the console, both inside a private /dev.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/state.h"
#include "system/system.h"
#include "tests/support/host_files.h"
#include "tests/support/private_paths.h"
#include "tests/support/syslog_lines.h"

namespace {

// The global console_device is pointed at this buffer, so it has to outlive the function that
// fills it.
char console_path[256];

// A console whose bytes arrive at the master exactly as written.
struct raw_console {
    // The slave is kept open along with the master. On Linux, reading a master whose slave has
    // been closed by its last user fails with EIO, so log_event's own close must not be the last
    // one.
    pty_pair pty;
    int slave = -1;
};

raw_console open_raw_console() {
    raw_console c;
    c.pty = open_pty();
    EXPECT_GE(c.pty.master, 0);
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
    c.slave = open(c.pty.slave.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(c.slave, 0);
    termios t;
    EXPECT_EQ(tcgetattr(c.slave, &t), 0);
    // Raw mode turns off output processing, which could otherwise turn the line feed of "\r\n"
    // into another "\r\n" and break the exact comparisons.
    cfmakeraw(&t);
    EXPECT_EQ(tcsetattr(c.slave, TCSANOW, &t), 0);
    snprintf(console_path, sizeof console_path, "%s", c.pty.slave.c_str());
    console_device = console_path;
    return c;
}

// Blocked-signal bits of one thread, as the kernel reports them.
unsigned long long blocked_signals(pid_t tid) {
    // The value is hexadecimal, with signal n at bit n - 1. If the line cannot be found the result
    // is 0, which callers see as nothing blocked.
    std::string status = read_file("/proc/self/task/" + std::to_string(tid) + "/status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos) return 0;
    return std::stoull(status.substr(at + 7), nullptr, 16);
}

char thread_state(pid_t tid) {
    std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The thread name stands in parentheses and may itself contain spaces or a ')', so the last
    // ')' is the one to trust. In "12 (a) b) S 1" the state S is two characters after it.
    size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '?' : stat[close_paren + 2];
}

}  // namespace

// Only the two destination bits count. Selector 4 sends nothing anywhere, and 8 or 16 added to a
// valid bit changes nothing.
TEST(LogEvent, SelectorBitsChooseTheDestinations) {
    struct selector_case {
        int selector;
        bool to_syslog;
        bool to_console;
    };
    const selector_case cases[] = {
        {0, false, false}, {LOG_TO_CONSOLE, false, true}, {LOG_TO_SYSLOG, true, false},
        {LOG_TO_BOTH, true, true}, {4, false, false}, {8 | LOG_TO_SYSLOG, true, false},
        {16 | LOG_TO_CONSOLE, false, true},
    };
    run_privately(PRIVATE_DEV, [&cases] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        raw_console console = open_raw_console();
        for (const selector_case &c : cases) {
            SCOPED_TRACE(c.selector);
            log_event(c.selector, "selector %d says %s", c.selector, "hello");
            std::string expected = "selector " + std::to_string(c.selector) + " says hello";
            std::vector<std::string> lines = drain_syslog(log, c.to_syslog ? 2000 : 100);
            if (c.to_syslog) {
                // This has to be an ASSERT, since the next line reads lines[0].
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(syslog_message(lines[0]), expected);
            } else {
                EXPECT_TRUE(lines.empty());
            }
            std::string shown = drain_pty(console.pty.master, c.to_console ? 2000 : 100);
            // The console gets a prefix and a line ending that the system log message does not
            // have.
            EXPECT_EQ(shown, c.to_console ? "\rINIT: " + expected + "\r\n" : "");
        }
    });
}

TEST(LogEvent, LongMessageIsCutAt255CharactersInBothDestinations) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        raw_console console = open_raw_console();
        std::string body;
        for (int i = 0; i < 300; i++) body += char('a' + i % 26);
        log_event(LOG_TO_BOTH, "head:%s", body.c_str());
        // The head takes 5 of the 255 characters, leaving 250 of the 300 in the body. The limit
        // applies to the formatted message; the console prefix and line ending are added on top.
        std::string cut = ("head:" + body).substr(0, 255);
        std::vector<std::string> lines = drain_syslog(log, 2000);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(syslog_message(lines[0]), cut);
        EXPECT_EQ(drain_pty(console.pty.master, 2000), "\rINIT: " + cut + "\r\n");
    });
}

TEST(LogEvent, PercentInsideAnArgumentArrivesLiterally) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        raw_console console = open_raw_console();
        // If the finished message were used as a format again, %d and %s would look for arguments
        // that do not exist and %% would shrink to a single %.
        const char *name = "/etc/rc%d%s%%.d";
        log_event(LOG_TO_BOTH, "cannot execute \"%s\"", name);
        std::vector<std::string> lines = drain_syslog(log, 2000);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(syslog_message(lines[0]), "cannot execute \"/etc/rc%d%s%%.d\"");
        EXPECT_EQ(drain_pty(console.pty.master, 2000), "\rINIT: cannot execute \"/etc/rc%d%s%%.d\"\r\n");
    });
}

// The system log exchange is held up by a full socket queue: while it
// waits, the console must not have been written yet, and every signal that
// can be blocked must be.
TEST(LogEvent, SyslogComesFirstWithAllSignalsBlocked) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        raw_console console = open_raw_console();

        // A second socket sends one-byte datagrams without waiting until the receiving queue
        // refuses more. From then on a blocking send to /dev/log has to wait.
        int filler = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        int queued = 0;
        while (send(filler, "x", 1, MSG_DONTWAIT) == 1) queued++;
        // EAGAIN tells a full queue from any other reason for the send to fail.
        ASSERT_EQ(errno, EAGAIN);

        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread caller([&] {
            // The entries under /proc/self/task are named by kernel thread id, so the thread
            // reports its own before calling log_event.
            tid = (pid_t)syscall(SYS_gettid);
            log_event(LOG_TO_BOTH, "ordered %d", 7);
            done = true;
        });
        while (tid == 0) usleep(1000);
        // Waits up to about ten seconds for the thread to go to sleep (state S), which it does
        // once its send is blocked.
        for (int i = 0; i < 10000 && !done && thread_state(tid) != 'S'; i++) usleep(1000);
        bool held_up = !done && thread_state(tid) == 'S';
        // Not an ASSERT: returning here would destroy a std::thread that is still joinable, which
        // terminates the process.
        EXPECT_TRUE(held_up) << "the system log exchange was expected to wait for the full queue";
        if (held_up) {
            unsigned long long mask = blocked_signals(tid);
            for (int signo = 1; signo < 32; signo++) {
                // The kernel does not allow these two to be blocked.
                if (signo == SIGKILL || signo == SIGSTOP) continue;
                EXPECT_TRUE(mask & (1ull << (signo - 1))) << "signal " << signo << " not blocked";
            }
            // SIGRTMAX stands for the real-time signals, which lie above the range of the loop.
            EXPECT_TRUE(mask & (1ull << (SIGRTMAX - 1)));
            EXPECT_EQ(drain_pty(console.pty.master, 100), "") << "console written before the system log";
        }

        // Emptying the queue lets the exchange finish; if it still does not,
        // closing both ends fails the send, so the join below cannot hang.
        std::vector<std::string> lines;
        for (int i = 0; i < 200 && !done; i++)
            for (const std::string &l : drain_syslog(log, 50))
                if (l != "x") lines.push_back(l);
        // Read once, so that the decision to close the sockets and the assertion after the join
        // agree even if the thread finishes in between.
        bool finished = done;
        if (!finished) {
            close(log);
            close(filler);
        }
        caller.join();
        ASSERT_TRUE(finished) << "log_event did not return after the queue was emptied";
        // The message may have been queued after the last drain but before the loop saw done, so
        // the socket is read once more.
        for (const std::string &l : drain_syslog(log, 200))
            if (l != "x") lines.push_back(l);
        close(filler);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(syslog_message(lines[0]), "ordered 7");
        EXPECT_EQ(drain_pty(console.pty.master, 2000), "\rINIT: ordered 7\r\n");
        // Confirms that the queue was filled by this test and was not already refusing the first
        // datagram.
        EXPECT_GT(queued, 0);
    });
}

TEST(LogEvent, LeavesNoDescriptorAndTheSignalMaskAsItWas) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        raw_console console = open_raw_console();
        sigset_t chosen, before, after;
        // The mask is deliberately not empty. Code that simply unblocked everything afterwards
        // would pass with an empty one.
        sigemptyset(&chosen);
        sigaddset(&chosen, SIGUSR2);
        sigaddset(&chosen, SIGTERM);
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &chosen, nullptr), 0);
        sigprocmask(SIG_SETMASK, nullptr, &before);
        // Taken after the socket and the pty are open, so only descriptors left by log_event can
        // make a difference.
        std::set<int> fds_before = open_descriptors();

        log_event(LOG_TO_BOTH, "leaves nothing behind");

        sigprocmask(SIG_SETMASK, nullptr, &after);
        EXPECT_EQ(open_descriptors(), fds_before);
        // Compared signal by signal, because a sigset_t is opaque and its raw bytes need not be
        // comparable.
        for (int signo = 1; signo < NSIG; signo++)
            EXPECT_EQ(sigismember(&after, signo), sigismember(&before, signo)) << "signal " << signo;
        EXPECT_EQ(drain_syslog(log, 2000).size(), 1u);
        EXPECT_EQ(drain_pty(console.pty.master, 2000), "\rINIT: leaves nothing behind\r\n");
    });
}

TEST(LogEvent, WithoutAConsoleTheSystemLogStillGetsTheMessage) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        // Static because console_device keeps pointing at it, and an array because a string
        // literal does not convert to a pointer to writable characters.
        static char absent[] = "/dev/no-such-console";
        console_device = absent;
        log_event(LOG_TO_BOTH, "nobody watching");
        std::vector<std::string> lines = drain_syslog(log, 2000);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(syslog_message(lines[0]), "nobody watching");
    });
}

// On a plain file each open starts writing at offset 0, so the three pieces
// overwrite each other only if every piece is its own open/write/close.
TEST(LogEvent, EachConsolePieceIsItsOwnOpenWriteClose) {
    run_privately(PRIVATE_DEV, [] {
        static char file[] = "/dev/console-file";
        write_file(file, "");
        console_device = file;
        log_event(LOG_TO_CONSOLE, "0123456789");
        // The 7-byte prefix is written first, the ten digits cover it completely, and "\r\n" then
        // replaces the 0 and 1. A single open for all three would leave 19 bytes one after
        // another. The result also shows that opening neither truncates nor appends.
        EXPECT_EQ(read_file(file), "\r\n23456789");
    });
}

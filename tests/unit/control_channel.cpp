// The channel server on the real /dev/initctl inside a private /dev:
// records are written into the FIFO by hand, and each call's effects are
// read back from the globals, the system log and the FIFO itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/state.h"
#include "control/control.h"
#include "core/signals.h"
#include "system/system.h"
#include "tests/support/control_support.h"

using namespace control_test;

namespace {

constexpr int PRIVATE_ALL = PRIVATE_RUN | PRIVATE_VAR_LOG | PRIVATE_DEV | PRIVATE_ETC;
using strings = std::vector<std::string>;

// The server's signals record themselves, as in the supervisor.
void install_recording_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = record_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
}

struct channel_world : private_world {
    using private_world::syslog_messages;
    int writer = -1;   // the test's own end of the FIFO

    void set_up() {
        private_world::set_up();
        if (::testing::Test::HasFatalFailure()) return;
        install_recording_handlers();
        reset_process_state();
        run_level = '3';
    }

    // Lets the server create and open the FIFO without waiting, then opens
    // the test's end for reading and writing.
    void open_channel() {
        signal_mark(SIGALRM);
        serve_control_channel();
        signal_clear(SIGALRM);
        ASSERT_EQ(control_fd, CONTROL_FD);
        writer = open(CONTROL_PATH, O_RDWR | O_NONBLOCK);
        ASSERT_GE(writer, 0);
    }

    void send(const std::string &bytes) {
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    // Whatever is still in the FIFO (the test's end also reads).
    std::string left_in_fifo() {
        std::string rest;
        char buffer[4096];
        ssize_t n;
        while ((n = read(writer, buffer, sizeof buffer)) > 0) rest.append(buffer, n);
        return rest;
    }
};

bool has_variable(const char *text) {
    for (char *v : extra_env)
        if (v && strcmp(v, text) == 0) return true;
    return false;
}

// Sends SIGUSR1 to the caller after `seconds`, from a child of its own.
pid_t signal_me_later(int seconds) {
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        sleep(seconds);
        kill(parent, SIGUSR1);
        _exit(0);
    }
    return child;
}

}  // namespace

TEST(ControlChannel, CreatesTheFifoAndKeepsItOnDescriptorTen) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        struct stat at_path, held;
        ASSERT_EQ(stat(CONTROL_PATH, &at_path), 0);
        EXPECT_TRUE(S_ISFIFO(at_path.st_mode));
        EXPECT_EQ(at_path.st_mode & 07777, 0600u);
        ASSERT_EQ(fstat(CONTROL_FD, &held), 0);
        EXPECT_EQ(held.st_ino, at_path.st_ino);
        EXPECT_TRUE(world.syslog_messages(100).empty());
    });
}

TEST(ControlChannel, RejectedRecordsAndVariablesDoNotEndTheCall) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        set_entry_list({
            make_entry("pf", "", ACT_POWERFAIL, "/bin/true", ENTRY_DONE),
            make_entry("pw", "", ACT_POWERWAIT, "/bin/true", ENTRY_DONE),
            make_entry("po", "", ACT_POWEROKWAIT, "/bin/true", ENTRY_DONE),
        });
        std::string foreign = wire_record(REQ_POWER_OK, 0, 99);
        foreign[3] = 0x04;
        world.send(foreign);
        world.send(wire_record(5, 0, 99));
        world.send(wire_record(0, 0, 99));
        world.send(wire_record(REQ_SET_ENV, 0, 99, std::string("INIT_A=1\0INIT_B=2\0\0", 19)));
        world.send(wire_record(REQ_SET_ENV, 0, 0, std::string("INIT_C=3\0INIT_A\0", 16)));
        world.send(wire_record(REQ_POWER_FAIL, 0, 17));
        world.send(console_record("/dev/null"));

        serve_control_channel();

        EXPECT_EQ(world.syslog_messages(2000),
                  (strings{"got bogus initrequest", "got unimplemented initrequest.",
                           "got unimplemented initrequest."}));
        EXPECT_FALSE(has_variable("INIT_A=1")) << "the second list removes INIT_A";
        EXPECT_TRUE(has_variable("INIT_B=2"));
        EXPECT_TRUE(has_variable("INIT_C=3"));
        EXPECT_EQ(kill_delay, 17);
        EXPECT_FALSE(find_entry("pf")->flags & ENTRY_DONE);
        EXPECT_FALSE(find_entry("pw")->flags & ENTRY_DONE);
        EXPECT_TRUE(find_entry("po")->flags & ENTRY_DONE);
        // The power request ended the call: the console request waits.
        EXPECT_EQ(console_override, nullptr);
        EXPECT_EQ(world.left_in_fifo(), console_record("/dev/null"));
    });
}

TEST(ControlChannel, ShortWriteIsBogus) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        world.send(wire_record(REQ_POWER_FAIL, 0, 17).substr(0, 100));
        alarm(1);   // nothing else comes; the signal ends the wait
        serve_control_channel();
        EXPECT_EQ(world.syslog_messages(2000), strings{"got bogus initrequest"});
        EXPECT_EQ(kill_delay, 5);
        EXPECT_TRUE(signal_is_pending(SIGALRM));
    });
}

TEST(ControlChannel, PowerRequestsSetTheDelayAndReArmTheirEntries) {
    struct power_case {
        int opcode;
        const char *rearmed;
    };
    const power_case cases[] = {
        {REQ_POWER_FAIL, "pf pw"},
        {REQ_POWER_FAIL_NOW, "pn"},
        {REQ_POWER_OK, "po"},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        channel_world world;
        world.set_up();
        world.open_channel();
        for (const power_case &c : cases) {
            SCOPED_TRACE(c.opcode);
            set_entry_list({
                make_entry("pf", "", ACT_POWERFAIL, "/bin/true", ENTRY_DONE),
                make_entry("pw", "", ACT_POWERWAIT, "/bin/true", ENTRY_DONE),
                make_entry("pn", "", ACT_POWERFAILNOW, "/bin/true", ENTRY_DONE),
                make_entry("po", "", ACT_POWEROKWAIT, "/bin/true", ENTRY_DONE),
            });
            kill_delay = 5;
            world.send(wire_record(c.opcode, 0, 40 + c.opcode));
            serve_control_channel();
            EXPECT_EQ(kill_delay, 40 + c.opcode);
            for (const char *id : {"pf", "pw", "pn", "po"}) {
                bool rearmed = strstr(c.rearmed, id) != nullptr;
                EXPECT_EQ((find_entry(id)->flags & ENTRY_DONE) == 0, rearmed) << id;
            }
        }
    });
}

// Any program may write to the channel: a delay beyond the bound would
// hold pid 1 inside the loader for that long, a negative one means no wait.
TEST(ControlChannel, DelayOfARequestIsBounded) {
    const int cases[][2] = {{0, 0}, {299, 299}, {300, 300}, {301, 300}, {86400, 300}, {2147483647, 300},
                            {-1, 0}, {-2147483647 - 1, 0}};
    run_privately(PRIVATE_ALL, [&cases] {
        channel_world world;
        world.set_up();
        world.open_channel();
        run_level = '3';
        for (const auto &c : cases) {
            SCOPED_TRACE(c[0]);
            kill_delay = 5;
            world.send(wire_record(REQ_SET_LEVEL, '3', c[0]));
            serve_control_channel();
            EXPECT_EQ(kill_delay, c[1]);
            kill_delay = 5;
            world.send(wire_record(REQ_POWER_OK, 0, c[0]));
            serve_control_channel();
            EXPECT_EQ(kill_delay, c[1]) << "power request";
        }
    });
}

TEST(ControlChannel, LevelRequestForTheCurrentLevelSetsTheDelayAndEndsTheCall) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        run_level = '3';
        world.send(wire_record(REQ_SET_LEVEL, '3', 42));
        world.send(console_record("/dev/null"));

        serve_control_channel();
        EXPECT_EQ(kill_delay, 42);
        EXPECT_EQ(run_level, '3');
        EXPECT_TRUE(world.syslog_messages(100).empty());
        EXPECT_EQ(console_override, nullptr) << "the second record was served in the same call";

        serve_control_channel();
        ASSERT_NE(console_override, nullptr);
        EXPECT_STREQ(console_override, "/dev/null");
    });
}

TEST(ControlChannel, ConsoleRequests) {
    struct console_case {
        const char *name;
        std::string record;
        const char *override_after;   // null: no override
    };
    const std::string longest_path = "/dev/" + std::string(122, 'y');
    std::string unterminated = wire_record(REQ_SET_CONSOLE);
    unterminated.replace(256, 128, std::string(128, 'x'));
    // Run in order: each case starts from the override the one before left.
    const console_case cases[] = {
        {"a path", console_record("/dev/null"), "/dev/null"},
        {"a NUL at 256 clears it", console_record(""), nullptr},
        {"the longest path, 127 characters", console_record(longest_path), longest_path.c_str()},
        {"no NUL in the record changes nothing", unterminated, longest_path.c_str()},
        {"a regular file is refused", console_record("/etc/victim"), longest_path.c_str()},
        {"a directory is refused", console_record("/etc"), longest_path.c_str()},
        {"a missing path is refused", console_record("/dev/missing"), longest_path.c_str()},
        {"back to a usable path", console_record("/dev/zero"), "/dev/zero"},
    };
    run_privately(PRIVATE_ALL, [&cases, &longest_path] {
        channel_world world;
        world.set_up();
        world.open_channel();
        // Only a character device may become the console.
        ASSERT_EQ(mknod(longest_path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        write_file("/etc/victim", "first line\n");
        for (const console_case &c : cases) {
            SCOPED_TRACE(c.name);
            world.send(c.record);
            serve_control_channel();
            if (c.override_after) {
                ASSERT_NE(console_override, nullptr);
                EXPECT_STREQ(console_override, c.override_after);
            } else {
                EXPECT_EQ(console_override, nullptr);
            }
            EXPECT_EQ(world.left_in_fifo(), "");
        }
        // The usable path is also the console now, and the refused file
        // received nothing.
        EXPECT_EQ(console_device, console_override);
        EXPECT_EQ(read_file("/etc/victim"), "first line\n");
    });
}

// Something that is no FIFO at the path is replaced by a FIFO that pid 1
// then serves (a link goes, not what it points to), logged once; a
// directory cannot be replaced and is reported once, however often the
// server is called.
TEST(ControlChannel, WhatIsNoFifoIsReplacedOrReportedOnce) {
    const struct {
        const char *name;
        void (*make)();
        bool replaced;
        const char *message;
    } cases[] = {
        {"regular file", [] { write_file(CONTROL_PATH, "keep"); }, true, "/dev/initctl is not a fifo: made a new one"},
        {"link to a device", [] { ASSERT_EQ(symlink("/dev/null", CONTROL_PATH), 0); }, true,
         "/dev/initctl is not a fifo: made a new one"},
        {"directory", [] { ASSERT_EQ(mkdir(CONTROL_PATH, 0700), 0); }, false,
         "/dev/initctl is not a fifo and cannot be replaced: Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_privately(PRIVATE_ALL, [&] {
            channel_world world;
            world.set_up();
            c.make();
            signal_mark(SIGALRM);   // every wait ends at once
            for (int call = 0; call < 3; call++) serve_control_channel();
            EXPECT_EQ(world.syslog_messages(2000), strings{c.message});
            struct stat status;
            ASSERT_EQ(lstat(CONTROL_PATH, &status), 0);
            if (c.replaced) {
                EXPECT_TRUE(S_ISFIFO(status.st_mode));
                EXPECT_EQ(control_fd, CONTROL_FD);
                EXPECT_EQ(status.st_mode & 07777, 0600u);
                struct stat null_device;
                ASSERT_EQ(stat("/dev/null", &null_device), 0);
                EXPECT_TRUE(S_ISCHR(null_device.st_mode)) << "the link's target went";
            } else {
                EXPECT_TRUE(S_ISDIR(status.st_mode));
                EXPECT_EQ(control_fd, -1);
            }
        });
    }
}

TEST(ControlChannel, FailedOpenIsSilent) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        // A link to nothing: the FIFO cannot be created there, nor opened.
        ASSERT_EQ(symlink("/dev/nowhere", CONTROL_PATH), 0);
        signal_mark(SIGALRM);
        serve_control_channel();
        EXPECT_EQ(control_fd, -1);
        EXPECT_TRUE(world.syslog_messages(100).empty());
    });
}

TEST(ControlChannel, RemovedFifoIsCreatedAgainAndServed) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        struct stat old_fifo;
        ASSERT_EQ(stat(CONTROL_PATH, &old_fifo), 0);
        ASSERT_EQ(unlink(CONTROL_PATH), 0);
        close(world.writer);

        world.open_channel();
        struct stat new_fifo, held;
        ASSERT_EQ(stat(CONTROL_PATH, &new_fifo), 0);
        EXPECT_TRUE(S_ISFIFO(new_fifo.st_mode));
        EXPECT_EQ(new_fifo.st_mode & 07777, 0600u);
        EXPECT_NE(new_fifo.st_ino, old_fifo.st_ino);
        ASSERT_EQ(fstat(CONTROL_FD, &held), 0);
        EXPECT_EQ(held.st_ino, new_fifo.st_ino) << "still holding the removed FIFO";

        world.send(wire_record(REQ_POWER_OK, 0, 23));
        serve_control_channel();
        EXPECT_EQ(kill_delay, 23);
    });
}

TEST(ControlChannel, ReopensAfterTheDescriptorWasClosed) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        // What the deferred SIGUSR1 work does.
        close(control_fd);
        control_fd = -1;
        world.send(wire_record(REQ_POWER_OK, 0, 31));
        serve_control_channel();
        EXPECT_EQ(control_fd, CONTROL_FD);
        EXPECT_EQ(kill_delay, 31);
    });
}

TEST(ControlChannel, PendingSignalEndsTheWaitBeforeAnyRead) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        world.send(wire_record(REQ_POWER_OK, 0, 12));
        signal_mark(SIGUSR1);
        serve_control_channel();
        EXPECT_EQ(kill_delay, 5);
        signal_clear(SIGUSR1);
        serve_control_channel();
        EXPECT_EQ(kill_delay, 12);
    });
}

// The system call a process is blocked in (its number), or -1 while it runs
// or when that cannot be read.
long blocked_syscall(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(in >> first) || first == "running") return -1;
    return strtol(first.c_str(), nullptr, 10);
}

// The signal comes while the server waits, and the record only after the
// wait has ended: the record must still be in the FIFO afterwards. A
// helper watches the server: once it is blocked in its wait the helper
// signals it, and once it is blocked elsewhere the helper writes the record.
// A server that went on waiting after the signal would take the record.
TEST(ControlChannel, SignalDuringTheWaitEndsIt) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        pid_t server = getpid();
        fflush(nullptr);
        pid_t helper = fork();
        if (helper == 0) {
            auto waiting = [&] { return blocked_syscall(server) == SYS_pselect6; };
            for (int i = 0; i < 2000 && !waiting(); i++) usleep(5000);
            if (!waiting()) _exit(2);
            kill(server, SIGUSR1);
            // Left the wait: blocked in another call, the test's waitpid
            // for this helper. A server merely woken ("running") may still
            // be inside the wait, where a record written now would be read.
            auto elsewhere = [&] {
                long call = blocked_syscall(server);
                return call >= 0 && call != SYS_pselect6;
            };
            for (int i = 0; i < 2000 && !elsewhere(); i++) usleep(5000);
            std::string record = wire_record(REQ_POWER_OK, 0, 12);
            _exit(write(world.writer, record.data(), record.size()) == (ssize_t)record.size() ? 0 : 1);
        }
        serve_control_channel();
        EXPECT_TRUE(signal_is_pending(SIGUSR1));
        EXPECT_EQ(kill_delay, 5);
        int status = 0;
        waitpid(helper, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the helper never saw the server wait (status " << status << ")";
        EXPECT_EQ(kill_delay, 5);
        EXPECT_EQ(world.left_in_fifo(), wire_record(REQ_POWER_OK, 0, 12));
    });
}

// A re-exec request that cannot start the new image closes the channel;
// the server opens it again before it returns, so that the next request
// finds a reader. It does not wait for a signal first: the one that comes,
// the state writer's end, may come before any wait (here it is recorded,
// so a server that waited returns at once, with the channel still closed).
TEST(ControlChannel, RequestThatClosedTheChannelOpensItAgain) {
    run_privately(PRIVATE_ALL, [] {
        channel_world world;
        world.set_up();
        world.open_channel();
        static char missing[] = "/nonexistent/init";
        exec_path = missing;
        run_level = 'S';
        world.send(wire_record(REQ_SET_LEVEL, 'U', 7));
        // Only a server that waited for a signal would ever see this one.
        pid_t waker = signal_me_later(20);

        serve_control_channel();

        EXPECT_EQ(control_fd, CONTROL_FD);
        EXPECT_EQ(run_level, 'S');
        EXPECT_EQ(kill_delay, 7);
        EXPECT_FALSE(signal_is_pending(SIGUSR1)) << "waited for a signal with the channel closed";
        kill(waker, SIGKILL);
        waitpid(waker, nullptr, 0);
        while (waitpid(-1, nullptr, 0) > 0) {
        }

        // The reopened channel serves the next request.
        world.send(wire_record(REQ_POWER_OK, 0, 8));
        serve_control_channel();
        EXPECT_EQ(control_fd, CONTROL_FD);
        EXPECT_EQ(kill_delay, 8);
    });
}

// Repair of the control channel against a real pid 1: the FIFO removed,
// something else put in its place, and the fresh open that SIGUSR1 asks for.
#include <gtest/gtest.h>

#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"

using namespace control_sandbox;

using ChannelRepair = sandbox_test;

TEST_F(ChannelRepair, DeletedFifoIsMadeAgainWithModeOwnerOnly) {
    box.script("/bin-test/mark", MARK_SCRIPT);
    box.inittab("id:3:initdefault:\nl3:3:respawn:/bin/sleep 1011\nf5:5:once:/bin-test/mark entered-five\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));

    struct stat first;
    ASSERT_EQ(stat(box.initctl_path().c_str(), &first), 0);
    EXPECT_TRUE(S_ISFIFO(first.st_mode));
    EXPECT_EQ(first.st_mode & 07777, 0600u);

    ASSERT_EQ(unlink(box.initctl_path().c_str()), 0);
    ASSERT_TRUE(sandbox::wait_for([&] { return box.exists("/dev/initctl"); })) << "the FIFO was not made again";
    struct stat again;
    ASSERT_EQ(stat(box.initctl_path().c_str(), &again), 0);
    EXPECT_TRUE(S_ISFIFO(again.st_mode));
    EXPECT_EQ(again.st_mode & 07777, 0600u);
    EXPECT_NE(again.st_ino, first.st_ino);

    ASSERT_TRUE(wait_channel(box)) << "pid 1 still holds the removed FIFO";
    size_t mark = box.console_mark();
    sandbox_result r = client(box, {"5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(box.wait_console("entered-five", 30, mark)) << box.console();
}

// A regular file in the FIFO's place is replaced by a FIFO, reported once
// however often pid 1 wakes up, and requests reach pid 1 through it.
TEST_F(ChannelRepair, RegularFileInTheWayIsReplacedOnce) {
    box.script("/bin-test/mark", MARK_SCRIPT);
    box.inittab("id:3:initdefault:\nl3:3:respawn:/bin/sleep 1012\nf5:5:once:/bin-test/mark entered-five\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));

    const std::string message = "/dev/initctl is not a fifo";
    size_t mark = box.syslog_mark();
    ASSERT_EQ(unlink(box.initctl_path().c_str()), 0);
    {
        std::ofstream file(box.initctl_path(), std::ios::binary);
        file << "a regular file\n";
    }
    box.signal(SIGUSR1);
    ASSERT_TRUE(box.wait_syslog(message + ": made a new one", 30, mark)) << box.console();
    ASSERT_TRUE(wait_channel(box)) << "pid 1 does not hold the FIFO it made";
    for (int round = 0; round < 2; round++) {
        box.signal(SIGHUP);
        ASSERT_TRUE(wait_channel(box));
    }
    EXPECT_EQ(syslog_count(box, message, mark), 1u);
    struct stat st;
    ASSERT_EQ(stat(box.initctl_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(box.console().find("\rINIT: " + message + ": made a new one\r\n"), std::string::npos);

    size_t console_from = box.console_mark();
    sandbox_result r = client(box, {"5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(box.wait_console("entered-five", 30, console_from)) << box.console();
}

// SIGUSR1 makes pid 1 open the channel afresh: a new open of the same FIFO
// when nothing changed (another open file description on descriptor 10),
// and the new FIFO when the test has put one in place.
TEST_F(ChannelRepair, Sigusr1OpensTheChannelAfresh) {
    box.script("/bin-test/mark", MARK_SCRIPT);
    box.inittab("id:3:initdefault:\nl3:3:respawn:/bin/sleep 1013\nf5:5:once:/bin-test/mark entered-five\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));

    pid_t init = box.init_pid();
    int pidfd = (int)syscall(SYS_pidfd_open, init, 0);
    ASSERT_GE(pidfd, 0) << strerror(errno);
    int old_channel = (int)syscall(SYS_pidfd_getfd, pidfd, 10, 0);
    ASSERT_GE(old_channel, 0) << strerror(errno);
    auto same_description = [&] {
        return syscall(SYS_kcmp, getpid(), init, KCMP_FILE, old_channel, 10);
    };
    ASSERT_EQ(same_description(), 0);

    box.signal(SIGUSR1);
    // 1 or 2: another open file description (-1 while none is open).
    EXPECT_TRUE(sandbox::wait_for([&] {
        long order = same_description();
        return order == 1 || order == 2;
    })) << "descriptor 10 is still the old open";
    EXPECT_TRUE(wait_channel(box));
    close(old_channel);
    close(pidfd);
    size_t logged = box.syslog_mark();
    sandbox_result q = client(box, {"q"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(box.wait_syslog("Re-reading inittab", 30, logged));

    // A FIFO of the test's own in place of pid 1's.
    ASSERT_EQ(unlink(box.initctl_path().c_str()), 0);
    ASSERT_EQ(mkfifo(box.initctl_path().c_str(), 0600), 0);
    struct stat ours;
    ASSERT_EQ(stat(box.initctl_path().c_str(), &ours), 0);
    box.signal(SIGUSR1);
    ASSERT_TRUE(sandbox::wait_for([&] {
        struct stat held;
        return stat(channel_link(box).c_str(), &held) == 0 && held.st_ino == ours.st_ino;
    })) << "pid 1 does not hold the new FIFO";
    size_t mark = box.console_mark();
    sandbox_result r = client(box, {"5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(box.wait_console("entered-five", 30, mark)) << box.console();
}

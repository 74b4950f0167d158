// Descriptors and opens of pid 1: what children inherit, a control FIFO
// that others could write to, files that a FIFO stands in for, a table that
// cannot be read, and a hand-over that restored nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;

namespace {

// The descriptor numbers a process holds, seen from the host.
std::set<int> held_descriptors(pid_t host_pid) {
    std::set<int> fds;
    DIR *dir = opendir(("/proc/" + std::to_string(host_pid) + "/fd").c_str());
    if (!dir) return fds;
    while (dirent *d = readdir(dir))
        if (d->d_name[0] != '.') fds.insert(atoi(d->d_name));
    closedir(dir);
    return fds;
}

std::string fd_list(const std::set<int> &fds) {
    std::string text;
    for (int fd : fds) text += std::to_string(fd) + " ";
    return text;
}

// Puts a bash script in front of the binary under test, so pid 1 starts
// with the descriptors the redirections open; it then executes the binary
// as pid 1 itself.
void wrap_init(sandbox &box, const std::string &redirections) {
    ASSERT_EQ(rename(box.outside("/sbin/init").c_str(), box.outside("/sbin/init.real").c_str()), 0);
    box.script("/sbin/init", "#!/bin/bash\nexec " + redirections + " /sbin/init.real \"$@\"\n");
}

}  // namespace

// Whether descriptor `fd` of a process is the null device.
bool is_null_device(pid_t host_pid, int fd) {
    struct stat status;
    std::string path = "/proc/" + std::to_string(host_pid) + "/fd/" + std::to_string(fd);
    return stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3);
}

using Descriptors = sandbox_test;

// A fresh boot that finds descriptors open (11 not a state pipe, 3 and 5):
// pid 1 lets go of 11, and its children get 0-2 only, in every stage: the
// waited-for children of sysinit, of single-user mode and of the boot
// stage, which get the console as their controlling terminal, as well as a
// service of a level. Each stage's child waits until the test ends it.
TEST_F(Descriptors, ChildrenOfEveryStageGetOnlyTheStandardOnes) {
    box.write("/etc/leaked", "not a state pipe\n");
    ASSERT_NO_FATAL_FAILURE(wrap_init(box, "3</etc/leaked 5</etc/leaked 11</etc/leaked"));
    box.inittab("id:3:initdefault:\nsi::sysinit:/bin/sleep 100001\nsu:S:wait:/bin/sleep 100002\n"
                "bw::bootwait:/bin/sleep 100003\nk:3:respawn:/bin/sleep 100000\n");
    // Booted into single-user mode: sysinit, S, then the boot stage, then 3.
    ASSERT_TRUE(box.boot({"single"})) << box.failure();
    for (const char *command : {"sleep 100001", "sleep 100002", "sleep 100003", "sleep 100000"}) {
        SCOPED_TRACE(command);
        sandbox_process child;
        ASSERT_TRUE(wait_single(box, command, &child)) << box.console();
        EXPECT_EQ(held_descriptors(child.host_pid), (std::set<int>{0, 1, 2})) << fd_list(held_descriptors(child.host_pid));
        if (strcmp(command, "sleep 100000") != 0) {
            ASSERT_EQ(kill(child.host_pid, SIGTERM), 0);
        }
    }
    EXPECT_EQ(held_descriptors(box.init_pid()).count(11), 0u) << fd_list(held_descriptors(box.init_pid()));
    EXPECT_TRUE(control_sandbox::wait_channel(box));
}

// Started with 0-2 closed, pid 1 holds /dev/null there, so that the files
// it opens (the table, utmp, wtmp) never land on them; after a re-exec too.
TEST_F(Descriptors, ClosedStandardOnesHoldTheNullDevice) {
    ASSERT_NO_FATAL_FAILURE(wrap_init(box, "0<&- 1>&- 2>&-"));
    box.inittab("id:3:initdefault:\nk:3:respawn:/bin/sleep 100000\n");
    ASSERT_NO_FATAL_FAILURE(control_sandbox::boot_level_three_serving(box));
    for (const char *phase : {"booted", "re-executed"}) {
        SCOPED_TRACE(phase);
        if (strcmp(phase, "re-executed") == 0) {
            size_t mark = box.console_mark();
            sandbox_result u = box.run({"/sbin/init", "u"});
            ASSERT_EQ(u.status, 0) << u.err;
            ASSERT_TRUE(box.wait_console("reloading", 30, mark)) << box.console();
            ASSERT_TRUE(control_sandbox::wait_channel(box));
        }
        for (int fd = 0; fd <= 2; fd++) {
            EXPECT_TRUE(is_null_device(box.init_pid(), fd)) << "descriptor " << fd;
        }
        std::set<int> held;
        EXPECT_TRUE(sandbox::wait_for([&] { return (held = held_descriptors(box.init_pid())) == std::set<int>(RESTING_DESCRIPTORS.begin(), RESTING_DESCRIPTORS.end()); }, 10))
            << fd_list(held);
    }
}

// A hand-over whose stream restores nothing (the signature, then no
// stream): pid 1 says so and reads the table instead of running with an
// empty list; it starts in single-user mode, as before any level is known.
TEST_F(Descriptors, ReloadThatRestoredNothingReadsTheTable) {
    add_scripts(box);
    box.write("/etc/stream", "12567362garbage\n");
    ASSERT_NO_FATAL_FAILURE(wrap_init(box, "11</etc/stream"));
    box.inittab("s1:S:respawn:/bin-test/life single\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    EXPECT_TRUE(box.wait_syslog("no state restored")) << box.console();
    EXPECT_TRUE(wait_lines(box, "/tmp/single", 1)) << box.console();
    EXPECT_TRUE(control_sandbox::wait_channel(box));
}

namespace {

struct fifo_owner_case {
    const char *name;
    uid_t uid;
    mode_t mode;
};

void PrintTo(const fifo_owner_case &c, std::ostream *os) { *os << c.name; }

class UnsafeChannel : public ::testing::TestWithParam<fifo_owner_case> {};

}  // namespace

// A FIFO at /dev/initctl that others may write to (another owner, group or
// world write) is not served as it is: pid 1 logs it and ends up holding a
// FIFO owned by root that nobody else may write, at the path. Requests
// through it still work.
TEST_P(UnsafeChannel, IsReplacedByASafeOne) {
    REQUIRE_SANDBOX();
    const fifo_owner_case &c = GetParam();
    sandbox box;
    box.script("/bin-test/ran", "#!/bin/sh\ntouch /tmp/ran.$RUNLEVEL\n");
    box.inittab("id:3:initdefault:\nk:345:respawn:/bin/sleep 100000\nr5:5:once:/bin-test/ran\n");
    ASSERT_NO_FATAL_FAILURE(control_sandbox::boot_level_three_serving(box));

    std::string path = box.initctl_path();
    size_t logged = box.syslog_mark();
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(chown(path.c_str(), c.uid, 0), 0);
    box.signal(SIGUSR1);

    EXPECT_TRUE(box.wait_syslog("/dev/initctl", 30, logged)) << "nothing logged";
    ASSERT_TRUE(control_sandbox::wait_channel(box)) << "pid 1 holds no FIFO at the path";
    struct stat held;
    ASSERT_EQ(stat(control_sandbox::channel_link(box).c_str(), &held), 0);
    EXPECT_EQ(held.st_uid, 0u);
    EXPECT_EQ(held.st_mode & (S_IWGRP | S_IWOTH), 0u) << std::oct << held.st_mode;
    ASSERT_TRUE(control_sandbox::write_channel(path, control_sandbox::level_request('5')));
    EXPECT_TRUE(sandbox::wait_for([&] { return box.exists("/tmp/ran.5"); }));
}

INSTANTIATE_TEST_SUITE_P(Owners, UnsafeChannel,
                         ::testing::Values(fifo_owner_case{"world_writable", 0, 0666},
                                           fifo_owner_case{"group_writable", 0, 0620},
                                           fifo_owner_case{"other_owner", 1000, 0600}),
                         [](const ::testing::TestParamInfo<fifo_owner_case> &info) { return std::string(info.param.name); });

namespace {

struct fifo_in_place_case {
    const char *name;
    const char *inside;                        // where the FIFO stands from the boot on
    std::function<void(sandbox &)> exercise;   // makes pid 1 open the path
    const char *logged;                        // what pid 1 says, or empty
};

void PrintTo(const fifo_in_place_case &c, std::ostream *os) { *os << c.name; }

class FifoInPlace : public ::testing::TestWithParam<fifo_in_place_case> {};

const char FIFO_TABLE[] =
    "id:3:initdefault:\n"
    "k:345:respawn:/bin/sleep 100000\n"
    "pw::powerwait:/bin-test/note power hit\n"
    "zz::kbrequest:/bin-test/note barrier hit\n";

}  // namespace

// A FIFO where pid 1 expects a file would hold it in its open for good.
// It is refused instead: the boot reaches its level and pid 1 still
// serves signals afterwards.
TEST_P(FifoInPlace, DoesNotBlockPidOne) {
    REQUIRE_SANDBOX();
    const fifo_in_place_case &c = GetParam();
    sandbox box;
    add_scripts(box);
    box.inittab(FIFO_TABLE);
    box.remove(c.inside);
    ASSERT_EQ(mkfifo(box.outside(c.inside).c_str(), 0600), 0);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_NO_FATAL_FAILURE(c.exercise(box));
    if (c.logged[0]) {
        EXPECT_TRUE(box.wait_syslog(c.logged)) << box.console();
    }
    EXPECT_TRUE(settle(box)) << "pid 1 is stuck\n" << box.console();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FifoInPlace,
    ::testing::Values(
        fifo_in_place_case{"powerstatus", "/etc/powerstatus",
                           [](sandbox &box) {
                               ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
                               box.signal(SIGPWR);
                               // Without a status byte, a power failure.
                               ASSERT_TRUE(wait_lines(box, "/tmp/power", 1)) << box.console();
                           },
                           "/etc/powerstatus is not a regular file"},
        fifo_in_place_case{"wtmp", "/var/log/wtmp",
                           [](sandbox &box) { ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console(); },
                           ""},
        fifo_in_place_case{"utmp", "/run/utmp",
                           [](sandbox &box) { ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console(); },
                           ""},
        fifo_in_place_case{"inittab", "/etc/inittab",
                           [](sandbox &box) {
                               // Without a table nothing names the level.
                               ASSERT_TRUE(box.wait_console("Enter runlevel: ")) << box.console();
                               box.type("3\n");
                               ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
                               // The barrier entry is gone with the table.
                               box.remove("/etc/inittab");
                               box.inittab(FIFO_TABLE);
                               box.signal(SIGHUP);
                               ASSERT_TRUE(sandbox::wait_for([&] { return box.find("sleep 100000").size() == 1; }));
                           },
                           "/etc/inittab is not a regular file"}),
    [](const ::testing::TestParamInfo<fifo_in_place_case> &info) { return std::string(info.param.name); });

using TableReadError = sandbox_test;

// A re-read that fails part way (here at its first read: /proc/self/mem
// is a regular file that pid 1 can open but not read at offset 0) is no end
// of the table: the old list stays and nothing is stopped.
TEST_F(TableReadError, KeepsTheRunningList) {
    add_scripts(box);
    box.inittab("id:3:initdefault:\nk:3:respawn:/bin-test/life keep\nzz::kbrequest:/bin-test/note barrier hit\n");
    ASSERT_NO_FATAL_FAILURE(control_sandbox::boot_level_three_serving(box));
    sandbox_process keep;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &keep));

    size_t logged = box.syslog_mark();
    box.remove("/etc/inittab");
    ASSERT_EQ(symlink("/proc/self/mem", box.outside("/etc/inittab").c_str()), 0);
    box.signal(SIGHUP);
    EXPECT_TRUE(box.wait_syslog("error reading /etc/inittab", 30, logged)) << box.console();
    ASSERT_TRUE(settle(box)) << "the barrier entry of the old list";
    std::vector<sandbox_process> still = box.find("sleep 100000");
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0].pid, keep.pid);
    EXPECT_EQ(syslog_count(box, "No inittab file found", logged), 0u);
    EXPECT_EQ(lines_of(box, "/tmp/keep").size(), 1u) << "the entry was restarted";
}

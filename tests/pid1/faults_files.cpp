// Files pid 1 depends on, taken away and given back while it runs: the
// console device, the utmp and wtmp files and the control FIFO. Entries go
// on starting throughout; pid 1 reports what it must, and uses each file
// again once it is back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utmp.h>

#include <csignal>
#include <cstdio>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fault_support.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;
using namespace fault_test;

namespace {

// Entries of levels 2, 4 and 5 that say on standard output which level ran
// them and note it in /tmp/ran; one process lives through every level.
const char LEVEL_TABLE[] =
    "id:3:initdefault:\n"
    "k:2345:respawn:/bin-test/life keep\n"
    "e2:2:once:/bin/sh -c 'echo level-two-ran; echo 2 >> /tmp/ran'\n"
    "e4:4:once:/bin/sh -c 'echo level-four-ran; echo 4 >> /tmp/ran'\n"
    "e5:5:once:/bin/sh -c 'echo level-five-ran; echo 5 >> /tmp/ran'\n";

sandbox_result inside_shell(sandbox &box, const std::string &command) { return box.run({"/bin/sh", "-c", command}); }

void switch_level(sandbox &box, const char *level) {
    sandbox_result r = box.run({"/sbin/init", level});
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

using ConsoleFault = sandbox_test;

// The console taken away (detached and removed), then a regular file in
// its place, then the terminal put back: entries start at each stage, their
// output goes nowhere, into the file, and to the terminal again.
TEST_F(ConsoleFault, RemovedReplacedAndRestoredWhileEntriesStart) {
    add_scripts(box);
    box.inittab(LEVEL_TABLE);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_process keep;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &keep));

    sandbox_result gone = inside_shell(box, "umount -l /dev/console && rm /dev/console");
    ASSERT_EQ(gone.status, 0) << gone.err;
    ASSERT_NO_FATAL_FAILURE(switch_level(box, "4"));
    ASSERT_TRUE(wait_lines(box, "/tmp/ran", 1)) << "nothing ran without a console";

    sandbox_result file = inside_shell(box, ": > /dev/console");
    ASSERT_EQ(file.status, 0) << file.err;
    ASSERT_NO_FATAL_FAILURE(switch_level(box, "5"));
    ASSERT_TRUE(wait_lines(box, "/tmp/ran", 2)) << "nothing ran with a file as console";
    EXPECT_TRUE(sandbox::wait_for([&] { return box.read("/dev/console").find("level-five-ran") != std::string::npos; }))
        << box.read("/dev/console");

    // The terminal back: the long-lived process still holds it, which
    // names the pty; it is bound in place from the sandbox's mount
    // namespace, where the host's pty directory is still in view.
    size_t mark = box.console_mark();
    struct stat terminal;
    ASSERT_EQ(stat(("/proc/" + std::to_string(keep.host_pid) + "/fd/0").c_str(), &terminal), 0);
    ASSERT_TRUE(S_ISCHR(terminal.st_mode));
    sandbox_result placeholder = inside_shell(box, "rm /dev/console && : > /dev/console");
    ASSERT_EQ(placeholder.status, 0) << placeholder.err;
    std::string bound = run_reader("nsenter -t " + std::to_string(box.init_pid()) + " -m -- mount --bind /dev/pts/" +
                                   std::to_string(minor(terminal.st_rdev)) + " " + box.outside("/") + "dev/console");
    struct stat console_now;
    ASSERT_EQ(stat(box.outside("/dev/console").c_str(), &console_now), 0);
    ASSERT_EQ(console_now.st_rdev, terminal.st_rdev) << bound;
    ASSERT_NO_FATAL_FAILURE(switch_level(box, "2"));
    EXPECT_TRUE(box.wait_console("level-two-ran", 30, mark)) << box.console().substr(mark);
    // The entry notes its level after its console text.
    EXPECT_TRUE(wait_lines(box, "/tmp/ran", 3));
    EXPECT_EQ(lines_of(box, "/tmp/ran"), (std::vector<std::string>{"4", "5", "2"}));
    EXPECT_EQ(box.console().find("level-four-ran"), std::string::npos);
    EXPECT_EQ(box.console().find("level-five-ran"), std::string::npos);
    EXPECT_TRUE(box.running());
    EXPECT_EQ(box.find("sleep 100000").size(), 1u);
    // The level's entry may still be ending.
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) == 0; }, 60)) << listing(box);
}

namespace {

struct accounting_case {
    const char *name;
    const char *inside;                                  // the file
    std::function<void(sandbox &)> make_unreachable;     // before boot and while running
};

// Test names and messages show the case by its name.
void PrintTo(const accounting_case &c, std::ostream *os) { *os << c.name; }

std::vector<test_records::account_record> records(const sandbox &box, const char *inside) {
    return test_records::read_records(box.outside(inside));
}

void set_unreachable_by_dangling_link(sandbox &box) {
    box.remove("/run/utmp");
    ASSERT_EQ(symlink("/nowhere/utmp", box.outside("/run/utmp").c_str()), 0);
}

void set_unreachable_by_directory(sandbox &box) {
    box.remove("/var/log/wtmp");
    ASSERT_EQ(mkdir(box.outside("/var/log/wtmp").c_str(), 0755), 0);
}

void make_reachable(sandbox &box, const char *inside) {
    std::string path = box.outside(inside);
    unlink(path.c_str());
    rmdir(path.c_str());
    box.write(inside, "");
}

const accounting_case ACCOUNTING_CASES[] = {
    {"utmp_missing", "/run/utmp", set_unreachable_by_dangling_link},
    {"wtmp_unwritable", "/var/log/wtmp", set_unreachable_by_directory},
};

class AccountingFault : public ::testing::TestWithParam<accounting_case> {};

}  // namespace

// A file that cannot be written at boot is owed the boot record: when it
// can be written again, the boot record goes in ahead of the first record
// that reaches it. Taken away again while running, its records are skipped
// (entries still run); back once more, records go on without a second boot
// record.
TEST_P(AccountingFault, UnreachableFileGetsTheOwedBootRecordFirst) {
    REQUIRE_SANDBOX();
    const accounting_case &c = GetParam();
    sandbox box;
    add_scripts(box);
    box.inittab(LEVEL_TABLE);
    box.write("/var/log/wtmp", "");
    ASSERT_NO_FATAL_FAILURE(c.make_unreachable(box));
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    ASSERT_TRUE(wait_lines(box, "/tmp/keep", 1));

    make_reachable(box, c.inside);
    ASSERT_NO_FATAL_FAILURE(switch_level(box, "4"));
    ASSERT_TRUE(wait_lines(box, "/tmp/ran", 1));
    std::vector<test_records::account_record> got;
    ASSERT_TRUE(sandbox::wait_for([&] { return (got = records(box, c.inside)).size() >= 2; })) << box.console();
    EXPECT_EQ(got[0].type, BOOT_TIME);
    EXPECT_EQ(got[0].user, "reboot");
    EXPECT_EQ(got[1].type, RUN_LVL);
    EXPECT_EQ(got[1].pid & 0xff, '4');
    // The late boot record tells when the machine booted, as the record
    // that the other file got at boot does.
    std::vector<test_records::account_record> other =
        records(box, std::string(c.inside) == "/run/utmp" ? "/var/log/wtmp" : "/run/utmp");
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(other[0].type, BOOT_TIME);
    EXPECT_EQ(got[0].seconds, other[0].seconds);
    EXPECT_EQ(got[0].microseconds, other[0].microseconds);

    ASSERT_NO_FATAL_FAILURE(c.make_unreachable(box));
    ASSERT_NO_FATAL_FAILURE(switch_level(box, "5"));
    ASSERT_TRUE(wait_lines(box, "/tmp/ran", 2)) << "nothing ran while the file was unreachable";
    make_reachable(box, c.inside);
    ASSERT_NO_FATAL_FAILURE(switch_level(box, "2"));
    ASSERT_TRUE(wait_lines(box, "/tmp/ran", 3));
    // The end of a level-5 process may reach the file before the level
    // record does; what matters is the level record and no boot record.
    auto level_two = [&] {
        for (const test_records::account_record &r : got)
            if (r.type == RUN_LVL && (r.pid & 0xff) == '2') return true;
        return false;
    };
    ASSERT_TRUE(sandbox::wait_for([&] { got = records(box, c.inside); return level_two(); })) << box.console();
    for (const test_records::account_record &r : got) EXPECT_NE(r.type, BOOT_TIME) << "a second boot record";
    EXPECT_TRUE(box.running());
}

INSTANTIATE_TEST_SUITE_P(Files, AccountingFault, ::testing::ValuesIn(ACCOUNTING_CASES),
                         [](const ::testing::TestParamInfo<accounting_case> &info) { return std::string(info.param.name); });

namespace {

struct channel_case {
    const char *name;
    std::function<void(const std::string &)> put_in_the_way;   // at the outside path
    bool replaced;   // pid 1 puts a FIFO in its place; else it leaves it, reported once
};

// Test names and messages show the case by its name.
void PrintTo(const channel_case &c, std::ostream *os) { *os << c.name; }

const channel_case CHANNEL_CASES[] = {
    {"regular_file", [](const std::string &path) { ASSERT_EQ(close(creat(path.c_str(), 0600)), 0); }, true},
    {"directory", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, false},
    {"link_to_a_device", [](const std::string &path) { ASSERT_EQ(symlink("/dev/null", path.c_str()), 0); }, true},
};

class ChannelFault : public ::testing::TestWithParam<channel_case> {};

}  // namespace

// Something else where the FIFO belongs: pid 1 replaces what it can remove
// (a file, a link) by a FIFO and says so once; a directory it leaves,
// reported once, and goes on running entries; once a FIFO stands there
// again, the next wake-up takes it. Either way requests are served then.
TEST_P(ChannelFault, ForeignFileInPlaceOfTheFifoAndBack) {
    REQUIRE_SANDBOX();
    const channel_case &c = GetParam();
    sandbox box;
    add_scripts(box);
    box.inittab(LEVEL_TABLE);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    const std::string path = box.initctl_path();

    size_t logged = box.syslog_mark();
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(c.put_in_the_way(path));
    box.signal(SIGUSR1);   // reopen now
    EXPECT_TRUE(box.wait_syslog(c.replaced ? "/dev/initctl is not a fifo: made a new one"
                                           : "/dev/initctl is not a fifo and cannot be replaced",
                                30, logged))
        << box.console();
    // Children still start and end meanwhile; pid 1 is not stuck.
    sandbox_process keep;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &keep));
    kill(keep.host_pid, SIGKILL);
    ASSERT_TRUE(wait_lines(box, "/tmp/keep", 2)) << box.console();
    EXPECT_TRUE(box.running());
    EXPECT_EQ(syslog_count(box, "/dev/initctl is not a fifo", logged), 1u) << "reported more than once";
    struct stat in_the_way;
    ASSERT_EQ(lstat(path.c_str(), &in_the_way), 0);
    EXPECT_EQ(S_ISFIFO(in_the_way.st_mode), c.replaced);

    if (!c.replaced) {
        // A FIFO again, made by someone else.
        ASSERT_EQ(remove(path.c_str()), 0);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        box.signal(SIGHUP);
    }
    struct stat fifo;
    ASSERT_EQ(stat(path.c_str(), &fifo), 0);
    const std::string held = "/proc/" + std::to_string(box.init_pid()) + "/fd/10";
    ASSERT_TRUE(sandbox::wait_for([&] {
        struct stat st;
        return stat(held.c_str(), &st) == 0 && st.st_dev == fifo.st_dev && st.st_ino == fifo.st_ino;
    })) << "pid 1 does not hold the FIFO at the path";
    sandbox_result r = box.run({"/sbin/init", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_lines(box, "/tmp/ran", 1)) << box.console();
    EXPECT_EQ(lines_of(box, "/tmp/ran"), std::vector<std::string>{"5"});
}

INSTANTIATE_TEST_SUITE_P(InTheWay, ChannelFault, ::testing::ValuesIn(CHANNEL_CASES),
                         [](const ::testing::TestParamInfo<channel_case> &info) { return std::string(info.param.name); });

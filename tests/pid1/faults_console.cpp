// The console as pid 1 must treat it: never its controlling terminal, only
// a character device may become it, and a console that is no terminal
// cannot answer the level question.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;

namespace {

constexpr int32_t OP_SET_CONSOLE = 12345;

std::string console_request(const std::string &path) {
    return control_sandbox::request(OP_SET_CONSOLE, 0, 0, path + '\0', 240);
}

// Fields 7 and 8 of /proc/PID/stat: the controlling terminal's device
// number (0 for none) and its foreground process group.
struct terminal_fields {
    long tty_nr = -1;
    long tpgid = -1;
};

terminal_fields terminal_of(pid_t host_pid) {
    std::string stat = read_host_file("/proc/" + std::to_string(host_pid) + "/stat");
    terminal_fields fields;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid, pgrp, session;
    rest >> state >> ppid >> pgrp >> session >> fields.tty_nr >> fields.tpgid;
    return fields;
}

const char TERMINAL_TABLE[] =
    "id:3:initdefault:\n"
    "k:3:respawn:/bin-test/life keep\n"
    "ca::ctrlaltdel:/bin-test/note cad hit\n"
    "zz::kbrequest:/bin-test/note barrier hit\n";

}  // namespace

using ConsoleTerminal = sandbox_test;

// The sandbox's console is a pty, which the kernel would make the
// controlling terminal of a session leader that opens it without
// O_NOCTTY. pid 1 must hold none, after the boot and after a console
// request naming that terminal, so ^C and ^Z typed there reach it not.
TEST_F(ConsoleTerminal, PidOneNeverGetsAControllingTerminal) {
    add_scripts(box);
    box.inittab(TERMINAL_TABLE);
    ASSERT_NO_FATAL_FAILURE(control_sandbox::boot_level_three_serving(box));
    sandbox_process keep;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &keep));
    ASSERT_TRUE(settle(box));
    EXPECT_EQ(terminal_of(box.init_pid()).tty_nr, 0) << "after the boot";

    ASSERT_TRUE(control_sandbox::write_channel(box.initctl_path(), console_request("/dev/console")));
    ASSERT_TRUE(settle(box));
    terminal_fields after = terminal_of(box.init_pid());
    EXPECT_EQ(after.tty_nr, 0) << "after a console request, foreground group " << after.tpgid;

    // Had ^C reached pid 1 as SIGINT, the cad entry would have started in
    // the pass before the barrier's (or in it); the second barrier gives it
    // time to leave its note.
    box.type("\x03");
    ASSERT_TRUE(settle(box));
    ASSERT_TRUE(settle(box));
    EXPECT_FALSE(box.exists("/tmp/cad")) << "^C ran the ctrl-alt-del entry";
    // A pid 1 stopped by ^Z would not run the barrier.
    box.type("\x1a");
    EXPECT_TRUE(settle(box)) << "pid 1 no longer serves signals after ^Z";
    EXPECT_EQ(box.find("sleep 100000").size(), 1u);
}

namespace {

struct refused_console {
    const char *name;
    const char *path;
    const char *prepare;   // shell command run inside before the request
};

void PrintTo(const refused_console &c, std::ostream *os) { *os << c.name; }

const refused_console REFUSED[] = {
    {"regular file", "/tmp/victim", "printf 'root:x:0:0\\nsecond\\n' > /tmp/victim"},
    {"FIFO", "/tmp/pipe", "mkfifo /tmp/pipe"},
    {"directory", "/tmp/place", "mkdir /tmp/place"},
    {"block device", "/dev/blockdev", "mknod /dev/blockdev b 7 0"},
    {"missing path", "/dev/nothing-here", "true"},
};

class ConsoleRefusal : public ::testing::TestWithParam<refused_console> {};

}  // namespace

// A console request naming anything but an openable character device is
// refused with its reason; the console in use stays, so the next level
// change shows on it and nothing is written to the path.
TEST_P(ConsoleRefusal, RequestKeepsTheConsoleInUse) {
    REQUIRE_SANDBOX();
    const refused_console &c = GetParam();
    sandbox box;
    box.script("/bin-test/ran", "#!/bin/sh\necho entered-$RUNLEVEL\ntouch /tmp/ran.$RUNLEVEL\n");
    box.inittab("id:3:initdefault:\nk:345:respawn:/bin/sleep 100000\nr5:5:once:/bin-test/ran\n");
    ASSERT_NO_FATAL_FAILURE(control_sandbox::boot_level_three_serving(box));
    sandbox_result prepared = box.run({"/bin/sh", "-c", c.prepare});
    ASSERT_EQ(prepared.status, 0) << prepared.err;

    size_t mark = box.console_mark();
    size_t logged = box.syslog_mark();
    ASSERT_TRUE(control_sandbox::write_channel(box.initctl_path(), console_request(c.path) + control_sandbox::level_request('5')));
    EXPECT_TRUE(box.wait_syslog(std::string("can't use ") + c.path + " as console", 30, logged));
    EXPECT_TRUE(box.wait_console("Switching to runlevel: 5", 30, mark)) << box.console().substr(mark);
    EXPECT_TRUE(box.wait_console("entered-5", 30, mark)) << box.console().substr(mark);
    if (std::string(c.name) == "regular file") {
        EXPECT_EQ(box.read("/tmp/victim"), "root:x:0:0\nsecond\n");
    }
    EXPECT_TRUE(box.running());
}

INSTANTIATE_TEST_SUITE_P(Paths, ConsoleRefusal, ::testing::ValuesIn(REFUSED),
                         [](const ::testing::TestParamInfo<refused_console> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

using ConsoleRefusalAtBoot = sandbox_test;

// CONSOLE naming a regular file: refused with its reason at boot, the
// chain goes on to /dev/console, and the file stays as it was.
TEST_F(ConsoleRefusalAtBoot, RegularFileInConsoleVariable) {
    box.write("/etc/victim", "first line\nsecond line\n");
    box.inittab("id:3:initdefault:\nk:3:respawn:/bin/sleep 100000\n");
    ASSERT_TRUE(box.boot({}, {"CONSOLE=/etc/victim"})) << box.failure();
    EXPECT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
    EXPECT_TRUE(box.wait_syslog("can't use /etc/victim as console"));
    EXPECT_EQ(box.read("/etc/victim"), "first line\nsecond line\n");
}

using ConsoleNotATerminal = sandbox_test;

// No initdefault and a console that is no terminal: nobody can answer the
// level question, so the boot goes into single-user mode as with no console
// at all, says why, and the control channel is served there.
TEST_F(ConsoleNotATerminal, NoInitdefaultEntersSingleUserAndServesTheChannel) {
    add_scripts(box);
    box.inittab("s1:S:respawn:/bin-test/life single\nt3:3:once:/bin-test/note three ran\n");
    ASSERT_TRUE(box.boot({}, {"CONSOLE=/dev/null"})) << box.failure();
    EXPECT_TRUE(box.wait_syslog("/dev/null is not a terminal")) << box.console();
    ASSERT_TRUE(wait_lines(box, "/tmp/single", 1)) << box.console();
    ASSERT_TRUE(control_sandbox::wait_channel(box));
    ASSERT_TRUE(control_sandbox::write_channel(box.initctl_path(), control_sandbox::level_request('3')));
    EXPECT_TRUE(wait_lines(box, "/tmp/three", 1));
    EXPECT_TRUE(box.wait_syslog("Switching to runlevel: 3"));
}

// The companion commands against a real pid 1 in the sandbox: telinit and
// runlevel, shutdown's time forms, warnings, nologin, cancel and warn-only,
// and halt, poweroff and reboot asking for level 0 or 6 or, in those
// levels, ending pid 1 the way the kernel ends a machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <csignal>
#include <ctime>
#include <fstream>

#include "tests/support/records.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"

using namespace control_sandbox;

namespace {

std::string read_binary(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The commands where an installed system has them.
void install_commands(sandbox &box) {
    box.write("/sbin/halt", read_binary(VELMORA_HALT_BINARY), 0755);
    box.write("/sbin/shutdown", read_binary(VELMORA_SHUTDOWN_BINARY), 0755);
    box.write("/sbin/runlevel", read_binary(VELMORA_RUNLEVEL_BINARY), 0755);
    symlink("halt", box.outside("/sbin/poweroff").c_str());
    symlink("halt", box.outside("/sbin/reboot").c_str());
    symlink("init", box.outside("/sbin/telinit").c_str());
}

// A login on the console, which is a pty the test reads: a USER_PROCESS
// slot in utmp for the line "console", as a getty's login would leave.
// (A node of another pty would not do: the kernel opens a pty only
// through its own file system.)
class login_terminal {
public:
    login_terminal(sandbox &box) : box_(box) {
        std::string record = test_records::record_bytes(USER_PROCESS, 4242, "console", "co", "alice");
        std::ofstream(box.utmp_path(), std::ios::binary | std::ios::app) << record;
        from_ = box.console_mark();
    }
    bool wait_for(const std::string &text, int seconds = 30) { return box_.wait_console(text, seconds, from_); }
    std::string seen() { return box_.console().substr(from_); }
    // Looks only at what arrives from now on.
    void mark() { from_ = box_.console_mark(); }

private:
    sandbox &box_;
    size_t from_ = 0;
};

bool pending_exists(sandbox &box) { return box.exists("/run/shutdown.pid"); }

// The level the utmp file holds, as "previous current".
std::string runlevel_of(sandbox &box) {
    sandbox_result r = box.run({"/sbin/runlevel"});
    return r.out;
}

void boot_with(sandbox &box, const std::string &table) {
    box.inittab(table);
    install_commands(box);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
    ASSERT_TRUE(wait_channel(box)) << "pid 1 does not hold /dev/initctl";
}

const char LEVELS_TABLE[] =
    "id:3:initdefault:\n"
    "l0:0:wait:/bin/sh -c 'echo level0 choice=$INIT_HALT'\n"
    "l6:6:wait:/bin/sh -c 'echo level6'\n";

}  // namespace

// Under the name telinit the executable is the client even with -i, which
// would otherwise make it a second supervisor; runlevel then shows the
// change, and "unknown" before pid 1 has recorded a level.
TEST(Commands, TelinitIsTheClientAndRunlevelReadsTheRecord) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(boot_with(box, LEVELS_TABLE));
    sandbox_result before = box.run({"/sbin/runlevel"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, "N 3\n");

    sandbox_result wrong = box.run({"/sbin/telinit", "-i"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("Usage: telinit"), std::string::npos) << wrong.err;
    EXPECT_TRUE(box.find("/sbin/telinit").empty());

    size_t mark = box.console_mark();
    sandbox_result sent = box.run({"/sbin/telinit", "5"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(box.wait_console("Switching to runlevel: 5", 30, mark)) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return runlevel_of(box) == "3 5\n"; })) << runlevel_of(box);

    box.write("/tmp/empty-utmp", "");
    sandbox_result none = box.run({"/sbin/runlevel", "/tmp/empty-utmp"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "unknown\n");
}

// halt, poweroff and reboot in an ordinary level ask pid 1 for level 0 or
// 6, the halt or power-off choice going ahead as INIT_HALT; the level
// shows in utmp and wtmp.
TEST(Commands, HaltPoweroffRebootAskForTheirLevel) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    struct {
        const char *program;
        std::vector<std::string> options;
        char level;
        const char *said;
    } cases[] = {
        {"/sbin/halt", {}, '0', "level0 choice=HALT"},
        {"/sbin/halt", {"-p"}, '0', "level0 choice=POWEROFF"},
        {"/sbin/poweroff", {}, '0', "level0 choice=POWEROFF"},
        {"/sbin/reboot", {}, '6', "level6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        sandbox box;
        ASSERT_NO_FATAL_FAILURE(boot_with(box, LEVELS_TABLE));
        std::vector<std::string> argv = {c.program};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        sandbox_result r = box.run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(box.wait_console(c.said)) << box.console();
        EXPECT_TRUE(sandbox::wait_for([&] { return runlevel_of(box) == std::string("3 ") + c.level + "\n"; }))
            << runlevel_of(box);
        std::vector<int> levels = level_pids(box);
        ASSERT_FALSE(levels.empty());
        EXPECT_EQ(levels.back(), level_pid(c.level, '3'));
        EXPECT_TRUE(box.running());
    }
}

// Run by the table in level 0 or 6 (or with -f) they end the machine at
// once: the shutdown record in wtmp, then reboot(2), which ends pid 1 of
// the namespace by SIGINT (halt, power off) or SIGHUP (restart). -w only
// writes the record; -d leaves it out.
TEST(Commands, InTheirLevelTheyEndTheMachine) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    struct {
        const char *table_line;
        char level;
        int signal;
        bool record;
    } cases[] = {
        {"l0:0:wait:/sbin/halt", '0', SIGINT, true},
        {"l0:0:wait:/sbin/poweroff -d", '0', SIGINT, false},
        {"l6:6:wait:/sbin/reboot -n", '6', SIGHUP, true},
        {"l3:3:once:/sbin/reboot -f", '3', SIGHUP, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table_line);
        sandbox box;
        box.inittab(std::string("id:3:initdefault:\nw3:3:wait:/sbin/halt -w\n") + c.table_line + "\n");
        install_commands(box);
        ASSERT_TRUE(box.boot()) << box.failure();
        if (c.level != '3') {
            ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
            ASSERT_TRUE(wait_channel(box));
            // halt -w wrote its record and nothing else: pid 1 runs on.
            EXPECT_TRUE(box.running());
            EXPECT_EQ(client(box, {std::string(1, c.level)}).status, 0);
        }
        ASSERT_EQ(box.wait_init_end(60), 128 + c.signal) << box.console();
        std::vector<account_record> downs;
        for (const account_record &r : records_of_type(box.wtmp_path(), RUN_LVL))
            if (r.user == "shutdown") downs.push_back(r);
        // One from halt -w, one more unless -d.
        ASSERT_EQ(downs.size(), c.record ? 2u : 1u);
        EXPECT_EQ(downs.back().id, "~~");
        EXPECT_EQ(downs.back().line, "~");
    }
}

// The time forms: "now" goes down at once; "+M" and "HH:MM" wait in the
// background, announce the time, close logins five minutes before (at
// once here, being nearer), warn the logged-in terminal, and are found and
// cancelled by -c, which opens logins again and says so on the terminal.
TEST(Commands, ShutdownWarnsClosesLoginsAndCancels) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(boot_with(box, LEVELS_TABLE));
    login_terminal terminal(box);

    time_t soon = time(nullptr) + 4 * 60;
    struct tm at;
    gmtime_r(&soon, &at);
    char clock[8];
    strftime(clock, sizeof clock, "%H:%M", &at);
    struct {
        std::string time;
        std::string phrase;   // how the first warning words the time
    } cases[] = {
        {"+2", "in 2 minutes"},
        {"3", "in 3 minutes"},   // a bare number: minutes, as scripts write it
        {clock, "in "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        terminal.mark();
        sandbox_result r = box.run({"/sbin/shutdown", "-r", c.time, "disk", "swap"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Shutdown scheduled for"), std::string::npos) << r.out;
        EXPECT_TRUE(pending_exists(box));
        ASSERT_TRUE(terminal.wait_for("The system is going down for reboot " + c.phrase)) << terminal.seen();
        EXPECT_TRUE(terminal.wait_for("disk swap")) << terminal.seen();
        ASSERT_TRUE(sandbox::wait_for([&] { return box.exists("/run/nologin"); }));
        EXPECT_NE(box.read("/run/nologin").find("going down for reboot"), std::string::npos);

        // One at a time.
        sandbox_result second = box.run({"/sbin/shutdown", "-h", "+5"});
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("already pending"), std::string::npos) << second.err;

        sandbox_result cancel = box.run({"/sbin/shutdown", "-c", "not", "today"});
        EXPECT_EQ(cancel.status, 0) << cancel.err;
        EXPECT_FALSE(box.exists("/run/nologin"));
        EXPECT_FALSE(pending_exists(box));
        EXPECT_TRUE(terminal.wait_for("The system shutdown has been cancelled.")) << terminal.seen();
        EXPECT_TRUE(terminal.wait_for("not today")) << terminal.seen();
        EXPECT_TRUE(box.find("/sbin/shutdown").empty());
    }
    sandbox_result none = box.run({"/sbin/shutdown", "-c"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no shutdown is pending"), std::string::npos);
    EXPECT_EQ(runlevel_of(box), "N 3\n");
    for (const char *bad : {"soon", "+", "+x", "24:00", "12:60", "7m", "999999"}) {
        sandbox_result r = box.run({"/sbin/shutdown", "-h", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("invalid time"), std::string::npos) << bad << ": " << r.err;
    }
}

// -k warns and goes nowhere: no nologin, the level stays. "now" with -H
// then goes down at once, the halt choice reaching the level-0 entry.
TEST(Commands, ShutdownWarnOnlyAndNow) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(boot_with(box, LEVELS_TABLE));
    login_terminal terminal(box);

    sandbox_result warn = box.run({"/sbin/shutdown", "-k", "now", "just", "a", "drill"});
    EXPECT_EQ(warn.status, 0) << warn.err;
    EXPECT_TRUE(terminal.wait_for("The system is going down for power off now!")) << terminal.seen();
    EXPECT_TRUE(terminal.wait_for("just a drill"));
    EXPECT_FALSE(box.exists("/run/nologin"));
    EXPECT_FALSE(pending_exists(box));
    sleep(1);
    EXPECT_EQ(runlevel_of(box), "N 3\n");

    sandbox_result now = box.run({"/sbin/shutdown", "-H", "-t", "1", "now"});
    EXPECT_EQ(now.status, 0) << now.err;
    EXPECT_TRUE(box.wait_console("level0 choice=HALT")) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return runlevel_of(box) == "3 0\n"; }));
    EXPECT_TRUE(box.exists("/run/nologin"));
}

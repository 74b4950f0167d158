// shutdown's pending shutdown against a real pid 1 in the sandbox: one
// pending at a time however many start together, its end by a plain TERM,
// an administrator's own /run/nologin left alone, the stock power and
// ctrl-alt-del lines with a shutdown already pending, the pending one
// leaving the caller's directory, and stale pid files that name anything.
#include <gtest/gtest.h>

#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "tests/sandbox/fresh_root.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/records.h"
#include "tests/support/system_control_support.h"

using namespace control_sandbox;

namespace {

std::string read_binary(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char TABLE[] =
    "id:3:initdefault:\n"
    "l0:0:wait:/bin/sh -c 'echo level0 choice=$INIT_HALT'\n"
    "l6:6:wait:/bin/sh -c 'echo level6'\n";

// Boots `table` with shutdown installed and a login on the console (a
// USER_PROCESS slot for the line "console", which is the pty the test reads).
void boot_with(sandbox &box, const std::string &table) {
    box.inittab(table);
    box.write("/sbin/shutdown", read_binary(VELMORA_SHUTDOWN_BINARY), 0755);
    box.write("/sbin/runlevel", read_binary(VELMORA_RUNLEVEL_BINARY), 0755);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
    ASSERT_TRUE(wait_channel(box)) << "pid 1 does not hold /dev/initctl";
    std::ofstream(box.utmp_path(), std::ios::binary | std::ios::app)
        << test_records::record_bytes(USER_PROCESS, 4242, "console", "co", "alice");
}

// The pid the pid file names, 0 when there is none.
int pending_pid(sandbox &box) {
    if (!box.exists("/run/shutdown.pid")) return 0;
    return atoi(box.read("/run/shutdown.pid").c_str());
}

size_t shutdowns_running(sandbox &box) { return box.find("/sbin/shutdown").size(); }

// Only the pending one's own process is left, or none.
bool settled(sandbox &box, size_t expected) {
    return sandbox::wait_for([&] { return shutdowns_running(box) == expected; });
}

}  // namespace

// Three shutdowns started together, five times over: exactly one is
// pending, the others are told so; its pid file names it; one cancel ends
// it, leaving no process, no pid file and no nologin.
TEST(PendingShutdown, OneOfManyStartedTogether) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(boot_with(box, TABLE));
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        sandbox_result r = box.run({"/bin/sh", "-c",
                                    "for i in 1 2 3; do (/sbin/shutdown -r +10 2>&1; echo \"status=$?\") & done; wait"});
        std::istringstream lines(r.out);
        std::string line;
        int scheduled = 0, refused = 0, other = 0;
        while (std::getline(lines, line)) {
            if (line == "status=0") scheduled++;
            else if (line == "status=1") refused++;
            else if (line.find("already pending") == std::string::npos && line.find("Shutdown scheduled") == std::string::npos)
                other++;
        }
        EXPECT_EQ(scheduled, 1) << r.out;
        EXPECT_EQ(refused, 2) << r.out;
        EXPECT_EQ(other, 0) << r.out;
        ASSERT_TRUE(settled(box, 1)) << shutdowns_running(box);
        std::vector<sandbox_process> left = box.find("/sbin/shutdown");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(pending_pid(box), left[0].pid);

        sandbox_result cancel = box.run({"/sbin/shutdown", "-c"});
        EXPECT_EQ(cancel.status, 0) << cancel.err;
        EXPECT_TRUE(settled(box, 0)) << shutdowns_running(box);
        EXPECT_FALSE(box.exists("/run/shutdown.pid"));
        EXPECT_FALSE(box.exists("/run/nologin"));
    }
}

// A pending shutdown ended by a plain TERM, as an administrator sends it,
// opens logins again and leaves no pid file; its directory is /, not the
// caller's; an /run/nologin that was there before it stays, content and
// all, through the shutdown and its cancel; and a cancel's message shows
// control characters as ^X.
TEST(PendingShutdown, EndsCleanlyAndTouchesOnlyItsOwn) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(boot_with(box, TABLE));

    box.write("/tmp/caller/.keep", "");
    sandbox_result r = box.run({"/bin/sh", "-c", "cd /tmp/caller && /sbin/shutdown -r +2"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sandbox::wait_for([&] { return box.exists("/run/nologin"); }));
    sandbox_result cwd = box.run({"/bin/sh", "-c", "readlink /proc/$(cat /run/shutdown.pid)/cwd"});
    EXPECT_EQ(cwd.out, "/\n");
    sandbox_result term = box.run({"/bin/sh", "-c", "kill $(cat /run/shutdown.pid)"});
    EXPECT_EQ(term.status, 0) << term.err;
    EXPECT_TRUE(settled(box, 0));
    EXPECT_TRUE(sandbox::wait_for([&] { return !box.exists("/run/nologin"); })) << box.read("/run/nologin");
    EXPECT_FALSE(box.exists("/run/shutdown.pid"));

    box.write("/run/nologin", "Maintenance until noon.\n");
    ASSERT_EQ(box.run({"/sbin/shutdown", "-h", "+3"}).status, 0);
    ASSERT_TRUE(settled(box, 1));
    size_t mark = box.console_mark();
    sandbox_result cancel = box.run({"/sbin/shutdown", "-c", "clear\033[2Jscreen"});
    EXPECT_EQ(cancel.status, 0) << cancel.err;
    EXPECT_TRUE(box.wait_console("clear^[[2Jscreen", 30, mark)) << box.console().substr(mark);
    EXPECT_EQ(box.console_raw().find("\033[2J"), std::string::npos);
    EXPECT_TRUE(settled(box, 0));
    EXPECT_EQ(box.read("/run/nologin"), "Maintenance until noon.\n");
}

// The stock lines: a power failure takes the place of a later pending
// reboot or of a pending warning, and power coming back cancels only what
// the failure scheduled; a sooner pending shutdown stays through both;
// ctrl-alt-del replaces a pending one and restarts at once.
TEST(PendingShutdown, StockPowerAndCtrlAltDelLines) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    std::ifstream stock(std::string(VELMORA_STOCK_DIR) + "/inittab");
    std::string line, power_lines;
    while (std::getline(stock, line))
        if (line.rfind("ca:", 0) == 0 || line.rfind("pf:", 0) == 0 || line.rfind("po:", 0) == 0)
            power_lines += line + "\n";
    ASSERT_EQ(std::count(power_lines.begin(), power_lines.end(), '\n'), 3) << power_lines;
    sandbox box;
    ASSERT_NO_FATAL_FAILURE(boot_with(box, std::string(TABLE) + power_lines));
    auto power = [&](const char *status) {
        if (status) box.write("/etc/powerstatus", status);
        box.signal(SIGPWR);
    };
    auto plan_of = [&] { return box.exists("/run/shutdown.plan") ? box.read("/run/shutdown.plan") : ""; };

    struct {
        const char *what;
        std::vector<std::string> first;
        bool replaced;
    } cases[] = {
        {"a later reboot", {"/sbin/shutdown", "-r", "+30"}, true},
        {"a warning only", {"/sbin/shutdown", "-k", "+30"}, true},
        {"a sooner power-off", {"/sbin/shutdown", "-h", "+1"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(box.run(c.first).status, 0);
        ASSERT_TRUE(settled(box, 1));
        int first = pending_pid(box);
        ASSERT_GT(first, 1);

        size_t mark = box.console_mark();
        power(nullptr);
        if (c.replaced) {
            ASSERT_TRUE(sandbox::wait_for([&] { int p = pending_pid(box); return p > 1 && p != first; }))
                << box.console();
            EXPECT_NE(plan_of().find(" down power\n"), std::string::npos) << plan_of();
            EXPECT_TRUE(settled(box, 1));
        } else {
            EXPECT_TRUE(box.wait_console("already pending", 30, mark)) << box.console().substr(mark);
        }
        mark = box.console_mark();
        power("O");
        if (c.replaced) {
            EXPECT_TRUE(settled(box, 0)) << box.console();
            EXPECT_EQ(pending_pid(box), 0);
            EXPECT_FALSE(box.exists("/run/nologin"));
        } else {
            EXPECT_TRUE(box.wait_console("not scheduled by a power failure", 30, mark)) << box.console().substr(mark);
            EXPECT_TRUE(settled(box, 1));
            EXPECT_EQ(pending_pid(box), first);
            ASSERT_EQ(box.run({"/sbin/shutdown", "-c"}).status, 0);
            EXPECT_TRUE(settled(box, 0));
        }
        EXPECT_EQ(box.run({"/sbin/runlevel"}).out, "N 3\n");
    }

    ASSERT_EQ(box.run({"/sbin/shutdown", "-h", "+30"}).status, 0);
    ASSERT_TRUE(settled(box, 1));
    box.signal(SIGINT);
    EXPECT_TRUE(box.wait_console("level6")) << box.console();
    EXPECT_TRUE(settled(box, 0));
}

// A pid file that no pending shutdown holds, whatever it names (a pid that
// the old cast made -1, pid 1, garbage, or a user's process that calls
// itself shutdown): a cancel signals nothing and says nothing is pending,
// and a new shutdown is not refused. In a fresh root, since a fault here
// signals every process.
TEST(PendingShutdown, StalePidFilesSignalNothing) {
    const char probe[] =
        "#!/bin/sh\n"
        "/tmp/shutdown 1000 &\n"
        "decoy=$!\n"
        "for content in 4294967295 -1 1 0 042 \"$decoy\" \"$decoy x\" ''; do\n"
        "  printf '%s\\n' \"$content\" > /run/shutdown.pid\n"
        "  /sbin/shutdown -c; echo \"cancel [$content] status=$?\"\n"
        "  kill -0 \"$decoy\" && echo \"decoy alive\"\n"
        "done\n"
        "printf '%s\\n' \"$decoy\" > /run/shutdown.pid\n"
        "/sbin/shutdown -h +5; echo \"schedule status=$?\"\n"
        "/sbin/shutdown -c; echo \"last cancel status=$?\"\n"
        "kill -0 \"$decoy\" && echo \"decoy alive\"\n"
        "echo probe-done\n";
    fresh_root root;
    root.program(VELMORA_INIT_BINARY, "/sbin/init");
    root.program(VELMORA_SHUTDOWN_BINARY, "/sbin/shutdown");
    root.program("/bin/sh", "/bin/sh");
    root.program("/bin/sleep", "/tmp/shutdown");
    root.text("/bin/probe", probe, 0755);
    root.text("/etc/inittab", "id:3:initdefault:\nt1:3:once:/bin/probe\n");
    root.directory("/run");
    root.link("../run", "/var/run");
    root.tmpfs("/dev");
    root.text("/dev/null", "", 0666);
    ASSERT_TRUE(root.boot()) << root.failure();
    ASSERT_EQ(root.host_free(), "") << root.mountinfo();
    ASSERT_TRUE(root.wait_console("probe-done", 60)) << root.console();
    std::string console = root.console();
    std::istringstream lines(console);
    std::string line;
    int refused = 0, alive = 0, none_pending = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("cancel [", 0) == 0 && line.find("] status=1") != std::string::npos) refused++;
        if (line == "decoy alive") alive++;
        if (line.find("no shutdown is pending") != std::string::npos) none_pending++;
    }
    EXPECT_EQ(refused, 8) << console;
    EXPECT_EQ(none_pending, 8) << console;
    EXPECT_EQ(alive, 9) << console;
    EXPECT_NE(console.find("schedule status=0"), std::string::npos) << console;
    EXPECT_NE(console.find("last cancel status=0"), std::string::npos) << console;
}

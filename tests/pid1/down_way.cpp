// The way down in the fresh-root sandbox, pid 1 started under a filter
// (tests/sandbox/reboot_filter.cpp) that lets through only the reboot(2)
// command the case expects and fails the others with an errno that names
// them: the final step of velmora-down and pid 1's own, when the table is
// gone or its level-0 entry names a missing program, must each reach the
// kernel with the right command. Also what a user can do to hide from the
// final step: a process named with a newline, one that changes pid in a
// loop, a TERM handler that starts a helper, a mount under an overmount.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sandbox/fresh_root.h"
#include "tests/support/request_bytes.h"

#ifndef VELMORA_REBOOT_FILTER_BINARY
#error "VELMORA_REBOOT_FILTER_BINARY names the filter put in before pid 1"
#endif

namespace {

std::string level_request(char level) { return test_requests::request_bytes(1, level, 1); }

// With `hidden_under_dev`, a tmpfs at /dev/inner is mounted on a first
// /dev and a second /dev over both: the upper /dev stays busy to the end
// (the console the test reads is in it), so nothing reaches /dev/inner.
void lay_out(fresh_root &root, const std::string &table, const std::string &allowed,
             bool hidden_under_dev = false) {
    root.program(VELMORA_REBOOT_FILTER_BINARY, "/sbin/init");
    root.program(VELMORA_INIT_BINARY, "/sbin/init.real");
    root.program(VELMORA_DOWN_BINARY, "/sbin/velmora-down");
    root.program("/bin/sh", "/bin/sh");
    root.program("/bin/sleep", "/bin/sleep");
    root.text("/etc/inittab", table);
    root.text("/etc/reboot-allowed", allowed + "\n");
    root.text("/var/log/wtmp", "");
    root.directory("/run");
    root.link("../run", "/var/run");
    if (hidden_under_dev) {
        root.tmpfs("/dev");
        root.tmpfs("/dev/inner");
    }
    root.tmpfs("/dev");
    root.text("/dev/null", "", 0666);
}

// Writes a request once pid 1 has its channel open.
bool send(fresh_root &root, const std::string &bytes) {
    return fresh_root_wait([&] { return root.write_channel(bytes); });
}

// Waits for pid 1's end, or for a refused reboot(2) (the wrong command),
// whichever comes first; the end's code, or -1.
int end_or_refusal(fresh_root &root) {
    int end = -1;
    fresh_root_wait(
        [&] {
            end = root.wait_end(0);
            return end != -1 || root.console().find("the kernel refused") != std::string::npos;
        },
        90);
    return end;
}

// Every way down reaches the kernel with its level's command: halt only
// when INIT_HALT says so, restart for 6. The filter fails the wrong two
// commands, so a swap shows as a refusal and pid 1 staying up.
TEST(WayDownInSandbox, EachLevelReachesTheKernelWithItsOwnCommand) {
    struct {
        const char *how;
        const char *table;   // the level-0 and level-6 lines
        bool halt_variable;
        char level;
        const char *allowed;
        int signal;
        const char *said;
    } cases[] = {
        {"velmora-down", "l0:0:wait:/sbin/velmora-down -t 1 poweroff\nl6:6:wait:/sbin/velmora-down -t 1 reboot\n",
         false, '0', "poweroff", SIGINT, "velmora-down: powering off"},
        {"velmora-down", "l0:0:wait:/sbin/velmora-down -t 1 poweroff\n", true, '0', "halt", SIGINT,
         "velmora-down: halting"},
        {"velmora-down", "l6:6:wait:/sbin/velmora-down -t 1 reboot\n", false, '6', "restart", SIGHUP,
         "velmora-down: restarting"},
        {"pid 1", "l0:0:wait:/sbin/gone poweroff\nl6:6:wait:/sbin/gone reboot\n", false, '0', "poweroff", SIGINT,
         "INIT: powering off"},
        {"pid 1", "l0:0:wait:/sbin/gone poweroff\n", true, '0', "halt", SIGINT, "INIT: halting"},
        {"pid 1", "l6:6:wait:/sbin/gone reboot\n", false, '6', "restart", SIGHUP, "INIT: restarting"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.how) + ", level " + c.level + (c.halt_variable ? " with INIT_HALT=HALT" : ""));
        fresh_root root;
        lay_out(root, std::string("id:3:initdefault:\n") + c.table, c.allowed);
        ASSERT_TRUE(root.boot()) << root.failure();
        ASSERT_EQ(root.host_free(), "") << root.mountinfo();
        if (c.halt_variable) {
            ASSERT_TRUE(send(root, test_requests::request_bytes(6, 0, 0, "INIT_HALT=HALT")));
        }
        ASSERT_TRUE(send(root, level_request(c.level)));
        int end = end_or_refusal(root);
        std::string console = root.console();
        EXPECT_EQ(end, 128 + c.signal) << console;
        EXPECT_EQ(console.find("the kernel refused"), std::string::npos) << console;
        EXPECT_NE(console.find(c.said), std::string::npos) << console;
        if (std::string(c.how) == "pid 1") {
            EXPECT_NE(console.find("cannot be executed: bringing the machine down myself"), std::string::npos)
                << console;
            EXPECT_NE(console.find("INIT: file systems synced"), std::string::npos) << console;
        }
    }
}

// The table removed (as a purge of the replacing package does) before
// "init 0": pid 1 runs what it still knows of level 0, then the runner
// that the admin tool's package keeps, so that the K scripts of level 0
// stop their services, then the final step itself.
TEST(WayDownInSandbox, PidOneEndsTheMachineWhenTheTableIsGone) {
    fresh_root root;
    lay_out(root,
            "id:3:initdefault:\n"
            "s3:3:respawn:/bin/sleep 1000\n"
            "l0:0:wait:/sbin/velmora-down -t 1 poweroff\n",
            "poweroff");
    root.program(VELMORA_RC_BINARY, "/sbin/velmora-rc");
    root.text("/etc/init.d/db",
              "#!/bin/sh\n### BEGIN INIT INFO\n# Provides:          db\n# Default-Stop:      0 6\n### END INIT INFO\n"
              "[ \"$1\" = stop ] && echo \"db: stopped by its script in level $RUNLEVEL\"\nexit 0\n",
              0755);
    root.link("../init.d/db", "/etc/rc0.d/K01db");
    ASSERT_TRUE(root.boot()) << root.failure();
    ASSERT_EQ(root.host_free(), "") << root.mountinfo();
    ASSERT_TRUE(fresh_root_wait([&] { return root.commands().size() >= 2; })) << root.console();
    ASSERT_EQ(remove(root.outside("/etc/inittab").c_str()), 0);
    ASSERT_EQ(remove(root.outside("/sbin/velmora-down").c_str()), 0);
    ASSERT_TRUE(root.write_channel(level_request('0')));
    int end = end_or_refusal(root);
    std::string console = root.console();
    EXPECT_EQ(end, 128 + SIGINT) << console;
    EXPECT_NE(console.find("/etc/inittab is gone: bringing the machine down myself"), std::string::npos) << console;
    size_t stopped = console.find("db: stopped by its script in level 0");
    EXPECT_NE(stopped, std::string::npos) << console;
    size_t remounted = console.find("INIT: remounted / read-only");
    EXPECT_NE(remounted, std::string::npos) << console;
    EXPECT_LT(stopped, console.find("INIT: sending TERM to")) << console;
    EXPECT_NE(console.find("INIT: powering off"), std::string::npos) << console;
}

// What a user can start to outlive the final step. Each is an orphan of
// pid 1 that no table entry knows: a loop named "hid\nden" that ignores
// TERM; a chain that ignores TERM and changes pid every 50 ms; a loop
// whose TERM handler starts a helper that never had a TERM (alone, too:
// then no process outlasts the wait, and only a scan after the TERM finds
// the helper). A mount sits under a tmpfs mounted over its parent's point.
const char HIDDEN_NAME[] = "(trap '' TERM; printf 'hid\\nden' > /proc/self/comm; while :; do sleep 1; done) &\n";
const char PID_HOPPER[] = "(trap '' TERM; exec /bin/sh /bin/hop) &\n";
const char TERM_HELPER[] = "(trap '/bin/sleep 600 & exit 0' TERM; while :; do sleep 1; done) &\n";
const char HOP_SCRIPT[] =
    "sleep 0.05\n"
    "/bin/sh /bin/hop &\n";

bool mounted_at(const std::string &mountinfo, const std::string &point) {
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, at;
        fields >> id >> parent >> device >> root >> at;
        if (at == point) return true;
    }
    return false;
}

TEST(WayDownInSandbox, NothingHidesFromTheFinalStep) {
    struct {
        const char *what;
        std::string starts;
        size_t processes;   // pid 1, the loops and their sleeps
    } cases[] = {
        {"all three", std::string(HIDDEN_NAME) + PID_HOPPER + TERM_HELPER, 6},
        {"the TERM helper alone", TERM_HELPER, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_root root;
        lay_out(root,
                "id:3:initdefault:\n"
                "t3:3:once:/bin/trouble\n"
                "d4:4:wait:/sbin/velmora-down -t 2\n",
                "poweroff");
        root.text("/bin/trouble", "#!/bin/sh\n" + c.starts + "echo trouble-up\n", 0755);
        root.text("/bin/hop", HOP_SCRIPT, 0644);
        root.tmpfs("/mnt/outer");
        root.tmpfs("/mnt/outer/inner");
        root.tmpfs("/mnt/outer");
        ASSERT_TRUE(root.boot()) << root.failure();
        ASSERT_EQ(root.host_free(), "") << root.mountinfo();
        ASSERT_TRUE(root.wait_console("trouble-up")) << root.console();
        // Everything runs before the step starts.
        ASSERT_TRUE(fresh_root_wait([&] { return root.commands().size() >= c.processes; }))
            << ::testing::PrintToString(root.commands());
        ASSERT_TRUE(send(root, level_request('4')));

        ASSERT_TRUE(root.wait_console("file systems synced", 60)) << root.console();
        std::string console = root.console();
        // pid 1 alone is left: the step, when not a zombie, has ended too.
        EXPECT_TRUE(fresh_root_wait([&] { return root.commands().size() == 1; }, 10))
            << ::testing::PrintToString(root.commands()) << console;
        std::string table = root.mountinfo();
        EXPECT_FALSE(mounted_at(table, "/mnt/outer/inner")) << table << console;
        EXPECT_FALSE(mounted_at(table, "/mnt/outer")) << table << console;
        EXPECT_EQ(console.find("/mnt/outer is still mounted"), std::string::npos) << console;
        EXPECT_NE(console.find("unmounted /mnt/outer/inner"), std::string::npos) << console;
    }
}

// Each process has its TERM once: a second one would start a careful
// program's clean-up anew, and a rescan that cannot tell a process it has
// signalled from a newcomer signals every process at every pass. Two
// counters, the first and the last process started, catch TERM and live
// on without children (a read of a FIFO); sleeps that ignore TERM sit
// between them, so that nothing new appears during the wait. What stays
// mounted after the step must be read-only in the file system itself (the
// super options of mountinfo), not in the mount alone: a writable
// superblock is a journal replayed at the next boot.
const char TERM_COUNTER[] =
    "(exec 3<>/run/hold; trap 'echo got-term-%s' TERM; while :; do read x <&3; done) &\n";
const char TERM_IGNORER[] = "(trap '' TERM; exec /bin/sleep 1000) &\n";

std::string counter(const char *name) {
    char line[256];
    snprintf(line, sizeof line, TERM_COUNTER, name);
    return line;
}

size_t occurrences(const std::string &text, const std::string &word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) count++;
    return count;
}

// The mount points of `mountinfo` whose mount or file system is writable.
std::vector<std::string> writable_mounts(const std::string &mountinfo) {
    std::vector<std::string> writable;
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, word;
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> word && word != "-") {
        }
        std::string type, source, super;
        fields >> type >> source >> super;
        bool mount_ro = options == "ro" || options.rfind("ro,", 0) == 0;
        bool super_ro = super == "ro" || super.rfind("ro,", 0) == 0;
        if (type != "proc" && (!mount_ro || !super_ro)) writable.push_back(point + " " + options + " - " + super);
    }
    return writable;
}

TEST(WayDownInSandbox, EachProcessHasOneTermAndWhatStaysIsReadOnlyInItself) {
    fresh_root root;
    lay_out(root,
            "id:3:initdefault:\n"
            "t3:3:once:/bin/trouble\n"
            "d4:4:wait:/sbin/velmora-down -t 3\n",
            "poweroff");
    root.program("/usr/bin/mkfifo", "/bin/mkfifo");
    root.text("/bin/trouble",
              "#!/bin/sh\n/bin/mkfifo /run/hold\n" + counter("first") + TERM_IGNORER + TERM_IGNORER +
                  counter("last") + "echo trouble-up\n",
              0755);
    ASSERT_TRUE(root.boot()) << root.failure();
    ASSERT_EQ(root.host_free(), "") << root.mountinfo();
    ASSERT_TRUE(root.wait_console("trouble-up")) << root.console();
    // pid 1, two counters, two sleeps.
    ASSERT_TRUE(fresh_root_wait([&] { return root.commands().size() >= 5; }))
        << ::testing::PrintToString(root.commands());
    ASSERT_TRUE(send(root, level_request('4')));

    ASSERT_TRUE(root.wait_console("file systems synced", 60)) << root.console();
    std::string console = root.console();
    EXPECT_EQ(occurrences(console, "got-term-first"), 1u) << console;
    EXPECT_EQ(occurrences(console, "got-term-last"), 1u) << console;
    EXPECT_EQ(console.find("started since"), std::string::npos) << console;
    EXPECT_NE(console.find("sending KILL to 4 processes"), std::string::npos) << console;
    EXPECT_NE(console.find("remounted / read-only"), std::string::npos) << console;
    std::string table = root.mountinfo();
    EXPECT_EQ(writable_mounts(table), std::vector<std::string>{}) << table;
}

// A mount that can be neither unmounted nor remounted read-only, since
// another hides it, is reported as a failure, and so is the one below the
// busy upper /dev.
TEST(WayDownInSandbox, AMountItCannotReachIsReported) {
    fresh_root root;
    lay_out(root,
            "id:3:initdefault:\n"
            "d4:4:wait:/sbin/velmora-down -t 1\n",
            "poweroff", true);
    ASSERT_TRUE(root.boot()) << root.failure();
    ASSERT_EQ(root.host_free(), "") << root.mountinfo();
    ASSERT_TRUE(send(root, level_request('4')));
    ASSERT_TRUE(root.wait_console("file systems synced", 60)) << root.console();
    std::string console = root.console();
    EXPECT_NE(console.find("cannot unmount or remount /dev/inner read-only: another mount hides it"),
              std::string::npos) << console;
    EXPECT_NE(console.find("/dev is busy, remounted read-only"), std::string::npos) << console;
    EXPECT_NE(console.find("cannot unmount or remount /dev read-only: another mount hides it"), std::string::npos)
        << console;
    EXPECT_NE(console.find("file systems synced, with failures reported above"), std::string::npos) << console;
}

// Booted straight into level 0 (its kernel word), with the level's program
// missing, the machine still goes down.
TEST(WayDownInSandbox, BootedIntoLevelZeroWithoutItsProgram) {
    fresh_root root;
    lay_out(root, "l0:0:wait:/sbin/gone poweroff\n", "poweroff");
    ASSERT_TRUE(root.boot({"0"})) << root.failure();
    int end = end_or_refusal(root);
    std::string console = root.console();
    EXPECT_EQ(end, 128 + SIGINT) << console;
    EXPECT_NE(console.find("Id \"l0\" of runlevel 0 cannot be executed"), std::string::npos) << console;
    EXPECT_NE(console.find("INIT: powering off"), std::string::npos) << console;
}

}  // namespace

// The launcher against a real pid 1: the argument vectors (words, the
// shell for metacharacters, the word limit and the "#" cut, scripts without
// an interpreter line, the initscript wrapper), "+" commands without login
// accounting, and the environment every child gets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"
#include "base/version.h"

using namespace table_sandbox;

namespace {

// The process pid 1 started for an entry: the pid of its INIT_PROCESS
// record, found among the processes of the sandbox.
bool started_process(const sandbox &box, const std::string &id, sandbox_process *found) {
    return sandbox::wait_for([&] {
        std::vector<account_record> started = records_of(box.wtmp_path(), id, INIT_PROCESS);
        if (started.size() != 1) return false;
        for (const sandbox_process &p : box.processes()) {
            if (p.pid == started[0].pid && p.state != 'Z') {
                *found = p;
                return true;
            }
        }
        return false;
    });
}

// Whether a descriptor of a process is the null device.
bool is_null_device(pid_t host_pid, int fd) {
    struct stat open_file, null_device;
    std::string link = "/proc/" + std::to_string(host_pid) + "/fd/" + std::to_string(fd);
    if (stat(link.c_str(), &open_file) != 0 || stat("/dev/null", &null_device) != 0) return false;
    return S_ISCHR(open_file.st_mode) && open_file.st_rdev == null_device.st_rdev;
}

}  // namespace

// What runs for a long-lived command: its words directly, or "/bin/sh -c"
// with "exec " before the command when it holds a shell metacharacter (the
// shell then stays only where the command itself keeps it).
TEST(Launcher, ArgumentVectorsOfRunningCommands) {
    REQUIRE_SANDBOX();
    struct argv_case {
        const char *id;
        const char *command;
        std::vector<std::string> argv;   // of the process pid 1 started
        bool stdout_null;                // its descriptor 1 is /dev/null
    };
    const argv_case cases[] = {
        {"w1", "/bin/sleep 1001", {"/bin/sleep", "1001"}, false},
        {"w2", "  /bin/sleep\t 1002  ", {"/bin/sleep", "1002"}, false},
        {"sh1", "/bin/sleep 1003 >/dev/null & wait", {"/bin/sh", "-c", "exec /bin/sleep 1003 >/dev/null & wait"}, false},
        // The shell replaces itself by the command, in the process pid 1
        // started, with the redirection applied.
        {"sh2", "/bin/sleep 1004 > /dev/null", {"/bin/sleep", "1004"}, true},
        {"pl", "+/bin/sleep 1005", {"/bin/sleep", "1005"}, false},
    };
    sandbox box;
    std::string table = "id:3:initdefault:\n";
    for (const argv_case &c : cases) table += std::string(c.id) + ":3:respawn:" + c.command + "\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    for (const argv_case &c : cases) {
        SCOPED_TRACE(c.id);
        sandbox_process p;
        if (std::string(c.command)[0] == '+') {
            // No record to find it by: it is the only one of its kind.
            ASSERT_TRUE(wait_single(box, "sleep 1005", &p));
        } else {
            ASSERT_TRUE(started_process(box, c.id, &p)) << box.console();
        }
        EXPECT_EQ(p.ppid, 1);
        EXPECT_EQ(proc_words(p.host_pid, "cmdline"), c.argv);
        // Descriptor 2 is the console in every case.
        EXPECT_EQ(is_null_device(p.host_pid, 1), c.stdout_null);
        EXPECT_FALSE(is_null_device(p.host_pid, 2));
    }
}

// What a short-lived command gets as arguments: at most 14 words, nothing
// from a "#" on, and a script without an interpreter line runs all the same.
TEST(Launcher, ArgumentsOfShortCommands) {
    REQUIRE_SANDBOX();
    struct args_case {
        const char *id;
        const char *command;
        std::vector<std::string> lines;   // the count, then each argument
    };
    const args_case cases[] = {
        // 20 words: the program, the note's name and 12 more are kept.
        {"w20", "/bin-test/args w20 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18",
         {"12", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
        {"w14", "/bin-test/args w14 1 2 3 4 5 6 7 8 9 10 11 12", {"12", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
        {"h1", "/bin-test/args h1 one two#three four", {"2", "one", "two"}},
        // A word that begins with "#" stays as an empty argument.
        {"h2", "/bin-test/args h2 one #two three", {"2", "one", ""}},
        {"tb", "/bin-test/args\ttb\tone\t\ttwo", {"2", "one", "two"}},
        {"np", "/bin-test/args-plain np one two", {"2", "one", "two"}},
        {"np2", "/bin-test/args-plain np2 a > /dev/null", {"1", "a"}},
    };
    sandbox box;
    add_scripts(box);
    // The same script without its interpreter line.
    box.script("/bin-test/args-plain", std::string(ARGS_SCRIPT).substr(std::string(ARGS_SCRIPT).find('\n') + 1));
    std::string table = "id:3:initdefault:\n";
    for (const args_case &c : cases) table += std::string(c.id) + ":3:once:" + c.command + "\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    for (const args_case &c : cases) {
        SCOPED_TRACE(c.id);
        std::string note = std::string("/tmp/") + c.id;
        ASSERT_TRUE(sandbox::wait_for([&] { return box.exists(note) && lines_of(box, note).size() >= c.lines.size(); }))
            << box.console();
        EXPECT_EQ(lines_of(box, note), c.lines);
    }
}

// With /etc/initscript readable, every command outside single-user mode
// runs as "/bin/sh /etc/initscript ID LEVELS ACTION COMMAND".
TEST(Launcher, InitscriptGetsIdLevelsActionAndCommand) {
    REQUIRE_SANDBOX();
    struct wrapped_case {
        const char *id;
        const char *levels;
        const char *action;
        const char *command;
        std::vector<std::string> lines;   // the initscript's argument count and arguments
    };
    const wrapped_case cases[] = {
        {"i1", "", "sysinit", "/bin-test/note i1 ran", {"4", "i1", "#", "sysinit", "/bin-test/note i1 ran"}},
        {"i2", "", "bootwait", "/bin-test/note i2 ran", {"4", "i2", "*", "bootwait", "/bin-test/note i2 ran"}},
        {"i3", "23", "once", "/bin-test/note i3 a > /tmp/i3.out", {"4", "i3", "23", "once", "/bin-test/note i3 a > /tmp/i3.out"}},
        {"i4", "3", "wait", "+/bin-test/note i4 ran", {"4", "i4", "3", "wait", "/bin-test/note i4 ran"}},
        {"i5", "345", "respawn", "/bin-test/life i5", {"4", "i5", "345", "respawn", "/bin-test/life i5"}},
    };
    sandbox box;
    add_scripts(box);
    // Not executable: it is run through the shell.
    box.write("/etc/initscript",
              "{ echo $#; for a in \"$@\"; do echo \"$a\"; done; } > /tmp/initscript.$1\n"
              "eval \"exec $4\"\n");
    std::string table = "id:3:initdefault:\n";
    for (const wrapped_case &c : cases)
        table += std::string(c.id) + ":" + c.levels + ":" + c.action + ":" + c.command + "\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    for (const wrapped_case &c : cases) {
        SCOPED_TRACE(c.id);
        std::string note = std::string("/tmp/initscript.") + c.id;
        ASSERT_TRUE(wait_lines(box, note, c.lines.size())) << box.console();
        EXPECT_EQ(lines_of(box, note), c.lines);
        // And the command itself ran.
        EXPECT_TRUE(sandbox::wait_for([&] { return box.exists(std::string("/tmp/") + c.id); }));
    }
    // The redirection travelled inside the one argument and was applied.
    EXPECT_EQ(lines_of(box, "/tmp/i3"), std::vector<std::string>{"a"});
    EXPECT_TRUE(box.exists("/tmp/i3.out"));
}

// In single-user mode the initscript is passed by.
TEST(Launcher, InitscriptNotUsedInSingleUserMode) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.write("/etc/initscript", "echo wrapped > /tmp/initscript.$1\neval \"exec $4\"\n");
    box.inittab("s1:S:wait:/bin-test/note s1 ran\nsh:S:respawn:/bin/sleep 1010\n");
    ASSERT_TRUE(box.boot({"single"})) << box.failure();
    ASSERT_TRUE(wait_lines(box, "/tmp/s1", 1)) << box.console();
    sandbox_process p;
    ASSERT_TRUE(wait_single(box, "sleep 1010", &p));
    EXPECT_EQ(proc_words(p.host_pid, "cmdline"), (std::vector<std::string>{"/bin/sleep", "1010"}));
    EXPECT_FALSE(box.exists("/tmp/initscript.s1"));
    EXPECT_FALSE(box.exists("/tmp/initscript.sh"));
}

// A command whose text begins with "+" runs without the "+" and leaves no
// INIT_PROCESS or DEAD_PROCESS record; an ordinary one leaves both.
TEST(Launcher, PlusCommandsLeaveNoAccountingRecords) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.inittab(std::string("id:3:initdefault:\n") + BARRIER_LINE +
                "pl:3:once:+/bin-test/note pl ran\n"
                "or:3:once:/bin-test/note or ran\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    ASSERT_TRUE(wait_lines(box, "/tmp/pl", 1)) << box.console();
    ASSERT_TRUE(wait_lines(box, "/tmp/or", 1)) << box.console();
    ASSERT_TRUE(wait_gone(box, "note pl"));
    ASSERT_TRUE(wait_gone(box, "note or"));
    ASSERT_TRUE(settle(box));

    for (const std::string &path : {box.wtmp_path(), box.utmp_path()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(records_of(path, "pl", INIT_PROCESS).size(), 0u);
        EXPECT_EQ(records_of(path, "pl", DEAD_PROCESS).size(), 0u);
    }
    std::vector<account_record> started = records_of(box.wtmp_path(), "or", INIT_PROCESS);
    std::vector<account_record> ended = records_of(box.wtmp_path(), "or", DEAD_PROCESS);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(started[0].pid, ended[0].pid);
    // utmp keeps one slot per id, which now tells of the end.
    std::vector<account_record> slot = records_of(box.utmp_path(), "or", DEAD_PROCESS);
    ASSERT_EQ(slot.size(), 1u);
    EXPECT_EQ(slot[0].pid, started[0].pid);
}

// A child's environment: pid 1's own (what it was started with, the
// variables it set itself, PATH), then RUNLEVEL, PREVLEVEL, CONSOLE and
// INIT_VERSION, in that order.
TEST(Launcher, ChildEnvironment) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.inittab(
        "si::sysinit:/bin-test/note levels sysinit $RUNLEVEL $PREVLEVEL\n"
        "id:3:initdefault:\n"
        "en:3:respawn:/bin/sleep 1011\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box, {"EXTRA=one"}));
    sandbox_process p;
    ASSERT_TRUE(started_process(box, "en", &p)) << box.console();

    std::vector<std::string> expected = {"HOME=/", "TERM=linux"};
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(pass)) expected.push_back(std::string(pass) + "=" + value);
    expected.insert(expected.end(), {"EXTRA=one", "SELINUX_INIT=YES", "PATH=/bin:/usr/bin:/sbin:/usr/sbin",
                                     "RUNLEVEL=3", "PREVLEVEL=N", "CONSOLE=/dev/console",
                                     "INIT_VERSION=velmora-" VELMORA_VERSION});
    EXPECT_EQ(proc_words(p.host_pid, "environ"), expected);
    // During system initialisation both levels have their first values.
    EXPECT_EQ(lines_of(box, "/tmp/levels"), std::vector<std::string>{"sysinit S N"});
}

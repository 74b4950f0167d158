// The service table against a real pid 1: what the loader reports about bad
// lines, the single-user fallback, re-reads on SIGHUP that keep, stop or
// kill processes, and the respawn-rate limit.
#include <gtest/gtest.h>

#include <utmp.h>

#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;

namespace {

const char TERM_NOTICE[] = "Sending processes the TERM signal";
const char KILL_NOTICE[] = "Sending processes the KILL signal";

std::string console_message(const std::string &text) { return "\rINIT: " + text + "\r\n"; }

// The messages of the system log that name a line of the table.
std::vector<std::string> table_messages(sandbox &box) {
    std::vector<std::string> found;
    for (const std::string &line : box.syslog())
        if (line.rfind("/etc/inittab[", 0) == 0) found.push_back(line);
    return found;
}

// A service that notes its start, then its TERM; "leave" makes it end on
// TERM, "stay" makes it carry on.
const char TRAPPER_SCRIPT[] =
    "#!/bin/sh\n"
    "name=$1\n"
    "if [ \"$2\" = leave ]; then trap 'echo term >> /tmp/term.$name; exit 0' TERM\n"
    "else trap 'echo term >> /tmp/term.$name' TERM; fi\n"
    "echo start >> /tmp/start.$name\n"
    "while :; do /bin/sleep 1 & wait $!; done\n";

}  // namespace

// ---- Messages about bad lines -------------------------------------------------------------

// Every kind of bad line, each reported once, as "/etc/inittab[N]: ..." with
// N the number of the read that brought it (comments and blank lines count),
// in the system log and on the console; when several checks fail the last
// one is reported. The good lines around them still run.
TEST(TableLoader, ReportsEachBadLineWithItsNumber) {
    REQUIRE_SANDBOX();
    struct table_line {
        std::string text;      // without its newline
        std::string message;   // expected after "/etc/inittab[N]: ", empty for a good line
    };
    const std::string a32(32, 'a'), a33(33, 'a');
    // A process of exactly 127 characters is still accepted, 128 are not.
    const std::string p127 = "/bin-test/note ran p127-" + std::string(127 - 24, 'x');
    const std::string p128 = p127 + "x";
    const std::vector<table_line> lines = {
        {"# a table with faults on purpose", ""},
        {"", ""},
        {"id:3:initdefault:", ""},
        {"x1:3:bogus:/bin/true", "bogus: unknown action field"},
        {"d1:3:once:/bin-test/note ran d1-first", ""},
        {"d1:3:once:/bin-test/note ran d1-second", "duplicate ID field \"d1\""},
        {"abcde:3:once:/bin/true", "id field too long (max 4 characters)"},
        {"l1:0123456789S3:once:/bin/true", "rlevel field too long (max 11 characters)"},
        {"a1:3:" + a32 + ":/bin/true", a32 + ": unknown action field"},
        {"a2:3:" + a33 + ":/bin/true", "action field too long"},
        {"p1:3:once:" + p128, "process field too long"},
        {":3:once:/bin/true", "missing id field"},
        {"a3:3::/bin/true", "missing action field"},
        {"p2:3:once", "missing process field"},
        // No colon at all: the runlevel is missing too, but the missing
        // action is tested later and wins.
        {"abc", "missing action field"},
        // Too long id and too long process: only the process is reported.
        {"abcdef:3:once:" + p128, "process field too long"},
        {"big:012345678901:" + a33 + ":/bin/true", "action field too long"},
        {"   \t# an indented comment", ""},
        {"u1:3:ONCE:/bin-test/note ran upper", ""},
        {"abcd:0123456789S:once:/bin-test/note ran limits", ""},
        {"p3:3:once:" + p127, ""},
        {"ok:3:once:/bin-test/note ran ok", ""},
    };
    std::string table;
    std::vector<std::string> expected;
    for (size_t i = 0; i < lines.size(); i++) {
        table += lines[i].text + "\n";
        if (!lines[i].message.empty())
            expected.push_back("/etc/inittab[" + std::to_string(i + 1) + "]: " + lines[i].message);
    }
    sandbox box;
    add_scripts(box);
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));

    // The good lines run, the first of the two d1 lines only.
    ASSERT_TRUE(wait_lines(box, "/tmp/ran", 5)) << box.console();
    ASSERT_TRUE(box.wait_console("no more processes left in this runlevel")) << box.console();
    std::vector<std::string> ran = lines_of(box, "/tmp/ran");
    EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
              (std::multiset<std::string>{"d1-first", "upper", "limits", p127.substr(19), "ok"}));

    EXPECT_EQ(table_messages(box), expected);
    std::string shown = box.console();
    for (const std::string &message : expected)
        EXPECT_EQ(count_of(shown, console_message(message)), 1u) << message << "\n" << shown;
    EXPECT_EQ(count_of(shown, "\rINIT: /etc/inittab["), expected.size()) << shown;
    EXPECT_EQ(count_of(shown, "No inittab file found"), 0u);
}

// Without a line for single-user mode, the loader adds "~~:S:wait:/bin/sh
// -l": booted into single-user mode, that login shell takes the console.
TEST(TableLoader, EmptyOrMissingTableGivesASingleUserShell) {
    REQUIRE_SANDBOX();
    struct fallback_case {
        const char *name;
        std::optional<std::string> table;   // none: no /etc/inittab at all
        const char *boot_word;
        bool reports_missing;
    };
    const fallback_case cases[] = {
        {"missing", std::nullopt, "single", true},
        {"empty", std::string(), "S", false},
        {"comments only", std::string("# nothing here\n\n   \n"), "single", false},
        // Power and ctrl-alt-del entries are in S by default, but do not
        // count as a single-user entry.
        {"only power entries", std::string("pf::powerfail:/bin/true\nca:S:ctrlaltdel:/bin/true\n"), "S", false},
    };
    for (const fallback_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        if (c.table) box.inittab(*c.table);
        ASSERT_TRUE(box.boot({c.boot_word})) << box.failure();
        sandbox_process shell;
        ASSERT_TRUE(wait_single(box, "/bin/sh -l", &shell)) << box.console();
        EXPECT_EQ(proc_words(shell.host_pid, "cmdline"), (std::vector<std::string>{"/bin/sh", "-l"}));
        // It is an interactive shell on the console.
        size_t mark = box.console_mark();
        box.type("echo fallback-$((6*7))\n");
        EXPECT_TRUE(box.wait_console("fallback-42", 30, mark)) << box.console();

        // The table was read before the shell started.
        const char missing[] = "No inittab file found";
        EXPECT_EQ(syslog_count(box, missing), c.reports_missing ? 1u : 0u);
        EXPECT_TRUE(table_messages(box).empty());
        if (c.reports_missing) {
            // The shell's start resets the console and drops output not
            // yet read from it, so the console copy is checked on a re-read,
            // which leaves the running shell alone.
            mark = box.console_mark();
            box.signal(SIGHUP);
            EXPECT_TRUE(box.wait_console(console_message(missing), 30, mark)) << box.console();
            EXPECT_TRUE(sandbox::wait_for([&] { return syslog_count(box, missing) == 2; }));
            sandbox_process still;
            ASSERT_TRUE(wait_single(box, "/bin/sh -l", &still));
            EXPECT_EQ(still.host_pid, shell.host_pid);
        }
    }
}

// ---- Re-reading on SIGHUP -------------------------------------------------------------------

TEST(TableReread, UnchangedTableKeepsARunningRespawnProcess) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.script("/bin-test/trapper", TRAPPER_SCRIPT);
    const std::string table = std::string("id:3:initdefault:\n") + BARRIER_LINE +
                              "bad:3:bogus:\n"   // a message at every load
                              "rs:3:respawn:/bin-test/trapper keep leave\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_process before;
    ASSERT_TRUE(wait_single(box, "trapper keep", &before));
    ASSERT_TRUE(wait_lines(box, "/tmp/start.keep", 1));

    box.signal(SIGHUP);
    const std::string bad = "/etc/inittab[3]: bogus: unknown action field";
    ASSERT_TRUE(sandbox::wait_for([&] { return syslog_count(box, bad) == 2; })) << "no second load";
    ASSERT_TRUE(settle(box));

    sandbox_process after;
    ASSERT_TRUE(wait_single(box, "trapper keep", &after));
    EXPECT_EQ(after.host_pid, before.host_pid);
    EXPECT_EQ(lines_of(box, "/tmp/start.keep").size(), 1u);
    EXPECT_FALSE(box.exists("/tmp/term.keep")) << "the kept process was sent TERM";
    EXPECT_EQ(count_of(box.console(), TERM_NOTICE), 0u);
    EXPECT_EQ(records_of(box.wtmp_path(), "rs", DEAD_PROCESS).size(), 0u);
    EXPECT_EQ(read_host_file("/proc/" + std::to_string(box.init_pid()) + "/cmdline").c_str(),
              std::string("init [3]"));
}

// An entry removed from the table gets TERM. If its process ends on it, no
// KILL follows; if it carries on, KILL comes after the kill delay. Either
// way its end is recorded.
TEST(TableReread, RemovedEntryIsStopped) {
    REQUIRE_SANDBOX();
    struct stop_case {
        const char *mode;   // the trapper's answer to TERM
        bool killed;
    };
    for (const stop_case &c : {stop_case{"leave", false}, stop_case{"stay", true}}) {
        SCOPED_TRACE(c.mode);
        sandbox box;
        add_scripts(box);
        box.script("/bin-test/trapper", TRAPPER_SCRIPT);
        const std::string kept = std::string("id:3:initdefault:\n") + BARRIER_LINE + "kp:3:respawn:/bin-test/life kp\n";
        box.inittab(kept + "go:3:respawn:/bin-test/trapper go " + c.mode + "\n");
        ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
        sandbox_process doomed, keeper;
        ASSERT_TRUE(wait_single(box, "trapper go", &doomed));
        ASSERT_TRUE(wait_single(box, "sleep 100000", &keeper));
        ASSERT_TRUE(wait_lines(box, "/tmp/start.go", 1));

        box.inittab(kept);
        size_t mark = box.console_mark();
        box.signal(SIGHUP);
        ASSERT_TRUE(box.wait_console(console_message(TERM_NOTICE), 30, mark)) << box.console();
        EXPECT_TRUE(wait_lines(box, "/tmp/term.go", 1)) << "TERM did not reach the process";
        if (c.killed) {
            EXPECT_TRUE(box.wait_console(console_message(KILL_NOTICE), 60, mark)) << box.console();
        }
        ASSERT_TRUE(wait_gone(box, "trapper go", 60));
        ASSERT_TRUE(settle(box));

        std::string shown = box.console().substr(mark);
        EXPECT_EQ(count_of(shown, KILL_NOTICE), c.killed ? 1u : 0u) << shown;
        if (c.killed) {
            EXPECT_LT(shown.find(TERM_NOTICE), shown.find(KILL_NOTICE));
        }
        EXPECT_EQ(count_of(shown, "seems to hang"), 0u) << shown;
        EXPECT_EQ(lines_of(box, "/tmp/start.go").size(), 1u) << "the removed entry was started again";

        std::vector<account_record> started = records_of(box.wtmp_path(), "go", INIT_PROCESS);
        std::vector<account_record> ended = records_of(box.wtmp_path(), "go", DEAD_PROCESS);
        ASSERT_EQ(started.size(), 1u);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(started[0].pid, doomed.pid);
        EXPECT_EQ(ended[0].pid, doomed.pid);

        // The entry that stayed in the table was left alone.
        sandbox_process still;
        ASSERT_TRUE(wait_single(box, "sleep 100000", &still));
        EXPECT_EQ(still.host_pid, keeper.host_pid);
        EXPECT_EQ(lines_of(box, "/tmp/kp").size(), 1u);
    }
}

// A service whose script leaves a long-lived child of its own: stopping the
// entry, on a level change or on its removal by a re-read, ends the whole
// process group, the child too, whether the script ends on TERM or ignores
// it (then KILL, which the ignoring cannot stop, ends both). The entry's
// process has one end record.
TEST(StopWalk, EndsTheWholeProcessGroup) {
    REQUIRE_SANDBOX();
    struct group_case {
        const char *name;
        const char *term;    // the script's answer to TERM, inherited by its child
        bool by_level;       // a level change, else a re-read without the entry
    };
    const group_case cases[] = {
        {"level change, TERM ends the script", "", true},
        {"level change, TERM ignored", "trap '' TERM\n", true},
        {"re-read, TERM ends the script", "", false},
        {"re-read, TERM ignored", "trap '' TERM\n", false},
    };
    for (const group_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        add_scripts(box);
        box.script("/bin-test/parent", std::string("#!/bin/sh\n") + c.term +
                                           "/bin/sleep 100001 &\necho $! > /tmp/child\nwait\n");
        const std::string kept = std::string("id:3:initdefault:\n") + BARRIER_LINE + "kp:34:respawn:/bin-test/life kp\n";
        box.inittab(kept + "pg:3:respawn:/bin-test/parent\n");
        ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
        sandbox_process script, child;
        ASSERT_TRUE(wait_single(box, "/bin-test/parent", &script));
        ASSERT_TRUE(wait_single(box, "sleep 100001", &child));
        ASSERT_TRUE(wait_lines(box, "/tmp/kp", 1));

        if (c.by_level) {
            sandbox_result r = box.run({"/sbin/init", "4"});
            ASSERT_EQ(r.status, 0) << r.err;
        } else {
            box.inittab(kept);
            box.signal(SIGHUP);
        }
        EXPECT_TRUE(wait_gone(box, "/bin-test/parent", 60)) << box.console();
        EXPECT_TRUE(wait_gone(box, "sleep 100001", 60)) << "the script's child outlived the stop\n" << box.console();
        ASSERT_TRUE(settle(box));

        std::vector<account_record> ended = records_of(box.wtmp_path(), "pg", DEAD_PROCESS);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].pid, script.pid);
        EXPECT_EQ(records_of(box.wtmp_path(), "pg", INIT_PROCESS).size(), 1u);
        EXPECT_EQ(lines_of(box, "/tmp/kp").size(), 1u);
    }
}

// ---- Respawn-rate limit ---------------------------------------------------------------------

using Respawn = sandbox_test;

// A respawn entry whose process ends at once is launched ten times; the
// eleventh launch is refused and the entry stays idle.
TEST_F(Respawn, TenLaunchesThenDisabled) {
    add_scripts(box);
    box.inittab(std::string("id:3:initdefault:\n") + BARRIER_LINE + "rf:3:respawn:/bin-test/note rf launch\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    const std::string refusal = "Id \"rf\" respawning too fast: disabled for 5 minutes";
    ASSERT_TRUE(box.wait_console(console_message(refusal), 60)) << box.console();
    ASSERT_TRUE(box.wait_syslog(refusal));
    ASSERT_TRUE(settle(box));
    ASSERT_TRUE(settle(box));

    EXPECT_EQ(lines_of(box, "/tmp/rf").size(), 10u);
    EXPECT_EQ(records_of(box.wtmp_path(), "rf", INIT_PROCESS).size(), 10u);
    EXPECT_EQ(count_of(box.console(), refusal), 1u);
    EXPECT_EQ(syslog_count(box, refusal), 1u);

    // A re-read enables it again, with a fresh window of ten.
    box.signal(SIGHUP);
    ASSERT_TRUE(sandbox::wait_for([&] { return syslog_count(box, refusal) == 2; }, 60)) << box.console();
    ASSERT_TRUE(settle(box));
    EXPECT_EQ(lines_of(box, "/tmp/rf").size(), 20u);
}

// A kept respawn entry whose process ends while a load is stopping another
// one: the exit reaches the entry of the new list, which is started again.
TEST(TableReread, ExitDuringTheStopWaitReachesTheNewEntry) {
    REQUIRE_SANDBOX();
    struct timing_case {
        const char *name;
        const char *after;   // the notice after which the kept process is killed
    };
    for (const timing_case &c : {timing_case{"while waiting for TERM to work", TERM_NOTICE},
                                 timing_case{"after the KILL", KILL_NOTICE}}) {
        SCOPED_TRACE(c.name);
        sandbox box;
        add_scripts(box);
        box.script("/bin-test/trapper", TRAPPER_SCRIPT);
        const std::string kept = std::string("id:3:initdefault:\n") + BARRIER_LINE + "kp:3:respawn:/bin-test/life kp\n";
        box.inittab(kept + "go:3:respawn:/bin-test/trapper go stay\n");
        ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
        sandbox_process keeper;
        ASSERT_TRUE(wait_single(box, "sleep 100000", &keeper));
        ASSERT_TRUE(wait_lines(box, "/tmp/start.go", 1));

        box.inittab(kept);
        size_t mark = box.console_mark();
        box.signal(SIGHUP);
        ASSERT_TRUE(box.wait_console(console_message(c.after), 60, mark)) << box.console();
        kill(keeper.host_pid, SIGKILL);
        ASSERT_TRUE(wait_lines(box, "/tmp/kp", 2, 60)) << "the kept entry was not started again";
        ASSERT_TRUE(settle(box));

        std::vector<account_record> ended = records_of(box.wtmp_path(), "kp", DEAD_PROCESS);
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0].pid, keeper.pid);
        EXPECT_EQ(records_of(box.wtmp_path(), "kp", INIT_PROCESS).size(), 2u);
        EXPECT_EQ(records_of(box.wtmp_path(), "go", DEAD_PROCESS).size(), 1u);
    }
}

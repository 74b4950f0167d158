// Run levels against a real pid 1: the boot stages and the choice of the
// default level, the records they leave in wtmp, changes of level through
// the client and the special requests (re-read, single user, demand
// entries), and the notice of an idle level.
#include <gtest/gtest.h>

#include <unistd.h>
#include <utmp.h>

#include <csignal>
#include <set>
#include <sstream>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"

using namespace control_sandbox;

namespace {

const char PROMPT[] = "\nEnter runlevel: ";
const char IDLE_NOTICE[] = "no more processes left in this runlevel";

// The single-user shell of the tests: ends when the test creates /tmp/leave.
const char SINGLE_SCRIPT[] =
    "#!/bin/sh\necho single-user-started\n"
    "while [ ! -e /tmp/leave ]; do sleep 0.2; done\necho single-user-ends\n";

void add_scripts(sandbox &box) {
    box.script("/bin-test/mark", MARK_SCRIPT);
    box.script("/bin-test/dump", DUMP_SCRIPT);
    box.script("/bin-test/single", SINGLE_SCRIPT);
}

void expect_client(sandbox &box, const std::vector<std::string> &words) {
    sandbox_result r = client(box, words);
    EXPECT_EQ(r.status, 0) << words.back() << ": " << r.err;
    EXPECT_EQ(r.err, "");
}

// Waits until wtmp holds `count` run-level records and returns their pids.
std::vector<int> wait_level_pids(const sandbox &box, size_t count) {
    sandbox::wait_for([&] { return level_pids(box).size() >= count; });
    return level_pids(box);
}

pid_t host_pid_of(const sandbox &box, const std::string &command) {
    std::vector<sandbox_process> found = box.find(command);
    return found.size() == 1 ? found[0].host_pid : -1;
}

std::string title_of(const sandbox &box) {
    std::string cmdline = read_host_file("/proc/" + std::to_string(box.init_pid()) + "/cmdline");
    return std::string(cmdline.c_str());
}

}  // namespace

// ---- Boot stages and the default level ----------------------------------------------------

TEST(BootLevels, BootIntoThreeWritesOneBootAndOneLevelRecord) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("si::sysinit:/bin/true\nbw::bootwait:/bin/true\nid:3:initdefault:\nl3:3:respawn:/bin/sleep 1020\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    ASSERT_TRUE(sandbox::wait_for([&] { return !box.find("sleep 1020").empty(); }));

    std::vector<account_record> boots = records_of_type(box.wtmp_path(), BOOT_TIME);
    ASSERT_EQ(boots.size(), 1u);
    EXPECT_EQ(boots[0].user, "reboot");
    EXPECT_EQ(boots[0].line, "~");
    EXPECT_EQ(boots[0].id, "~~");
    EXPECT_EQ(boots[0].pid, 0);
    std::vector<account_record> levels = records_of_type(box.wtmp_path(), RUN_LVL);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].pid, 20019);
    EXPECT_EQ(levels[0].user, "runlevel");
    EXPECT_EQ(levels[0].line, "~");
    EXPECT_EQ(levels[0].id, "~~");
    // The boot comes first in the history.
    std::vector<account_record> all = read_records(box.wtmp_path());
    size_t boot_at = all.size(), level_at = all.size();
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].type == BOOT_TIME) boot_at = i;
        if (all[i].type == RUN_LVL) level_at = i;
    }
    EXPECT_LT(boot_at, level_at);

    std::string history = run_reader("utmpdump " + box.wtmp_path());
    EXPECT_EQ(count_of(history, "[2] [00000] [~~  ] [reboot  ] [~           ]"), 1u) << history;
    EXPECT_EQ(count_of(history, "[1] [20019] [~~  ] [runlevel] [~           ]"), 1u) << history;
    std::string current = run_reader("utmpdump " + box.utmp_path());
    EXPECT_EQ(count_of(current, "[2] [00000] [~~  ] [reboot  ] [~           ]"), 1u) << current;
    EXPECT_EQ(count_of(current, "[1] [20019] [~~  ] [runlevel] [~           ]"), 1u) << current;
    std::string last = run_reader("last -f " + box.wtmp_path() + " -x");
    EXPECT_EQ(count_of(last, "reboot   system boot"), 1u) << last;
    EXPECT_EQ(count_of(last, "runlevel (to lvl 3)"), 1u) << last;
}

// Where the default level comes from: the command line, the highest level
// of the initdefault entry, or the operator, who is asked until the answer
// is a level.
TEST(BootLevels, DefaultLevelFromCommandLineTableOrOperator) {
    REQUIRE_SANDBOX();
    struct default_case {
        const char *name;
        std::vector<std::string> args;
        const char *initdefault;
        std::vector<std::string> answers;   // typed after each prompt
        char level;
        const char *complaint;   // logged before the first prompt, or null
    };
    const default_case cases[] = {
        {"command line wins", {"5"}, "id:3:initdefault:\n", {}, '5', nullptr},
        {"highest of 3 and 5", {}, "id:35:initdefault:\n", {}, '5', nullptr},
        // Not levels: a letter other than S, a longer line, a bare line end.
        {"no initdefault", {}, "", {"q\n", "35\n", "\n", "3\n"}, '3', nullptr},
        {"another letter", {}, "", {"x\n", "4\n"}, '4', nullptr},
        // The table gives an empty levels field all of 0 to 9.
        {"empty initdefault", {}, "id::initdefault:\n", {}, '9', nullptr},
        {"lone a", {}, "id:a:initdefault:\n", {"7\n"}, '7', "Initdefault level 'A' is invalid"},
    };
    for (const default_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.inittab(std::string(c.initdefault) + "l3:3:respawn:/bin/sleep 1021\n");
        ASSERT_TRUE(box.boot(c.args)) << box.failure();
        for (size_t i = 0; i < c.answers.size(); i++) {
            ASSERT_TRUE(sandbox::wait_for([&] { return count_of(box.console(), PROMPT) >= i + 1; }))
                << "prompt " << i + 1 << " missing: " << box.console();
            box.type(c.answers[i]);
        }
        std::string entering = std::string("Entering runlevel: ") + c.level;
        ASSERT_TRUE(box.wait_console(entering)) << box.console();
        EXPECT_EQ(count_of(box.console(), PROMPT), c.answers.size()) << box.console();
        EXPECT_EQ(wait_level_pids(box, 1), std::vector<int>{level_pid(c.level, 'N')});
        // Only the system log is sure to keep it: the console's reset ahead
        // of the prompt discards output still queued.
        if (c.complaint) {
            EXPECT_TRUE(box.wait_syslog(c.complaint));
        }
    }
}

// A default of S goes straight to single-user mode: the boot stage waits,
// no level is announced and the title reads "init [S]".
TEST(BootLevels, DefaultOfSingleUserSkipsTheBootStage) {
    REQUIRE_SANDBOX();
    struct single_case {
        const char *name;
        std::vector<std::string> args;
        const char *initdefault;
    };
    const single_case cases[] = {
        {"S and 3", {}, "id:S3:initdefault:\n"},
        {"lone s", {}, "id:s:initdefault:\n"},
        {"single on the command line", {"single"}, "id:3:initdefault:\n"},
    };
    for (const single_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        add_scripts(box);
        box.inittab(std::string(c.initdefault) +
                    "bw::bootwait:/bin-test/mark boot-stage-ran\n"
                    "~~:S:wait:/bin-test/single\n");
        ASSERT_TRUE(box.boot(c.args)) << box.failure();
        ASSERT_TRUE(box.wait_console("single-user-started")) << box.console();
        EXPECT_TRUE(sandbox::wait_for([&] { return title_of(box) == "init [S]"; })) << title_of(box);
        std::string shown = box.console();
        EXPECT_EQ(shown.find("boot-stage-ran"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Entering runlevel"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(PROMPT), std::string::npos) << shown;
        EXPECT_TRUE(level_pids(box).empty());
        EXPECT_EQ(records_of_type(box.wtmp_path(), BOOT_TIME).size(), 1u);
        EXPECT_TRUE(sandbox::wait_for([&] { return records_of_type(box.utmp_path(), BOOT_TIME).size() == 1u; }));
    }
}

// Booted into S with a default level of 3: when the shell ends, the boot
// stage runs and level 3 is entered as if from the boot (previous level N).
TEST(BootLevels, SingleUserFirstThenTheBootStage) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.inittab("id:3:initdefault:\n"
                "bw::bootwait:/bin-test/mark boot-stage-ran\n"
                "~~:S:wait:/bin-test/single\n"
                "l3:3:once:/bin-test/mark level-three-ran\n");
    ASSERT_TRUE(box.boot({"S"})) << box.failure();
    ASSERT_TRUE(box.wait_console("single-user-started")) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return title_of(box) == "init [S]"; })) << title_of(box);
    EXPECT_EQ(box.console().find("boot-stage-ran"), std::string::npos);

    box.write("/tmp/leave", "");
    ASSERT_TRUE(box.wait_console("level-three-ran")) << box.console();
    std::string shown = box.console();
    size_t boot_stage = shown.find("boot-stage-ran");
    ASSERT_NE(boot_stage, std::string::npos) << shown;
    EXPECT_LT(boot_stage, shown.find("Entering runlevel: 3")) << shown;
    EXPECT_EQ(wait_level_pids(box, 1), std::vector<int>{level_pid('3', 'N')});
    EXPECT_TRUE(sandbox::wait_for([&] { return title_of(box) == "init [3]"; })) << title_of(box);
}

// A process of action boot runs alongside the rest; one of action bootwait
// holds the boot stage until it ends.
TEST(BootLevels, BootwaitHoldsTheBootStageAndBootDoesNot) {
    REQUIRE_SANDBOX();
    for (const char *action : {"boot", "bootwait"}) {
        SCOPED_TRACE(action);
        bool holds = std::string(action) == "bootwait";
        sandbox box;
        box.script("/bin-test/held",
                   "#!/bin/sh\necho held-up\nwhile [ ! -e /tmp/go ]; do sleep 0.2; done\necho held-ends\n");
        box.inittab(std::string("id:3:initdefault:\nbt::") + action + ":/bin-test/held\n");
        ASSERT_TRUE(box.boot()) << box.failure();
        ASSERT_TRUE(box.wait_console("held-up")) << box.console();
        if (holds) {
            // Nothing can enter the level while the process runs; a while
            // gives a wrong pid 1 the chance to do so anyway.
            EXPECT_FALSE(box.wait_console("Entering runlevel", 2)) << box.console();
            EXPECT_TRUE(level_pids(box).empty());
            box.write("/tmp/go", "");
        }
        ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
        if (!holds) {
            EXPECT_FALSE(box.find("/bin-test/held").empty()) << "the boot process should still run";
            box.write("/tmp/go", "");
        }
        EXPECT_TRUE(box.wait_console("held-ends")) << box.console();
        EXPECT_EQ(wait_level_pids(box, 1), std::vector<int>{20019});
    }
}

// With "quiet" the changes to ordinary levels are not announced; single
// user mode and the levels that the boot enters still are.
TEST(BootLevels, QuietLeavesOutOnlyTheSwitchMessage) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.inittab("id:3:initdefault:\nf5:5:once:/bin-test/mark entered-five\n~~:S:wait:/bin-test/single\n");
    ASSERT_TRUE(box.boot({"quiet"})) << box.failure();
    ASSERT_TRUE(box.wait_syslog("Entering runlevel: 3"));
    ASSERT_TRUE(wait_channel(box));
    size_t mark = box.console_mark();
    expect_client(box, {"5"});
    ASSERT_TRUE(box.wait_console("entered-five", 30, mark)) << box.console();
    EXPECT_EQ(wait_level_pids(box, 2), (std::vector<int>{20019, 13109}));
    EXPECT_EQ(syslog_count(box, "Switching to runlevel"), 0u);
    EXPECT_EQ(box.console().find("Switching to runlevel"), std::string::npos);

    size_t logged = box.syslog_mark();
    expect_client(box, {"S"});
    EXPECT_TRUE(box.wait_syslog("Going single user", 30, logged));
    EXPECT_TRUE(box.wait_console("single-user-started", 30, mark)) << box.console();
}

// ---- Changes through the client ---------------------------------------------------------------

// 3 to 5: the record, TERM to what level 3 alone runs, KILL after the
// delay for what ignores TERM, the level-5 entries started, and what runs in
// both levels left alone.
TEST(LevelChange, ThreeToFiveStopsAndStarts) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.script("/bin-test/polite",
               "#!/bin/sh\ntrap 'echo polite-got-term; exit 0' TERM\necho polite-up\n"
               "while :; do sleep 1; done\n");
    box.script("/bin-test/stubborn", "#!/bin/sh\ntrap '' TERM\necho stubborn-up\nwhile :; do sleep 1; done\n");
    box.inittab("id:3:initdefault:\n"
                "po:3:respawn:/bin-test/polite\n"
                "st:3:respawn:/bin-test/stubborn\n"
                "bo:35:respawn:/bin/sleep 1022\n"
                "f5:5:wait:/bin-test/dump\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    ASSERT_TRUE(box.wait_console("polite-up")) << box.console();
    ASSERT_TRUE(box.wait_console("stubborn-up")) << box.console();
    ASSERT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "sleep 1022") > 0; }));
    pid_t both = host_pid_of(box, "sleep 1022");

    size_t mark = box.console_mark();
    size_t logged = box.syslog_mark();
    expect_client(box, {"-t", "2", "5"});
    ASSERT_TRUE(box.wait_console("dumped-5", 60, mark)) << box.console();
    EXPECT_TRUE(box.wait_syslog("Switching to runlevel: 5", 30, logged));
    std::string shown = box.console();
    size_t term = shown.find("\rINIT: Sending processes the TERM signal\r\n", mark);
    size_t kill = shown.find("\rINIT: Sending processes the KILL signal\r\n", mark);
    ASSERT_NE(term, std::string::npos) << shown;
    ASSERT_NE(kill, std::string::npos) << shown;
    EXPECT_LT(term, kill);
    EXPECT_NE(shown.find("polite-got-term", mark), std::string::npos) << shown;
    EXPECT_TRUE(box.find("/bin-test/polite").empty());
    EXPECT_TRUE(box.find("/bin-test/stubborn").empty());
    EXPECT_EQ(host_pid_of(box, "sleep 1022"), both) << "the entry of both levels was restarted";

    EXPECT_EQ(wait_level_pids(box, 2), (std::vector<int>{20019, 13109}));
    std::set<std::string> env = distinct_lines(box.read("/tmp/env.5"));
    EXPECT_EQ(env.count("RUNLEVEL=5"), 1u);
    EXPECT_EQ(env.count("PREVLEVEL=3"), 1u);
    EXPECT_TRUE(sandbox::wait_for([&] { return title_of(box) == "init [5]"; })) << title_of(box);
    std::string history = run_reader("utmpdump " + box.wtmp_path());
    EXPECT_EQ(count_of(history, "[1] [13109] [~~  ] [runlevel] [~           ]"), 1u) << history;
    std::string last = run_reader("last -f " + box.wtmp_path() + " -x");
    EXPECT_EQ(count_of(last, "runlevel (to lvl 5)"), 1u) << last;
}

// A request for the current level changes nothing and re-reads nothing.
// The entry added to the table shows when the table was read: the
// variable request comes after the level request, and a re-read caused by
// it would start the entry before the variable exists.
TEST(LevelChange, CurrentLevelAgainDoesNothing) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    const std::string table = "id:3:initdefault:\nl3:3:respawn:/bin/sleep 1023\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    ASSERT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "sleep 1023") > 0; }));
    pid_t sleeper = host_pid_of(box, "sleep 1023");

    size_t mark = box.console_mark();
    size_t logged = box.syslog_mark();
    box.inittab(table + "nw:3:once:/bin-test/dump\n");
    expect_client(box, {"3"});
    expect_client(box, {"-e", "INIT_STEP=after"});
    expect_client(box, {"q"});
    ASSERT_TRUE(box.wait_console("dumped-3", 30, mark)) << box.console();
    std::set<std::string> env = distinct_lines(box.read("/tmp/env.3"));
    EXPECT_EQ(env.count("INIT_STEP=after"), 1u) << "the table was read again for the current level";

    EXPECT_EQ(syslog_count(box, "Switching to runlevel", logged), 0u);
    EXPECT_EQ(box.console().find("Switching to runlevel", mark), std::string::npos);
    EXPECT_EQ(syslog_count(box, "Re-reading inittab", logged), 1u);
    EXPECT_EQ(level_pids(box), std::vector<int>{20019});
    EXPECT_EQ(host_pid_of(box, "sleep 1023"), sleeper);
}

// "q" and "Q" re-read the table, say so in the system log only, and leave
// the level and its processes as they are.
TEST(LevelChange, QReadsTheTableAgainQuietly) {
    REQUIRE_SANDBOX();
    for (const char *request : {"q", "Q"}) {
        SCOPED_TRACE(request);
        sandbox box;
        add_scripts(box);
        const std::string table = "id:3:initdefault:\nl3:3:respawn:/bin/sleep 1024\n";
        box.inittab(table);
        ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
        ASSERT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "sleep 1024") > 0; }));
        pid_t sleeper = host_pid_of(box, "sleep 1024");

        size_t mark = box.console_mark();
        size_t logged = box.syslog_mark();
        box.inittab(table + "nw:3:once:/bin-test/mark new-entry-ran\n");
        expect_client(box, {request});
        ASSERT_TRUE(box.wait_console("new-entry-ran", 30, mark)) << box.console();
        EXPECT_TRUE(box.wait_syslog("Re-reading inittab", 30, logged));
        EXPECT_EQ(syslog_count(box, "Re-reading inittab", logged), 1u);
        // The entry that the re-read started wrote after the message.
        EXPECT_EQ(box.console().find("Re-reading inittab"), std::string::npos) << box.console();
        EXPECT_EQ(level_pids(box), std::vector<int>{20019});
        EXPECT_EQ(host_pid_of(box, "sleep 1024"), sleeper);
        EXPECT_EQ(title_of(box), "init [3]");
    }
}

// S and back: the single-user entries replace the level's, and when the
// single-user shell ends the default level is entered from S.
TEST(LevelChange, SingleUserAndBackToTheDefault) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.inittab("id:3:initdefault:\nl3:3:respawn:/bin/sleep 1025\n~~:S:wait:/bin-test/single\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    ASSERT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "sleep 1025") > 0; }));

    size_t mark = box.console_mark();
    size_t logged = box.syslog_mark();
    expect_client(box, {"S"});
    // Through the system log: the console reset of the change to S may
    // discard what is still queued for the console.
    ASSERT_TRUE(box.wait_syslog("Going single user", 30, logged));
    ASSERT_TRUE(box.wait_console("single-user-started", 30, mark)) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return box.find("sleep 1025").empty(); }));
    EXPECT_EQ(wait_level_pids(box, 2), (std::vector<int>{20019, level_pid('S', '3')}));
    EXPECT_TRUE(sandbox::wait_for([&] { return title_of(box) == "init [S]"; })) << title_of(box);

    // "s" differs from the current "S" by case: it is a request of its own,
    // recorded from S to S, and the shell keeps running.
    logged = box.syslog_mark();
    expect_client(box, {"s"});
    EXPECT_TRUE(box.wait_syslog("Going single user", 30, logged));
    EXPECT_EQ(wait_level_pids(box, 3), (std::vector<int>{20019, level_pid('S', '3'), level_pid('S', 'S')}));
    EXPECT_EQ(count_of(box.console(), "single-user-started"), 1u);

    mark = box.console_mark();
    box.write("/tmp/leave", "");
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3", 30, mark)) << box.console();
    EXPECT_NE(box.console().find("single-user-ends", mark), std::string::npos);
    EXPECT_EQ(wait_level_pids(box, 4), (std::vector<int>{20019, level_pid('S', '3'), level_pid('S', 'S'), 21299}));
    EXPECT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "sleep 1025") > 0; }));
    EXPECT_TRUE(sandbox::wait_for([&] { return title_of(box) == "init [3]"; })) << title_of(box);
}

// "a" starts the on-demand entries of that letter in the current level,
// without changing the level.
TEST(LevelChange, DemandLetterStartsItsEntries) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.script("/bin-test/demand", "#!/bin/sh\necho demand-ran\nexec /bin/sleep 1027\n");
    box.inittab("id:3:initdefault:\nl3:3:respawn:/bin/sleep 1026\nod:a:ondemand:/bin-test/demand\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    // Both would start in the same pass; the level's own entry is there.
    ASSERT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "sleep 1026") > 0; }));
    pid_t sleeper = host_pid_of(box, "sleep 1026");
    EXPECT_TRUE(box.find("sleep 1027").empty());

    size_t mark = box.console_mark();
    size_t logged = box.syslog_mark();
    expect_client(box, {"a"});
    ASSERT_TRUE(box.wait_console("demand-ran", 30, mark)) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "sleep 1027") > 0; }));
    EXPECT_TRUE(box.wait_syslog("Activating demand-procedures for 'A'", 30, logged));
    EXPECT_EQ(box.console().find("Activating demand-procedures"), std::string::npos);
    EXPECT_EQ(syslog_count(box, "Switching to runlevel", logged), 0u);
    EXPECT_EQ(level_pids(box), std::vector<int>{20019});
    EXPECT_EQ(host_pid_of(box, "sleep 1026"), sleeper);
    EXPECT_EQ(title_of(box), "init [3]");
}

// The idle notice comes once for each level that the boot transitions
// enter (the boot, the end of single-user mode), not at every idle pass,
// and not for a change of level through the channel.
TEST(LevelChange, IdleNoticeOncePerEnteredLevel) {
    REQUIRE_SANDBOX();
    sandbox box;
    add_scripts(box);
    box.inittab("id:3:initdefault:\nw3:3:wait:/bin-test/mark level-three-work\n~~:S:wait:/bin-test/single\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    ASSERT_TRUE(box.wait_syslog(IDLE_NOTICE));
    std::string shown = box.console();
    EXPECT_LT(shown.find("level-three-work"), shown.find(IDLE_NOTICE)) << shown;

    // Each served request is followed by another idle pass.
    auto reread = [&] {
        size_t logged = box.syslog_mark();
        expect_client(box, {"q"});
        EXPECT_TRUE(box.wait_syslog("Re-reading inittab", 30, logged));
    };
    reread();
    reread();
    EXPECT_EQ(syslog_count(box, IDLE_NOTICE), 1u);

    expect_client(box, {"S"});
    ASSERT_TRUE(box.wait_console("single-user-started")) << box.console();
    box.write("/tmp/leave", "");
    ASSERT_TRUE(sandbox::wait_for([&] { return syslog_count(box, IDLE_NOTICE) == 2; }))
        << "no notice after the end of single-user mode";
    EXPECT_EQ(count_of(box.console(), "level-three-work"), 2u);

    size_t logged = box.syslog_mark();
    expect_client(box, {"5"});
    EXPECT_TRUE(box.wait_syslog("Switching to runlevel: 5", 30, logged));
    reread();
    reread();
    EXPECT_EQ(syslog_count(box, IDLE_NOTICE), 2u);
    EXPECT_EQ(count_of(box.console(), std::string("\rINIT: ") + IDLE_NOTICE + "\r\n"), 2u);
}

// The level-switch demonstration of the README, on the shipped sample table.
TEST(SampleTable, LevelSwitchDemonstration) {
    REQUIRE_SANDBOX();
    std::string here = __FILE__;
    std::string sample = read_host_file(here.substr(0, here.rfind('/')) + "/../../tools/sample.inittab");
    ASSERT_FALSE(sample.empty()) << "tools/sample.inittab not found";
    sandbox box;
    box.inittab(sample);
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    ASSERT_TRUE(box.wait_console("sample: entered level 3")) << box.console();
    ASSERT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "/bin/sh -l") > 0; }));
    pid_t shell = host_pid_of(box, "/bin/sh -l");

    size_t mark = box.console_mark();
    expect_client(box, {"5"});
    ASSERT_TRUE(box.wait_console("sample: entered level 5", 30, mark)) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "sleep 600") > 0; }));
    expect_client(box, {"3"});
    EXPECT_TRUE(sandbox::wait_for([&] { return box.find("sleep 600").empty(); })) << "the sleeper survived";
    EXPECT_EQ(host_pid_of(box, "/bin/sh -l"), shell) << "the console shell did not survive";

    size_t logged = box.syslog_mark();
    expect_client(box, {"q"});
    EXPECT_TRUE(box.wait_syslog("Re-reading inittab", 30, logged));

    logged = box.syslog_mark();
    expect_client(box, {"S"});
    ASSERT_TRUE(box.wait_syslog("Going single user", 30, logged));
    // The level's shell goes; the single-user shell is the only one left.
    ASSERT_TRUE(sandbox::wait_for([&] {
        std::vector<sandbox_process> shells = box.find("/bin/sh -l");
        return shells.size() == 1 && shells[0].host_pid != shell;
    })) << "no single-user shell";
    mark = box.console_mark();
    box.type("exit\n");
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3", 30, mark)) << box.console();
    EXPECT_TRUE(box.wait_console("sample: entered level 3", 30, mark)) << box.console();

    logged = box.syslog_mark();
    expect_client(box, {"-t", "10", "2"});
    EXPECT_TRUE(box.wait_syslog("Switching to runlevel: 2", 30, logged));
    ASSERT_TRUE(sandbox::wait_for([&] { return host_pid_of(box, "/bin/sh -l") > 0; }));
    shell = host_pid_of(box, "/bin/sh -l");

    // A variable for children started from now on: the console shell, once
    // it has ended and been started again, has it.
    expect_client(box, {"-e", "INIT_COLOR=blue"});
    kill(shell, SIGKILL);
    pid_t again = -1;
    ASSERT_TRUE(sandbox::wait_for([&] {
        again = host_pid_of(box, "/bin/sh -l");
        return again > 0 && again != shell;
    }));
    std::string environ_text = read_host_file("/proc/" + std::to_string(again) + "/environ");
    EXPECT_NE(environ_text.find(std::string("INIT_COLOR=blue") + '\0'), std::string::npos);
}

// The control channel against a real pid 1: the client's delay and
// variables, its failures when nobody serves the channel, and records
// written straight into /dev/initctl (rejected ones, variables, power events,
// the console).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/host_files.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"
#include "base/version.h"

using namespace control_sandbox;

namespace {

const char TERM_NOTICE[] = "Sending processes the TERM signal";
const char KILL_NOTICE[] = "Sending processes the KILL signal";

// Ignores TERM (and so do its children) until the test lets it go.
const char STUBBORN_SCRIPT[] =
    "#!/bin/sh\ntrap '' TERM\necho stubborn-up\n"
    "while [ ! -e /tmp/release ]; do sleep 0.2; done\necho stubborn-released\n";

// Answers TERM by noting it on the console three seconds later, unless it is
// killed first; never ends by itself.
const char LATE_SCRIPT[] =
    "#!/bin/sh\ntrap 'sleep 3; echo late-after-term' TERM\necho stubborn-up\n"
    "while :; do sleep 0.2; done\n";

// Waits for the child of `level` to leave its environment, then checks it.
void expect_child_env(sandbox &box, char level, size_t from, const std::vector<std::string> &present,
                      const std::vector<std::string> &absent) {
    std::string marker = std::string("dumped-") + level;
    ASSERT_TRUE(box.wait_console(marker, 30, from)) << box.console();
    std::string path = std::string("/tmp/env.") + level;
    std::set<std::string> env;
    ASSERT_TRUE(sandbox::wait_for([&] {
        env = distinct_lines(box.read(path));
        return env.count(std::string("RUNLEVEL=") + level) == 1;
    })) << box.read(path);
    for (const std::string &line : present) EXPECT_EQ(env.count(line), 1u) << line << " missing in level " << level;
    for (const std::string &prefix : absent)
        for (const std::string &line : env)
            EXPECT_NE(line.rfind(prefix, 0), 0u) << line << " should not reach level " << level;
}

}  // namespace

// ---- The client ----------------------------------------------------------------------

// "-t" travels with the level request and becomes the time between TERM and
// KILL. A process that ignores TERM shows it: with a long delay it may end
// by itself well after the default 5 seconds and is never killed; with a
// short one (1 s, or 0: no wait at all) it is killed before it can note,
// three seconds after its TERM, that it got one: a wait of 5 s would have
// let that note appear. A request for the current level changes nothing
// else but still sets the delay, which the next stop (here a re-read on
// SIGHUP of a table without the process) uses.
TEST(ControlClient, DelayBecomesTheTimeBetweenTermAndKill) {
    REQUIRE_SANDBOX();
    struct delay_case {
        const char *delay;
        bool same_level;   // request level 3 again, then stop through a re-read
        bool released;     // the test lets the process end by itself
    };
    const delay_case cases[] = {
        {"30", false, true}, {"1", false, false}, {"0", false, false}, {"30", true, true}};
    for (const delay_case &c : cases) {
        SCOPED_TRACE(std::string("-t ") + c.delay + (c.same_level ? " 3, then SIGHUP" : " 5"));
        sandbox box;
        box.script("/bin-test/stubborn", c.released ? STUBBORN_SCRIPT : LATE_SCRIPT);
        box.script("/bin-test/mark", MARK_SCRIPT);
        const std::string rest = "id:3:initdefault:\nf5:5:once:/bin-test/mark entered-five\n";
        box.inittab(rest + "st:3:respawn:/bin-test/stubborn\n");
        ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
        ASSERT_TRUE(box.wait_console("stubborn-up")) << box.console();

        size_t mark = box.console_mark();
        if (c.same_level) {
            size_t logged = box.syslog_mark();
            sandbox_result r = client(box, {"-t", c.delay, "3"});
            ASSERT_EQ(r.status, 0) << r.err;
            // Served in order: once the record behind it is rejected, the
            // level request has been carried out.
            ASSERT_TRUE(write_channel(box.initctl_path(), std::string(8, 'x')));
            ASSERT_TRUE(box.wait_syslog("got bogus initrequest", 30, logged));
            box.inittab(rest);
            box.signal(SIGHUP);
        } else {
            sandbox_result r = client(box, {"-t", c.delay, "5"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        ASSERT_TRUE(box.wait_console(TERM_NOTICE, 30, mark)) << box.console();
        auto term_seen = std::chrono::steady_clock::now();
        // A point after the stop is over.
        auto stop_done = [&] {
            if (!c.same_level) return box.wait_console("entered-five", 60, mark);
            size_t logged = box.syslog_mark();
            return client(box, {"q"}).status == 0 && box.wait_syslog("Re-reading inittab", 60, logged);
        };

        if (c.released) {
            // Longer than the default delay and its last second: a delay of
            // 5 would have killed the process by now.
            std::this_thread::sleep_for(std::chrono::seconds(8));
            EXPECT_FALSE(box.find("/bin-test/stubborn").empty()) << "killed before the delay ran out";
            EXPECT_EQ(box.console().find(KILL_NOTICE, mark), std::string::npos) << box.console();
            box.write("/tmp/release", "");
            ASSERT_TRUE(box.wait_console("stubborn-released", 30, mark)) << box.console();
            ASSERT_TRUE(stop_done()) << box.console();
            EXPECT_EQ(box.console().find(KILL_NOTICE, mark), std::string::npos) << box.console();
        } else {
            ASSERT_TRUE(box.wait_console(KILL_NOTICE, 30, mark)) << box.console();
            double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - term_seen).count();
            RecordProperty(std::string("term_to_kill_seconds_") + c.delay, std::to_string(gap));
            ASSERT_TRUE(stop_done()) << box.console();
            EXPECT_TRUE(box.find("/bin-test/stubborn").empty());
            EXPECT_EQ(box.console().find("late-after-term", mark), std::string::npos)
                << "the delay was longer than asked\n" << box.console().substr(mark);
        }
    }
}

// "-e" changes the variables of children started from then on; children
// already running keep what they had. Each step is followed by a change of
// level, whose once entry shows the environment it got.
TEST(ControlClient, VariablesReachTheNextStartedChild) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.script("/bin-test/dump", DUMP_SCRIPT);
    std::string table = "id:3:initdefault:\n";
    for (char level : std::string("34578")) table += std::string("e") + level + ":" + level + ":once:/bin-test/dump\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    ASSERT_NO_FATAL_FAILURE(expect_child_env(box, '3', 0, {"RUNLEVEL=3", "PREVLEVEL=N"}, {"INIT_COLOR="}));

    struct env_step {
        std::vector<std::string> options;
        char level;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const env_step steps[] = {
        {{"-e", "INIT_COLOR=blue"}, '4', {"INIT_COLOR=blue", "RUNLEVEL=4", "PREVLEVEL=3"}, {}},
        {{"-e", "INIT_A=1", "-e", "INIT_B=two words"}, '5', {"INIT_A=1", "INIT_B=two words", "INIT_COLOR=blue"}, {}},
        // A bare name removes the variable; a new value replaces the old.
        {{"-e", "INIT_A", "-e", "INIT_COLOR=red"}, '7', {"INIT_B=two words", "INIT_COLOR=red"},
         {"INIT_A=", "INIT_COLOR=blue"}},
        // Only INIT_ names are taken.
        {{"-e", "PLAIN=1"}, '8', {"INIT_COLOR=red"}, {"PLAIN="}},
    };
    for (const env_step &step : steps) {
        SCOPED_TRACE(step.options[1]);
        size_t mark = box.console_mark();
        sandbox_result set = client(box, step.options);
        ASSERT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(set.err, "");
        sandbox_result change = client(box, {std::string(1, step.level)});
        ASSERT_EQ(change.status, 0) << change.err;
        ASSERT_NO_FATAL_FAILURE(expect_child_env(box, step.level, mark, step.present, step.absent));
    }
    // The child of level 3 had been started before any of it.
    std::set<std::string> first = distinct_lines(box.read("/tmp/env.3"));
    for (const std::string &line : first)
        if (line.rfind("INIT_", 0) == 0) {
            EXPECT_EQ(line, "INIT_VERSION=velmora-" VELMORA_VERSION);
        }
}

// A re-exec ("U") carries the level, the level before it and the run-time
// variables into the new image: it writes no level record of its own, a
// child the new image starts in the same level sees RUNLEVEL and PREVLEVEL
// as before, and the next change records and passes on the right pair with
// the variables set before the re-exec.
TEST(ControlClient, ReexecKeepsTheLevelsAndTheVariables) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.script("/bin-test/dump", DUMP_SCRIPT);
    box.script("/bin-test/dumpstay", "#!/bin/sh\n/bin-test/dump\nexec /bin/sleep 100000\n");
    box.inittab("id:3:initdefault:\nd4:4:respawn:/bin-test/dumpstay\ne5:5:once:/bin-test/dump\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_result set = client(box, {"-e", "INIT_COLOR=blue"});
    ASSERT_EQ(set.status, 0) << set.err;
    size_t mark = box.console_mark();
    ASSERT_EQ(client(box, {"4"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(expect_child_env(box, '4', mark, {"RUNLEVEL=4", "PREVLEVEL=3", "INIT_COLOR=blue"}, {}));
    EXPECT_EQ(level_pids(box), (std::vector<int>{level_pid('3', 'N'), level_pid('4', '3')}));

    mark = box.console_mark();
    ASSERT_EQ(client(box, {"U"}).status, 0);
    ASSERT_TRUE(box.wait_console("\rINIT: version " VELMORA_VERSION " reloading\r\n", 30, mark)) << box.console().substr(mark);
    ASSERT_TRUE(wait_channel(box));

    // The new image starts the level-4 service again when its process ends.
    box.remove("/tmp/env.4");
    std::vector<sandbox_process> stay = box.find("sleep 100000");
    ASSERT_EQ(stay.size(), 1u);
    mark = box.console_mark();
    kill(stay[0].host_pid, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(expect_child_env(box, '4', mark, {"RUNLEVEL=4", "PREVLEVEL=3", "INIT_COLOR=blue"}, {}));
    EXPECT_EQ(level_pids(box), (std::vector<int>{level_pid('3', 'N'), level_pid('4', '3')}));

    mark = box.console_mark();
    ASSERT_EQ(client(box, {"5"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(expect_child_env(box, '5', mark, {"RUNLEVEL=5", "PREVLEVEL=4", "INIT_COLOR=blue"}, {}));
    EXPECT_EQ(level_pids(box), (std::vector<int>{level_pid('3', 'N'), level_pid('4', '3'), level_pid('5', '4')}));
}

// Without a FIFO the client reports the system's error for the path; with a
// FIFO that nobody holds open it gives up after its alarm. Pid 1 sits in
// the operator's prompt here, before it has ever touched the channel; once
// answered, it takes the FIFO that stands there and serves it.
TEST(ControlClient, ReportsAMissingChannelAndOneNobodyServes) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab("l3:3:respawn:/bin/sleep 1010\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("\nEnter runlevel: ")) << box.console();
    ASSERT_FALSE(box.exists("/dev/initctl"));

    sandbox_result missing = client(box, {"5"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "init: /dev/initctl: No such file or directory\n");
    EXPECT_EQ(missing.out, "");

    ASSERT_EQ(mkfifo(box.initctl_path().c_str(), 0600), 0);
    auto started = std::chrono::steady_clock::now();
    sandbox_result unheard = client(box, {"5"});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("client_timeout_seconds", std::to_string(waited));
    EXPECT_EQ(unheard.status, 1);
    EXPECT_EQ(unheard.err, "init: no process reads the control channel /dev/initctl\n");
    EXPECT_EQ(unheard.out, "");
    EXPECT_TRUE(box.running());

    box.type("3\n");
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
    ASSERT_TRUE(wait_channel(box)) << "pid 1 did not take the FIFO that was there";
    size_t logged = box.syslog_mark();
    sandbox_result served = client(box, {"q"});
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.err, "");
    EXPECT_TRUE(box.wait_syslog("Re-reading inittab", 30, logged));
}

// ---- Records written straight into the channel -----------------------------------------

using ControlChannel = sandbox_test;

// Every rejected record but the last two carries a valid request for
// level 5, so a record let through by mistake would show as a change of
// level.
TEST_F(ControlChannel, RejectsForeignShortAndUnknownRecordsAndServesTheNext) {
    box.script("/bin-test/mark", MARK_SCRIPT);
    box.inittab("id:3:initdefault:\nf5:5:once:/bin-test/mark entered-five\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));

    auto foreign_magic = [](size_t byte) {
        std::string wire = level_request('5');
        wire[byte] = (char)(wire[byte] ^ 0x5a);
        return wire;
    };
    auto with_opcode = [](int32_t opcode) { return request(opcode, '5', 5); };
    const std::string bogus = "got bogus initrequest";
    const std::string unimplemented = "got unimplemented initrequest.";
    const std::string bad_level = "bad runlevel: X";
    struct rejected_case {
        const char *name;
        std::string bytes;
        const std::string &message;
    };
    const rejected_case cases[] = {
        {"magic byte 0", foreign_magic(0), bogus},
        {"magic byte 3", foreign_magic(3), bogus},
        {"383 bytes", level_request('5').substr(0, 383), bogus},
        {"the magic alone", level_request('5').substr(0, 4), bogus},
        {"opcode 5", with_opcode(5), unimplemented},
        {"opcode 0", with_opcode(0), unimplemented},
        {"opcode 7", with_opcode(7), unimplemented},
        // Valid records whose level is none: refused by the level change.
        {"level x", level_request('x'), bad_level},
        {"level 0", request(OP_SET_LEVEL, 0, 5), bad_level},
    };
    size_t console_from = box.console_mark();
    // One write at a time, each read on its own: a short record would
    // otherwise run into the next.
    for (const rejected_case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = box.syslog_mark();
        ASSERT_TRUE(write_channel(box.initctl_path(), c.bytes));
        ASSERT_TRUE(box.wait_syslog(c.message, 30, mark));
        EXPECT_EQ(syslog_count(box, c.message, mark), 1u);
    }
    EXPECT_EQ(box.console().find("Switching to runlevel", console_from), std::string::npos) << box.console();
    EXPECT_EQ(level_pids(box), std::vector<int>{level_pid('3', 'N')});

    // In one burst: two rejected records, then a valid one, all read in turn.
    size_t mark = box.syslog_mark();
    std::string burst = foreign_magic(1) + with_opcode(5) + level_request('5');
    ASSERT_TRUE(write_channel(box.initctl_path(), burst));
    ASSERT_TRUE(box.wait_syslog("Switching to runlevel: 5", 30, mark));
    ASSERT_TRUE(box.wait_console("entered-five", 30, console_from)) << box.console();
    EXPECT_EQ(syslog_count(box, bogus, mark), 1u);
    EXPECT_EQ(syslog_count(box, unimplemented, mark), 1u);
    EXPECT_TRUE(sandbox::wait_for([&] { return level_pids(box).size() == 2; }));
    EXPECT_EQ(level_pids(box), (std::vector<int>{level_pid('3', 'N'), level_pid('5', '3')}));
    // The rejections went to the console as well.
    EXPECT_NE(box.console().find("\rINIT: got bogus initrequest\r\n", console_from), std::string::npos);
}

// Writes that are not one record each. Each read takes at most one record's
// 384 bytes, so a write of 385 or 500 bytes is a record that is carried
// out followed by a short rest that is rejected once; a record split over
// two writes read apart is two short records, both rejected, and carries
// nothing out. After each, the channel is in step again: the next record
// written alone is served.
TEST_F(ControlChannel, OversizedAndSplitWritesKeepTheChannelInStep) {
    box.script("/bin-test/mark", MARK_SCRIPT);
    std::string table = "id:3:initdefault:\n";
    for (char level : std::string("245")) table += std::string("f") + level + ":" + level + ":once:/bin-test/mark entered-" + level + "\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    const std::string bogus = "got bogus initrequest";

    struct write_case {
        const char *name;
        std::vector<std::string> writes;   // each waited for (one rejection) before the next
        char carried_out;                  // the level the writes change to, 0 for none
        size_t rejections;
        char next;                         // a level then requested by a record alone
    };
    const write_case cases[] = {
        {"385 bytes", {level_request('4') + "x"}, '4', 1, '5'},
        {"500 bytes", {level_request('2') + std::string(116, 'y')}, '2', 1, '4'},
        {"split 200 + 184", {level_request('5').substr(0, 200), level_request('5').substr(200)}, 0, 2, '5'},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t logged = box.syslog_mark();
        size_t shown = box.console_mark();
        size_t levels_before = level_pids(box).size();
        for (size_t i = 0; i < c.writes.size(); i++) {
            ASSERT_TRUE(write_channel(box.initctl_path(), c.writes[i]));
            if (i + 1 < c.writes.size()) {
                ASSERT_TRUE(sandbox::wait_for([&] { return syslog_count(box, bogus, logged) >= i + 1; }));
            }
        }
        ASSERT_TRUE(sandbox::wait_for([&] { return syslog_count(box, bogus, logged) >= c.rejections; }))
            << box.console().substr(shown);
        if (c.carried_out) {
            ASSERT_TRUE(box.wait_console(std::string("entered-") + c.carried_out, 30, shown)) << box.console().substr(shown);
        }
        // The record alone after it is read whole.
        size_t before_next = box.syslog_mark();
        ASSERT_TRUE(write_channel(box.initctl_path(), level_request(c.next)));
        ASSERT_TRUE(box.wait_console(std::string("entered-") + c.next, 30, shown)) << box.console().substr(shown);
        EXPECT_EQ(syslog_count(box, bogus, logged), c.rejections) << box.console().substr(shown);
        EXPECT_EQ(syslog_count(box, bogus, before_next), 0u);
        EXPECT_TRUE(sandbox::wait_for([&] { return level_pids(box).size() == levels_before + (c.carried_out ? 2 : 1); }));
        std::vector<int> levels = level_pids(box);
        EXPECT_EQ(levels.back() & 0xff, c.next);
        if (c.carried_out) {
            EXPECT_EQ(levels[levels.size() - 2] & 0xff, c.carried_out);
        }
    }
}

// A variable request followed by a level request in one write: both are
// carried out, and the child that the level change starts has the variables.
TEST_F(ControlChannel, VariableRequestsWrittenByHandReachTheChildren) {
    box.script("/bin-test/dump", DUMP_SCRIPT);
    box.inittab("id:3:initdefault:\ne5:5:once:/bin-test/dump\ne4:4:once:/bin-test/dump\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));

    struct burst_case {
        std::vector<std::string> strings;
        char level;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const burst_case cases[] = {
        {{"INIT_ONE=1", "INIT_TWO=second value", "OTHER=3"}, '5', {"INIT_ONE=1", "INIT_TWO=second value"}, {"OTHER="}},
        {{"INIT_ONE", "INIT_THREE=3"}, '4', {"INIT_TWO=second value", "INIT_THREE=3"}, {"INIT_ONE="}},
    };
    for (const burst_case &c : cases) {
        SCOPED_TRACE(std::string(1, c.level));
        size_t mark = box.console_mark();
        ASSERT_TRUE(write_channel(box.initctl_path(), env_request(c.strings) + level_request(c.level)));
        ASSERT_NO_FATAL_FAILURE(expect_child_env(box, c.level, mark, c.present, c.absent));
    }
}

// The power requests make their entries due again, each its own kind, and
// nothing else.
TEST_F(ControlChannel, PowerRequestsRunTheirEntries) {
    box.script("/bin-test/mark", MARK_SCRIPT);
    box.inittab("id:3:initdefault:\n"
                "pf::powerfail:/bin-test/mark ran-powerfail\n"
                "pw::powerwait:/bin-test/mark ran-powerwait\n"
                "pn::powerfailnow:/bin-test/mark ran-powerfailnow\n"
                "po::powerokwait:/bin-test/mark ran-powerokwait\n"
                "f5:5:once:/bin-test/mark entered-five\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));
    const char *const every[] = {"ran-powerfail\n", "ran-powerwait\n", "ran-powerfailnow\n", "ran-powerokwait\n"};
    for (const char *marker : every) EXPECT_EQ(count_of(box.console(), marker), 0u) << marker;

    struct power_case {
        int32_t opcode;
        std::vector<std::string> markers;
    };
    const power_case cases[] = {
        {2, {"ran-powerfail\n", "ran-powerwait\n"}},
        {3, {"ran-powerfailnow\n"}},
        {4, {"ran-powerokwait\n"}},
    };
    for (const power_case &c : cases) {
        SCOPED_TRACE(c.opcode);
        size_t mark = box.console_mark();
        ASSERT_TRUE(write_channel(box.initctl_path(), request(c.opcode, 0, 5)));
        for (const std::string &marker : c.markers) EXPECT_TRUE(box.wait_console(marker, 30, mark)) << box.console();
    }
    // After a later request has been served, every entry ran once: no
    // request woke another kind.
    size_t mark = box.console_mark();
    ASSERT_TRUE(write_channel(box.initctl_path(), level_request('5')));
    ASSERT_TRUE(box.wait_console("entered-five", 30, mark)) << box.console();
    for (const char *marker : every) EXPECT_EQ(count_of(box.console(), marker), 1u) << marker;
}

// A console whose output is stopped by flow control (a terminal that sent
// XOFF) and whose buffer a program has filled must not hold pid 1: a level
// change and a re-read are still carried out, their messages are given up
// rather than waited for, and once the output flows again the console shows
// what pid 1 says next.
TEST_F(ControlChannel, StoppedConsoleOutputDoesNotHoldPidOne) {
    box.script("/bin-test/note", "#!/bin/sh\nf=$1\nshift\necho \"$*\" >> /tmp/$f\n");
    const std::string table = "id:3:initdefault:\nkp:345:respawn:/bin/sleep 100000\n"
                              "f4:4:once:/bin-test/note r4 entered\nf5:5:once:/bin-test/note r5 entered\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    ASSERT_TRUE(sandbox::wait_for([&] { return !box.find("sleep 100000").empty(); }));

    box.console_output(false);
    // Writes to the console for ever; blocks once the buffer is full.
    pid_t filler = box.spawn({"/bin/sh", "-c", "exec /usr/bin/tr '\\0' x < /dev/zero"});
    ASSERT_GT(filler, 0);
    size_t shown_before = box.console_raw().size();
    // The filler is blocked in its write once its wait channel says so.
    ASSERT_TRUE(sandbox::wait_for([&] {
        std::string wchan = read_host_file("/proc/" + std::to_string(filler) + "/wchan");
        return wchan.find("wait") != std::string::npos || wchan.find("tty") != std::string::npos;
    })) << read_host_file("/proc/" + std::to_string(filler) + "/wchan");

    sandbox_result r = client(box, {"4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sandbox::wait_for([&] { return box.exists("/tmp/r4"); }, 60)) << "the level change was held";
    EXPECT_TRUE(box.wait_syslog("Switching to runlevel: 4"));

    box.inittab(table + "nw:4:once:/bin-test/note nw added\n");
    box.signal(SIGHUP);
    EXPECT_TRUE(sandbox::wait_for([&] { return box.exists("/tmp/nw"); }, 60)) << "the re-read was held";
    EXPECT_TRUE(box.running());
    EXPECT_LE(box.console_raw().size(), shown_before + 4096) << "the console's output was not stopped";

    kill(filler, SIGKILL);
    box.console_output(true);
    // pid 1 drops a console line that finds the buffer full rather than
    // wait for it; the filler's backlog drains at the harness's pace, so the
    // next level is asked for only once a line written after it (blocking)
    // has come through.
    size_t mark = box.console_mark();
    ASSERT_GT(box.spawn({"/bin/sh", "-c", "echo backlog-drained"}), 0);
    ASSERT_TRUE(box.wait_console("backlog-drained", 60, mark));
    mark = box.console_mark();
    r = client(box, {"5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(box.wait_console("\rINIT: Switching to runlevel: 5\r\n", 60, mark)) << box.console().substr(mark);
    EXPECT_TRUE(sandbox::wait_for([&] { return box.exists("/tmp/r5"); }, 60));
}

// The console request: a path at record offset 256 replaces the console,
// a path without its NUL inside the record is ignored, an empty one goes
// back to the default console. Each is followed by a change of level whose
// message and entry show where the console is.
TEST_F(ControlChannel, ConsoleRequestMovesAndRestoresTheConsole) {
    box.script("/bin-test/ran", "#!/bin/sh\necho entered-$RUNLEVEL\ntouch /tmp/ran.$RUNLEVEL\n");
    std::string table = "id:3:initdefault:\n";
    for (char level : std::string("245")) table += std::string("r") + level + ":" + level + ":once:/bin-test/ran\n";
    box.inittab(table);
    ASSERT_NO_FATAL_FAILURE(boot_level_three_serving(box));

    auto console_request = [](const std::string &path_bytes) { return request(12345, 0, 0, path_bytes.substr(0, 128), 240); };
    struct console_case {
        const char *name;
        std::string path_bytes;   // from record offset 256
        char level;
        bool on_console;          // the level change shows on the test's console
    };
    const console_case cases[] = {
        {"/dev/null", std::string("/dev/null"), '5', false},
        {"128 bytes without NUL", std::string(128, 'x'), '4', false},
        {"empty path", std::string(), '2', true},
    };
    for (const console_case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = box.console_mark();
        size_t logged = box.syslog_mark();
        ASSERT_TRUE(write_channel(box.initctl_path(), console_request(c.path_bytes) + level_request(c.level)));
        std::string switching = std::string("Switching to runlevel: ") + c.level;
        ASSERT_TRUE(box.wait_syslog(switching, 30, logged));
        ASSERT_TRUE(sandbox::wait_for([&] { return box.exists(std::string("/tmp/ran.") + c.level); }));
        std::string entered = std::string("entered-") + c.level;
        if (c.on_console) {
            EXPECT_TRUE(box.wait_console(switching, 30, mark)) << box.console();
            EXPECT_TRUE(box.wait_console(entered, 30, mark)) << box.console();
        } else {
            EXPECT_EQ(box.console().find(switching, mark), std::string::npos) << box.console();
            EXPECT_EQ(box.console().find(entered, mark), std::string::npos) << box.console();
        }
    }
}

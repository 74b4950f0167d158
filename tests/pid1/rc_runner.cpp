// The init-script runner, velmora-rc, in the sandbox with velmora as pid 1:
// fixture scripts in the sandbox's own /etc/init.d and /etc/rc?.d record
// in /run/rc.log when they begin and end (they source nothing). Order and
// overlap are read from that record, never from timings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rc/state_file.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/host_files.h"
#include "tests/support/rc_box.h"
#include "tests/support/rc_support.h"

using namespace rc_fixture;

namespace {

TEST(RcRunner, OrderOverlapFailuresTimeLimitAndState) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    rc_box b;
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.box.write("/etc/velmora/facilities", "$local_fs boot\n$network net\ntimeout hang 1\n");
    // a and b are independent: each waits to see the other begin.
    b.script("a", {"Required-Start: $local_fs"}, "echo hello from a\nawait 'start-begin b'");
    b.script("b", {}, "await 'start-begin a'");
    b.script("c", {"Required-Start: a b"});
    b.script("net", {"Should-Start: b"});
    b.script("web", {"Required-Start: $network"});
    b.script("fail", {}, "echo \"$1-end fail\" >> $log; exit 3");
    b.script("hang", {}, "exec sleep 1000");
    b.script("after-hang", {"Required-Start: hang"});
    b.script("needy", {"Required-Start: nosuch"});
    b.script("plain", {"none"});
    b.script("noexec", {}, "", 0644);
    b.script("odd", {"Requires: a"});
    // Leaves a process behind that still writes to the script's output.
    b.script("leaver", {}, "( await 'start-end leaver'; echo late word; echo leaver-child wrote >> $log ) &");
    b.script("unlinked", {"Requires: a"});
    for (const char *name :
         {"a", "b", "c", "net", "web", "fail", "hang", "after-hang", "needy", "plain", "noexec", "odd", "leaver"})
        b.link("2", std::string("S01") + name);
    b.link("2", "S01ghost");
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    sandbox_result r = b.box.run({"/sbin/velmora-rc", "--foreground", "2"}, 120);
    std::vector<std::string> log = b.log();
    std::string out = r.out;
    EXPECT_EQ(r.status, 1) << out << r.err;

    // Independent scripts overlapped; dependent ones did not.
    EXPECT_GE(index_of(log, "a saw start-begin b"), 0) << out;
    EXPECT_GE(index_of(log, "b saw start-begin a"), 0) << out;
    EXPECT_BEFORE(log, "start-end a", "start-begin c");
    EXPECT_BEFORE(log, "start-end b", "start-begin c");
    EXPECT_BEFORE(log, "start-end b", "start-begin net");
    EXPECT_BEFORE(log, "start-end net", "start-begin web");
    // The hanging script was killed at its limit; what needs it went on.
    EXPECT_GE(index_of(log, "start-begin hang"), 0);
    EXPECT_EQ(index_of(log, "start-end hang"), -1);
    EXPECT_GE(index_of(log, "start-end after-hang"), 0);
    // A missing requirement: after every other headered script; the
    // headerless one after that.
    for (const char *other : {"a", "b", "c", "net", "web", "fail", "after-hang"})
        EXPECT_BEFORE(log, std::string("start-end ") + other, "start-begin needy");
    EXPECT_BEFORE(log, "start-end needy", "start-begin plain");
    EXPECT_EQ(index_of(log, "start-begin noexec"), -1);
    // What a script left behind writes after the script's end still
    // reaches the console, and the writer lives on.
    EXPECT_GE(index_of(log, "leaver-child wrote"), 0) << out;
    EXPECT_NE(out.find("leaver: late word\n"), std::string::npos) << out;

    for (const char *line :
         {"a: hello from a\n", "a: ok\n", "c: ok\n", "fail: FAILED (exit 3: unimplemented feature)\n",
          "hang: FAILED (time limit of 1 s, killed)\n", "noexec: skipped (not executable)\n", "plain: ok\n",
          "velmora-rc: needy: Required-Start nosuch is provided by nothing; it starts after the others\n",
          "velmora-rc: /etc/rc2.d: link to missing script ghost\n",
          "velmora-rc: /etc/init.d/odd: line 4: unknown keyword Requires\n"})
        EXPECT_NE(out.find(line), std::string::npos) << "no \"" << line << "\" in\n" << out;
    // Only the scripts of the run are reported.
    EXPECT_EQ(out.find("unlinked"), std::string::npos) << out;
    EXPECT_TRUE(sandbox::wait_for([&] {
        std::vector<std::string> lines = b.box.syslog();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string &l) { return l.find("a: hello from a") != std::string::npos; });
    }, 10)) << "the script's output is not in the system log";

    rc::StateFile state = b.state();
    EXPECT_EQ(state.level, "2");
    struct Want {
        const char *name;
        rc::RunState state;
        const char *exit;
    } wants[] = {{"a", rc::RunState::started, "0"},      {"fail", rc::RunState::failed, "3"},
                 {"hang", rc::RunState::timeout, "sig:15"}, {"noexec", rc::RunState::skipped, "-"},
                 {"plain", rc::RunState::started, "0"}};
    for (const Want &w : wants) {
        const rc::ScriptRecord *rec = rc::find_record(state, w.name);
        ASSERT_NE(rec, nullptr) << w.name;
        EXPECT_EQ(rec->state, w.state) << w.name;
        std::string exit = rec->exit.kind == rc::ExitStatus::none     ? "-"
                           : rec->exit.kind == rc::ExitStatus::signal ? "sig:" + std::to_string(rec->exit.value)
                                                                      : std::to_string(rec->exit.value);
        EXPECT_EQ(exit, w.exit) << w.name;
        EXPECT_GE(rec->end, rec->start) << w.name;
    }
    const rc::ScriptRecord *c = rc::find_record(state, "c");
    ASSERT_NE(c, nullptr);
    std::vector<std::string> waited = c->waited;
    std::sort(waited.begin(), waited.end());
    EXPECT_EQ(waited, (std::vector<std::string>{"a", "b"}));
    const rc::ScriptRecord *web = rc::find_record(state, "web");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->waited, std::vector<std::string>{"$network"});
    // A script held back by its phase names the scripts it waited for: the
    // headerless one waited last for the one missing a requirement.
    const rc::ScriptRecord *plain = rc::find_record(state, "plain"), *needy = rc::find_record(state, "needy");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(needy, nullptr);
    ASSERT_FALSE(plain->waited.empty());
    EXPECT_EQ(plain->waited.front(), "needy");
    EXPECT_NE(std::find(needy->waited.begin(), needy->waited.end(), "a"), needy->waited.end());
    EXPECT_EQ(rc::find_record(state, "ghost"), nullptr);
}

TEST(RcRunner, LevelChangesStopAndStartByTheirLinks) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    rc_box b;
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.box.write("/etc/velmora/facilities", "$local_fs boot\n");
    b.script("base", {"Required-Stop: $local_fs"});
    b.script("keep", {"Required-Start: base", "Required-Stop: base"});
    b.script("extra", {"Required-Stop: keep stays"});
    b.script("gone", {"Required-Stop: base"});
    // flaky fails in 2; user, started in 3, needs it and goes on.
    b.script("flaky", {}, "exit 1");
    b.script("user", {"Required-Start: flaky"});
    b.script("stays", {});
    for (const char *l : {"S01base", "S01keep", "S01gone", "S01flaky", "S01stays"})
        b.link("2", l);
    for (const char *l : {"K01gone", "S01keep", "S01extra", "S01base", "S01user"})
        b.link("3", l);
    for (const char *l : {"K01base", "K01keep", "K01extra"})
        b.link("0", l);
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    sandbox_result two = b.box.run({"/sbin/velmora-rc", "--foreground", "2"}, 60);
    EXPECT_EQ(two.status, 1) << two.out;
    EXPECT_NE(two.out.find("flaky: FAILED (exit 1: generic or unspecified error)"), std::string::npos) << two.out;
    sandbox_result three = b.box.run({"/sbin/velmora-rc", "--foreground", "3"}, 60);
    EXPECT_EQ(three.status, 0) << three.out;
    EXPECT_EQ(three.out.find("provided by nothing"), std::string::npos) << three.out;
    EXPECT_NE(three.out.find("user: ok"), std::string::npos) << three.out;
    std::vector<std::string> log = b.log();
    // keep and base run and are still wanted: not started again.
    EXPECT_EQ(count_of(log, "start-begin keep"), 1) << three.out;
    EXPECT_EQ(count_of(log, "start-begin base"), 1);
    EXPECT_EQ(count_of(log, "stop-begin gone"), 1);
    EXPECT_EQ(count_of(log, "start-begin extra"), 1);
    EXPECT_BEFORE(log, "stop-end gone", "start-begin extra");
    EXPECT_EQ(b.state().level, "3");
    EXPECT_EQ(rc::find_record(b.state(), "gone")->state, rc::RunState::stopped);

    // 0: what runs and has a K link stops, in reverse dependency order.
    sandbox_result zero = b.box.run({"/sbin/velmora-rc", "--foreground", "0"}, 60);
    EXPECT_EQ(zero.status, 0) << zero.out;
    // extra's Required-Stop names stays, which is not stopped: no fault.
    EXPECT_EQ(zero.out.find("provided by nothing"), std::string::npos) << zero.out;
    log = b.log();
    EXPECT_BEFORE(log, "stop-end extra", "stop-begin keep");
    EXPECT_BEFORE(log, "stop-end keep", "stop-begin base");
    EXPECT_EQ(count_of(log, "stop-begin gone"), 1);  // stopped already, not again
    for (const char *name : {"base", "keep", "extra"})
        EXPECT_EQ(rc::find_record(b.state(), name)->state, rc::RunState::stopped) << name;
}

// The boot as the stock table's lines run it: the S stage goes on in the
// background while the level's entries start; the level's run joins it, so
// that its scripts wait only for the boot scripts they name (an
// X-Interactive one for them all, then it gets the console to itself), and
// ends after it.
TEST(RcRunner, BootStageInTheBackgroundLevelJoinsItInteractiveAlone) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    std::string runner_lines = stock_runner_lines();
    ASSERT_NE(runner_lines.find("::sysinit:/sbin/velmora-rc S\n"), std::string::npos) << runner_lines;
    ASSERT_NE(runner_lines.find(":2:once:/sbin/velmora-rc 2\n"), std::string::npos) << runner_lines;
    rc_box b("id:2:initdefault:\n" + runner_lines +
             "g1:2:respawn:/bin/sh -c 'echo getty >> /run/rc.log; exec sleep 1000'\n");
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.box.write("/etc/velmora/facilities", "$local_fs boot\n");
    // slow ends only once the test has seen the getty start.
    b.script("slow", {}, "i=0; while [ ! -e /run/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done");
    b.link("S", "S01slow");
    b.script("svc", {"Required-Start: $local_fs"}, "await 'start-begin other'");
    b.script("other", {}, "await 'start-begin svc'");
    b.script("needs", {"Required-Start: slow"});
    b.script("ask", {"X-Interactive: true"}, "read answer; echo \"ask got $answer\" >> $log");
    for (const char *l : {"S01svc", "S01other", "S01needs", "S01ask"})
        b.link("2", l);
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "getty") >= 0; }, 30)) << b.box.console();
    std::vector<std::string> log = b.log();
    EXPECT_GE(index_of(log, "start-begin slow"), 0);
    EXPECT_EQ(index_of(log, "start-end slow"), -1);
    // The state file is current while slow runs.
    EXPECT_TRUE(sandbox::wait_for([&] {
        rc::StateFile s;
        const rc::ScriptRecord *r = nullptr;
        return rc::parse_state(b.box.read(rc::state_file_path), &s) && (r = rc::find_record(s, "slow")) &&
               r->state == rc::RunState::running && r->end == rc::no_stamp && r->exit.kind == rc::ExitStatus::none &&
               s.level == "S";
    }, 30)) << b.box.read(rc::state_file_path);
    // What needs nothing of the boot stage runs while slow does.
    ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "start-end svc") >= 0; }, 60)) << b.box.console();
    log = b.log();
    EXPECT_EQ(index_of(log, "start-end slow"), -1);
    EXPECT_EQ(index_of(log, "start-begin needs"), -1);
    EXPECT_EQ(index_of(log, "start-begin ask"), -1);
    EXPECT_FALSE(b.box.find("velmora-rc 2").empty());
    b.box.write("/run/go", "");
    ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "start-begin ask") >= 0; }, 60)) << b.box.console();
    b.box.type("yes\n");
    ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "start-end ask") >= 0; }, 60)) << b.box.console();
    log = b.log();
    EXPECT_BEFORE(log, "getty", "start-end slow");
    EXPECT_BEFORE(log, "start-end svc", "start-end slow");
    EXPECT_BEFORE(log, "start-end slow", "start-begin needs");
    EXPECT_BEFORE(log, "start-end slow", "start-begin ask");
    EXPECT_GE(index_of(log, "ask got yes"), 0) << b.box.console();
    EXPECT_GE(index_of(log, "svc saw start-begin other"), 0);
    // ask ran alone: nothing began or ended while it ran.
    long begin = index_of(log, "start-begin ask"), end = index_of(log, "start-end ask");
    for (long i = begin + 1; i < end; ++i)
        EXPECT_EQ(log[static_cast<std::size_t>(i)], "ask got yes") << "while ask ran";
    EXPECT_TRUE(b.box.wait_console("slow: ok", 10));
    EXPECT_TRUE(b.box.wait_console("ask: ok", 10));
    // The level's run ends after the boot stage's, and the state file then
    // holds both runs' scripts under the level.
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc").empty(); }, 30)) << b.box.console();
    rc::StateFile state = b.state();
    EXPECT_EQ(state.level, "2");
    for (const char *name : {"slow", "svc", "other", "needs", "ask"}) {
        const rc::ScriptRecord *r = rc::find_record(state, name);
        ASSERT_NE(r, nullptr) << name << "\n" << b.box.read(rc::state_file_path);
        EXPECT_EQ(r->state, rc::RunState::started) << name;
    }
    EXPECT_EQ(rc::find_record(state, "needs")->waited, std::vector<std::string>{"slow"});
}

// A boot script without a header may be anything the machine needs, and
// one that the facility map's level-after line names (udev in the stock
// map) is to end first: the level's scripts wait for it, whatever their
// headers say.
TEST(RcRunner, ABootScriptWithoutAHeaderOrNamedByTheMapHoldsTheLevel) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    struct {
        const char *what;
        std::vector<std::string> header;
        const char *map;
    } cases[] = {
        {"without a header", {"none"}, "$local_fs boot\n"},
        {"named by level-after", {"Required-Start: $local_fs"}, "$local_fs boot\n$devs legacy\nlevel-after $devs\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rc_box b("id:2:initdefault:\n" + stock_runner_lines());
        ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
        b.box.write("/etc/velmora/facilities", c.map);
        b.script("legacy", c.header,
                 "i=0; while [ ! -e /run/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done");
        b.link("S", "S01legacy");
        b.script("svc", {"Required-Start: $local_fs"});
        b.link("2", "S01svc");
        ASSERT_TRUE(b.box.boot()) << b.box.failure();
        ASSERT_TRUE(b.box.wait_console("velmora-rc: the boot stage's run", 30)) << b.box.console();
        ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "start-begin legacy") >= 0; }, 30));
        b.box.write("/run/go", "");
        ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "start-end svc") >= 0; }, 60))
            << b.box.console();
        EXPECT_BEFORE(b.log(), "start-end legacy", "start-begin svc");
    }
}

}  // namespace

namespace {

// A level's run that joined the boot stage and started nothing yet ends
// when told to (the level changed again); a run for level 0 asks the
// boot stage to stop, which lets its running script end and starts no
// more, and then stops what runs.
TEST(RcRunner, LevelChangeAndShutdownDuringTheBootStage) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    rc_box b;
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.box.write("/etc/velmora/facilities", "$local_fs boot\n");
    b.script("slow", {}, "i=0; while [ ! -e /run/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done");
    b.script("later", {"Required-Start: slow"});
    b.script("svc", {"Required-Start: later"});
    b.link("S", "S01slow");
    b.link("S", "S01later");
    b.link("2", "S01svc");
    b.link("0", "K01slow");
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    b.box.spawn({"/sbin/velmora-rc", "S"});
    ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "start-begin slow") >= 0; }, 30)) << b.box.console();

    size_t mark = b.box.console_mark();
    pid_t two = b.box.spawn({"/sbin/velmora-rc", "2"});
    ASSERT_TRUE(b.box.wait_console("velmora-rc: the boot stage's run (pid ", 30, mark)) << b.box.console();
    kill(two, SIGTERM);
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc 2").empty(); }, 30));

    mark = b.box.console_mark();
    b.box.spawn({"/sbin/velmora-rc", "0"});
    ASSERT_TRUE(b.box.wait_console("velmora-rc: asking the run in progress", 30, mark)) << b.box.console();
    b.box.write("/run/go", "");
    ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "stop-end slow") >= 0; }, 60)) << b.box.console();
    std::vector<std::string> log = b.log();
    EXPECT_BEFORE(log, "start-end slow", "stop-begin slow");
    EXPECT_EQ(index_of(log, "start-begin later"), -1);
    EXPECT_EQ(index_of(log, "start-begin svc"), -1);
    EXPECT_TRUE(b.box.wait_console("velmora-rc: stopped before the end of the run", 10)) << b.box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc").empty(); }, 30));
    EXPECT_EQ(b.state().level, "0");
}

}  // namespace

namespace {

// Output that a script's leftover writes after the whole run has ended is
// relayed to the console, by a process that ends with the last writer.
TEST(RcRunner, OutputLeftBehindIsRelayedAfterTheRun) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    rc_box b;
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.box.write("/etc/velmora/facilities", "$local_fs boot\n");
    b.script("leaver", {}, "( await go; echo after the run; echo leaver-child wrote >> $log ) &");
    b.link("2", "S01leaver");
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    pid_t runner = b.box.spawn({"/sbin/velmora-rc", "--foreground", "2"});
    ASSERT_TRUE(b.box.wait_console("leaver: ok", 30)) << b.box.console();
    ASSERT_TRUE(sandbox::wait_for([&] { return kill(runner, 0) != 0; }, 30)) << "the runner did not end";
    // The relay holds no lock: the next run goes ahead at once.
    sandbox_result next = b.box.run({"/sbin/velmora-rc", "--foreground", "3"}, 10);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.out.find("waiting for the run in progress"), std::string::npos) << next.out;
    int fd = open(b.box.outside(LOG).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
    EXPECT_TRUE(b.box.wait_console("leaver: after the run", 30)) << b.box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "leaver-child wrote") >= 0; }, 30));
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc").empty(); }, 30))
        << "the relay outlived its last writer";
}

}  // namespace

// The init-script runner across changes of level, with velmora as pid 1
// running the stock table's runner lines: what a level's run started is
// known to the next one however its run ended, and what a level's K links
// name is stopped whoever started it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rc/run_lock.h"
#include "rc/state_file.h"
#include "rc/state_io.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/rc_box.h"
#include "tests/support/rc_support.h"
#include "tests/support/system_control_support.h"

using namespace rc_fixture;

namespace {

// A boot script that ends once the test creates /run/go.
const char *const WAIT_FOR_GO = "i=0; while [ ! -e /run/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";

// The state file as the admin tool reads it.
rc::StateFile read_state(const rc_box &b) {
    rc::StateFile s;
    std::string error;
    EXPECT_TRUE(rc::read_state_file(&s, &error, b.box.outside(rc::state_file_path).c_str())) << error;
    return s;
}

bool recorded_as(const rc_box &b, const char *name, rc::Action action, rc::RunState state) {
    rc::StateFile s;
    std::string error;
    if (!rc::read_state_file(&s, &error, b.box.outside(rc::state_file_path).c_str()))
        return false;
    const rc::ScriptRecord *r = rc::find_record(s, name);
    return r && r->action == action && r->state == state;
}

void change_level(rc_box &b, char level) {
    ASSERT_TRUE(control_sandbox::wait_channel(b.box)) << "pid 1 does not hold /dev/initctl";
    ASSERT_TRUE(control_sandbox::write_channel(b.box.initctl_path(), control_sandbox::level_request(level)));
}

// Level 2's run joins the boot stage and starts svc; telinit 3 then has
// pid 1 end it while it waits for the boot stage, by KILL in the end. svc
// stays recorded as started, and level 3's run, once the boot stage is
// over, stops it by its K link.
TEST(RcLevels, AJoinedRunKilledWhileTheBootStageGoesOnKeepsItsRecords) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    rc_box b("id:2:initdefault:\n" + stock_runner_lines());
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.box.write("/etc/velmora/facilities", "$local_fs boot\n");
    b.script("slow", {}, WAIT_FOR_GO);
    b.link("S", "S01slow");
    b.script("svc", {"Required-Start: $local_fs"});
    b.link("2", "S01svc");
    b.link("3", "K01svc");
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    ASSERT_TRUE(b.box.wait_console("svc: ok", 60)) << b.box.console();
    ASSERT_TRUE(sandbox::wait_for([&] { return recorded_as(b, "svc", rc::Action::start, rc::RunState::started); }, 30))
        << b.box.read(rc::state_file_path);

    ASSERT_NO_FATAL_FAILURE(change_level(b, '3'));
    ASSERT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc 2").empty(); }, 60)) << b.box.console();
    ASSERT_EQ(index_of(b.log(), "start-end slow"), -1) << "the boot stage ended too soon for the test";
    // Level 3's run waits for the boot stage (it has a script to stop);
    // the records are whole meanwhile.
    const rc::ScriptRecord *svc = nullptr;
    rc::StateFile state = read_state(b);
    svc = rc::find_record(state, "svc");
    ASSERT_NE(svc, nullptr) << b.box.read(rc::state_file_path);
    EXPECT_EQ(svc->state, rc::RunState::started);
    ASSERT_NE(rc::find_record(state, "slow"), nullptr);
    EXPECT_EQ(rc::find_record(state, "slow")->state, rc::RunState::running);

    b.box.write("/run/go", "");
    ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "stop-end svc") >= 0; }, 60)) << b.box.console();
    EXPECT_BEFORE(b.log(), "start-end slow", "stop-begin svc");
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc").empty(); }, 30)) << b.box.console();
    state = read_state(b);
    EXPECT_EQ(state.level, "3");
    svc = rc::find_record(state, "svc");
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->action, rc::Action::stop);
    EXPECT_EQ(svc->state, rc::RunState::stopped);
    ASSERT_NE(rc::find_record(state, "slow"), nullptr);
    EXPECT_EQ(rc::find_record(state, "slow")->state, rc::RunState::started);
}

// A package's maintainer script installs db and web with their links and
// starts them through their scripts, which leaves no record in the state
// file. Entering a level whose folder has K links for them (3, and single
// user) stops them all the same, as the previous level's S links say they
// may run, web before db, which its header needs.
TEST(RcLevels, EnteringALevelStopsItsKLinkedServicesWhoeverStartedThem) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    for (char target : {'3', '1'}) {
        SCOPED_TRACE(std::string("level ") + target);
        rc_box b("id:2:initdefault:\n" + stock_runner_lines());
        ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
        b.box.write("/etc/velmora/facilities", "$local_fs boot\n");
        ASSERT_TRUE(b.box.boot()) << b.box.failure();
        ASSERT_TRUE(sandbox::wait_for([&] {
            rc::StateFile s;
            return rc::parse_state(b.box.read(rc::state_file_path), &s) && s.level == "2" &&
                   b.box.find("velmora-rc").empty();
        }, 60)) << b.box.console();

        b.script("db", {"Required-Stop: $local_fs"});
        b.script("web", {"Required-Start: db", "Required-Stop: db"});
        for (const char *name : {"db", "web"}) {
            b.link("2", std::string("S02") + name);
            b.link(std::string(1, target), std::string("K01") + name);
            sandbox_result r = b.box.run({std::string("/etc/init.d/") + name, "start"}, 30);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        ASSERT_EQ(rc::find_record(read_state(b), "web"), nullptr);

        ASSERT_NO_FATAL_FAILURE(change_level(b, target));
        ASSERT_TRUE(sandbox::wait_for([&] { return index_of(b.log(), "stop-end db") >= 0; }, 60)) << b.box.console();
        EXPECT_BEFORE(b.log(), "stop-end web", "stop-begin db");
        ASSERT_TRUE(sandbox::wait_for([&] { return recorded_as(b, "db", rc::Action::stop, rc::RunState::stopped); }, 30))
            << b.box.read(rc::state_file_path);
        EXPECT_TRUE(recorded_as(b, "web", rc::Action::stop, rc::RunState::stopped)) << b.box.read(rc::state_file_path);
        EXPECT_EQ(read_state(b).level, std::string(1, target));
    }
}

// The boot stage's background part marks the run lock as the boot's
// before the foreground part ends, so that the level's run that pid 1
// starts then joins it. The child is held back just before its mark
// (VELMORA_RC_TEST_MARK_DELAY_MS, which only tests set), so that a parent
// that ends before the mark is seen every time, not once in many runs.
TEST(RcLevels, TheBootStageMarksTheLockBeforeTheTableGoesOn) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    rc_box b("id:2:initdefault:\n" + stock_runner_lines());
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.box.write("/etc/velmora/facilities", "$local_fs boot\n");
    b.script("slow", {}, WAIT_FOR_GO);
    b.link("S", "S01slow");
    b.script("svc", {"Required-Start: $local_fs"});
    b.link("2", "S01svc");
    ASSERT_TRUE(b.box.boot({}, {"VELMORA_RC_TEST_MARK_DELAY_MS=1500"})) << b.box.failure();
    ASSERT_TRUE(b.box.wait_console("svc: ok", 60)) << b.box.console();
    EXPECT_EQ(index_of(b.log(), "start-end slow"), -1);
    EXPECT_TRUE(b.box.wait_console("velmora-rc: the boot stage's run (pid ", 10)) << b.box.console();
    EXPECT_EQ(b.box.console().find("waiting for the run in progress"), std::string::npos) << b.box.console();
    rc::LockHolder holder = rc::parse_lock_holder(b.box.read(rc::run_lock_path));
    EXPECT_TRUE(holder.boot) << b.box.read(rc::run_lock_path);
    b.box.write("/run/go", "");
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc").empty(); }, 60)) << b.box.console();
}

}  // namespace


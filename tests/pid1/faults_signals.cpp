// Signals that reach pid 1 from outside in numbers and at bad moments: a
// storm of 100,000 mixed signals while its children and a burst of orphans
// exit, and a real stop (SIGSTOP, which no handler can catch) with
// children ending while it lasts. pid 1 stays up, every child's exit is
// processed exactly once and no zombie remains.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/fault_support.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;
using namespace fault_test;

namespace {

const char ORPHANS_SCRIPT[] =
    "#!/bin/sh\n"
    "i=0; while [ $i -lt 500 ]; do ( /bin/sleep 0.0$((i % 10)) & ); i=$((i+1)); done\n"
    "echo done >> /tmp/orphans\n";

// Short-lived respawn entries of different lengths (each is stopped by the
// respawn-rate limit after its tenth launch), one that lives throughout,
// and entries for the power and keyboard events.
const char STORM_TABLE[] =
    "id:3:initdefault:\n"
    "l:3:respawn:/bin-test/life keep\n"
    "a:3:respawn:/bin/true\n"
    "b:3:respawn:/bin/sleep 0.01\n"
    "c:3:respawn:/bin/sleep 0.03\n"
    "d:3:respawn:/bin/sh -c 'sleep 0.05; exit 3'\n"
    "pf::powerfail:/bin-test/note power fail\n";

const int STORM_SIGNALS[] = {SIGCHLD, SIGHUP, SIGUSR1, SIGALRM, SIGWINCH, SIGPWR};

bool init_stopped(const sandbox &box) {
    std::string status = read_host_file("/proc/" + std::to_string(box.init_pid()) + "/status");
    return status.find("State:\tT") != std::string::npos;
}

}  // namespace

using SignalStorm = sandbox_test;

TEST_F(SignalStorm, HundredThousandMixedSignalsWhileChildrenExit) {
    add_scripts(box);
    box.script("/bin-test/orphans", ORPHANS_SCRIPT);
    box.inittab(std::string(STORM_TABLE) + BARRIER_LINE);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_process keep;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &keep));
    const pid_t init = box.init_pid();
    ASSERT_TRUE(settle(box));

    box.spawn({"/bin-test/orphans"});
    for (int i = 0; i < 100000; i++) ASSERT_EQ(kill(init, STORM_SIGNALS[i % 6]), 0) << "signal " << i;
    ASSERT_TRUE(box.running()) << "pid 1 ended in the storm";
    ASSERT_TRUE(wait_lines(box, "/tmp/orphans", 1, 120)) << box.console();

    // The events of the storm were served, not lost.
    EXPECT_TRUE(wait_lines(box, "/tmp/power", 1)) << "no power event processed";
    ASSERT_TRUE(settle(box)) << "pid 1 does not serve keyboard requests after the storm";
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) == 0; }, 60)) << listing(box);
    EXPECT_TRUE(wait_gone(box, "sleep 0.0", 60)) << listing(box);
    // Each short-lived process has one start and exactly one end record.
    std::vector<std::string> unmatched;
    EXPECT_TRUE(sandbox::wait_for([&] { return (unmatched = unmatched_starts_and_ends(box, {"l"})).empty(); }, 60))
        << testing::PrintToString(unmatched);
    std::vector<sandbox_process> long_lived = box.find("sleep 100000");
    ASSERT_EQ(long_lived.size(), 1u) << listing(box);
    EXPECT_EQ(long_lived[0].host_pid, keep.host_pid);
    EXPECT_EQ(lines_of(box, "/tmp/keep"), std::vector<std::string>{"start"});
    EXPECT_EQ(box.init_pid(), init);
    std::vector<int> fds_after;
    // Against the resting set, not a snapshot before the storm: with
    // respawns going on, a snapshot may catch a descriptor held for an
    // instant.
    EXPECT_TRUE(sandbox::wait_for([&] { return (fds_after = descriptors_of(init)) == RESTING_DESCRIPTORS; }, 30))
        << testing::PrintToString(fds_after);
    sandbox_result q = box.run({"/sbin/init", "q"});
    EXPECT_EQ(q.status, 0) << q.err;
}

// SIGSTOP from outside really stops pid 1: children that end meanwhile stay
// zombies and signals wait. After SIGCONT each exit is processed once: the
// ended entry is started again once, the zombies go.
TEST_F(SignalStorm, StopAndContinueFromOutside) {
    add_scripts(box);
    box.script("/bin-test/orphans", ORPHANS_SCRIPT);
    box.inittab("id:3:initdefault:\nl:3:respawn:/bin-test/life keep\n" + std::string(BARRIER_LINE));
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_process keep;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &keep));

    box.signal(SIGSTOP);
    ASSERT_TRUE(sandbox::wait_for([&] { return init_stopped(box); })) << "pid 1 did not stop";
    kill(keep.host_pid, SIGKILL);
    box.spawn({"/bin-test/orphans"});
    ASSERT_TRUE(wait_lines(box, "/tmp/orphans", 1, 120));
    for (int i = 0; i < 1000; i++) kill(box.init_pid(), STORM_SIGNALS[i % 6]);
    // Nobody reaps while pid 1 is stopped.
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) >= 2; })) << listing(box);
    EXPECT_EQ(lines_of(box, "/tmp/keep"), std::vector<std::string>{"start"});
    EXPECT_TRUE(init_stopped(box));

    box.signal(SIGCONT);
    EXPECT_TRUE(wait_lines(box, "/tmp/keep", 2)) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) == 0; }, 60)) << listing(box);
    ASSERT_TRUE(settle(box));
    EXPECT_EQ(lines_of(box, "/tmp/keep"), (std::vector<std::string>{"start", "start"}));
    // The barrier's own end record follows its reaping by a pass.
    std::vector<std::string> unmatched;
    EXPECT_TRUE(sandbox::wait_for([&] { return (unmatched = unmatched_starts_and_ends(box, {"l"})).empty(); }, 60))
        << testing::PrintToString(unmatched);
    // The killed process has its one end record; its successor runs on.
    int ends_of_l = 0;
    for (const test_records::account_record &r : test_records::read_records(box.wtmp_path()))
        if (r.id == "l" && r.type == DEAD_RECORD) ends_of_l++;
    EXPECT_EQ(ends_of_l, 1);
    EXPECT_EQ(box.find("sleep 100000").size(), 1u);
    EXPECT_TRUE(box.running());
}

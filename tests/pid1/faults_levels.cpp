// Level changes that come hard on each other: a request that stops a
// process pid 1 has only just started, before that child has made its own
// process group. The process must still be stopped and its end accounted.
#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <vector>

#include "tests/support/fault_support.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"

using namespace fault_test;

using LevelFault = sandbox_test;

TEST_F(LevelFault, ProcessStartedJustBeforeTheChangeThatStopsItIsStopped) {
    box.inittab("id:2:initdefault:\nk3:3:once:/bin/sleep 100\nw3:3:wait:/bin/true\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("Entering runlevel: 2")) << box.console();
    ASSERT_TRUE(control_sandbox::wait_channel(box));

    // Both requests in the FIFO at once: the second is read as soon as the
    // first has started its processes. On a single processor the new
    // children wait for pid 1 to yield before they run at all.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    ASSERT_EQ(sched_setaffinity(box.init_pid(), sizeof one, &one), 0);
    const int rounds = 5;
    for (int round = 0; round < rounds; round++) {
        size_t mark = box.console_mark();
        ASSERT_TRUE(control_sandbox::write_channel(
            box.initctl_path(), control_sandbox::level_request('3', 0) + control_sandbox::level_request('2', 0)));
        ASSERT_TRUE(sandbox::wait_for([&] { return count_of(box.console(), "Switching to runlevel: 2", mark) == 1; }))
            << box.console().substr(mark);
        EXPECT_TRUE(sandbox::wait_for([&] { return box.find("sleep 100").empty(); }))
            << "round " << round << ": the level-3 process outlived the change\n" << listing(box);
        EXPECT_EQ(box.console().find("seems to hang", mark), std::string::npos) << box.console().substr(mark);
    }
    std::vector<std::string> unmatched;
    EXPECT_TRUE(sandbox::wait_for([&] { return (unmatched = unmatched_starts_and_ends(box)).empty(); }))
        << testing::PrintToString(unmatched);
    int starts = 0;
    for (const test_records::account_record &r : test_records::read_records(box.wtmp_path()))
        if (r.id == "k3" && r.type == INIT_RECORD) starts++;
    EXPECT_EQ(starts, rounds);
    EXPECT_TRUE(box.running());
}

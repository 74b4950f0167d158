// The five-minute pause of an entry throttled for respawning too fast, end
// to end on pid 1 in the sandbox. It takes the whole pause, so it is a test
// binary of its own that ctest starts first and runs beside the others.
#include <gtest/gtest.h>

#include <utmp.h>

#include <string>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;

namespace {

const char REFUSAL[] = "Id \"rf\" respawning too fast: disabled for 5 minutes";

// The service beside the throttled entry. Its shell stays, so that an end
// of it tells what came: a signal the shell can catch, or the end of its
// sleep and how. A shell that ends of SIGKILL notes nothing.
const char NEIGHBOUR_SCRIPT[] =
    "#!/bin/sh\n"
    "echo start >> /tmp/kp\n"
    "for s in HUP INT QUIT ABRT USR1 USR2 PIPE ALRM TERM; do trap \"echo shell got $s >> /tmp/kp-end; exit 1\" $s; done\n"
    "/bin/sleep 100000 &\n"
    "wait $!\n"
    "echo \"sleep ended with $?\" >> /tmp/kp-end\n";

// How the neighbour ended, when it did.
std::string neighbour_end(const sandbox &box) {
    std::string noted = box.exists("/tmp/kp-end") ? box.read("/tmp/kp-end") : "no note (SIGKILL to its shell?)\n";
    return "the neighbour ended: " + noted;
}

}  // namespace

using ThrottlePause = sandbox_test;

// A respawn entry whose process ends at once runs ten times and is disabled;
// while another service keeps the loop waiting on the channel, nothing runs
// it for most of the pause; once the pause is over the loop re-enables it by
// itself (no signal, no request) and it runs ten times more, to be disabled
// a second time. The service beside it is never touched.
TEST_F(ThrottlePause, EndsAfterFiveMinutesAndTheEntryRunsAgain) {
    add_scripts(box);
    box.script("/bin-test/neighbour", NEIGHBOUR_SCRIPT);
    box.inittab("id:3:initdefault:\nkp:3:respawn:/bin-test/neighbour\nrf:3:respawn:/bin-test/note rf launch\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_process neighbour;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &neighbour));
    ASSERT_TRUE(box.wait_syslog(REFUSAL, 60)) << box.console();
    size_t first = box.syslog_mark();
    ASSERT_TRUE(wait_lines(box, "/tmp/rf", 10));
    EXPECT_EQ(lines_of(box, "/tmp/rf").size(), 10u);

    // Four minutes into the pause it still holds.
    sandbox::wait_for([&] { return lines_of(box, "/tmp/rf").size() > 10; }, 240);
    EXPECT_EQ(lines_of(box, "/tmp/rf").size(), 10u) << "the pause ended early";
    EXPECT_EQ(lines_of(box, "/tmp/kp"), std::vector<std::string>{"start"}) << "in the first four minutes, "
                                                                         << neighbour_end(box);

    // The pause ends within a generous bound past its five minutes.
    ASSERT_TRUE(box.wait_syslog(REFUSAL, 240, first)) << "the entry was never enabled again\n" << box.console();
    ASSERT_TRUE(wait_lines(box, "/tmp/rf", 20));
    EXPECT_EQ(lines_of(box, "/tmp/rf").size(), 20u);
    EXPECT_EQ(records_of(box.wtmp_path(), "rf", INIT_PROCESS).size(), 20u);
    EXPECT_EQ(lines_of(box, "/tmp/kp"), std::vector<std::string>{"start"}) << neighbour_end(box);
    std::vector<sandbox_process> sleeps = box.find("sleep 100000");
    EXPECT_TRUE(sleeps.size() == 1 && sleeps[0].host_pid == neighbour.host_pid) << "the neighbour's sleep was replaced";
    EXPECT_TRUE(box.running());
}

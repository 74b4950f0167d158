// The plain sandbox keeps what pid 1 and its children do away from the
// host's file systems, which it shares: a superblock remount and a swapoff
// fail with EPERM there, while mounts of its own and bind remounts work.
// Without this a way down inside the sandbox (pid 1's own, when level 0
// names a missing program) would make the host's root read-only.
#include <gtest/gtest.h>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"

TEST(SandboxGuard, SuperblockRemountAndSwapoffFailInsideWhileOwnMountsWork) {
    REQUIRE_SANDBOX();
    sandbox box;
    // The probe's tmpfs is the sandbox's own: if the guard were missing,
    // the remount would reach only it.
    box.script("/bin-test/guard-probe",
               "#!/bin/sh\n"
               "mkdir -p /tmp/probe\n"
               "mount -t tmpfs probe /tmp/probe && echo own mounted\n"
               "mount -o remount,ro /tmp/probe 2>&1 | grep -qi 'permission denied' && echo superblock refused\n"
               "mount -o remount,bind,ro /tmp/probe && echo bind remounted\n"
               ": > /tmp/not-swap; swapoff /tmp/not-swap 2>&1 | grep -qiE 'not superuser|not permitted' && echo swapoff refused\n"
               "echo done\n");
    box.inittab("id:3:initdefault:\ng:3:once:/bin/sh -c '/bin-test/guard-probe > /tmp/probe-result 2>&1'\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] {
        std::string r = box.exists("/tmp/probe-result") ? box.read("/tmp/probe-result") : "";
        return r.find("done\n") != std::string::npos;
    })) << box.console();
    EXPECT_EQ(box.read("/tmp/probe-result"), "own mounted\nsuperblock refused\nbind remounted\nswapoff refused\ndone\n");
}

// The spine of pid 1 as the kernel starts it: banner, start modes, role
// choice, the superuser check and the utmp file at boot.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "base/version.h"

// No entry of this table is waited for in a boot stage: such an entry gets
// the console as its controlling terminal and resets it, and the reset
// discards console output the test may not have read yet (the banner).
static const char *const simple_table =
    "1:2345:respawn:/bin/sleep 1000\n"
    "id:3:initdefault:\n";

using Boot = sandbox_test;

TEST_F(Boot, ShowsTheBannerExactly) {
    box.inittab(simple_table);
    ASSERT_TRUE(box.boot()) << box.failure();
    EXPECT_TRUE(box.wait_console("\rINIT: version " VELMORA_VERSION " booting\r\n")) << box.console();
    EXPECT_TRUE(box.running());
}

TEST_F(Boot, QuietLeavesTheBannerOut) {
    box.inittab(simple_table);
    box.script("/bin-test/mark", "#!/bin/sh\necho sysinit-ran\n");
    box.inittab("si::sysinit:/bin-test/mark\nid:3:initdefault:\n");
    ASSERT_TRUE(box.boot({"quiet"})) << box.failure();
    // The sysinit entry runs after the banner would have been shown.
    ASSERT_TRUE(box.wait_console("sysinit-ran")) << box.console();
    EXPECT_EQ(box.console().find("version " VELMORA_VERSION), std::string::npos) << box.console();
}

TEST_F(Boot, EmptiesTheUtmpFile) {
    box.inittab(simple_table);
    // Leftovers of an earlier run: three records of garbage.
    box.write("/run/utmp", std::string(3 * 384, '\xab'));
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("booting"));
    // A record of pid 1's own may hold the byte in its time stamp; a run of
    // the garbage cannot come from a record.
    const std::string garbage(16, '\xab');
    ASSERT_TRUE(sandbox::wait_for([&] { return box.read("/run/utmp").find(garbage) == std::string::npos; }))
        << "the old utmp contents survived the boot";
    std::string utmp = box.read("/run/utmp");
    EXPECT_EQ(utmp.size() % 384, 0u);
}

TEST_F(Boot, RefusesAnyoneButTheSuperuser) {
    box.inittab(simple_table);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("booting"));
    // In both roles: as a client and when asking for the supervisor role.
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"/sbin/init", "3"}, std::vector<std::string>{"/sbin/init", "--init"},
          std::vector<std::string>{"/sbin/telinit-copy", "q"}}) {
        if (argv[0] != "/sbin/init") box.write(argv[0], box.read("/sbin/init"), 0755);
        sandbox_result r = box.run(argv, 30, 65534);
        std::string name = argv[0].substr(argv[0].rfind('/') + 1);
        EXPECT_EQ(r.status, 1) << argv[0] << " " << argv[1];
        EXPECT_EQ(r.err, name + ": must be superuser.\n");
        EXPECT_EQ(r.out, "");
    }
}

// The supervisor role is taken for "-i" and "--init" exactly (whatever the
// pid), else by pid 1 only; anything else is the client.
TEST_F(Boot, ChoosesTheRole) {
    box.inittab(simple_table);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("booting"));

    for (const char *flag : {"-i", "--init"}) {
        size_t mark = box.console_mark();
        pid_t second = box.spawn({"/sbin/init", flag});
        ASSERT_GT(second, 0);
        // A second supervisor announces itself and keeps running.
        EXPECT_TRUE(box.wait_console("version " VELMORA_VERSION " booting", 30, mark)) << flag;
        bool alive = false;
        for (const sandbox_process &p : box.processes())
            if (p.host_pid == second && p.state != 'Z') alive = true;
        EXPECT_TRUE(alive) << flag << " ended as if it were a client";
        kill(second, SIGKILL);
    }
    // Words that only resemble the supervisor flags make a client, which
    // rejects them as a request.
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"/sbin/init", "-ix"}, std::vector<std::string>{"/sbin/init", "--initx"},
          std::vector<std::string>{"/sbin/init", "5", "-i"}}) {
        sandbox_result r = box.run(argv);
        EXPECT_EQ(r.status, 1) << argv[1];
        EXPECT_NE(r.err.find("Usage: init 0123456SsQqAaBbCcUu"), std::string::npos) << argv[1] << ": " << r.err;
    }
    EXPECT_TRUE(box.running());
}

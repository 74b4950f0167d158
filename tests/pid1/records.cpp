// The process records a level change leaves in the accounting files.
#include <gtest/gtest.h>

#include <unistd.h>
#include <utmp.h>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"

using namespace control_sandbox;

// An entry whose id stays in the table but whose level is left is stopped
// once and accounted once: its twin in the new table never ran a process.
TEST(Records, StoppedEntryEndsWithOneRecord) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab(
        "id:3:initdefault:\n"
        "c:3:respawn:/bin/sleep 100\n"
        "k:34:respawn:/bin/sleep 200\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return box.find("sleep 100").size() == 1; }));
    ASSERT_TRUE(wait_channel(box));
    pid_t stopped = box.find("sleep 100")[0].pid;

    sandbox_result r = box.run({"/sbin/init", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sandbox::wait_for([&] { return box.find("sleep 100").empty(); }));
    // Let the loop go round a few times after the change.
    ASSERT_EQ(box.run({"/sbin/init", "q"}).status, 0);
    ASSERT_TRUE(box.wait_syslog("Re-reading inittab"));
    ASSERT_EQ(box.run({"/sbin/init", "q"}).status, 0);
    ASSERT_TRUE(sandbox::wait_for([&] {
        int rereads = 0;
        for (const std::string &line : box.syslog()) rereads += line.find("Re-reading inittab") != std::string::npos;
        return rereads == 2;
    }));

    for (const std::string &path : {box.utmp_path(), box.wtmp_path()}) {
        std::vector<account_record> endings;
        for (const account_record &rec : records_of_type(path, DEAD_PROCESS))
            if (rec.id == "c") endings.push_back(rec);
        ASSERT_EQ(endings.size(), 1u) << path;
        EXPECT_EQ(endings[0].pid, stopped) << path;
    }
    // The entry kept across the change was neither stopped nor accounted.
    for (const account_record &rec : records_of_type(box.wtmp_path(), DEAD_PROCESS)) EXPECT_NE(rec.id, "k");
    EXPECT_EQ(box.find("sleep 200").size(), 1u);
}

// A line with an empty or blank command is accepted by the loader; its
// launch has nothing to run and says so, and the entry's end is accounted
// like any failed start.
TEST(Records, EmptyCommandCannotExecute) {
    REQUIRE_SANDBOX();
    sandbox box;
    box.inittab(
        "id:3:initdefault:\n"
        "e0:3:once:\n"
        "e1:3:once:   \n"
        "ok:3:once:/bin/echo after-empty\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("after-empty")) << box.console();
    ASSERT_TRUE(sandbox::wait_for([&] {
        int seen = 0;
        for (const std::string &line : box.syslog()) seen += line == "cannot execute \"\"";
        return seen == 2;
    })) << "expected two \"cannot execute\" messages";
    ASSERT_TRUE(sandbox::wait_for([&] {
        int ended = 0;
        for (const account_record &rec : records_of_type(box.wtmp_path(), DEAD_PROCESS))
            ended += rec.id == "e0" || rec.id == "e1";
        return ended == 2;
    }));
    EXPECT_TRUE(box.running());
}

// The system's own readers of the accounting files, run inside the sandbox
// on its real paths after a change to level 0: who shows the level with the
// one before and the boot, last shows the boot and both level changes, in
// the order they happened (newest first).
TEST(Records, WhoAndLastReadTheRecordsOfALevelZero) {
    REQUIRE_SANDBOX();
    for (const char *tool : {"/usr/bin/who", "/usr/bin/last"})
        ASSERT_EQ(access(tool, X_OK), 0) << "cannot run here: " << tool << " is missing (coreutils, util-linux)";
    sandbox box;
    box.inittab("id:3:initdefault:\nk:3:respawn:/bin/sleep 300\nh0:0:wait:/bin/sleep 100000\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
    ASSERT_TRUE(wait_channel(box));
    ASSERT_EQ(box.run({"/sbin/init", "0"}).status, 0);
    ASSERT_TRUE(sandbox::wait_for([&] { return box.find("sleep 100000").size() == 1; })) << box.console();
    ASSERT_TRUE(sandbox::wait_for([&] { return level_pids(box).size() == 2; }));

    sandbox_result level = box.run({"/usr/bin/who", "-r"});
    ASSERT_EQ(level.status, 0) << level.err;
    EXPECT_NE(level.out.find("run-level 0"), std::string::npos) << level.out;
    EXPECT_NE(level.out.find("last=3"), std::string::npos) << level.out;

    sandbox_result boot = box.run({"/usr/bin/who", "-b"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    EXPECT_NE(boot.out.find("system boot"), std::string::npos) << boot.out;

    sandbox_result history = box.run({"/usr/bin/last", "-x", "-f", "/var/log/wtmp"});
    ASSERT_EQ(history.status, 0) << history.err;
    const std::string &h = history.out;
    size_t to_zero = h.find("runlevel (to lvl 0)"), to_three = h.find("runlevel (to lvl 3)"),
           booted = h.find("reboot   system boot");
    ASSERT_NE(to_zero, std::string::npos) << h;
    ASSERT_NE(to_three, std::string::npos) << h;
    ASSERT_NE(booted, std::string::npos) << h;
    EXPECT_LT(to_zero, to_three) << h;
    EXPECT_LT(to_three, booted) << h;
    EXPECT_EQ(h.find("runlevel (to lvl 0)", to_zero + 1), std::string::npos) << h;
}

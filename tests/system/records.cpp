// The process records a level change leaves in the accounting files.
#include <gtest/gtest.h>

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

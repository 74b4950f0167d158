// The start policy through the boot against a real pid 1: sysinit entries
// one after the other, bootwait holding the pass while boot does not, and
// the emergency shell that runs before the table is read.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;

namespace {

// "step NAME" notes NAME-start in /tmp/order, takes a second, notes NAME-end.
const char STEP_SCRIPT[] = "#!/bin/sh\necho $1-start >> /tmp/order\n/bin/sleep 1\necho $1-end >> /tmp/order\n";
// "hold NAME" notes NAME-start and ends (noting NAME-end) once the test has
// created /tmp/release.NAME.
const char HOLD_SCRIPT[] =
    "#!/bin/sh\necho $1-start >> /tmp/order\n"
    "while [ ! -e /tmp/release.$1 ]; do /bin/sleep 0.1; done\necho $1-end >> /tmp/order\n";

void add_boot_scripts(sandbox &box) {
    add_scripts(box);
    box.script("/bin-test/step", STEP_SCRIPT);
    box.script("/bin-test/hold", HOLD_SCRIPT);
}

size_t position(const std::vector<std::string> &lines, const std::string &line) {
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == line) return i;
    return lines.size();
}

bool noted(const sandbox &box, const std::string &line) {
    std::vector<std::string> order = lines_of(box, "/tmp/order");
    return position(order, line) < order.size();
}

bool wait_noted(const sandbox &box, const std::string &line, int seconds = 30) {
    return sandbox::wait_for([&] { return noted(box, line); }, seconds);
}

// Makes the main loop pass while an entry holds it: a re-read, seen through
// the message of the table's bad line that every load repeats.
void pass_again(sandbox &box, const std::string &bad_message, size_t loads_so_far) {
    box.signal(SIGHUP);
    size_t seen = 0;
    ASSERT_TRUE(sandbox::wait_for([&] {
        seen = syslog_count(box, bad_message);
        return seen == loads_so_far + 1;
    })) << seen << " loads";
}

}  // namespace

using StartPolicy = sandbox_test;

// The second sysinit entry starts only once the first one's exit has been
// processed, even when the loop passes in between, and the boot stage only
// once both have ended.
TEST_F(StartPolicy, SysinitEntriesRunOneAfterTheOther) {
    add_boot_scripts(box);
    box.inittab(
        "s1::sysinit:/bin-test/hold s1\n"
        "s2:2:sysinit:/bin-test/step s2\n"   // the levels of a sysinit line do not matter
        "bw::bootwait:/bin-test/step bw\n"
        "id:3:initdefault:\n"
        "xx:3:bogus:\n"
        "l3:3:once:/bin-test/note order level3\n");
    const std::string bad = "/etc/inittab[5]: bogus: unknown action field";
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(wait_noted(box, "s1-start")) << box.console();
    ASSERT_NO_FATAL_FAILURE(pass_again(box, bad, 1));
    EXPECT_FALSE(wait_noted(box, "s2-start", 2)) << "the second sysinit entry did not wait";

    box.write("/tmp/release.s1", "");
    ASSERT_TRUE(wait_lines(box, "/tmp/order", 7, 60)) << box.console();
    EXPECT_EQ(lines_of(box, "/tmp/order"),
              (std::vector<std::string>{"s1-start", "s1-end", "s2-start", "s2-end", "bw-start", "bw-end", "level3"}));
}

// A boot entry does not hold the pass: the bootwait entry behind it starts
// while it still runs, and the run level is entered with it still running.
// The bootwait entry does hold the pass: the boot entry behind it starts
// only after it has ended, even when the loop passes in between.
TEST_F(StartPolicy, BootwaitHoldsThePassABootEntryDoesNot) {
    add_boot_scripts(box);
    box.inittab(
        "b1::boot:/bin-test/hold b1\n"
        "bw::bootwait:/bin-test/hold bw\n"
        "b2::boot:/bin-test/note order b2-start\n"
        "id:3:initdefault:\n"
        "xx:3:bogus:\n"
        "l3:3:once:/bin-test/note order level3\n");
    const std::string bad = "/etc/inittab[5]: bogus: unknown action field";
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(wait_noted(box, "bw-start")) << box.console();
    EXPECT_TRUE(wait_noted(box, "b1-start"));
    EXPECT_FALSE(noted(box, "b1-end"));
    ASSERT_NO_FATAL_FAILURE(pass_again(box, bad, 1));
    EXPECT_FALSE(wait_noted(box, "b2-start", 2)) << "the bootwait entry did not hold the pass";
    EXPECT_FALSE(noted(box, "level3"));

    box.write("/tmp/release.bw", "");
    ASSERT_TRUE(wait_noted(box, "level3", 60)) << box.console();
    ASSERT_TRUE(wait_noted(box, "b2-start"));
    std::vector<std::string> order = lines_of(box, "/tmp/order");
    EXPECT_LT(position(order, "bw-end"), position(order, "b2-start"));
    EXPECT_LT(position(order, "bw-end"), position(order, "level3"));
    EXPECT_FALSE(noted(box, "b1-end")) << "b1 ended before it was released";
    EXPECT_EQ(box.find("hold b1").size(), 1u) << "the boot entry did not outlive its stage";

    box.write("/tmp/release.b1", "");
    EXPECT_TRUE(wait_noted(box, "b1-end"));
}

// "emergency" on the command line: /sbin/sulogin runs to its end before the
// table is read. This sulogin writes the table at its very end, so a table
// read any earlier would have been missing.
TEST(Emergency, SuloginRunsToItsEndBeforeTheTableIsRead) {
    REQUIRE_SANDBOX();
    for (const char *word : {"emergency", "-b"}) {
        SCOPED_TRACE(word);
        sandbox box;
        add_scripts(box);
        box.script("/sbin/sulogin",
                   "#!/bin/sh\necho sulogin-start >> /tmp/order\n/bin/sleep 1\n"
                   "printf 'si::sysinit:/bin-test/note order sysinit\\nid:3:initdefault:\\n"
                   "l3:3:respawn:/bin-test/life l3\\n' > /etc/inittab\n"
                   "echo sulogin-end >> /tmp/order\n");
        ASSERT_TRUE(box.boot({word})) << box.failure();
        ASSERT_TRUE(box.wait_console("Entering runlevel: 3", 60)) << box.console();
        ASSERT_TRUE(wait_lines(box, "/tmp/l3", 1));
        EXPECT_EQ(lines_of(box, "/tmp/order"), (std::vector<std::string>{"sulogin-start", "sulogin-end", "sysinit"}));
        EXPECT_EQ(box.console().find("No inittab file found"), std::string::npos) << box.console();

        // Children are reaped by the handler again: a respawn entry comes back.
        sandbox_process life;
        ASSERT_TRUE(wait_single(box, "sleep 100000", &life));
        kill(life.host_pid, SIGKILL);
        EXPECT_TRUE(wait_lines(box, "/tmp/l3", 2)) << box.console();
    }
}

// Without the word, /sbin/sulogin is not run; without the program, the
// boot goes on after the failed start.
TEST(Emergency, OnlyOnRequestAndNotFatalWhenMissing) {
    REQUIRE_SANDBOX();
    struct emergency_case {
        const char *name;
        std::vector<std::string> words;
        bool install_sulogin;
        size_t sulogin_runs;
    };
    const emergency_case cases[] = {
        {"not requested", {}, true, 0},
        {"no program", {"emergency"}, false, 0},
    };
    for (const emergency_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        add_scripts(box);
        if (c.install_sulogin) box.script("/sbin/sulogin", "#!/bin/sh\necho ran >> /tmp/sulogin\n");
        box.inittab("id:3:initdefault:\nl3:3:once:/bin-test/note l3 ran\n");
        ASSERT_TRUE(box.boot(c.words)) << box.failure();
        ASSERT_TRUE(wait_lines(box, "/tmp/l3", 1, 60)) << box.console();
        EXPECT_EQ(lines_of(box, "/tmp/sulogin").size(), c.sulogin_runs);
        if (!c.install_sulogin) {
            EXPECT_NE(box.console().find("cannot execute \"/sbin/sulogin\""), std::string::npos) << box.console();
        }
    }
}

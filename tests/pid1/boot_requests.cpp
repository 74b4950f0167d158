// A level request that arrives while the machine is still booting: the
// sysinit and bootwait processes run to their end, the boot is recorded
// and its stage ends, and only then is the requested level entered.
#include <gtest/gtest.h>

#include <utmp.h>

#include <csignal>

#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"

using namespace control_sandbox;

namespace {

// Holds its boot stage until the test creates /tmp/go.
const char HELD_SCRIPT[] =
    "#!/bin/sh\necho \"$1-started\"\nwhile [ ! -e /tmp/go ]; do sleep 0.1; done\necho \"$1-ends\"\n";

struct stage_case {
    const char *name;
    const char *table;
};

void PrintTo(const stage_case &c, std::ostream *os) { *os << c.name; }

const stage_case STAGE_CASES[] = {
    {"sysinit",
     "si::sysinit:/bin-test/held sysinit\n"
     "bw::bootwait:/bin-test/mark bootwait-ran\n"
     "id:3:initdefault:\n"
     "l5:5:once:/bin-test/mark level-five-reached\n"},
    {"bootwait",
     "si::sysinit:/bin-test/mark sysinit-ran\n"
     "bw::bootwait:/bin-test/held bootwait\n"
     "id:3:initdefault:\n"
     "l5:5:once:/bin-test/mark level-five-reached\n"},
};

class BootRequest : public ::testing::TestWithParam<stage_case> {};

}  // namespace

TEST_P(BootRequest, LevelRequestIsHeldUntilTheBootStageHasEnded) {
    REQUIRE_SANDBOX();
    const stage_case &c = GetParam();
    const std::string stage = c.name;
    sandbox box;
    box.script("/bin-test/held", HELD_SCRIPT);
    box.script("/bin-test/mark", MARK_SCRIPT);
    box.inittab(c.table);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console(stage + "-started")) << box.console();

    sandbox_result r = client(box, {"5"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The channel serves requests in order: once the re-read has been
    // logged, the level request before it has been read too.
    r = client(box, {"q"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(box.wait_syslog("Re-reading inittab")) << box.console();
    EXPECT_FALSE(box.find("/bin-test/held").empty()) << "the " << stage << " process was stopped\n" << box.console();
    EXPECT_TRUE(level_pids(box).empty()) << "a level was entered during the boot";

    box.write("/tmp/go", "");
    ASSERT_TRUE(box.wait_console("level-five-reached")) << box.console();
    std::string shown = box.console();
    EXPECT_NE(shown.find(stage + "-ends"), std::string::npos) << shown;
    if (stage == "sysinit") {
        EXPECT_NE(shown.find("bootwait-ran"), std::string::npos) << "bootwait skipped\n" << shown;
    }
    EXPECT_EQ(records_of_type(box.wtmp_path(), BOOT_TIME).size(), 1u) << "the boot was not recorded";
    // The default level is entered from the boot, the requested one from it.
    std::vector<int> levels = level_pids(box);
    EXPECT_EQ(levels, (std::vector<int>{level_pid('3', 'N'), level_pid('5', '3')}));
    EXPECT_TRUE(box.running());
}

INSTANTIATE_TEST_SUITE_P(Stages, BootRequest, ::testing::ValuesIn(STAGE_CASES),
                         [](const ::testing::TestParamInfo<stage_case> &info) { return std::string(info.param.name); });

using BootRequestDelay = sandbox_test;

// The kill delay of a request held during the boot comes with it: once the
// level is entered, a re-read that stops a process gives it that delay's
// grace. The process ends on TERM at once, so with grace it is never sent
// KILL; without it (a delay of 0) KILL follows TERM whatever it does.
TEST_F(BootRequestDelay, HeldRequestKeepsItsKillDelayForTheNextReRead) {
    box.script("/bin-test/held", HELD_SCRIPT);
    box.script("/bin-test/mark", MARK_SCRIPT);
    box.script("/bin-test/termer",
               "#!/bin/sh\ntrap 'echo term-seen; exit 0' TERM\necho termer-up\nwhile :; do sleep 0.1; done\n");
    const std::string table = "si::sysinit:/bin-test/held sysinit\nid:3:initdefault:\n"
                              "l5:5:once:/bin-test/mark level-five-reached\n";
    box.inittab(table + "t5:5:respawn:/bin-test/termer\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("sysinit-started")) << box.console();

    // The re-read after it carries no delay: the held request must bring
    // its own back, not keep the last one seen.
    for (const std::vector<std::string> &words : {std::vector<std::string>{"-t", "30", "5"}, {"-t", "0", "q"}}) {
        sandbox_result r = client(box, words);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(box.wait_syslog("Re-reading inittab")) << box.console();
    box.write("/tmp/go", "");
    ASSERT_TRUE(box.wait_console("level-five-reached")) << box.console();
    ASSERT_TRUE(box.wait_console("termer-up")) << box.console();

    size_t mark = box.console_mark();
    size_t logged = box.syslog_mark();
    box.inittab(table);
    box.signal(SIGHUP);
    ASSERT_TRUE(sandbox::wait_for([&] {
        std::string shown = box.console().substr(mark);
        return shown.find("term-seen") != std::string::npos || shown.find("KILL signal") != std::string::npos;
    })) << box.console();
    // A request after the re-read is served only once the re-read is over.
    sandbox_result r = client(box, {"-t", "30", "q"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(box.wait_syslog("Re-reading inittab", 30, logged)) << box.console();
    std::string shown = box.console().substr(mark);
    EXPECT_NE(shown.find("Sending processes the TERM signal"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Sending processes the KILL signal"), std::string::npos) << "stopped without grace\n" << shown;
}

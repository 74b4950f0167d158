// shutdown's pure decisions: the clock time across daylight saving changes
// and within the current minute, the wording of the time left, what a
// warning may carry to a terminal, which utmp lines are terminals, what a
// pid file and a plan file may hold, and what a new shutdown does about a
// pending one.
#include <gtest/gtest.h>

#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <fstream>

#include "commands/commands.h"
#include "tests/support/records.h"

namespace {

// The local zone for one test: a rule string, so that no zone file of the
// machine is needed. Berlin's: CET, CEST from the last Sunday of March
// 02:00 to the last Sunday of October 03:00.
constexpr char BERLIN[] = "CET-1CEST,M3.5.0,M10.5.0/3";

class ZoneClock : public ::testing::Test {
protected:
    void use(const char *zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        saved_ = old ? old : "";
    }
    void TearDown() override {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

}  // namespace

// A clock time that has passed today is the same clock time tomorrow, an
// hour fewer or more away across a change; the running minute is now.
TEST_F(ZoneClock, ClockTimesAcrossDaylightSavingAndTheCurrentMinute) {
    use(BERLIN);
    struct {
        const char *what;
        time_t now;
        const char *text;
        time_t when;
    } cases[] = {
        // Sat 2027-03-27 23:30 CET; the clocks go forward that night.
        {"spring, tomorrow evening", 1806186600, "23:00", 1806267600},   // Sun 23:00 CEST
        {"spring, tomorrow noon", 1806186600, "12:00", 1806228000},      // Sun 12:00 CEST
        {"spring, minutes stay minutes", 1806186600, "+120", 1806186600 + 7200},
        // Sat 2026-10-24 23:30 CEST; the clocks go back that night.
        {"autumn, tomorrow evening", 1792877400, "23:00", 1792965600},   // Sun 23:00 CET
        // Mon 2026-10-26 09:24:51 CET.
        {"the current minute", 1793003091, "09:24", 1793003091},
        {"the minute before", 1793003091, "09:23", 1793089380},           // Tue 09:23 CET
        {"the next minute", 1793003091, "09:25", 1793003100},
    };
    for (const auto &c : cases) {
        time_t when = 0;
        ASSERT_EQ(parse_shutdown_time(c.text, c.now, &when), 0) << c.what;
        EXPECT_EQ(when, c.when) << c.what << ": " << (long long)(when - c.when) << " s off";
    }
}

// Minutes are rounded: a warning that wakes a little after its mark still
// names the mark.
TEST(ShutdownWording, MinutesLeftAreRounded) {
    struct {
        int64_t seconds;
        const char *phrase;
    } cases[] = {
        {299, "in 5 minutes"}, {301, "in 5 minutes"}, {89, "in 1 minute"},
        {90, "in 2 minutes"},  {1799, "in 30 minutes"}, {59, "in 59 seconds"},
    };
    for (const auto &c : cases) EXPECT_EQ(remaining_phrase(c.seconds), c.phrase) << c.seconds;
}

// Nothing of the message or the host name acts on a terminal: control
// characters arrive as ^X, the lines still end "\r\n".
TEST(ShutdownWording, ControlCharactersAreShown) {
    EXPECT_EQ(shown_safely("a\033[2Jb\tc\x7f" "d\nе"), "a^[[2Jb^Ic^?d\nе");
    EXPECT_EQ(shown_safely(std::string("\0\x01\x1f", 3)), "^@^A^_");
    std::string text = warning_text("bo\033]0;x\007x", 0, DOWN_POWER_OFF, 60, "clear\033[H\033[2J\rnow\nbye", false);
    EXPECT_EQ(text.find('\033'), std::string::npos) << text;
    EXPECT_EQ(text.find('\007'), std::string::npos) << text;
    EXPECT_NE(text.find("root@bo^[]0;x^Gx"), std::string::npos) << text;
    EXPECT_NE(text.find("clear^[[H^[[2J^Mnow\r\nbye\r\n"), std::string::npos) << text;
}

// utmp is writable by its group: only names of terminals under /dev are
// taken from it.
TEST(ShutdownTerminals, OnlyTerminalLines) {
    struct {
        const char *line;
        bool warnable;
    } cases[] = {
        {"tty1", true},       {"ttyS0", true},      {"console", true},    {"pts/3", true},
        {"pts/12", true},     {"null", true},  // a name; the open then finds it is no terminal
        {"/dev/zero", false}, {"/dev/tty1", false}, {"../etc/x", false},  {"pts/../../x", false},
        {"pts/", false},      {"pts/1/x", false},   {"input/event0", false}, {"..", false},
        {".", false},         {"", false},          {"tty\n1", false},
    };
    for (const auto &c : cases) EXPECT_EQ(warnable_line(c.line), c.warnable) << c.line;

    using test_records::record_bytes;
    std::string bytes = record_bytes(USER_PROCESS, 70, "/dev/zero", "z", "mallory") +
                        record_bytes(USER_PROCESS, 71, "pts/4", "ts/4", "alice") +
                        record_bytes(USER_PROCESS, 72, "input/event0", "ev", "mallory") +
                        record_bytes(LOGIN_PROCESS, 73, "tty3", "3", "LOGIN") +
                        record_bytes(USER_PROCESS, 74, "pts/4", "ts/4", "alice");
    char name[] = "/tmp/velmora-unit-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    EXPECT_EQ(logged_in_lines(name), std::vector<std::string>{"pts/4"});
    unlink(name);
}

// Devices that are no terminal are not written to, by a relative name or an
// absolute one.
TEST(ShutdownTerminals, WarnsNoOtherDevice) {
    using test_records::record_bytes;
    std::string bytes = record_bytes(USER_PROCESS, 70, "null", "n", "mallory") +
                        record_bytes(USER_PROCESS, 71, "zero", "z", "mallory") +
                        record_bytes(USER_PROCESS, 72, "/dev/null", "dn", "mallory");
    char name[] = "/tmp/velmora-unit-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    EXPECT_EQ(warn_terminals(name, "hello\r\n"), 0);
    unlink(name);
}

TEST(ShutdownPidFile, StrictDecimalBelowPidMax) {
    struct {
        const char *text;
        pid_t pid;
    } cases[] = {
        {"4242\n", 4242}, {"4242", 4242}, {"2\n", 2},  {"32767\n", 32767},
        {"32768\n", 0},   {"1\n", 0},     {"0\n", 0},  {"-1\n", 0},
        {"4294967295\n", 0}, {"18446744073709551615\n", 0}, {"99999999999999999999\n", 0},
        {"+42\n", 0},     {" 42\n", 0},   {"42 \n", 0}, {"042\n", 0},
        {"42\n\n", 0},    {"42\nx", 0},   {"", 0},     {"\n", 0},   {"0x2a\n", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_pid_text(c.text, 32768), c.pid) << c.text;
    EXPECT_GE(kernel_pid_max(), 301);
}

TEST(ShutdownPidFile, PlanLine) {
    pending_plan plan;
    plan.pid = 4242;
    plan.when = 1798108215;
    plan.power = true;
    EXPECT_EQ(format_plan(plan), "4242 1798108215 down power\n");
    pending_plan read;
    ASSERT_TRUE(parse_plan(format_plan(plan), 32768, &read));
    EXPECT_EQ(read.pid, 4242);
    EXPECT_EQ(read.when, 1798108215);
    EXPECT_TRUE(read.power);
    EXPECT_FALSE(read.warn_only);
    ASSERT_TRUE(parse_plan("77 5 warn admin\n", 32768, &read));
    EXPECT_TRUE(read.warn_only);
    EXPECT_FALSE(read.power);
    for (const char *bad : {"77 5 warn admin", "77 5 warn admin\nx", "1 5 down admin\n", "77 -5 down admin\n",
                            "77 5 down\n", "77 5 down admin extra\n", "77 5 halt admin\n", "77 5 down ups\n",
                            "77  5 down admin\n", ""}) {
        pending_plan untouched;
        EXPECT_FALSE(parse_plan(bad, 32768, &untouched)) << bad;
        EXPECT_EQ(untouched.pid, 0) << bad;
    }
}

// What a new shutdown does about a pending one.
TEST(ShutdownPidFile, WhatReplacesWhat) {
    const time_t now = 1000000;
    auto plan = [](time_t when, bool warn, bool power, pid_t pid = 50) {
        pending_plan p;
        p.pid = pid;
        p.when = when;
        p.warn_only = warn;
        p.power = power;
        return p;
    };
    struct {
        const char *what;
        bool pending;
        pending_plan old_one, wanted;
        schedule_verdict verdict;
    } cases[] = {
        {"nothing pending", false, {}, plan(now + 600, false, false), SCHEDULE_ALONE},
        {"a later one waits", true, plan(now + 1800, false, false), plan(now + 600, false, false), SCHEDULE_REFUSE},
        {"now replaces a later one", true, plan(now + 1800, false, false), plan(now, false, false), SCHEDULE_REPLACE},
        {"now replaces a warning", true, plan(now + 60, true, false), plan(now, false, false), SCHEDULE_REPLACE},
        {"a warning at once waits for nothing", true, plan(now + 60, false, false), plan(now, true, false),
         SCHEDULE_ALONE},
        {"a later warning is refused", true, plan(now + 60, false, false), plan(now + 30, true, false),
         SCHEDULE_REFUSE},
        {"power replaces a later reboot", true, plan(now + 1800, false, false), plan(now + 120, false, true),
         SCHEDULE_REPLACE},
        {"power replaces a warning", true, plan(now + 60, true, false), plan(now + 120, false, true),
         SCHEDULE_REPLACE},
        {"power leaves a sooner one", true, plan(now + 60, false, false), plan(now + 120, false, true),
         SCHEDULE_REFUSE},
        {"power leaves one at the same time", true, plan(now + 120, false, true), plan(now + 120, false, true),
         SCHEDULE_REFUSE},
        {"an unknown plan gives way to power", true, plan(0, false, false, 0), plan(now + 120, false, true),
         SCHEDULE_REPLACE},
        {"an unknown plan gives way to now", true, plan(0, false, false, 0), plan(now, false, false),
         SCHEDULE_REPLACE},
        {"an unknown plan stays for a later one", true, plan(0, false, false, 0), plan(now + 60, false, false),
         SCHEDULE_REFUSE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decide_schedule(c.pending ? &c.old_one : nullptr, c.wanted, now), c.verdict) << c.what;

    EXPECT_TRUE(may_cancel(plan(now + 60, false, false), false));
    EXPECT_TRUE(may_cancel(plan(0, false, false, 0), false));
    EXPECT_TRUE(may_cancel(plan(now + 60, false, true), true));
    EXPECT_FALSE(may_cancel(plan(now + 60, false, false), true));
    EXPECT_FALSE(may_cancel(plan(now + 60, true, false), true));
    EXPECT_FALSE(may_cancel(plan(0, false, true, 0), true));
}

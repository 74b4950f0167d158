// The pure logic of the companion commands: shutdown's time forms and
// warning marks, the bound of -t, the run-level record, the logged-in
// lines, and the telinit name in the role choice.
#include <gtest/gtest.h>

#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <fstream>

#include "commands/commands.h"
#include "core/core.h"
#include "tests/support/records.h"

namespace {

// A fixed local clock, so "HH:MM" has one answer.
class LocalClock : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = getenv("TZ");
        saved_ = old ? old : "";
        had_ = old != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

std::string temp_file(const std::string &content) {
    char name[] = "/tmp/velmora-unit-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
        ssize_t n = write(fd, content.data(), content.size());
        (void)n;
        close(fd);
    }
    return name;
}

}  // namespace

TEST_F(LocalClock, ShutdownTimeForms) {
    // 2026-12-24 10:30:15 UTC
    const time_t now = 1798108215;
    struct {
        const char *text;
        int result;
        time_t when;
    } cases[] = {
        {"now", 0, now},
        {"+0", 0, now},
        {"+5", 0, now + 300},
        {"+90", 0, now + 5400},
        {"11:00", 0, now + 29 * 60 + 45},
        {"10:30", 0, now},                 // the running minute: now
        {"10:29", 0, now + 86400 - 75},    // passed: tomorrow
        {"0:05", 0, now + 13 * 3600 + 34 * 60 + 45},
        {"23:59", 0, now + 13 * 3600 + 28 * 60 + 45},
        {"24:00", -1, 0},
        {"12:60", -1, 0},
        {"12:5", -1, 0},
        {"123:00", -1, 0},
        {"+", -1, 0},
        {"+-3", -1, 0},
        {"+3m", -1, 0},
        {"+999999", -1, 0},
        {"5", -1, 0},
        {"", -1, 0},
        {"later", -1, 0},
        {":30", -1, 0},
    };
    for (const auto &c : cases) {
        time_t when = 0;
        EXPECT_EQ(parse_shutdown_time(c.text, now, &when), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(when, c.when) << c.text;
        }
    }
}

// From 3 hours out the warnings come hourly, then ever closer, and the
// last one at the time itself.
TEST(ShutdownWarnings, ComeMoreOftenAsTheTimeNears) {
    std::vector<int64_t> marks;
    int64_t remaining = 3 * 3600 + 20;
    for (int i = 0; i < 50 && remaining > 0; i++) {
        remaining -= next_warning_after(remaining);
        marks.push_back(remaining);
    }
    std::vector<int64_t> expected = {3 * 3600, 2 * 3600, 3600, 1800, 900, 600, 300, 180, 120, 60, 0};
    EXPECT_EQ(marks, expected);
    EXPECT_EQ(next_warning_after(0), 0);
    EXPECT_EQ(next_warning_after(-5), 0);
    EXPECT_EQ(next_warning_after(45), 45);
}

TEST(ShutdownWarnings, Wording) {
    EXPECT_EQ(remaining_phrase(0), "now");
    EXPECT_EQ(remaining_phrase(1), "in 1 second");
    EXPECT_EQ(remaining_phrase(59), "in 59 seconds");
    EXPECT_EQ(remaining_phrase(60), "in 1 minute");
    EXPECT_EQ(remaining_phrase(300), "in 5 minutes");
    std::string text = warning_text("box", 0, DOWN_RESTART, 600, "new disk\nback soon", false);
    EXPECT_NE(text.find("Broadcast message from root@box"), std::string::npos) << text;
    EXPECT_NE(text.find("The system is going down for reboot in 10 minutes!\r\n"), std::string::npos) << text;
    // Every line ends with "\r\n", whatever state the terminal is in.
    EXPECT_NE(text.find("new disk\r\nback soon\r\n"), std::string::npos) << text;
    EXPECT_NE(warning_text("box", 0, DOWN_HALT, 0, "", true).find("The system shutdown has been cancelled."),
              std::string::npos);
    EXPECT_EQ(down_level0_action("HALT"), DOWN_HALT);
    EXPECT_EQ(down_level0_action("POWEROFF"), DOWN_POWER_OFF);
    EXPECT_EQ(down_level0_action(nullptr), DOWN_POWER_OFF);
}

// One bound for -t, pid 1's own; the refusal names it.
TEST(KillDelay, FromZeroToPidOnesBound) {
    struct {
        const char *text;
        int result;
        int seconds;
    } cases[] = {
        {"0", 0, 0}, {"5", 0, 5}, {"300", 0, 300}, {"301", 1, -1}, {"3600", 1, -1},
        {"-1", 1, -1}, {"", 1, -1}, {"5s", 1, -1}, {" 5", 1, -1}, {"+5", 1, -1},
        {"99999999999999999999", 1, -1},
    };
    for (const auto &c : cases) {
        int seconds = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_kill_delay("shutdown", c.text, &seconds), c.result) << c.text;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(seconds, c.seconds) << c.text;
        if (c.result) EXPECT_EQ(said, std::string("shutdown: -t wants seconds from 0 to 300, not ") + c.text + "\n");
        else EXPECT_EQ(said, "");
    }
}

TEST(RunLevelRecord, LastRecordOfTheFile) {
    using test_records::record_bytes;
    std::string bytes = record_bytes(BOOT_TIME, 0, "~", "~~", "reboot") +
                        record_bytes(RUN_LVL, '3' + 256 * 'N', "~", "~~", "runlevel") +
                        record_bytes(USER_PROCESS, 77, "pts/1", "ts/1", "alice") +
                        record_bytes(USER_PROCESS, 78, "../etc/x", "x", "mallory") +
                        record_bytes(USER_PROCESS, 79, "tty2", "2", "bob");
    std::string path = temp_file(bytes);
    char now = 0, before = 0;
    ASSERT_EQ(read_run_level(path, &now, &before), 0);
    EXPECT_EQ(now, '3');
    EXPECT_EQ(before, 'N');
    EXPECT_EQ(logged_in_lines(path), (std::vector<std::string>{"pts/1", "tty2"}));
    std::ofstream(path, std::ios::binary | std::ios::app) << record_bytes(RUN_LVL, '5' + 256 * '3', "~", "~~", "runlevel");
    ASSERT_EQ(read_run_level(path, &now, &before), 0);
    EXPECT_EQ(now, '5');
    EXPECT_EQ(before, '3');
    unlink(path.c_str());

    std::string empty = temp_file(record_bytes(BOOT_TIME, 0, "~", "~~", "reboot"));
    EXPECT_EQ(read_run_level(empty, &now, &before), -1);
    unlink(empty.c_str());
    EXPECT_EQ(read_run_level("/nonexistent/utmp", &now, &before), -1);
}

// Under the name telinit the executable is the client whatever the pid
// and arguments; under any other name the usual choice holds.
TEST(TelinitName, AlwaysTheClient) {
    struct {
        std::vector<std::string> words;
        int pid;
        int supervisor;
    } cases[] = {
        {{"/sbin/telinit", "-i"}, 4242, 0},
        {{"telinit", "--init"}, 4242, 0},
        {{"/sbin/telinit"}, 1, 0},
        {{"/sbin/telinit.real", "-i"}, 4242, 1},
        {{"/usr/sbin/init", "-i"}, 4242, 1},
        {{"/sbin/init"}, 1, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = c.words;
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        EXPECT_EQ(wants_supervisor_role((int)words.size(), argv.data(), c.pid), c.supervisor) << c.words[0];
    }
}

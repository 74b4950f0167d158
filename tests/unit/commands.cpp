// The pure logic of the companion commands: shutdown's time forms and
// warning marks, the bound of -t, the run-level record, the logged-in
// lines, the telinit name in the role choice, and what halt and
// velmora-down decide from their command line before they act.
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
        // A bare number is minutes from now, as +N.
        {"0", 0, now},
        {"5", 0, now + 300},
        {"90", 0, now + 5400},
        {"00010", 0, now + 600},
        {"999999", -1, 0},
        {"-5", -1, 0},
        {"5m", -1, 0},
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

namespace {

// A command line as getopt wants it, from words.
struct command_line {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit command_line(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
};

}  // namespace

// What halt, poweroff and reboot do from their name, options and the level
// they find: only the record, ask pid 1, or end the machine at once, and
// with which action.
TEST(HaltChoice, NameOptionsAndLevelGiveTheStep) {
    struct {
        std::vector<std::string> words;
        char level;
        const char *choice;   // the level-0 choice in the environment
        command_verdict verdict;
        halt_step step;
        down_action action;   // what is asked for or done at once
    } cases[] = {
        {{"halt"}, '2', nullptr, COMMAND_RUN, HALT_ASK_INIT, DOWN_HALT},
        {{"/sbin/halt", "-p"}, '2', nullptr, COMMAND_RUN, HALT_ASK_INIT, DOWN_POWER_OFF},
        {{"poweroff"}, '3', nullptr, COMMAND_RUN, HALT_ASK_INIT, DOWN_POWER_OFF},
        {{"reboot", "-p"}, '3', nullptr, COMMAND_RUN, HALT_ASK_INIT, DOWN_RESTART},
        {{"reboot", "-f"}, '3', nullptr, COMMAND_RUN, HALT_NOW, DOWN_RESTART},
        {{"halt", "-w", "-f"}, '3', nullptr, COMMAND_RUN, HALT_RECORD_ONLY, DOWN_HALT},
        // The table's last word in level 0 follows the choice left for it;
        // forced, or in level 6, the name decides.
        {{"halt"}, '0', "POWEROFF", COMMAND_RUN, HALT_NOW, DOWN_POWER_OFF},
        {{"poweroff"}, '0', "HALT", COMMAND_RUN, HALT_NOW, DOWN_HALT},
        {{"poweroff", "-f"}, '0', "HALT", COMMAND_RUN, HALT_NOW, DOWN_POWER_OFF},
        {{"halt"}, '6', "POWEROFF", COMMAND_RUN, HALT_NOW, DOWN_HALT},
        {{"reboot"}, '0', "HALT", COMMAND_RUN, HALT_NOW, DOWN_RESTART},
        // Unknown level (no record, no variable): an ordinary level.
        {{"halt"}, 0, nullptr, COMMAND_RUN, HALT_ASK_INIT, DOWN_HALT},
        {{"halt", "--help"}, '2', nullptr, COMMAND_HELP, HALT_ASK_INIT, DOWN_HALT},
        {{"reboot", "--version"}, '2', nullptr, COMMAND_VERSION, HALT_ASK_INIT, DOWN_RESTART},
        {{"halt", "-x"}, '2', nullptr, COMMAND_BAD, HALT_ASK_INIT, DOWN_HALT},
        {{"halt", "now"}, '2', nullptr, COMMAND_BAD, HALT_ASK_INIT, DOWN_HALT},
    };
    for (const auto &c : cases) {
        command_line line(c.words);
        SCOPED_TRACE(line.words[0] + (line.words.size() > 1 ? " " + line.words[1] : "") + " in " +
                     std::string(1, c.level ? c.level : '?'));
        halt_options options;
        options.action = halt_action_of_name(program_name(line.argv[0]));
        testing::internal::CaptureStderr();
        command_verdict verdict = parse_halt_arguments(line.argc(), line.argv.data(), &options);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(verdict, c.verdict);
        if (verdict != COMMAND_RUN) continue;
        halt_step step = decide_halt(options, c.level);
        EXPECT_EQ(step, c.step);
        if (step == HALT_NOW) EXPECT_EQ(halt_action_now(options, c.level, c.choice), c.action);
        else EXPECT_EQ(options.action, c.action);
    }
    EXPECT_EQ(halt_usage("reboot").find("-p"), std::string::npos);
    EXPECT_NE(halt_usage("halt").find("  -p  power off instead of halting\n"), std::string::npos);
}

// What goes to pid 1 for each action: the choice first (none for a
// restart), then the level.
TEST(HaltChoice, RequestsOfEachAction) {
    EXPECT_EQ(halt_choice(DOWN_HALT), "INIT_HALT=HALT");
    EXPECT_EQ(halt_choice(DOWN_POWER_OFF), "INIT_HALT=POWEROFF");
    EXPECT_EQ(halt_choice(DOWN_RESTART), "");
    EXPECT_EQ(down_action_level(DOWN_HALT), '0');
    EXPECT_EQ(down_action_level(DOWN_POWER_OFF), '0');
    EXPECT_EQ(down_action_level(DOWN_RESTART), '6');
    // The choice read back is the action it was made for.
    for (down_action action : {DOWN_HALT, DOWN_POWER_OFF})
        EXPECT_EQ(down_level0_action(halt_choice(action).substr(sizeof "INIT_HALT").c_str()), action);
}

// velmora-down's plan from its command line, and when it refuses to run.
TEST(DownChoice, PlanFromTheCommandLine) {
    struct {
        std::vector<std::string> words;
        const char *choice;
        command_verdict verdict;
        bool force, power;
        down_action action;
        int seconds;
    } cases[] = {
        {{"velmora-down"}, nullptr, COMMAND_RUN, false, false, DOWN_POWER_OFF, 5},
        {{"velmora-down", "poweroff"}, nullptr, COMMAND_RUN, false, true, DOWN_POWER_OFF, 5},
        {{"velmora-down", "poweroff"}, "HALT", COMMAND_RUN, false, true, DOWN_HALT, 5},
        {{"velmora-down", "-t", "0", "reboot"}, "HALT", COMMAND_RUN, false, true, DOWN_RESTART, 0},
        {{"velmora-down", "--force", "-t", "300"}, nullptr, COMMAND_RUN, true, false, DOWN_POWER_OFF, 300},
        {{"velmora-down", "-t", "301"}, nullptr, COMMAND_BAD, false, false, DOWN_POWER_OFF, 5},
        {{"velmora-down", "halt"}, nullptr, COMMAND_BAD, false, false, DOWN_POWER_OFF, 5},
        {{"velmora-down", "reboot", "poweroff"}, nullptr, COMMAND_BAD, false, false, DOWN_POWER_OFF, 5},
        {{"velmora-down", "-h"}, nullptr, COMMAND_HELP, false, false, DOWN_POWER_OFF, 5},
        {{"velmora-down", "--version"}, nullptr, COMMAND_VERSION, false, false, DOWN_POWER_OFF, 5},
    };
    for (const auto &c : cases) {
        command_line line(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        down_plan plan = {5, false, false, DOWN_POWER_OFF, nullptr};
        bool force = false;
        testing::internal::CaptureStderr();
        command_verdict verdict = parse_down_arguments(line.argc(), line.argv.data(), c.choice, &plan, &force);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(verdict, c.verdict);
        if (verdict != COMMAND_RUN) continue;
        EXPECT_EQ(force, c.force);
        EXPECT_EQ(plan.power, c.power);
        EXPECT_EQ(plan.action, c.action);
        EXPECT_EQ(plan.seconds, c.seconds);
    }
    EXPECT_FALSE(down_refused(false, 1));
    EXPECT_TRUE(down_refused(false, 4242));
    EXPECT_FALSE(down_refused(true, 4242));
}

// The run-level record's pid field both ways: every level pid 1 records,
// with a previous one or none, and a field that holds no level.
TEST(RunLevelRecord, EncodingBothWays) {
    for (char level : std::string("0123456789S")) {
        for (char previous : std::string("N0S6")) {
            char now = 0, before = 0;
            ASSERT_TRUE(decode_run_level(encode_run_level(level, previous), &now, &before));
            EXPECT_EQ(now, level);
            EXPECT_EQ(before, previous);
        }
    }
    char now = 0, before = 0;
    EXPECT_TRUE(decode_run_level('3', &now, &before));
    EXPECT_EQ(before, 'N');
    EXPECT_FALSE(decode_run_level(0, &now, &before));
    EXPECT_FALSE(decode_run_level(' ' + 256 * '3', &now, &before));
}

// shutdown's command line: options in any place before the message, TIME
// first of the words but with -c, and the message words joined.
TEST(ShutdownChoice, ArgumentsFromTheCommandLine) {
    struct {
        std::vector<std::string> words;
        command_verdict verdict;
        down_action action;
        bool warn_only, power, cancel;
        int delay;
        const char *time, *message;
    } cases[] = {
        {{"shutdown", "now"}, COMMAND_RUN, DOWN_POWER_OFF, false, false, false, 5, "now", ""},
        {{"shutdown", "-r", "+5", "new", "kernel"}, COMMAND_RUN, DOWN_RESTART, false, false, false, 5, "+5", "new kernel"},
        {{"shutdown", "+5", "-H", "bye"}, COMMAND_RUN, DOWN_HALT, false, false, false, 5, "+5", "bye"},
        {{"shutdown", "-k", "-u", "-t", "0", "12:00"}, COMMAND_RUN, DOWN_POWER_OFF, true, true, false, 0, "12:00", ""},
        {{"shutdown", "-c", "back", "soon"}, COMMAND_RUN, DOWN_POWER_OFF, false, false, true, 5, "", "back soon"},
        {{"shutdown", "-u", "-c"}, COMMAND_RUN, DOWN_POWER_OFF, false, true, true, 5, "", ""},
        {{"shutdown"}, COMMAND_BAD, DOWN_POWER_OFF, false, false, false, 5, "", ""},
        {{"shutdown", "-t", "-1", "now"}, COMMAND_BAD, DOWN_POWER_OFF, false, false, false, 5, "", ""},
        {{"shutdown", "-x", "now"}, COMMAND_BAD, DOWN_POWER_OFF, false, false, false, 5, "", ""},
        {{"shutdown", "--help"}, COMMAND_HELP, DOWN_POWER_OFF, false, false, false, 5, "", ""},
        {{"shutdown", "--version"}, COMMAND_VERSION, DOWN_POWER_OFF, false, false, false, 5, "", ""},
    };
    for (const auto &c : cases) {
        command_line line(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        shutdown_arguments given;
        testing::internal::CaptureStderr();
        command_verdict verdict = parse_shutdown_arguments(line.argc(), line.argv.data(), &given);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(verdict, c.verdict);
        if (verdict != COMMAND_RUN) continue;
        EXPECT_EQ(given.action, c.action);
        EXPECT_EQ(given.warn_only, c.warn_only);
        EXPECT_EQ(given.power, c.power);
        EXPECT_EQ(given.cancel, c.cancel);
        EXPECT_EQ(given.delay, c.delay);
        EXPECT_EQ(given.time, c.time);
        EXPECT_EQ(given.message, c.message);
    }
}

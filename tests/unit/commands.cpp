// The pure logic of the companion commands: shutdown's time forms and
// warning marks, the /proc stat and mountinfo readers of the final step and
// its order of unmounting, the run-level record, the logged-in lines, and
// the telinit name in the role choice.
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
    std::string text = warning_text("box", 0, POWER_REBOOT, 600, "new disk\nback soon", false);
    EXPECT_NE(text.find("Broadcast message from root@box"), std::string::npos) << text;
    EXPECT_NE(text.find("The system is going down for reboot in 10 minutes!\r\n"), std::string::npos) << text;
    // Every line ends with "\r\n", whatever state the terminal is in.
    EXPECT_NE(text.find("new disk\r\nback soon\r\n"), std::string::npos) << text;
    EXPECT_NE(warning_text("box", 0, POWER_HALT, 0, "", true).find("The system shutdown has been cancelled."),
              std::string::npos);
    EXPECT_EQ(level0_action("HALT"), POWER_HALT);
    EXPECT_EQ(level0_action("POWEROFF"), POWER_OFF);
    EXPECT_EQ(level0_action(nullptr), POWER_OFF);
}

TEST(FinalStepParsing, ProcStatLines) {
    proc_entry e;
    // A command name with blanks and parentheses; the fields count from the last ')'.
    ASSERT_TRUE(parse_proc_stat("4711 (my (odd) name) S 1 4711 4711 0 -1 4194560 120 0 0 0", &e));
    EXPECT_EQ(e.pid, 4711);
    EXPECT_EQ(e.ppid, 1);
    EXPECT_EQ(e.state, 'S');
    EXPECT_FALSE(e.kernel_thread);
    ASSERT_TRUE(parse_proc_stat("12 (kworker/0:1) I 2 0 0 0 -1 69238880 0 0", &e));
    EXPECT_TRUE(e.kernel_thread);
    EXPECT_EQ(e.state, 'I');
    EXPECT_FALSE(parse_proc_stat("garbage", &e));
    EXPECT_FALSE(parse_proc_stat("5 (x) S 1 2", &e));
}

// The processes of this very test: itself and its parents are never among
// those to stop, and pid 1 is not either.
TEST(FinalStepParsing, SparesItselfItsParentsAndPidOne) {
    std::vector<int> targets = processes_to_stop("/proc");
    for (int pid : targets) {
        EXPECT_NE(pid, 1);
        EXPECT_NE(pid, (int)getpid());
        EXPECT_NE(pid, (int)getppid());
    }
}

TEST(FinalStepParsing, MountinfoAndUnmountOrder) {
    const char text[] =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:5 / /proc rw,nosuid - proc proc rw\n"
        "24 22 0:6 / /mnt/my\\040disk rw - ext4 /dev/sdb1 rw\n"
        "25 24 0:7 / /mnt/my\\040disk/deep/er rw - tmpfs tmpfs rw\n"
        "26 22 0:8 / /run rw shared:5 master:1 - tmpfs tmpfs rw\n"
        "27 26 0:9 / /run/a rw - tmpfs one rw\n"
        "28 26 0:10 / /run/a rw - tmpfs two rw\n"
        "broken line\n";
    std::vector<mount_entry> mounts = parse_mountinfo(text);
    ASSERT_EQ(mounts.size(), 7u);
    EXPECT_EQ(mounts[2].point, "/mnt/my disk");
    EXPECT_EQ(mounts[2].type, "ext4");
    EXPECT_EQ(mounts[2].source, "/dev/sdb1");
    EXPECT_EQ(mounts[4].type, "tmpfs");   // optional fields skipped
    std::vector<std::string> order;
    for (const mount_entry &m : unmount_order(mounts)) order.push_back(m.point + (m.source == "two" ? "#2" : ""));
    // Deepest first; of two stacked at one point the upper (later) first;
    // the root last.
    std::vector<std::string> expected = {"/mnt/my disk/deep/er", "/run/a#2", "/run/a", "/mnt/my disk", "/run", "/proc", "/"};
    EXPECT_EQ(order, expected);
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

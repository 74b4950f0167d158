// The pure parts of the way down: the /proc stat reader, which processes
// the final step ends, the mountinfo reader and the order of unmounting by
// the mount tree, the reboot(2) command of each action, and pid 1's choice
// to finish the way down itself.
#include <gtest/gtest.h>

#include <sys/reboot.h>

#include <string>
#include <vector>

#include "control/way_down.h"
#include "down/down.h"
#include "tests/support/entries.h"

namespace {

TEST(DownStat, FieldsCountFromTheLastParenthesis) {
    struct {
        std::string text;
        bool ok;
        int pid, ppid;
        char state;
        bool kernel;
    } cases[] = {
        {"4711 (my (odd) name) S 1 4711 4711 0 -1 4194560 120 0 0 0", true, 4711, 1, 'S', false},
        // A name that holds a newline and a ") R 2" of its own.
        {std::string("77 (hid\nden) R 2 (x) Z 5 5 5 0 -1 4194560 0\n"), true, 77, 5, 'Z', false},
        {"12 (kworker/0:1) I 2 0 0 0 -1 69238880 0 0", true, 12, 2, 'I', true},
        {"garbage", false, 0, 0, 0, false},
        {"5 (x) S 1 2", false, 0, 0, 0, false},
        {"x5 (x) S 1 2 3 4 5 6 7", false, 0, 0, 0, false},
    };
    for (const auto &c : cases) {
        down_stat s = {};
        ASSERT_EQ(down_parse_stat(c.text.data(), c.text.size(), &s), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(s.pid, c.pid) << c.text;
        EXPECT_EQ(s.ppid, c.ppid) << c.text;
        EXPECT_EQ(s.state, c.state) << c.text;
        EXPECT_EQ(s.kernel_thread, c.kernel) << c.text;
    }
}

TEST(DownStat, TargetsAreLiveUserProcessesButPidOne) {
    struct {
        down_stat stat;
        bool target;
    } cases[] = {
        {{300, 1, 'S', false}, true},   {{300, 299, 'D', false}, true}, {{1, 0, 'S', false}, false},
        {{2, 0, 'S', false}, false},    {{40, 2, 'I', false}, false},   {{41, 7, 'S', true}, false},
        {{300, 1, 'Z', false}, false},  {{300, 1, 'X', false}, false},
    };
    for (const auto &c : cases) EXPECT_EQ(down_is_target(c.stat), c.target) << c.stat.pid << c.stat.state;
}

std::vector<std::string> points_in_order(std::string text) {
    down_mount mounts[16];
    int count = down_parse_mountinfo(text.data(), text.size(), mounts, 16);
    int order[16];
    down_unmount_order(mounts, count, order);
    std::vector<std::string> points;
    for (int i = 0; i < count; i++) points.push_back(std::string(mounts[order[i]].point) + "#" + std::to_string(mounts[order[i]].id));
    return points;
}

TEST(DownMounts, ParsedInPlace) {
    std::string text =
        "22 1 8:1 / / ro,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "24 22 0:6 / /mnt/my\\040disk rw,nosuid shared:5 master:1 - ext4 /dev/sdb1 rw\n"
        "broken line\n"
        "25 24 0:7 / relative rw - tmpfs tmpfs rw\n"
        "26 22 0:8 / /run rw - tmpfs tmpfs rw";   // no newline at the end
    down_mount mounts[8];
    ASSERT_EQ(down_parse_mountinfo(text.data(), text.size(), mounts, 8), 3);
    EXPECT_STREQ(mounts[0].point, "/");
    EXPECT_TRUE(mounts[0].read_only);
    EXPECT_STREQ(mounts[1].point, "/mnt/my disk");
    EXPECT_STREQ(mounts[1].type, "ext4");
    EXPECT_EQ(mounts[1].parent, 22);
    EXPECT_FALSE(mounts[1].read_only);
    EXPECT_STREQ(mounts[2].point, "/run");
    EXPECT_STREQ(mounts[2].type, "tmpfs");
    // The capacity holds.
    std::string again = "22 1 8:1 / / rw - ext4 a rw\n23 22 8:1 / /a rw - ext4 a rw\n";
    EXPECT_EQ(down_parse_mountinfo(again.data(), again.size(), mounts, 1), 1);
}

TEST(DownMounts, ChildrenBeforeTheirParentsByTheTree) {
    // /srv/data/disk sits on the first /srv; a second /srv was mounted over
    // the first, so the path of /srv/data/disk now leads into the upper one.
    // By path the disk is the deepest; by the tree the upper /srv (a child
    // of the first, mounted later) must go before the disk can be reached.
    EXPECT_EQ(points_in_order("22 1 8:1 / / rw - ext4 a rw\n"
                              "30 22 0:30 / /srv rw - tmpfs t rw\n"
                              "31 30 0:31 / /srv/data/disk rw - tmpfs t rw\n"
                              "32 30 0:32 / /srv rw - tmpfs t rw\n"
                              "23 22 0:5 / /proc rw - proc proc rw\n"
                              "33 23 0:33 / /proc/sys/fs/binfmt_misc rw - binfmt_misc b rw\n"),
              (std::vector<std::string>{"/proc/sys/fs/binfmt_misc#33", "/srv#32", "/srv/data/disk#31", "/proc#23",
                                        "/srv#30", "/#22"}));
    // Ids need not grow with the line; a parent listed after its child
    // still comes after it, and a loop in a broken table ends.
    EXPECT_EQ(points_in_order("40 22 0:40 / /a/b rw - tmpfs t rw\n"
                              "22 1 8:1 / / rw - ext4 a rw\n"
                              "5 22 0:41 / /a rw - tmpfs t rw\n"
                              "41 5 0:42 / /a/c rw - tmpfs t rw\n"
                              "60 61 0:1 / /x rw - tmpfs t rw\n"
                              "61 60 0:1 / /x/y rw - tmpfs t rw\n")
                  .size(),
              6u);
    EXPECT_EQ(points_in_order("22 1 8:1 / / rw - ext4 a rw\n"
                              "41 5 0:42 / /a/c rw - tmpfs t rw\n"
                              "5 22 0:41 / /a rw - tmpfs t rw\n")[0],
              "/a/c#41");
}

TEST(DownPower, EachActionItsOwnKernelCommand) {
    EXPECT_EQ(down_reboot_command(DOWN_HALT), (int)RB_HALT_SYSTEM);
    EXPECT_EQ(down_reboot_command(DOWN_POWER_OFF), (int)RB_POWER_OFF);
    EXPECT_EQ(down_reboot_command(DOWN_RESTART), (int)RB_AUTOBOOT);
    EXPECT_EQ(down_level0_action("HALT"), DOWN_HALT);
    EXPECT_EQ(down_level0_action("POWEROFF"), DOWN_POWER_OFF);
    EXPECT_EQ(down_level0_action("halt"), DOWN_POWER_OFF);
    EXPECT_EQ(down_level0_action(nullptr), DOWN_POWER_OFF);
}

TEST(WayDown, OnlyLevelsZeroAndSixWhenTheTableCannotEndThem) {
    struct {
        int level, present, unrunnable, needed;
    } cases[] = {
        {'0', 0, 0, 1}, {'6', 0, 0, 1}, {'0', 1, 1, 1}, {'6', 1, 2, 1},
        // A table with no entry (or only runnable ones) for the level keeps it.
        {'0', 1, 0, 0}, {'6', 1, 0, 0},
        {'3', 0, 0, 0}, {'1', 1, 1, 0}, {'S', 0, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(way_down_needed(c.level, c.present, c.unrunnable), c.needed)
            << (char)c.level << " " << c.present << " " << c.unrunnable;
}

int runnable_unless_missing(const char *command) { return strstr(command, "missing") == nullptr; }

TEST(WayDown, CountsAndWaitsForTheLevelsEntriesOnly) {
    service_entry *list = nullptr, **tail = &list;
    auto add = [&](service_entry *e) {
        *tail = e;
        tail = &e->next;
        return e;
    };
    service_entry *stop = add(make_entry("rc", "06", ACT_WAIT, "/etc/rc.down"));
    add(make_entry("d0", "0", ACT_WAIT, "/sbin/missing poweroff"));
    service_entry *log = add(make_entry("lg", "0", ACT_RESPAWN, "/usr/bin/missing-logger"));
    add(make_entry("t3", "3", ACT_ONCE, "/sbin/missing"));
    add(make_entry("pf", "0", ACT_POWERFAIL, "/sbin/missing"));
    service_entry *once = add(make_entry("o6", "6", ACT_ONCE, "/bin/true"));

    EXPECT_EQ(count_unrunnable(list, '0', runnable_unless_missing), 2);   // d0 and the respawn line
    EXPECT_EQ(count_unrunnable(list, '6', runnable_unless_missing), 0);
    EXPECT_EQ(count_unrunnable(list, '3', runnable_unless_missing), 1);

    // Not started yet, then running, then ended; the respawn line never counts.
    EXPECT_FALSE(way_down_ready(list, '0'));
    for (service_entry *e = list; e; e = e->next) e->flags = ENTRY_DONE;
    stop->flags = ENTRY_DONE | ENTRY_RUNNING | ENTRY_WAITING;
    EXPECT_FALSE(way_down_ready(list, '0'));
    EXPECT_FALSE(way_down_ready(list, '6'));
    stop->flags = ENTRY_DONE;
    log->flags = ENTRY_DONE | ENTRY_RUNNING;
    EXPECT_TRUE(way_down_ready(list, '0'));
    once->flags = ENTRY_DONE | ENTRY_RUNNING;
    EXPECT_FALSE(way_down_ready(list, '6'));
    free_entries(&list);
}

TEST(WayDown, ProgramsOfCommands) {
    struct {
        const char *command;
        int runnable;
    } cases[] = {
        {"/bin/sh -c true", 1},
        {"+/bin/sh", 1},
        {"sh -c true", 1},                                  // found on the PATH
        {"/no/such/velmora-down poweroff", 0},
        {"no-such-program-anywhere now", 0},
        {"/no/such/velmora-down poweroff >/dev/console 2>&1", 0},   // through the shell
        {"echo $HOME; /no/such/thing", 1},                  // the shell decides what runs
        {"/etc", 0},                                        // not a program
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(command_runnable(c.command), c.runnable) << c.command;
}

}  // namespace

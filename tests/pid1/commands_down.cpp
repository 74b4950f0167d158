// The last step of levels 0 and 6 (velmora-down) on a real pid 1, in a
// root of fresh mounts only (tests/sandbox/fresh_root.h tells why): it
// ends a process tree that is no entry of the table, one member ignoring
// TERM; it unmounts nested tmpfs mounts deepest first and leaves the root
// read-only; with a word it ends pid 1 the way the kernel ends a machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sstream>
#include <utmp.h>

#include "tests/support/records.h"
#include "tests/sandbox/fresh_root.h"

#ifndef VELMORA_DOWN_BINARY
#error "VELMORA_DOWN_BINARY names the final step under test"
#endif

namespace {

// Orphans of pid 1 that no table entry knows: a loop that ignores TERM (so
// does its sleep) and a plain one. pid 1 leaves them alone on a level
// change; only the final step ends them.
const char TREE_SCRIPT[] =
    "#!/bin/sh\n"
    "(trap '' TERM; while :; do sleep 1; done) &\n"
    "(while :; do sleep 1; done) &\n"
    "echo tree-up\n";

// A level request as the wire carries it (magic, opcode, level, delay, data).
std::string level_request(char level) {
    std::string bytes(384, '\0');
    uint32_t magic = 0x03091969;
    int32_t opcode = 1, value = level, delay = 2;
    memcpy(&bytes[0], &magic, 4);
    memcpy(&bytes[4], &opcode, 4);
    memcpy(&bytes[8], &value, 4);
    memcpy(&bytes[12], &delay, 4);
    return bytes;
}

std::string env_request(const std::string &assignment) {
    std::string bytes(384, '\0');
    uint32_t magic = 0x03091969;
    int32_t opcode = 6;
    memcpy(&bytes[0], &magic, 4);
    memcpy(&bytes[4], &opcode, 4);
    bytes.replace(16, assignment.size(), assignment);
    return bytes;
}

void lay_out(fresh_root &root, const std::string &table) {
    root.program(VELMORA_INIT_BINARY, "/sbin/init");
    root.program(VELMORA_DOWN_BINARY, "/sbin/velmora-down");
    root.program("/bin/sh", "/bin/sh");
    root.program("/bin/sleep", "/bin/sleep");
    root.text("/bin/tree", TREE_SCRIPT, 0755);
    root.text("/etc/inittab", table);
    root.text("/var/log/wtmp", "");
    root.directory("/run");
    root.link("../run", "/var/run");
    root.directory("/tmp");
    root.tmpfs("/dev");
    // No device node can be made here; the shell only reads it empty.
    root.text("/dev/null", "", 0666);
    root.tmpfs("/mnt/outer");
    root.tmpfs("/mnt/outer/inner");
}

// Boots and checks, before anything else happens, that no mount of the
// host is in reach: the final step must never see one.
void boot_checked(fresh_root &root) {
    ASSERT_TRUE(root.boot()) << root.failure();
    std::string wrong = root.host_free();
    ASSERT_EQ(wrong, "") << root.mountinfo();
    ASSERT_TRUE(root.wait_console("tree-up")) << root.console();
}

bool mounted(const std::string &mountinfo, const std::string &point) {
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, at;
        fields >> id >> parent >> dev >> root >> at;
        if (at == point) return true;
    }
    return false;
}

std::string options_of(const std::string &mountinfo, const std::string &point) {
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, at, options;
        fields >> id >> parent >> dev >> root >> at >> options;
        if (at == point) return options;
    }
    return "";
}

size_t sleepers(const fresh_root &root) {
    std::vector<std::string> commands = root.commands();
    return std::count_if(commands.begin(), commands.end(),
                         [](const std::string &c) { return c.find("sleep") != std::string::npos; });
}

}  // namespace

// Without a word the step stops after the sync, so the result can be read
// off the still running pid 1: only it is left, the tmpfs mounts are gone
// (the inner one first), /proc is gone, / is read-only.
TEST(FinalStep, EndsEveryProcessAndUnmountsDeepestFirst) {
    fresh_root root;
    lay_out(root,
            "id:3:initdefault:\n"
            "t1:3:once:/bin/tree\n"
            "d4:4:wait:/sbin/velmora-down -t 2\n");
    ASSERT_NO_FATAL_FAILURE(boot_checked(root));
    ASSERT_TRUE(fresh_root_wait([&] { return sleepers(root) >= 2; })) << root.console();
    ASSERT_TRUE(root.write_channel(level_request('4')));

    ASSERT_TRUE(root.wait_console("file systems synced", 60)) << root.console();
    std::string console = root.console();
    EXPECT_NE(console.find("sending TERM to"), std::string::npos) << console;
    // The loop that ignores TERM outlives the 2 seconds and is killed.
    EXPECT_NE(console.find("sending KILL to"), std::string::npos) << console;
    size_t inner = console.find("unmounted /mnt/outer/inner"), outer = console.find("unmounted /mnt/outer\n");
    ASSERT_NE(inner, std::string::npos) << console;
    ASSERT_NE(outer, std::string::npos) << console;
    EXPECT_LT(inner, outer) << console;
    // Tried in the order of the tree, the outer mount is never in the way:
    // the first try of it, after the inner one, succeeds.
    EXPECT_EQ(console.find("/mnt/outer is still mounted"), std::string::npos) << console;
    EXPECT_NE(console.find("remounted / read-only"), std::string::npos) << console;

    std::string table = root.mountinfo();
    EXPECT_FALSE(mounted(table, "/mnt/outer/inner")) << table;
    EXPECT_FALSE(mounted(table, "/mnt/outer")) << table;
    EXPECT_FALSE(mounted(table, "/proc")) << table;
    std::string root_options = options_of(table, "/");
    EXPECT_EQ(root_options.rfind("ro", 0), 0u) << table;
    // pid 1 alone is left (the step itself has ended by now or is a zombie).
    EXPECT_TRUE(fresh_root_wait([&] { return root.commands().size() == 1; }, 10)) << ::testing::PrintToString(root.commands());
    EXPECT_EQ(sleepers(root), 0u);
}

// The whole way down: the kernel ends pid 1 of a namespace by SIGINT for a
// power off or halt and by SIGHUP for a restart, after the step wrote the
// shutdown record.
TEST(FinalStep, WithAWordEndsPidOneAsTheKernelEndsAMachine) {
    struct {
        const char *variable;   // sent before the level, or null
        char level;
        int signal;
    } cases[] = {
        {nullptr, '0', SIGINT},
        {"INIT_HALT=HALT", '0', SIGINT},
        {nullptr, '6', SIGHUP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("level ") + c.level + (c.variable ? std::string(" with ") + c.variable : ""));
        fresh_root root;
        lay_out(root,
                "id:3:initdefault:\n"
                "t1:3:once:/bin/tree\n"
                "l0:0:wait:/sbin/velmora-down -t 1 poweroff\n"
                "l6:6:wait:/sbin/velmora-down -t 1 reboot\n");
        ASSERT_NO_FATAL_FAILURE(boot_checked(root));
        if (c.variable) {
            ASSERT_TRUE(root.write_channel(env_request(c.variable)));
        }
        ASSERT_TRUE(root.write_channel(level_request(c.level)));
        int end = root.wait_end(60);
        ASSERT_EQ(end, 128 + c.signal) << root.console();
        std::string console = root.console();
        const char *said = c.level == '6' ? "restarting" : c.variable ? "halting" : "powering off";
        EXPECT_NE(console.find(std::string("velmora-down: ") + said), std::string::npos) << console;
        std::vector<test_records::account_record> records = test_records::parse_records(root.kept_wtmp());
        ASSERT_FALSE(records.empty());
        const test_records::account_record &last = records.back();
        EXPECT_EQ(last.type, RUN_LVL);
        EXPECT_EQ(last.user, "shutdown");
        EXPECT_EQ(last.id, "~~");
        EXPECT_EQ(last.line, "~");
    }
}

// Started by anything but pid 1 and without -f, the step refuses and
// touches nothing.
TEST(FinalStep, RefusesWhenItsParentIsNotPidOne) {
    fresh_root root;
    lay_out(root,
            "id:3:initdefault:\n"
            "t1:3:once:/bin/tree\n"
            "r4:4:wait:/bin/sh -c '/sbin/velmora-down; echo refused=$?'\n");
    ASSERT_NO_FATAL_FAILURE(boot_checked(root));
    ASSERT_TRUE(fresh_root_wait([&] { return sleepers(root) >= 2; })) << root.console();
    ASSERT_TRUE(root.write_channel(level_request('4')));
    ASSERT_TRUE(root.wait_console("refused=1")) << root.console();
    EXPECT_NE(root.console().find("refusing to run"), std::string::npos) << root.console();
    EXPECT_GE(sleepers(root), 2u);
    EXPECT_TRUE(mounted(root.mountinfo(), "/mnt/outer/inner"));
    EXPECT_EQ(root.console().find("sending TERM"), std::string::npos);
}

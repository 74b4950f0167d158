// The system log before the logger starts, with velmora as pid 1: the stock
// table's early-log line holds /dev/log, what pid 1, a script and the
// runner's level entry log is kept, and once a logger's socket is at the
// path every message reaches it once, in its order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/host_files.h"

namespace {

// Run by pid 1 first: the sandbox's log socket is put aside (the logger
// that "starts" later), so that nothing listens on /dev/log, then the
// stock table's early-log line runs.
const char SETUP[] = R"SH(#!/bin/sh
set -e
exec 2>> /run/setup.log
: > /run/testlog
mount --bind /dev/log /run/testlog
umount /dev/log
rm -f /dev/log
echo setup done >> /run/setup.log
)SH";

// The stock table's line that holds the log's socket, with the tool where
// the test put it.
std::string stock_early_log_line() {
    std::string table = read_host_file(VELMORA_STOCK_DIR "/inittab");
    size_t at = table.find("\nel::sysinit:/usr/sbin/velmora early-log\n");
    if (at == std::string::npos) return "";
    return "el::sysinit:/test/velmora early-log\n";
}

size_t index_of(const std::vector<std::string> &lines, const std::string &part) {
    return static_cast<size_t>(std::find_if(lines.begin(), lines.end(),
                                            [&](const std::string &l) { return l.find(part) != std::string::npos; }) -
                               lines.begin());
}

int count_of(const std::vector<std::string> &lines, const std::string &part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string &l) { return l.find(part) != std::string::npos; }));
}

}  // namespace

TEST(EarlyLog, WhatIsLoggedBeforeTheLoggerReachesIt) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    std::string early = stock_early_log_line();
    ASSERT_FALSE(early.empty()) << "the stock table has no early-log line";
    sandbox box;
    box.write("/test/velmora", read_host_file(VELMORA_ADMIN_BINARY), 0755);
    box.script("/etc/velmora-test-setup", SETUP);
    box.inittab("id:2:initdefault:\nsu::sysinit:/etc/velmora-test-setup\n" + early +
                "lg::sysinit:/usr/bin/logger -t early 'before the level'\n"
                "l2:2:once:/usr/bin/logger -t late 'in level 2'\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return box.read("/run/setup.log").find("setup ") != std::string::npos; }, 60))
        << box.console();
    ASSERT_NE(box.read("/run/setup.log").find("setup done"), std::string::npos) << box.read("/run/setup.log");

    // Kept in the spool (on /var when it can be written, else /run) while
    // no logger listens; none of it reached the log.
    auto spool = [&] { return box.read("/var/lib/velmora/log-spool") + box.read("/run/velmora/log-spool"); };
    ASSERT_TRUE(sandbox::wait_for([&] { return spool().find("in level 2") != std::string::npos; }, 30))
        << spool() << box.console();
    std::vector<std::string> log = box.syslog();
    EXPECT_EQ(count_of(log, "before the level"), 0);
    EXPECT_EQ(count_of(log, "in level 2"), 0);

    // A logger starts and binds its own socket at the path.
    sandbox_result logger =
        box.run({"/bin/sh", "-c", "rm /dev/log && : > /dev/log && mount --bind /run/testlog /dev/log"});
    ASSERT_EQ(logger.status, 0) << logger.err;
    ASSERT_TRUE(box.wait_syslog("in level 2", 30)) << box.console();
    ASSERT_TRUE(sandbox::wait_for([&] { return spool().empty(); }, 30)) << spool();
    EXPECT_EQ(box.run({"/usr/bin/logger", "-t", "after", "once it runs"}).status, 0);
    ASSERT_TRUE(box.wait_syslog("once it runs", 30));
    log = box.syslog();
    std::string all;
    for (const std::string &l : log) all += l + "\n";
    // Each once, in the order sent: the script's line, pid 1's entry into
    // the level, the level's entry; then what came after.
    for (const char *part : {"before the level", "Entering runlevel: 2", "in level 2", "once it runs"})
        EXPECT_EQ(count_of(log, part), 1) << part << "\n" << all;
    EXPECT_LT(index_of(log, "before the level"), index_of(log, "Entering runlevel: 2")) << all;
    EXPECT_LT(index_of(log, "Entering runlevel: 2"), index_of(log, "in level 2")) << all;
    EXPECT_LT(index_of(log, "in level 2"), index_of(log, "once it runs")) << all;
}

// Resources that run out under pid 1: fork refused by a pids cgroup around
// it, and memory refused by an address-space limit set on it from outside.
// Either way pid 1 reports, waits, retries and, once the resource is back,
// carries on without losing an entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/fault_support.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;
using namespace fault_test;

namespace {

const char FORK_TABLE[] =
    "id:3:initdefault:\n"
    "k:34:respawn:/bin-test/life keep\n"
    "o1:4:once:/bin-test/note ran o1\n"
    "o2:4:once:/bin-test/note ran o2\n"
    "o3:4:once:/bin-test/note ran o3\n"
    "r4:4:respawn:/bin-test/life r4\n";

std::vector<std::string> sorted_lines(const sandbox &box, const std::string &inside) {
    std::vector<std::string> lines = lines_of(box, inside);
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

// While no fork can succeed, a level change leaves pid 1 retrying every
// five seconds with "cannot fork, retry.."; once forks work again every
// entry of the new level runs, each once, and the process that lived
// through it is the same.
TEST(ForkFault, RefusedForksAreRetriedUntilTheyWork) {
    REQUIRE_SANDBOX();
    pids_cgroup group;
    if (!group.usable()) GTEST_FAIL() << "cannot run here: " << group.missing();
    sandbox box;
    add_scripts(box);
    box.inittab(std::string(FORK_TABLE) + BARRIER_LINE);
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_process keep;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &keep));

    // pid 1 alone in the group, and nothing more allowed in it.
    ASSERT_TRUE(group.set_max("1"));
    ASSERT_TRUE(group.add(box.init_pid()));
    size_t mark = box.console_mark();
    sandbox_result r = box.run({"/sbin/init", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sandbox::wait_for([&] { return count_of(box.console(), "INIT: cannot fork, retry..", mark) >= 2; }, 60))
        << box.console().substr(mark);
    EXPECT_GE(group.refusals(), 2);
    EXPECT_TRUE(lines_of(box, "/tmp/ran").empty());
    EXPECT_TRUE(box.running());

    ASSERT_TRUE(group.set_max("max"));
    ASSERT_TRUE(wait_lines(box, "/tmp/ran", 3, 60)) << box.console().substr(mark);
    EXPECT_TRUE(wait_lines(box, "/tmp/r4", 1));
    // Settled: the once entries have ended and been reaped (a note is
    // written before its process ends), nothing ran twice, nothing was
    // lost, the old process stayed.
    EXPECT_TRUE(wait_gone(box, "note ran", 60)) << listing(box);
    EXPECT_TRUE(settle(box));
    EXPECT_EQ(sorted_lines(box, "/tmp/ran"), (std::vector<std::string>{"o1", "o2", "o3"}));
    EXPECT_EQ(lines_of(box, "/tmp/r4"), std::vector<std::string>{"start"});
    EXPECT_EQ(lines_of(box, "/tmp/keep"), std::vector<std::string>{"start"});
    // r4's shell notes its start before it becomes the sleep.
    EXPECT_TRUE(sandbox::wait_for([&] { return box.find("sleep 100000").size() == 2; }, 60)) << listing(box);
    bool keep_stayed = false;
    for (const sandbox_process &p : box.find("sleep 100000")) keep_stayed |= p.host_pid == keep.host_pid;
    EXPECT_TRUE(keep_stayed);
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) == 0; }, 60)) << listing(box);
}

namespace {

// A table far larger than what pid 1 has spare: many entries of a level
// never entered, and one of level 3 that shows the table was taken.
[[maybe_unused]] std::string large_table(int entries) {
    std::string table = "id:3:initdefault:\nk:3:respawn:/bin-test/life keep\n";
    const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < entries; i++) {
        char id[5] = {digits[i / (36 * 36 * 36) % 36], digits[i / (36 * 36) % 36], digits[i / 36 % 36], digits[i % 36], 0};
        table += std::string("q") + (id + 1) + ":5:once:/bin/true " + std::to_string(i) + "\n";
    }
    return table + "tk:3:once:/bin-test/note taken yes\n";
}

}  // namespace

// AddressSanitizer reserves its heap's address space up front (terabytes of
// it), so a limit on the address space no longer reaches malloc: the test
// exists only where pid 1 is built without it.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ADDRESS_LIMITS_REACH_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ADDRESS_LIMITS_REACH_MALLOC 0
#endif
#endif
#ifndef VELMORA_ADDRESS_LIMITS_REACH_MALLOC
#define VELMORA_ADDRESS_LIMITS_REACH_MALLOC 1
#endif

#if VELMORA_ADDRESS_LIMITS_REACH_MALLOC
using MemoryFault = sandbox_test;

// A re-read of a large table under an address-space limit just above what
// pid 1 uses: each allocation that fails reports "out of memory" and is
// tried again five seconds later; once the limit is lifted the load ends
// and the new table is in force.
TEST_F(MemoryFault, ExhaustedMemoryIsReportedAndWaitedOut) {
    add_scripts(box);
    box.inittab("id:3:initdefault:\nk:3:respawn:/bin-test/life keep\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    ASSERT_TRUE(wait_lines(box, "/tmp/keep", 1));

    long used_kib = status_kib(box.init_pid(), "VmSize");
    ASSERT_GT(used_kib, 0);
    ASSERT_LT(used_kib, 1L << 30) << "pid 1 reserves its address space up front: the limit cannot reach malloc";
    ASSERT_TRUE(set_address_limit(box.init_pid(), (rlim_t)(used_kib + 256) * 1024));
    box.inittab(large_table(20000));
    size_t mark = box.console_mark();
    box.signal(SIGHUP);
    bool reported = sandbox::wait_for([&] { return count_of(box.console(), "INIT: out of memory", mark) >= 2; }, 60);
    ASSERT_TRUE(set_address_limit(box.init_pid(), RLIM_INFINITY));
    ASSERT_TRUE(reported) << "VmSize " << used_kib << " kB, now " << status_kib(box.init_pid(), "VmSize")
                          << " kB\n" << box.console().substr(mark);
    EXPECT_TRUE(box.running());

    EXPECT_TRUE(wait_lines(box, "/tmp/taken", 1, 60)) << box.console().substr(mark);
    EXPECT_EQ(lines_of(box, "/tmp/keep"), std::vector<std::string>{"start"});
    sandbox_result q = box.run({"/sbin/init", "q"});
    EXPECT_EQ(q.status, 0) << q.err;
}
#endif

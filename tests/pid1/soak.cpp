// A bounded run of churn against a real pid 1: respawn entries that end at
// random, a level switch every second, table re-reads, variable requests,
// bursts of orphans and a re-exec every minute. Afterwards nothing may be
// left behind: no zombie, no extra descriptor in pid 1, no memory growth
// past 64 KiB after the warm-up, and no process that is neither an entry's
// nor a known orphan. VELMORA_SOAK_SECONDS sets the length of the churn
// (20 seconds by default; CI runs 180). Prints its figures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fault_support.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"
#include "base/version.h"

using namespace table_sandbox;
using namespace fault_test;

namespace {

const char RELOADING[] = "INIT: version " VELMORA_VERSION " reloading";
const char ORPHAN_MARK[] = "sleep 0.0";
constexpr int WARM_UP_SECONDS = 15;   // or half the run, when shorter
constexpr int FIRST_REEXEC_SECOND = 5;
constexpr long MEMORY_GROWTH_LIMIT_KIB = 64;

// Lives 13 to 32 seconds, chosen by its pid, so exits fall at random
// moments and stay under the respawn-rate limit.
const char RANDOM_LIFE_SCRIPT[] = "#!/bin/sh\nexec /bin/sleep $(( $$ % 20 + 13 ))\n";
const char ORPHANS_SCRIPT[] =
    "#!/bin/sh\n"
    "i=0; while [ $i -lt 50 ]; do ( /bin/sleep 0.0$((i % 10)) & ); i=$((i+1)); done\n";

const char SOAK_TABLE[] =
    "id:3:initdefault:\n"
    "r1:23:respawn:/bin-test/random-life\n"
    "r2:23:respawn:/bin-test/random-life\n"
    "r3:23:respawn:/bin-test/random-life\n"
    "r4:23:respawn:/bin-test/random-life\n"
    "r5:23:respawn:/bin-test/random-life\n"
    "o2:2:once:/bin/true\n"
    "k3:3:once:/bin/sleep 1.5\n"
    "w3:3:wait:/bin/sleep 0.05\n";

int soak_seconds() {
    const char *value = getenv("VELMORA_SOAK_SECONDS");
    int n = value ? atoi(value) : 0;
    return n > 0 ? n : 20;
}

void client(sandbox &box, const std::vector<std::string> &words, int *failures) {
    std::vector<std::string> argv = {"/sbin/init"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (box.run(argv).status != 0) (*failures)++;
}

// The pids of entry processes that have a start record and no end record.
std::set<int> open_entry_pids(const sandbox &box) {
    std::map<int, int> open;
    for (const test_records::account_record &r : test_records::read_records(box.wtmp_path())) {
        if (r.type == INIT_RECORD) open[r.pid]++;
        if (r.type == DEAD_RECORD && open.count(r.pid) && --open[r.pid] == 0) open.erase(r.pid);
    }
    std::set<int> pids;
    for (const auto &item : open) pids.insert(item.first);
    return pids;
}

// Bytes written to the control FIFO that pid 1 has not read yet.
int unread_requests(const sandbox &box) {
    int fd = open(box.initctl_path().c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return -1;
    int pending = -1;
    if (ioctl(fd, FIONREAD, &pending) != 0) pending = -1;
    close(fd);
    return pending;
}

}  // namespace

TEST(Soak, ChurnLeavesNothingBehind) {
    REQUIRE_SANDBOX();
    const int seconds = soak_seconds();
    sandbox box;
    add_scripts(box);
    box.script("/bin-test/random-life", RANDOM_LIFE_SCRIPT);
    box.script("/bin-test/orphans", ORPHANS_SCRIPT);
    box.inittab(std::string(SOAK_TABLE) + BARRIER_LINE);
    // Under the address sanitizer freed memory waits in a quarantine of up
    // to 256 MB, which would show as growth; pid 1 (and every image it
    // re-executes) runs without it here.
    const char *sanitizer_options = getenv("ASAN_OPTIONS");
    const std::string saved_options = sanitizer_options ? sanitizer_options : "";
    setenv("ASAN_OPTIONS", (saved_options + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    boot_level_three(box);
    if (sanitizer_options) setenv("ASAN_OPTIONS", saved_options.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(settle(box));
    const pid_t init = box.init_pid();
    const std::vector<int> fds_at_start = descriptors_of(init);

    int failed_requests = 0, level_switches = 0, rereads = 0, variable_requests = 0, orphan_bursts = 0;
    int reexecs = 0, reloads_seen = 0;
    long warm_anon_kib = -1, warm_rss_kib = -1, warm_data_kib = -1;
    auto start = std::chrono::steady_clock::now();
    for (int second = 0; second < seconds; second++) {
        // One second of work per step; the step waits out the rest of it.
        auto step_end = start + std::chrono::seconds(second + 1);
        client(box, {"-t", "0", second % 2 ? "3" : "2"}, &failed_requests);
        level_switches++;
        if (second % 3 == 0) {
            client(box, {"q"}, &failed_requests);
            rereads++;
        }
        if (second % 7 == 3) box.signal(SIGHUP);
        if (second % 2 == 0) {
            client(box, {"-e", "INIT_SOAK=" + std::to_string(second), "-e", "INIT_OTHER"}, &failed_requests);
            variable_requests++;
        }
        if (second % 5 == 1) {
            box.spawn({"/bin-test/orphans"});
            orphan_bursts++;
        }
        if (second % 60 == FIRST_REEXEC_SECOND) {
            size_t mark = box.console_mark();
            client(box, {"U"}, &failed_requests);
            reexecs++;
            if (box.wait_console(RELOADING, 30, mark)) reloads_seen++;
        }
        ASSERT_TRUE(box.running()) << "pid 1 ended at second " << second;
        if (second == std::min(WARM_UP_SECONDS, seconds / 2)) {
            warm_anon_kib = status_kib(init, "RssAnon");
            warm_rss_kib = status_kib(init, "VmRSS");
            warm_data_kib = status_kib(init, "VmData");
        }
        std::this_thread::sleep_until(step_end);
    }

    // Settle: every request read, back in level 3, orphans gone, every
    // exit processed.
    client(box, {"-t", "0", "3"}, &failed_requests);
    EXPECT_TRUE(sandbox::wait_for([&] { return unread_requests(box) == 0; }, 120)) << unread_requests(box) << " bytes";
    EXPECT_TRUE(wait_gone(box, ORPHAN_MARK, 60)) << listing(box);
    ASSERT_TRUE(settle(box));
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) == 0; }, 60)) << listing(box);
    ASSERT_TRUE(settle(box));
    std::vector<int> fds_at_end;
    sandbox::wait_for([&] { return (fds_at_end = descriptors_of(init)) == fds_at_start; }, 10);
    const long end_rss_kib = status_kib(init, "VmRSS");
    const long end_anon_kib = status_kib(init, "RssAnon");
    const long end_data_kib = status_kib(init, "VmData");

    // Every process left is an entry's (an open start record) or an orphan.
    // The level's respawn entries go on ending and starting again, and
    // each exit is reaped, then accounted a pass later, each start
    // accounted just after its fork: a look at one instant may fall
    // between the two, so the state is looked at until it holds. A lost
    // or unaccounted process stays so.
    int zombies = 0;
    std::set<int> entry_pids;
    std::vector<std::string> unaccounted, lost_exits;
    sandbox::wait_for(
        [&] {
            std::vector<sandbox_process> now = box.processes();
            entry_pids = open_entry_pids(box);
            unaccounted.clear();
            lost_exits.clear();
            zombies = 0;
            std::set<int> live;
            for (const sandbox_process &p : now) {
                live.insert(p.pid);
                zombies += p.state == 'Z';
            }
            // An entry's start with no end record whose process is gone: a lost exit.
            for (int pid : entry_pids)
                if (!live.count(pid)) lost_exits.push_back(std::to_string(pid));
            for (const sandbox_process &p : now) {
                if (p.pid == 1 || entry_pids.count(p.pid) || p.cmdline.find(ORPHAN_MARK) != std::string::npos)
                    continue;
                unaccounted.push_back(std::to_string(p.pid) + " " + p.state + " " + p.cmdline);
            }
            return zombies == 0 && unaccounted.empty() && lost_exits.empty();
        },
        30);

    EXPECT_TRUE(box.running());
    EXPECT_EQ(box.init_pid(), init);
    EXPECT_EQ(zombies, 0) << listing(box);
    EXPECT_EQ(fds_at_end, fds_at_start);
    EXPECT_TRUE(unaccounted.empty()) << testing::PrintToString(unaccounted);
    EXPECT_TRUE(lost_exits.empty()) << "started, not ended, gone: " << testing::PrintToString(lost_exits) << "\n"
                                    << listing(box);
    EXPECT_EQ(failed_requests, 0);
    EXPECT_EQ(reloads_seen, reexecs);
    // Pages of the program file that first run late are not growth.
    EXPECT_LT(end_anon_kib - warm_anon_kib, MEMORY_GROWTH_LIMIT_KIB)
        << "RssAnon " << warm_anon_kib << " kB after the warm-up, " << end_anon_kib << " kB at the end";

    printf("soak: %d s of churn: level switches %d, re-reads %d (+%d SIGHUP), variable requests %d, orphan bursts %d, "
           "re-execs %d (reloads seen %d), failed requests %d\n",
           seconds, level_switches, rereads, (seconds + 3) / 7, variable_requests, orphan_bursts, reexecs,
           reloads_seen, failed_requests);
    printf("soak: process starts %zu, ends %zu; processes left %zu (entries %zu), unaccounted %zu, zombies %d\n",
           test_records::of_type(test_records::read_records(box.wtmp_path()), INIT_RECORD).size(),
           test_records::of_type(test_records::read_records(box.wtmp_path()), DEAD_RECORD).size(),
           box.processes().size(), entry_pids.size(), unaccounted.size(), zombies);
    printf("soak: pid 1 fds at start %s, at end %s\n", testing::PrintToString(fds_at_start).c_str(),
           testing::PrintToString(fds_at_end).c_str());
    printf("soak: pid 1 after warm-up and at end: RssAnon %ld kB, %ld kB (%+ld kB); VmRSS %ld kB, %ld kB (%+ld kB); "
           "VmData %ld kB, %ld kB (%+ld kB)\n",
           warm_anon_kib, end_anon_kib, end_anon_kib - warm_anon_kib, warm_rss_kib, end_rss_kib, end_rss_kib - warm_rss_kib, warm_data_kib, end_data_kib,
           end_data_kib - warm_data_kib);
}

// Many re-execs in a row while respawn processes keep ending around them:
// nothing may be lost on the way, neither a child, nor an exit, nor a
// descriptor. Prints its figures; VELMORA_SOAK_REQUESTS sets the number of
// requests (200 by default).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fault_support.h"
#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "base/version.h"

namespace {

const char RELOADING[] = "\rINIT: version " VELMORA_VERSION " reloading\r\n";

using test_records::DEAD_RECORD;
using test_records::INIT_RECORD;

struct soak_entry {
    const char *id;
    const char *command;   // for the messages
};
// Short-lived ones of different lengths, so that exits fall at every point
// of a hand-over, and one that lives through all of them.
const soak_entry short_lived[] = {
    {"a", "true"},
    {"b", "sleep 0.002"},
    {"c", "sleep 0.005"},
    {"d", "sleep 0.011"},
    {"e", "sleep 0.023; exit 3"},
    {"f", "sleep 0.047"},
};
const char LONG_LIVED[] = "sleep 1000";

const char *const soak_table =
    "l:3:respawn:/bin/sleep 1000\n"
    "a:3:respawn:/bin/true\n"
    "b:3:respawn:/bin/sleep 0.002\n"
    "c:3:respawn:/bin/sleep 0.005\n"
    "d:3:respawn:/bin/sleep 0.011\n"
    "e:3:respawn:/bin/sh -c 'sleep 0.023; exit 3'\n"
    "f:3:respawn:/bin/sleep 0.047\n"
    "id:3:initdefault:\n";

using test_records::account_record;

// The wtmp records from record `from` on, read at their offsets.
std::vector<account_record> records_from(const sandbox &box, size_t from) {
    return test_records::read_records(box.wtmp_path(), from);
}

size_t record_count(const sandbox &box) { return test_records::record_count(box.wtmp_path()); }

int count_type(const std::vector<account_record> &records, int type) {
    return (int)std::count_if(records.begin(), records.end(), [&](const account_record &r) { return r.type == type; });
}

int requests_wanted() {
    const char *value = getenv("VELMORA_SOAK_REQUESTS");
    int n = value ? atoi(value) : 0;
    return n > 0 ? n : 200;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

using ReexecSoak = sandbox_test;

TEST_F(ReexecSoak, RequestsWhileRespawnProcessesEnd) {
    box.inittab(soak_table);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return box.find(LONG_LIVED).size() == 1; })) << box.console();
    const sandbox_process long_lived = box.find(LONG_LIVED)[0];
    const pid_t init = box.init_pid();
    const int requests = requests_wanted();
    const size_t records_before = record_count(box);
    const size_t console_before = box.console_mark();

    std::vector<double> milliseconds;
    for (int i = 0; i < requests; i++) {
        size_t mark = box.console_mark();
        auto start = std::chrono::steady_clock::now();
        sandbox_result r = box.run({"/sbin/init", "U"});
        // A fine poll of its own: the figure is the time to the new image's
        // first words, not the harness's polling step.
        bool reloaded = false;
        for (int tries = 0; tries < 30000 && !reloaded; tries++) {
            std::string text = box.console();
            reloaded = text.size() > mark && text.find(RELOADING, mark) != std::string::npos;
            if (!reloaded) usleep(1000);
        }
        auto end = std::chrono::steady_clock::now();
        ASSERT_EQ(r.status, 0) << "request " << i << ": " << r.err;
        ASSERT_TRUE(reloaded) << "request " << i << " was not followed by a reload\n" << box.console().substr(mark);
        ASSERT_TRUE(box.running()) << "pid 1 ended at request " << i;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    const std::vector<account_record> during = records_from(box, records_before);
    // What the new images said after the last one has begun is not part of
    // the soak: an entry may already be stopped by the rate limit there.
    const size_t console_after = box.console().rfind(RELOADING) + strlen(RELOADING);
    const std::string soak_console = box.console().substr(console_before, console_after - console_before);

    // Every short-lived entry is still served after the last hand-over: it
    // is launched until the respawn-rate limit stops it, which also lets
    // everything settle.
    std::vector<std::string> not_served;
    sandbox::wait_for(
        [&] {
            std::string later = box.console().substr(console_after);
            not_served.clear();
            for (const soak_entry &e : short_lived)
                if (later.find("Id \"" + std::string(e.id) + "\" respawning too fast") == std::string::npos)
                    not_served.push_back(std::string(e.id) + " (" + e.command + ")");
            return not_served.empty();
        },
        60);
    EXPECT_TRUE(not_served.empty()) << "no longer launched: " << testing::PrintToString(not_served);
    EXPECT_TRUE(sandbox::wait_for([&] { return box.processes().size() == 2; }));
    std::vector<sandbox_process> left = box.processes();
    std::string listing;
    for (const sandbox_process &p : left) listing += std::to_string(p.pid) + " " + p.state + " " + p.cmdline + "\n";
    EXPECT_EQ(left.size(), 2u) << "expected pid 1 and the long-lived process only:\n" << listing;
    int zombies_left = zombie_count(box);
    EXPECT_EQ(zombies_left, 0) << listing;
    std::vector<sandbox_process> long_now = box.find(LONG_LIVED);
    ASSERT_EQ(long_now.size(), 1u) << "the long-lived entry has " << long_now.size() << " processes";
    EXPECT_EQ(long_now[0].host_pid, long_lived.host_pid) << "the long-lived process was replaced";
    EXPECT_EQ(box.init_pid(), init);
    EXPECT_TRUE(box.running());
    // Every start of a short-lived process has exactly one end record: no
    // exit was lost in a hand-over, none was accounted twice.
    std::vector<std::string> unmatched;
    sandbox::wait_for([&] { return (unmatched = fault_test::unmatched_starts_and_ends(box, {"l"})).empty(); });
    EXPECT_TRUE(unmatched.empty()) << testing::PrintToString(unmatched);
    std::vector<int> fds;
    sandbox::wait_for([&] { return (fds = descriptors_of(init)) == RESTING_DESCRIPTORS; }, 10);
    EXPECT_EQ(fds, RESTING_DESCRIPTORS);

    size_t reloads = count_of(soak_console, RELOADING);
    size_t failures = count_of(soak_console, "Attempt to re-exec failed");
    EXPECT_EQ(reloads, (size_t)requests);
    EXPECT_EQ(failures, 0u);

    std::sort(milliseconds.begin(), milliseconds.end());
    std::string fd_text;
    for (int fd : fds) fd_text += (fd_text.empty() ? "" : ",") + std::to_string(fd);
    printf("re-exec soak: requests %d, reloads on the console %zu, failed re-execs %zu\n", requests, reloads,
           failures);
    printf("re-exec soak: during the soak: process starts %d, process ends accounted %d, entries throttled %zu\n",
           count_type(during, INIT_RECORD), count_type(during, DEAD_RECORD),
           count_of(soak_console, "respawning too fast"));
    printf("re-exec soak: process starts without exactly one end record: %zu\n", unmatched.size());
    printf("re-exec soak: long-lived pid %d kept: %s; processes after settling %zu; zombies %d; pid 1 fds [%s]\n",
           long_lived.pid, long_now[0].host_pid == long_lived.host_pid ? "yes" : "no", left.size(), zombies_left,
           fd_text.c_str());
    printf("re-exec soak: request to reload, ms: median %.1f, 90th percentile %.1f, max %.1f\n",
           median(milliseconds), milliseconds[milliseconds.size() * 9 / 10], milliseconds.back());
}

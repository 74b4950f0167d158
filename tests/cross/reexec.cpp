// Re-exec across word sizes: a 64-bit pid 1 asked to re-execute a 32-bit
// /sbin/init, and back, keeps its pid, its children and its entries, since
// the state stream is text. The build's own init and its peer take turns;
// the boot is done by the 64-bit one.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/cross_support.h"
#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/sandbox/sandbox.h"
#include "base/version.h"

namespace {

using test_records::account_record;

const char RELOADING[] = "\rINIT: version " VELMORA_VERSION " reloading\r\n";

using test_records::DEAD_RECORD;
using test_records::INIT_RECORD;
using test_records::RUN_LVL_RECORD;

const char TABLE[] =
    "l1:345:respawn:/bin/sleep 1041\n"
    "m4:4:once:/bin/echo level-four-reached\n"
    "m5:5:once:/bin/echo level-five-reached\n"
    "id:3:initdefault:\n";

// The one live process whose command line holds `text`, pid 0 otherwise.
sandbox_process only(const sandbox &box, const std::string &text) {
    std::vector<sandbox_process> found = box.find(text);
    return found.size() == 1 ? found[0] : sandbox_process();
}

std::vector<account_record> of_type(const sandbox &box, int type) {
    std::vector<account_record> kept;
    for (const account_record &r : test_records::read_records(box.wtmp_path()))
        if (r.type == type) kept.push_back(r);
    return kept;
}

std::vector<std::string> ids_of(const std::vector<account_record> &records) {
    std::vector<std::string> ids;
    for (const account_record &r : records) ids.push_back(r.id);
    return ids;
}

void request(sandbox &box, const std::string &level) {
    sandbox_result r = box.run({"/sbin/init", level});
    EXPECT_EQ(r.status, 0) << level << ": " << r.err;
}

// Installs `binary` as /sbin/init, asks pid 1 to re-execute it and waits
// until the new image has taken over.
void hand_over(sandbox &box, const std::string &binary, int bits) {
    cross::install_init(box, binary);
    size_t mark = box.console_mark();
    request(box, "U");
    ASSERT_TRUE(box.wait_console(RELOADING, 30, mark)) << box.console();
    ASSERT_TRUE(sandbox::wait_for([&] { return cross::running_bits(box.init_pid()) == bits; }))
        << "pid 1 does not run the " << bits << "-bit image";
}

}  // namespace

TEST(CrossReexec, SixtyFourToThirtyTwoAndBackKeepsChildrenAndEntries) {
    REQUIRE_BOTH_WORD_SIZES();
    std::string wide = cross::elf_bits(cross::own_init()) == 64 ? cross::own_init() : cross::peer_init();
    std::string narrow = wide == cross::own_init() ? cross::peer_init() : cross::own_init();

    sandbox box;
    cross::install_init(box, wide);
    box.inittab(TABLE);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
    ASSERT_EQ(cross::running_bits(box.init_pid()), 64);
    pid_t init = box.init_pid();
    ASSERT_TRUE(sandbox::wait_for([&] { return only(box, "sleep 1041").pid != 0; }));
    sandbox_process sleeper = only(box, "sleep 1041");

    // Into the 32-bit image: the child is still the same process, and the
    // level change after it starts only the level-four entry, so the
    // respawn entry came over as running with its pid.
    ASSERT_NO_FATAL_FAILURE(hand_over(box, narrow, 32));
    EXPECT_EQ(box.init_pid(), init);
    size_t mark = box.console_mark();
    request(box, "4");
    ASSERT_TRUE(box.wait_console("level-four-reached", 30, mark)) << box.console();
    EXPECT_EQ(only(box, "sleep 1041").host_pid, sleeper.host_pid) << "the respawn process was replaced";
    EXPECT_EQ(ids_of(of_type(box, INIT_RECORD)), (std::vector<std::string>{"l1", "m4"}));
    std::vector<std::string> ended = ids_of(of_type(box, DEAD_RECORD));
    EXPECT_EQ(std::count(ended.begin(), ended.end(), "l1"), 0) << "the respawn process was accounted as ended";

    // Back into the 64-bit image; it knows the levels (the next record says
    // "from 4") and the process (its end is accounted and it is respawned).
    ASSERT_NO_FATAL_FAILURE(hand_over(box, wide, 64));
    EXPECT_EQ(box.init_pid(), init);
    mark = box.console_mark();
    request(box, "5");
    ASSERT_TRUE(box.wait_console("level-five-reached", 30, mark)) << box.console();
    std::vector<int> levels;
    for (const account_record &r : of_type(box, RUN_LVL_RECORD)) levels.push_back(r.pid);
    EXPECT_EQ(levels, (std::vector<int>{'3' + 256 * 'N', '4' + 256 * '3', '5' + 256 * '4'}));
    EXPECT_EQ(only(box, "sleep 1041").host_pid, sleeper.host_pid) << "the respawn process was replaced";

    ASSERT_EQ(kill(sleeper.host_pid, SIGKILL), 0);
    EXPECT_TRUE(sandbox::wait_for([&] {
        sandbox_process p = only(box, "sleep 1041");
        return p.pid != 0 && p.host_pid != sleeper.host_pid;
    })) << "no respawn after the hand-overs";
    EXPECT_TRUE(sandbox::wait_for([&] {
        for (const account_record &r : of_type(box, DEAD_RECORD))
            if (r.id == "l1" && r.pid == sleeper.pid) return true;
        return false;
    })) << "no process-end record for pid " << sleeper.pid;
    EXPECT_EQ(box.init_pid(), init);
    EXPECT_TRUE(box.running());
}

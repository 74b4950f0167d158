// The command-line scan, the process title and the re-enabling of entries
// that were throttled for respawning too fast.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/helpers.h"
#include "system/system.h"
#include "base/state.h"
#include "core/core.h"

namespace {

// An argument vector laid out as the kernel does: one contiguous block of
// NUL-terminated words.
struct argument_text {
    // Works in two passes, because block may move while it grows and pointers taken earlier would
    // dangle. For "init" and "3" the words start at 0 and 5. The object should not be copied, as
    // argv points into its own block.
    explicit argument_text(const std::vector<std::string> &words) {
        for (const std::string &w : words) block.insert(block.end(), w.begin(), w.end()), block.push_back('\0');
        block.push_back('\x7f');   // a guard byte just past the argument text
        size_t at = 0;
        for (const std::string &w : words) {
            argv.push_back(block.data() + at);
            at += w.size() + 1;
        }
        argv.push_back(nullptr);
    }
    int argc() const { return (int)argv.size() - 1; }
    std::vector<char> block;
    std::vector<char *> argv;
};

// The scan leaves its results in globals and in the environment, where they would last into the
// next case. A row such as "33" expects level 0 and would see the 'S' of the row before.
void reset_command_line_state() {
    cmdline_level = 0;
    emergency_requested = 0;
    quiet_boot = 0;
    unsetenv("AUTOBOOT");
}

}  // namespace

TEST(CommandLine, LevelWords) {
    // Only a word of a single level character counts, and s is folded to S. The last level word
    // wins, so "3 single" gives S and "single 3" gives 3. An unknown option ends the search: 5
    // after -z is ignored, while 2 before it stands.
    struct {
        std::vector<std::string> words;
        int level;
    } cases[] = {
        {{"init"}, 0},
        {{"init", "3"}, '3'},
        {{"init", "s"}, 'S'},
        {{"init", "S"}, 'S'},
        {{"init", "single"}, 'S'},
        {{"init", "-s"}, 'S'},
        {{"init", "33"}, 0},
        {{"init", "-3"}, 0},
        {{"init", "x"}, 0},
        {{"init", "3", "single"}, 'S'},
        {{"init", "single", "3"}, '3'},
        {{"init", "-z", "5"}, 0},
        {{"init", "2", "-z"}, '2'},
        {{"init", "9", "splash", "ro"}, '9'},
    };
    for (const auto &c : cases) {
        reset_command_line_state();
        argument_text args(c.words);
        scan_command_line(args.argc(), args.argv.data());
        std::string shown;
        for (const std::string &w : c.words) shown += w + " ";
        EXPECT_EQ(cmdline_level, c.level) << shown;
    }
}

TEST(CommandLine, FlagsAndAutoboot) {
    reset_command_line_state();
    argument_text args({"init", "quiet", "emergency", "auto"});
    scan_command_line(args.argc(), args.argv.data());
    EXPECT_EQ(quiet_boot, 1);
    EXPECT_EQ(emergency_requested, 1);
    ASSERT_NE(getenv("AUTOBOOT"), nullptr);
    EXPECT_STREQ(getenv("AUTOBOOT"), "YES");

    // Clears the flags set by the long words, so the short forms -b and -a have to set them on
    // their own.
    reset_command_line_state();
    argument_text other({"init", "-b", "-a"});
    scan_command_line(other.argc(), other.argv.data());
    EXPECT_EQ(emergency_requested, 1);
    EXPECT_EQ(quiet_boot, 0);
    EXPECT_NE(getenv("AUTOBOOT"), nullptr);
    // AUTOBOOT is part of the environment of the whole process and would otherwise stay set for
    // later tests.
    reset_command_line_state();
}

// The return value is the room for the title: each word with its NUL, even those after an unknown
// option. "/sbin/init quiet 3 -z" gives 11 + 6 + 2 + 3 = 22.
TEST(CommandLine, EveryWordCountsTowardsTheTitle) {
    struct {
        std::vector<std::string> words;
        int capacity;
    } cases[] = {
        {{"/sbin/init"}, 11},
        {{"i"}, 2},
        {{"/sbin/init", "-z", "xxxxxxxx"}, 11 + 3 + 9},
        {{"/sbin/init", "quiet", "3", "-z"}, 11 + 6 + 2 + 3},
    };
    for (const auto &c : cases) {
        reset_command_line_state();
        argument_text args(c.words);
        EXPECT_EQ(scan_command_line(args.argc(), args.argv.data()), c.capacity) << c.words.size();
    }
    reset_command_line_state();
}

TEST(Title, StaysInsideTheArgumentText) {
    argument_text args({"/sbin/init", "-z", "xxxxxxxxxxxx"});
    // The title is written over the argument text itself, so args must outlive every set_title
    // call made here.
    title_buffer = args.argv[0];
    title_capacity = scan_command_line(args.argc(), args.argv.data());
    // Later lines index the block with this value, so a wrong one has to end the test at once.
    ASSERT_EQ(title_capacity, 11 + 3 + 13);

    set_title("init [%c]", '3');
    EXPECT_STREQ(title_buffer, "init [3]");
    // The rest of the argument text is all NUL.
    for (int i = 8; i < title_capacity; i++) EXPECT_EQ(title_buffer[i], '\0') << i;

    std::string longer(400, 'y');
    int length = set_title("%s", longer.c_str());
    // The return value is the uncut length, as with snprintf, although only 26 characters and a
    // NUL fit into the 27 bytes.
    EXPECT_EQ(length, 400);
    EXPECT_EQ(std::string(title_buffer), std::string(title_capacity - 1, 'y'));
    EXPECT_EQ(title_buffer[title_capacity - 1], '\0');
    EXPECT_EQ(args.block[title_capacity], '\x7f') << "the title ran past the argument text";
    reset_command_line_state();
}

// Two bytes would hold one character and its NUL. The old text is kept instead of a title cut down
// to that.
TEST(Title, NotWrittenIntoTwoBytes) {
    argument_text args({"i"});
    title_buffer = args.argv[0];
    title_capacity = scan_command_line(args.argc(), args.argv.data());
    ASSERT_EQ(title_capacity, 2);
    set_title("init boot");
    EXPECT_STREQ(title_buffer, "i");
    // The buffer belongs to args and is gone when this test ends, so the global must not go on
    // pointing there.
    title_buffer = nullptr;
    title_capacity = 0;
}

// Process 1 is the supervisor whatever its arguments. Any other process needs exactly -i or --init
// as the first argument: "-ix" is too long, and in "5 -i" the flag comes second.
TEST(Role, SupervisorFlagsMustMatchExactly) {
    struct {
        std::vector<std::string> words;
        int pid;
        int supervisor;
    } cases[] = {
        {{"init"}, 1, 1},
        {{"init", "-i"}, 4242, 1},
        {{"init", "--init"}, 4242, 1},
        {{"init", "-ix"}, 4242, 0},
        {{"init", "--initial"}, 4242, 0},
        {{"init", "5", "-i"}, 4242, 0},
        {{"init", "5"}, 1, 1},
        {{"telinit", "q"}, 4242, 0},
    };
    for (const auto &c : cases) {
        argument_text args(c.words);
        EXPECT_EQ(wants_supervisor_role(args.argc(), args.argv.data(), c.pid), c.supervisor)
            << c.words.back() << " pid " << c.pid;
    }
}

namespace {

service_entry *failing_entry(time_t window_start) {
    // The memory arrives zeroed, so next is null and the entry can end a list as it is. The caller
    // releases it with free.
    auto *e = static_cast<service_entry *>(alloc_or_wait(sizeof(service_entry)));
    e->flags = ENTRY_FAILING;
    e->window_start = window_start;
    e->respawn_count = 10;
    e->action = ACT_RESPAWN;
    return e;
}

}  // namespace

TEST(ExpireFailing, ReenablesOnlyAfterThePause) {
    // The call is repeated until no second ticks over during it, so that
    // "now" inside it is the same second as the one the entries were made
    // for; a dozen tries are far more than one tick can spoil.
    bool measured = false;
    for (int attempt = 0; attempt < 12 && !measured; attempt++) {
        // Cancels an alarm left from before, so the seconds read back later can only come from the
        // call under test.
        alarm(0);
        time_t now = time(nullptr);
        // Five seconds past its pause, while the next entry is right at the end of it. That pair
        // pins the comparison: only more than RESPAWN_PAUSE seconds re-enables.
        service_entry *old = failing_entry(now - RESPAWN_PAUSE - 5);
        service_entry *exact = failing_entry(now - RESPAWN_PAUSE);
        old->next = exact;
        entry_list = old;
        expire_failing_entries();
        // Returns the seconds that were left and cancels the alarm in one step, before SIGALRM
        // could end the test process.
        unsigned left = alarm(0);
        if (time(nullptr) == now) {
            measured = true;
            EXPECT_EQ(old->flags & ENTRY_FAILING, 0u);
            EXPECT_EQ(old->respawn_count, 0);
            EXPECT_EQ(old->window_start, 0);
            // At exactly the end of the pause it is not yet re-enabled, and
            // the alarm is set to the shortest time, one second.
            EXPECT_TRUE(exact->flags & ENTRY_FAILING);
            EXPECT_EQ(exact->respawn_count, 10);
            EXPECT_EQ(exact->window_start, now - RESPAWN_PAUSE);
            EXPECT_EQ(left, 1u);
        }
        // The global list must let go of the entries before they are freed.
        entry_list = nullptr;
        free(old);
        free(exact);
    }
    EXPECT_TRUE(measured) << "the clock ticked over during every call";
}

// The two pauses end 100 and 200 seconds from now, and the single alarm must be set for the later
// one. The lower bound of 198 allows for the clock moving on during the test.
TEST(ExpireFailing, AlarmGoesToTheLatestExpiry) {
    alarm(0);
    time_t now = time(nullptr);
    service_entry *soon = failing_entry(now + 100 - RESPAWN_PAUSE);
    service_entry *later = failing_entry(now + 200 - RESPAWN_PAUSE);
    soon->next = later;
    entry_list = soon;
    expire_failing_entries();
    unsigned left = alarm(0);
    EXPECT_GE(left, 198u);
    EXPECT_LE(left, 200u);
    EXPECT_TRUE(soon->flags & ENTRY_FAILING);
    EXPECT_TRUE(later->flags & ENTRY_FAILING);

    // No failing entry: the alarm is left as it was.
    soon->flags = later->flags = 0;
    // With no entry marked there is no expiry to wait for, so an alarm set by someone else must
    // survive: 40 seconds, or 39 after a tick.
    alarm(40);
    expire_failing_entries();
    left = alarm(0);
    EXPECT_GE(left, 39u);
    EXPECT_LE(left, 40u);
    entry_list = nullptr;
    free(soon);
    free(later);
}

TEST(Helpers, AllocOrWaitGivesZeroedMemory) {
    // Covers a single byte, an odd size, 4096 bytes and 1048576 bytes, and looks at every byte of
    // each block.
    for (size_t size : {1u, 17u, 4096u, 1u << 20}) {
        auto *memory = static_cast<unsigned char *>(alloc_or_wait(size));
        ASSERT_NE(memory, nullptr);
        for (size_t i = 0; i < size; i++) ASSERT_EQ(memory[i], 0) << size;
        free(memory);
    }
}

// The children's environment: the arrays build_child_env makes and the
// run-time INIT_ variables that set_extra_env keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "table/table.h"
#include "tests/support/table_support.h"
#include "base/version.h"

// POSIX leaves the declaration of this variable to the program.
extern char **environ;

using namespace table_test;

namespace {

// Replaces the process environment for the length of a test.
struct fake_environment {
    // Initialised before the constructor body runs, so it holds the real environment when environ
    // is redirected there.
    char **saved = environ;
    // Owns the characters that pointers refers to. It must not change once the pointers are taken,
    // since moving a string can move its text.
    std::vector<std::string> texts;
    std::vector<char *> pointers;
    explicit fake_environment(const std::vector<std::string> &vars) : texts(vars) {
        for (std::string &t : texts) pointers.push_back(t.data());
        // Code that walks environ stops at a null pointer, so the array needs one even when no
        // variables are given.
        pointers.push_back(nullptr);
        environ = pointers.data();
    }
    // Runs before the two vectors are destroyed, so environ never points at freed memory.
    ~fake_environment() { environ = saved; }
};

// Takes over the array: the strings are copied out, then free_env releases it, so the caller must
// not use env again.
std::vector<std::string> take_env(char **env) {
    std::vector<std::string> out;
    for (char **p = env; *p; p++) out.push_back(*p);
    free_env(env);
    return out;
}

// An empty slot becomes "", which keeps positions intact, so tests can check which slot a variable
// landed in.
std::vector<std::string> slots() {
    std::vector<std::string> out;
    for (char *slot : extra_env) out.push_back(slot ? slot : "");
    return out;
}

// A request's variable area holding exactly `bytes`, nothing after it, so a
// read past the end shows up under the address sanitizer.
void apply_block(const std::string &bytes) {
    // malloc(0) may return null, so an empty block still asks for one byte; the length passed on
    // stays 0.
    char *area = static_cast<char *>(malloc(bytes.size() ? bytes.size() : 1));
    memcpy(area, bytes.data(), bytes.size());
    // The area is freed right after this call, so whatever the slots keep must be a copy.
    set_extra_env(area, static_cast<int>(bytes.size()));
    free(area);
}

// Ends each string with a zero byte, the last one included; an empty string adds just that byte.
std::string block(std::initializer_list<const char *> strings) {
    std::string bytes;
    for (const char *s : strings) {
        bytes += s;
        bytes += '\0';
    }
    return bytes;
}

}  // namespace

TEST(ChildEnvironment, OwnEnvironmentThenRunTimeVariablesThenStateVariables) {
    saved_globals saved;
    fake_environment env({"HOME=/", "PATH=/bin:/usr/bin:/sbin:/usr/sbin", "INIT_A=inherited"});
    // Slots 1 and 2 stay empty to show that gaps are skipped without ending the walk. INIT_A is
    // also in the inherited environment, and both copies are expected, the inherited one first.
    extra_env[0] = dup_string("INIT_A=slot0");
    extra_env[3] = dup_string("INIT_B=slot3");
    this_level = '3';
    prev_level = 'N';
    char device[] = "/dev/ttyS0";
    console_device = device;

    std::vector<std::string> expected = {
        "HOME=/", "PATH=/bin:/usr/bin:/sbin:/usr/sbin", "INIT_A=inherited", "INIT_A=slot0",
        "INIT_B=slot3", "RUNLEVEL=3", "PREVLEVEL=N", "CONSOLE=/dev/ttyS0", "INIT_VERSION=velmora-" VELMORA_VERSION,
    };
    EXPECT_EQ(take_env(build_child_env(1)), expected);

    // The re-executed image gets the run-time variables as ordinary ones,
    // but none of the state variables.
    std::vector<std::string> handed_over = {
        "HOME=/", "PATH=/bin:/usr/bin:/sbin:/usr/sbin", "INIT_A=inherited", "INIT_A=slot0", "INIT_B=slot3",
    };
    EXPECT_EQ(take_env(build_child_env(0)), handed_over);
}

// With no inherited or run-time variables, the four state variables are the whole result, so their
// order is checked too.
TEST(ChildEnvironment, StateVariablesFollowTheLevels) {
    saved_globals saved;
    fake_environment env({});
    char device[] = "/dev/console";
    console_device = device;
    const struct {
        char this_value, prev_value;
        const char *runlevel, *prevlevel;
    } cases[] = {
        {'S', 'N', "RUNLEVEL=S", "PREVLEVEL=N"},
        {'2', 'S', "RUNLEVEL=2", "PREVLEVEL=S"},
        {'5', '3', "RUNLEVEL=5", "PREVLEVEL=3"},
    };
    for (const auto &c : cases) {
        this_level = c.this_value;
        prev_level = c.prev_value;
        std::vector<std::string> expected = {c.runlevel, c.prevlevel, "CONSOLE=/dev/console",
                                             "INIT_VERSION=velmora-" VELMORA_VERSION};
        EXPECT_EQ(take_env(build_child_env(1)), expected);
    }
}

TEST(ChildEnvironment, ConsoleVariableIsCutTo31Characters) {
    saved_globals saved;
    fake_environment env({});
    // Nine characters of prefix and 31 of filler make 40, well past the limit.
    std::string path = "/dev/tty-" + std::string(31, 'x');
    ASSERT_EQ(path.size(), 40u) << "fixture";
    console_device = path.data();
    std::vector<std::string> built = take_env(build_child_env(1));
    ASSERT_EQ(built.size(), 4u);
    // The limit covers the whole variable: "CONSOLE=" takes 8 of the 31 characters, which leaves
    // 23 for the path. The entry after it must come through whole.
    EXPECT_EQ(built[2], "CONSOLE=" + path.substr(0, 23));
    EXPECT_EQ(built[3], "INIT_VERSION=velmora-" VELMORA_VERSION);
}

TEST(ChildEnvironment, ArraysAreIndependentCopies) {
    saved_globals saved;
    fake_environment env({"KEEP=1"});
    extra_env[0] = dup_string("INIT_A=1");
    char **built = build_child_env(0);
    ASSERT_NE(built[0], nullptr);
    // Compares pointers, not text: entry 0 comes from environ and entry 1 from slot 0, and neither
    // may be shared, because free_env releases the strings of the built array.
    EXPECT_NE(built[0], environ[0]);
    EXPECT_NE(built[1], extra_env[0]);
    free_env(built);
    // Freeing the copy leaves the originals intact.
    EXPECT_STREQ(environ[0], "KEEP=1");
    EXPECT_STREQ(extra_env[0], "INIT_A=1");
}

// Even an empty text gets its own allocation, which the caller releases with free.
TEST(ChildEnvironment, DupStringCopiesTheText) {
    const char *texts[] = {"", "x", "INIT_VERSION=velmora-" VELMORA_VERSION};
    for (const char *t : texts) {
        char *copy = dup_string(t);
        EXPECT_NE(copy, t);
        EXPECT_STREQ(copy, t);
        free(copy);
    }
}

TEST(RunTimeVariables, BlocksOfAssignmentsAndRemovals) {
    std::vector<std::string> sixteen;
    std::string seventeen_block;
    // Builds INIT_V0 to INIT_V16 in one block but expects just the first sixteen. That list is
    // compared without padding, so it also requires EXTRA_ENV_SLOTS to be 16.
    for (int i = 0; i < 17; i++) {
        std::string var = "INIT_V" + std::to_string(i) + "=" + std::to_string(i);
        if (i < 16) sixteen.push_back(var);
        seventeen_block += var;
        seventeen_block += '\0';
    }
    // Pads a list with empty strings to the number of slots, so a case names just the leading
    // ones.
    auto full = [](std::vector<std::string> first) {
        first.resize(EXTRA_ENV_SLOTS);
        return first;
    };
    // A name reaches to the last equals sign: "INIT_X=a=b" sets the name "INIT_X=a", so it sits
    // beside "INIT_X=c" but is replaced by "INIT_X=a=c". In the padding case, "INIT_A=1" and its
    // zero byte take 9 of the 368 bytes, and the zeros after them read as an empty string, which
    // ends the block.
    const struct {
        const char *name;
        std::vector<std::string> blocks;
        std::vector<std::string> expected;  // slot contents, "" for empty
    } cases[] = {
        {"two assignments", {block({"INIT_A=1", "INIT_B=2"})}, full({"INIT_A=1", "INIT_B=2"})},
        {"reassignment replaces", {block({"INIT_A=1", "INIT_B=2"}), block({"INIT_A=3"})},
         full({"INIT_A=3", "INIT_B=2"})},
        {"replacement goes to the lowest empty slot",
         {block({"INIT_A=1", "INIT_B=2", "INIT_C=3"}), block({"INIT_A"}), block({"INIT_C=4"})},
         full({"INIT_C=4", "INIT_B=2"})},
        {"name alone removes", {block({"INIT_A=1", "INIT_B=2"}), block({"INIT_A"})}, full({"", "INIT_B=2"})},
        {"removal of an unknown name changes nothing", {block({"INIT_A=1"}), block({"INIT_Q"})},
         full({"INIT_A=1"})},
        {"variables without the prefix are ignored", {block({"FOO=1", "PATH", "INIT=2", "INIT_A=1"})},
         full({"INIT_A=1"})},
        {"name ends at the last equals sign", {block({"INIT_X=c"}), block({"INIT_X=a=b"})},
         full({"INIT_X=c", "INIT_X=a=b"})},
        {"a name with equals signs replaces its own kind", {block({"INIT_X=a=b"}), block({"INIT_X=a=c"})},
         full({"INIT_X=a=c"})},
        {"seventeenth variable is dropped", {seventeen_block}, sixteen},
        {"removal still works when full", {seventeen_block, block({"INIT_V3", "INIT_NEW=x"})},
         [&] {
             // The removal comes first in the block and empties slot 3, the only free place, so
             // INIT_NEW lands there instead of being dropped.
             std::vector<std::string> s = sixteen;
             s[3] = "INIT_NEW=x";
             return s;
         }()},
        {"empty first string ends the block", {std::string(1, '\0') + block({"INIT_A=1"})}, full({})},
        {"empty string in the middle ends the block", {block({"INIT_A=1", "", "INIT_B=2"})}, full({"INIT_A=1"})},
        {"unterminated string at the end is not applied", {block({"INIT_A=1"}) + "INIT_B=2"},
         full({"INIT_A=1"})},
        {"unterminated removal at the end is not applied", {block({"INIT_A=1"}), std::string("INIT_A")},
         full({"INIT_A=1"})},
        {"zero padding of a request area", {block({"INIT_A=1"}) + std::string(368 - 9, '\0')},
         full({"INIT_A=1"})},
        {"empty area", {std::string()}, full({})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, because the expected lists count on starting with empty slots.
        saved_globals saved;
        // The blocks of one case build on each other: a later one sees the slots as the earlier
        // ones left them.
        for (const std::string &b : c.blocks) apply_block(b);
        EXPECT_EQ(slots(), c.expected);
    }
}

// The pure rules pid 1 and the admin tool share: they read only their
// arguments, so they are tested here without any private file system.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/rules.h"
#include "table/table.h"

namespace {

// Zeroing the whole entry leaves next null, so a lone entry is already a complete list. Each
// strncpy stops one byte short of its field, so the zero that memset put there still ends the
// text; longer input is cut silently.
service_entry entry_with(const char *id, const char *levels, int action) {
    service_entry e;
    memset(&e, 0, sizeof e);
    strncpy(e.id, id, sizeof e.id - 1);
    strncpy(e.levels, levels, sizeof e.levels - 1);
    e.action = action;
    return e;
}

// Runs split_command and copies the words into strings before argv and buffer go out of scope. It
// also checks on each call that the returned count matches the number of pointers before the null.
std::vector<std::string> split(const service_entry &e, const std::string &text, int use_initscript) {
    char *argv[ARGV_SLOTS];
    char buffer[ARGV_BUFFER_SIZE];
    // The filler makes each slot non-null, so the null that ends the loop below must have been
    // written by split_command itself.
    memset(argv, 0x5a, sizeof argv);
    int n = split_command(&e, text.c_str(), use_initscript, argv, buffer);
    std::vector<std::string> out;
    for (int i = 0; i < ARGV_SLOTS && argv[i]; i++) out.push_back(argv[i]);
    EXPECT_EQ(static_cast<int>(out.size()), n) << "count and null terminator disagree";
    return out;
}

}  // namespace

// Tries each byte value: just the ten digits and capital S pass. Lowercase s fails, so it has to
// be folded before this check.
TEST(Rules, DefaultLevelAlphabet) {
    for (int c = 0; c < 256; c++)
        EXPECT_EQ(is_default_level(c) != 0, c != 0 && std::string("0123456789S").find((char)c) != std::string::npos)
            << "character " << c;
}

// The order of the characters does not matter: "35" and "53" both give '5'. Letters rank above
// digits, so "S3" gives 'S', and "s9" gives 's' folded to 'S'. An empty field gives 0, and bytes
// from 0x80 up never win: "3\xff" still gives '3'.
TEST(Rules, InitdefaultLevelIsTheHighestCharacterFolded) {
    const struct {
        const char *levels;
        int expected;
    } cases[] = {
        {"", 0}, {"3", '3'}, {"35", '5'}, {"53", '5'}, {"s", 'S'}, {"S3", 'S'}, {"s9", 's' - 'a' + 'A'},
        {"\x80", 0}, {"3\xff", '3'}, {"x", 'X'}, {"0123456789S", 'S'},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(initdefault_level(c.levels), c.expected) << "levels \"" << c.levels << "\"";
    }
    // Only some results are levels a boot may enter.
    EXPECT_FALSE(is_default_level(initdefault_level("x")));
    EXPECT_TRUE(is_default_level(initdefault_level("s")));
}

// The list is a, b, c, and both b and c are initdefault entries, so the result must be b. Starting
// at c finds c, because the search sees only what follows the pointer it is given.
TEST(Rules, FindInitdefaultTakesTheFirst) {
    service_entry a = entry_with("a", "3", ACT_RESPAWN);
    service_entry b = entry_with("b", "5", ACT_INITDEFAULT);
    service_entry c = entry_with("c", "2", ACT_INITDEFAULT);
    a.next = &b;
    b.next = &c;
    EXPECT_EQ(find_initdefault(&a), &b);
    EXPECT_EQ(find_initdefault(&c), &c);
    // With both actions changed in place no initdefault entry is left, and the search runs off the
    // end to null, as it does for an empty list.
    b.action = ACT_WAIT;
    c.action = ACT_ONCE;
    EXPECT_EQ(find_initdefault(&a), nullptr);
    EXPECT_EQ(find_initdefault(nullptr), nullptr);
}

// Without a demand, the level must occur in the field exactly as written: "S" does not match 's',
// and '\0' matches nothing although it ends each string. With a demand, the entry is wanted at '3'
// even though its field is "A", but not at S, s, # or *.
TEST(Rules, EntryWantedInALevel) {
    const struct {
        const char *levels;
        int demanded;
        char level;
        bool wanted;
    } cases[] = {
        {"2345", 0, '3', true},  {"2345", 0, '1', false}, {"2345", 0, '\0', false},
        {"#", 0, '#', true},     {"*", 0, '*', true},     {"S", 0, 'S', true},
        {"S", 0, 's', false},    {"A", 1, '3', true},     {"A", 1, 'S', false},
        {"A", 1, 's', false},    {"A", 1, '#', false},    {"A", 1, '*', false},
        {"A", 0, '3', false},    {"3", 1, 'S', false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(entry_wanted(c.levels, c.demanded, c.level) != 0, c.wanted)
            << "levels \"" << c.levels << "\" demanded " << c.demanded << " level '" << c.level << "'";
    }
}

// The letter is passed in upper case and may stand anywhere in the field in either case, so 'B'
// selects "23b".
TEST(Rules, DemandLetterSelectsEitherCase) {
    EXPECT_TRUE(demand_selects("A", 'A'));
    EXPECT_TRUE(demand_selects("a", 'A'));
    EXPECT_TRUE(demand_selects("23b", 'B'));
    EXPECT_FALSE(demand_selects("23b", 'C'));
    EXPECT_FALSE(demand_selects("", 'A'));
    EXPECT_FALSE(demand_selects("S", 'A'));
}

TEST(Rules, ActionClassOfEveryKeyword) {
    const struct {
        const char *keyword;
        int expected;
    } cases[] = {
        {"respawn", START_RESPAWN}, {"wait", START_WAIT},          {"once", START_ONCE},
        {"boot", START_ONCE},       {"bootwait", START_WAIT},      {"powerfail", START_ONCE},
        {"powerfailnow", START_WAIT}, {"powerwait", START_WAIT},   {"powerokwait", START_WAIT},
        {"ctrlaltdel", START_WAIT}, {"off", START_NEVER},          {"ondemand", START_RESPAWN},
        {"initdefault", START_NEVER}, {"sysinit", START_WAIT},     {"kbrequest", START_ONCE},
    };
    // The table ends at a row with a null name. Counting its rows makes the test fail when a
    // keyword is added without a case above.
    int rows = 0;
    for (const name_code *row = action_names; row->name; row++) rows++;
    EXPECT_EQ(rows, 15) << "every keyword has a case";
    for (const auto &c : cases) {
        // Zero means the keyword was not found, so the assertion stops before a class is looked up
        // for it.
        int code = action_code(c.keyword, 0);
        ASSERT_NE(code, 0) << c.keyword;
        EXPECT_EQ(action_class(code), c.expected) << c.keyword;
    }
    // Codes that belong to no keyword must fall into the class that starts nothing.
    EXPECT_EQ(action_class(0), START_NEVER);
    EXPECT_EQ(action_class(16), START_NEVER);
    EXPECT_EQ(action_class(-1), START_NEVER);
}

TEST(Rules, CommandSplitWithoutReadingAnyFile) {
    service_entry e = entry_with("ab", "2345", ACT_RESPAWN);
    EXPECT_EQ(split(e, "/sbin/getty 38400 tty1", 0), (std::vector<std::string>{"/sbin/getty", "38400", "tty1"}));
    EXPECT_EQ(split(e, " \t/bin/echo\t a   b \t", 0), (std::vector<std::string>{"/bin/echo", "a", "b"}));
    // A # ends the command even inside a word, so "b#c d" leaves just "b".
    EXPECT_EQ(split(e, "a b#c d", 0), (std::vector<std::string>{"a", "b"}));
    // The $ needs a shell, so the text goes unsplit to /bin/sh -c, with exec in front so that the
    // command replaces the shell.
    EXPECT_EQ(split(e, "/bin/echo $HOME", 0), (std::vector<std::string>{"/bin/sh", "-c", "exec /bin/echo $HOME"}));
    EXPECT_EQ(split(e, "", 0), std::vector<std::string>{});
    // Twenty words go in and fourteen come out: the surplus is dropped and the null still has a
    // slot.
    std::string many;
    for (int i = 1; i <= 20; i++) many += " w" + std::to_string(i);
    EXPECT_EQ(split(e, many, 0).size(), 14u);
    // The wrapper is the caller's choice, whatever the text holds.
    EXPECT_EQ(split(e, "a > b", 1),
              (std::vector<std::string>{"/bin/sh", "/etc/initscript", "ab", "2345", "respawn", "a > b"}));
    // No keyword has code 99, so the fifth argument, which carries the action's name, falls back
    // to "unknown".
    e.action = 99;
    EXPECT_EQ(split(e, "x", 1)[4], "unknown");
}

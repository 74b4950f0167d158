// The table's line parse alone: no file, no log, no lists, no privilege.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "table/table.h"

namespace {

// Pairs one input line with the parse's expected outcome. How result is read depends on parsed_as:
// the entry's fields for 1, the problem text for a negative value, and nothing at all for 0.
struct line_case {
    const char *line;
    int parsed_as;          // parse_table_line's result
    // Ending the text in '|' leaves the flags number open, and the test fills in the value of
    // ENTRY_DONE.
    const char *result;     // "id|levels|action|command|flags" or the problem text
};

// Joins the fields in the order the cases are written. An action without a keyword becomes "?", so
// it shows as a mismatch instead of a null pointer being added to a string.
std::string described(const service_entry &e) {
    const char *keyword = action_keyword(e.action);
    return std::string(e.id) + "|" + e.levels + "|" + (keyword ? keyword : "?") + "|" + e.command + "|" +
           std::to_string(e.flags);
}

}  // namespace

TEST(TableLineParse, FieldsOrTheProblemOfOneLine) {
    const std::string done = std::to_string(ENTRY_DONE);
    const line_case cases[] = {
        {"# a comment\n", 0, ""},
        {"  \t# an indented comment\n", 0, ""},
        {"\n", 0, ""},
        {"c1:2345:respawn:/sbin/getty 38400 tty1\n", 1, "c1|2345|respawn|/sbin/getty 38400 tty1|0"},
        {"  x:3:ONCE:/bin/true\n", 1, "x|3|once|/bin/true|0"},
        {"x::once:/bin/true\n", 1, "x|0123456789|once|/bin/true|0"},
        {"p::powerfail:/bin/true\n", 1, "p|S0123456789|powerfail|/bin/true|"},
        {"k:2:kbrequest:/bin/true\n", 1, "k|2|kbrequest|/bin/true|"},
        {"s:s1sS:once:/bin/true\n", 1, "s|S1SS|once|/bin/true|0"},
        {"si:3:sysinit:/etc/boot\n", 1, "si|#|sysinit|/etc/boot|0"},
        {"b:3:bootwait:/etc/boot\n", 1, "b|*|bootwait|/etc/boot|0"},
        {"last:3:once:no line feed", 1, "last|3|once|no line feed|0"},
        {"x:3:once\n", -1, "missing process field"},
        {":3:once:/bin/true\n", -1, "missing id field"},
        {"x:3::/bin/true\n", -1, "missing action field"},
        {"x\n", -1, "missing action field"},
        {"toolong:3:once:/bin/true\n", -1, "id field too long (max 4 characters)"},
        {"x:0123456789ab:once:/bin/true\n", -1, "rlevel field too long (max 11 characters)"},
        {"x:3:sometimes:/bin/true\n", -1, "sometimes: unknown action field"},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        // The parse gets a buffer of its own instead of the string literal. snprintf would cut a
        // case longer than 255 characters.
        char line[256];
        snprintf(line, sizeof line, "%s", c.line);
        service_entry entry;
        // The filler makes a field that the parse leaves unset visible: pid, next and replacement
        // would keep 0x5a bytes and fail the zero and null checks below.
        memset(&entry, 0x5a, sizeof entry);
        char problem[TABLE_PROBLEM_SIZE];
        int parsed_as = parse_table_line(line, &entry, problem);
        // A wrong result ends the test here, because it decides whether entry or problem is looked
        // at next.
        ASSERT_EQ(parsed_as, c.parsed_as);
        if (parsed_as == 1) {
            std::string expected = c.result;
            // For example, "k|2|kbrequest|/bin/true|" gets the ENTRY_DONE number appended, while
            // "x|3|once|/bin/true|0" is compared as it stands. back() needs a non-empty text, so a
            // case with parsed_as 1 must supply one.
            if (expected.back() == '|') expected += done;
            EXPECT_EQ(described(entry), expected);
            EXPECT_EQ(entry.pid, 0);
            EXPECT_EQ(entry.next, nullptr);
            EXPECT_EQ(entry.replacement, nullptr);
        } else if (parsed_as < 0) {
            EXPECT_STREQ(problem, c.result);
        }
    }
}

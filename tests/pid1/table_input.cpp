// Tables that are not text: binary garbage, NUL bytes, lines of 10,000
// characters, CRLF line ends, no final newline. pid 1 loads every line it
// can, reports the others with their numbers, and stays responsive.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;

namespace {

// Bytes of the table and what each read of them (at most 255 characters,
// up to a newline) is expected to report; "" for a read that loads or is
// ignored.
struct piece {
    std::string bytes;
    std::vector<std::string> reads;
};

piece good(const std::string &line) { return {line, {""}}; }
piece bad(const std::string &line, const std::string &message) { return {line, {message}}; }

const char ID_TOO_LONG[] = "id field too long (max 4 characters)";

std::vector<std::string> repeated(const std::string &message, size_t count) {
    return std::vector<std::string>(count, message);
}

std::vector<std::string> table_messages(sandbox &box) {
    std::vector<std::string> found;
    for (const std::string &line : box.syslog())
        if (line.rfind("/etc/inittab[", 0) == 0) found.push_back(line);
    return found;
}

}  // namespace

TEST(TableInput, BadBytesAreReportedAndGoodLinesStillRun) {
    REQUIRE_SANDBOX();
    using namespace std::string_literals;
    struct input_case {
        const char *name;
        std::vector<piece> pieces;
        std::vector<std::string> ran;   // notes of the good lines, in any order
    };
    const std::string ys(10000, 'y');
    const input_case cases[] = {
        {"garbage",
         {
             good("id:3:initdefault:\r\n"),
             good(BARRIER_LINE),
             bad("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe garbage\n"s, ID_TOO_LONG),
             bad("g1:3:\x80\xfe:/bin/true\n", "\x80\xfe: unknown action field"),
             // The NUL ends the text of the line: only "n1" is left.
             bad("n1\0:3:once:/bin-test/note ran n1\n"s, "missing action field"),
             good("ok:3:once:/bin-test/note ran ok\0 trailing junk\n"s),
             // 10,000 characters and the newline: 40 reads.
             {std::string(10000, 'x') + "\n", repeated(ID_TOO_LONG, 40)},
             good("cr:3:once:/bin-test/note ran crlf\r\n"),
             // 10,030 bytes: the first read has a process far too long, the
             // 39 others are ids.
             {"lg:3:once:/bin-test/note ran " + ys + "\n", [] {
                  std::vector<std::string> reads = {"process field too long"};
                  std::vector<std::string> rest = repeated(ID_TOO_LONG, 39);
                  reads.insert(reads.end(), rest.begin(), rest.end());
                  return reads;
              }()},
             good("   \t  \n"),
             bad("\0\0\0\n"s, "missing action field"),
             good("\xc3\xa9:3:once:/bin-test/note ran utf8\n"),
             good("sp:3:once:/bin-test/note ran spaces\n"),
             good("nf:3:once:/bin-test/note ran nofinal"),
         },
         {"ok", "crlf\r", "utf8", "spaces", "nofinal"}},
        {"blanks at the end",
         {
             good("id:3:initdefault:\n"),
             good(BARRIER_LINE),
             good("ok:3:once:/bin-test/note ran ok\n"),
             // Blanks without a newline are a line, and not an empty one.
             bad("  \t ", "missing action field"),
         },
         {"ok"}},
    };

    for (const input_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string table;
        std::vector<std::string> expected;
        int line = 0;
        for (const piece &p : c.pieces) {
            table += p.bytes;
            for (const std::string &message : p.reads) {
                line++;
                if (!message.empty()) expected.push_back("/etc/inittab[" + std::to_string(line) + "]: " + message);
            }
        }
        sandbox box;
        add_scripts(box);
        box.inittab(table);
        ASSERT_TRUE(box.boot()) << box.failure();
        ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
        ASSERT_TRUE(wait_lines(box, "/tmp/ran", c.ran.size())) << box.console();
        ASSERT_TRUE(settle(box));

        std::vector<std::string> ran = lines_of(box, "/tmp/ran");
        EXPECT_EQ(std::multiset<std::string>(ran.begin(), ran.end()),
                  std::multiset<std::string>(c.ran.begin(), c.ran.end()));
        EXPECT_EQ(table_messages(box), expected);
        std::string shown = box.console();
        for (const std::string &message : expected)
            EXPECT_EQ(count_of(shown, "\rINIT: " + message + "\r\n"), 1u) << message;

        // A re-read goes through the same bytes the same way.
        box.signal(SIGHUP);
        ASSERT_TRUE(sandbox::wait_for([&] { return table_messages(box).size() == 2 * expected.size(); }))
            << table_messages(box).size();
        ASSERT_TRUE(settle(box));
        std::vector<std::string> twice = expected;
        twice.insert(twice.end(), expected.begin(), expected.end());
        EXPECT_EQ(table_messages(box), twice);
        EXPECT_TRUE(box.running());
        EXPECT_EQ(lines_of(box, "/tmp/ran").size(), c.ran.size()) << "a finished once entry ran again";
    }
}

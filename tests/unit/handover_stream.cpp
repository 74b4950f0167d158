// The state stream: what write_state produces, and how read_state rebuilds
// the list and the globals from complete, cut and malformed streams.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/state.h"
#include "handover/handover.h"
#include "tests/support/handover_support.h"

using HandoverStream = HandoverTest;

// The stream has no FL line for these three. The tests set them on entries so that a writer
// passing them on, or a reader restoring them, fails a comparison.
static const uint32_t UNNAMED_FLAGS = ENTRY_KILL | ENTRY_FAILING | ENTRY_EXITED;
// These are the four flags that do have a line: FL RU, FL DE, FL XD and FL WT.
static const uint32_t NAMED_FLAGS = ENTRY_RUNNING | ENTRY_DEMAND | ENTRY_DONE | ENTRY_WAITING;

// One entry is built per row of action_names, plus one with its text fields full. The list is
// written, wiped and read back, then compared with copies taken beforehand.
TEST_F(HandoverStream, RoundTripKeepsEveryActionNamedFlagAndGlobal) {
    // The position in this array is the bit number used below. Entry 4 has index + 1 = 5, binary
    // 101, so it gets ENTRY_RUNNING and ENTRY_DONE.
    const uint32_t named[] = {ENTRY_RUNNING, ENTRY_DEMAND, ENTRY_DONE, ENTRY_WAITING};
    // The running entries name a real child: the reader drops the running
    // mark of a pid that is not one.
    pid_t child = start_idle_child();
    ASSERT_GT(child, 0);
    std::vector<service_entry> sent;
    int index = 0;
    for (const name_code *row = action_names; row->name; row++, index++) {
        std::string id = "e" + std::to_string(index);
        // The command holds a %s and a colon, so it comes back changed if it is ever used as a
        // format string or split at colons.
        std::string command = "/sbin/run " + std::string(row->name) + " --tag=%s:" + std::to_string(index);
        service_entry *e = make_entry(id.c_str(), index % 2 ? "2345" : "S", row->code, command.c_str());
        // Entry i carries the named-flag subset given by the bits of i + 1,
        // so every combination but the empty one occurs.
        for (int bit = 0; bit < 4; bit++)
            if ((index + 1) & (1 << bit)) e->flags |= named[bit];
        e->flags |= UNNAMED_FLAGS;
        // Entry 1 is not running, so its pid of -1 goes through unchanged.
        e->pid = index == 1 ? -1 : child;
        // Multiples of 256 are how a wait status stores an exit code: index 3 gives 768, exit code
        // 3. The -1 covers a negative status.
        e->exit_status = index == 1 ? -1 : index * 256;
        // This field and respawn_count are set to nonzero values because the stream does not carry
        // them. The zeros expected after reading would prove nothing if they were zero here too.
        e->window_start = 1700000000 + index;
        e->respawn_count = index + 3;
        append_entry(e);
        // A copy is kept because free_entries releases the list before the comparison.
        sent.push_back(*e);
    }
    // Fields filled to their limits.
    std::string long_command(127, 'q');
    // Seven characters of id, eleven of levels and 127 of command are the longest values that pass
    // uncut. The reader cases further down show longer ones being cut to these lengths.
    service_entry *full = make_entry("abcdefg", "S0123456789", ACT_ONCE, long_command.c_str());
    full->flags = NAMED_FLAGS;
    full->pid = child;
    append_entry(full);
    sent.push_back(*full);

    run_level = '3';
    this_level = '4';
    prev_level = '2';
    // All four belong to the handled signals, the only ones the reader keeps, so the mask must
    // come back unchanged.
    const uint32_t pending = (1u << SIGHUP) | (1u << SIGALRM) | (1u << SIGCHLD) | (1u << SIGPWR);
    store_pending_signals(pending);
    wtmp_boot_written = 0;
    // A 7 shows that the field travels as a number and is not reduced to 0 or 1.
    utmp_boot_written = 7;
    kill_delay = 17;
    boot_done = 1;

    std::string stream = written_stream();
    // The list and the globals are cleared between writing and reading, so whatever the checks
    // find can only have come from the stream.
    free_entries(&entry_list);
    reset_process_state();
    ASSERT_EQ(read_stream(stream), 0);

    EXPECT_EQ(run_level, '3');
    EXPECT_EQ(this_level, '4');
    EXPECT_EQ(prev_level, '2');
    EXPECT_EQ(load_pending_signals(), pending);
    EXPECT_EQ(wtmp_boot_written, 0);
    EXPECT_EQ(utmp_boot_written, 7);
    EXPECT_EQ(kill_delay, 17);
    EXPECT_EQ(boot_done, 1);

    // Both lists are walked in step, which also checks that the entries come back in the order
    // they were appended.
    service_entry *got = entry_list;
    for (const service_entry &want : sent) {
        ASSERT_NE(got, nullptr) << "missing entry " << want.id;
        EXPECT_STREQ(got->id, want.id);
        EXPECT_STREQ(got->levels, want.levels);
        EXPECT_STREQ(got->command, want.command);
        EXPECT_EQ(got->pid, want.pid) << want.id;
        EXPECT_EQ(got->exit_status, want.exit_status) << want.id;
        EXPECT_EQ(got->action, want.action) << want.id;
        // A waiting mark comes back only with a running one.
        uint32_t flags = want.flags & NAMED_FLAGS;
        // Entry 7 shows this: index + 1 = 8 sets only ENTRY_WAITING, so it is sent waiting but not
        // running and must return with no flags.
        if (!(flags & ENTRY_RUNNING)) flags &= ~static_cast<uint32_t>(ENTRY_WAITING);
        EXPECT_EQ(got->flags, flags) << want.id;
        EXPECT_EQ(got->window_start, 0) << want.id;
        EXPECT_EQ(got->respawn_count, 0) << want.id;
        EXPECT_EQ(got->replacement, nullptr);
        got = got->next;
    }
    EXPECT_EQ(got, nullptr) << "more entries came back than were sent";
    end_child(child);
}

// Pins the text of the format itself: the order of the lines, the tags and the closing END. A
// round trip alone would not notice a change made to writer and reader alike.
TEST_F(HandoverStream, OneEntryStreamHasTheExactLines) {
    service_entry *e = make_entry("x1", "2345", ACT_RESPAWN, "/bin/sh -l");
    // The flags are listed here in reverse, but the FL lines must still come out in the order RU,
    // DE, XD, WT.
    e->flags = ENTRY_WAITING | ENTRY_DONE | ENTRY_DEMAND | ENTRY_RUNNING | UNNAMED_FLAGS;
    e->pid = 312;
    e->window_start = 99;
    e->respawn_count = 4;
    append_entry(e);
    run_level = '2';
    this_level = '2';
    prev_level = 'N';
    boot_done = 1;

    // The lines -SI0, -WR1, -WU1, -ST5 and EXS0 hold values this test never sets, so it also
    // relies on what the fixture and make_entry leave in place. Nothing appears for window_start
    // and respawn_count, though both are nonzero.
    EXPECT_EQ(written_stream(),
              std::string("VER") + STATE_IDENT + "\n"
              "-RL2\n-TL2\n-PLN\n-SI0\n-WR1\n-WU1\n-ST5\n-DB1\n"
              "RECx1\nLEV2345\n"
              "FL RU\nFL DE\nFL XD\nFL WT\n"
              "PID312\nEXS0\nAC respawn\nCMD/bin/sh -l\nEOR\n"
              "END\n");
}

// Codes 0 and 99 have no keyword. Both read back as 0, so the 99 is not preserved, while the rest
// of the entry is.
TEST_F(HandoverStream, ActionWithoutKeywordIsWrittenWithoutAcLineAndReadAsZero) {
    append_entry(make_entry("n0", "1", 0, "/bin/zero"));
    append_entry(make_entry("n99", "2", 99, "/bin/ninety-nine"));
    append_entry(make_entry("ok", "3", ACT_KBREQUEST, "/bin/kb"));

    std::string stream = written_stream();
    // The first and the last match are the same only if there is at most one AC line. The next
    // check makes sure there is one and that it belongs to kbrequest.
    EXPECT_EQ(stream.find("\nAC "), stream.rfind("\nAC ")) << stream;
    EXPECT_NE(stream.find("\nAC kbrequest\n"), std::string::npos) << stream;

    free_entries(&entry_list);
    ASSERT_EQ(read_stream(stream), 0);
    // If the third entry exists the first two do as well, so the lines below can dereference all
    // three.
    ASSERT_NE(entry_at(2), nullptr);
    EXPECT_EQ(entry_at(0)->action, 0);
    EXPECT_EQ(entry_at(1)->action, 0);
    EXPECT_EQ(entry_at(2)->action, ACT_KBREQUEST);
    EXPECT_STREQ(entry_at(1)->command, "/bin/ninety-nine");
}

// ---- Reader cases -------------------------------------------------------------------------

// Values the globals hold before each reader case, so that a reader that
// touches a global it was not given shows up.
static void set_sentinel_globals() {
    // Each value differs from the one the matching check expects when a case changes that global,
    // so a line that was not applied shows up as well.
    run_level = '4';
    this_level = '5';
    prev_level = '3';
    store_pending_signals(0x400u);
    wtmp_boot_written = 11;
    utmp_boot_written = 12;
    kill_delay = 13;
    boot_done = 14;
}

// Used where the input has no global line that may take effect. That includes the inputs refused
// outright: empty, shorter than a tag, or not starting with VER.
static void expect_sentinel_globals() {
    EXPECT_EQ(run_level, '4');
    EXPECT_EQ(this_level, '5');
    EXPECT_EQ(prev_level, '3');
    EXPECT_EQ(load_pending_signals(), 0x400u);
    EXPECT_EQ(wtmp_boot_written, 11);
    EXPECT_EQ(utmp_boot_written, 12);
    EXPECT_EQ(kill_delay, 13);
    EXPECT_EQ(boot_done, 14);
}

// Builds one complete record; record("a") has the id a and the command /bin/a. It has no FL RU
// line, so its pid of 7 need not belong to a real child.
static std::string record(const char *id) {
    return std::string("REC") + id + "\nLEV2\nPID7\nEXS0\nAC once\nCMD/bin/" + id + "\nEOR\n";
}

// Successful cases begin with this line, so the reader must accept free text after VER.
static const std::string VER = "VERsome other build 1.0\n";

// The letters run through the alphabet, so a cut at a wrong position changes the last character
// and not just the length.
static std::string two_hundred_characters() {
    std::string text;
    for (int i = 0; i < 200; i++) text += (char)('a' + i % 26);
    return text;
}

// Keeps everything up to and including the second EOR line. The search for it starts one past the
// first match, and the 4 added covers "EOR\n". No END follows, so the read must fail yet keep a
// and b.
static std::string five_records_cut_after_second() {
    std::string stream = VER + "-RL2\n";
    for (const char *id : {"a", "b", "c", "d", "e"}) stream += record(id);
    stream += "END\n";
    size_t second_eor = stream.find("EOR\n", stream.find("EOR\n") + 1);
    return stream.substr(0, second_eor + 4);
}

// One row of the table: the stream, the expected return value, the ids expected in list order, and
// an optional check. The checks are lambdas without captures, which convert to a plain function
// pointer, so they can look only at globals.
struct reader_case {
    const char *name;
    std::string input;
    int result;
    std::vector<std::string> ids;
    void (*check)();
};

// Two rules run through the table. An unknown tag costs only its own line, while a known tag in
// the wrong place ends the read with -1. Either way, records finished by their EOR before that
// point stay in the list and an open one is dropped.
TEST_F(HandoverStream, ReaderCases) {
    pid_t child = start_idle_child();
    ASSERT_GT(child, 0);
    // Needed wherever a case expects ENTRY_RUNNING to survive. In one case an FL RU comes before
    // the PID line, so the mark cannot be judged until the pid is known.
    const std::string child_pid = "PID" + std::to_string(child) + "\n";
    const reader_case cases[] = {
        {"only VER and END", VER + "END\n", 0, {}, expect_sentinel_globals},
        {"empty input", "", -1, {}, expect_sentinel_globals},
        {"fewer than three characters", "VE", -1, {}, expect_sentinel_globals},
        {"first line other than VER", "-RL1\n" + VER + record("a") + "END\n", -1, {}, expect_sentinel_globals},
        {"cut after the second of five records", five_records_cut_after_second(), -1, {"a", "b"},
         [] { EXPECT_EQ(run_level, '2'); }},
        {"cut inside the third record",
         VER + "-RL2\n" + record("a") + record("b") + "RECc\nLEV2\nPI", -1, {"a", "b"},
         [] {
             // The level line came before the cut, so it stays applied although the read as a
             // whole returns -1.
             EXPECT_EQ(run_level, '2');
             EXPECT_EQ(kill_delay, 13);
         }},
        {"unknown tag between records is skipped",
         VER + record("a") + "XYZ anything at all: -RL9\n" + record("b") + "END\n", 0, {"a", "b"},
         [] { EXPECT_EQ(run_level, '4'); }},
        {"unknown tag inside a record is skipped",
         VER + "RECa\nLEV2\nQQQ-RL9\nCMD/x\nEOR\nEND\n", 0, {"a"},
         [] {
             // The rest of the QQQ line is thrown away with its tag, so the -RL9 in it must not be
             // taken for a level line.
             EXPECT_EQ(run_level, '4');
             EXPECT_STREQ(entry_at(0)->command, "/x");
         }},
        {"-RL inside a record drops it",
         VER + record("a") + "RECb\nLEV2\n-RL1\nEOR\n" + record("c") + "END\n", -1, {"a"},
         [] { EXPECT_EQ(run_level, '4'); }},
        {"REC inside a record drops it", VER + record("a") + "RECb\nRECc\nEOR\nEND\n", -1, {"a"}, nullptr},
        {"END inside a record drops it", VER + record("a") + "RECb\nLEV2\nEND\n", -1, {"a"}, nullptr},
        {"VER inside a record drops it", VER + "RECb\n" + VER + "EOR\nEND\n", -1, {}, nullptr},
        {"EOR at top level", VER + record("a") + "EOR\n" + record("b") + "END\n", -1, {"a"}, nullptr},
        {"record tag at top level", VER + record("a") + "LEV3\n" + record("b") + "END\n", -1, {"a"}, nullptr},
        {"second VER at top level", VER + record("a") + VER + record("b") + "END\n", -1, {"a"}, nullptr},
        {"globals anywhere at top level",
         VER + "-ST9\n" + record("a") + "-RL1\n-TL1\n-PLS\n" + record("b") + "-SI1026\n-WR0\n-WU3\n-DB1\nEND\n", 0,
         {"a", "b"},
         [] {
             EXPECT_EQ(run_level, '1');
             EXPECT_EQ(this_level, '1');
             EXPECT_EQ(prev_level, 'S');
             // 1026 is 0x402, bits 1 and 10. It replaces the sentinel 0x400 and is not merged with
             // it, which the extra bit alone would not show; the level checks above do the same
             // for theirs.
             EXPECT_EQ(load_pending_signals(), 1026u);
             EXPECT_EQ(wtmp_boot_written, 0);
             EXPECT_EQ(utmp_boot_written, 3);
             EXPECT_EQ(kill_delay, 9);
             EXPECT_EQ(boot_done, 1);
         }},
        {"record lines in any order, later values win",
         VER + "RECa\nCMD/first\nPID5\nAC wait\nLEV1\nEXS3\nCMD/second\nPID6\nLEV2\nAC once\nEOR\nEND\n", 0, {"a"},
         [] {
             service_entry *e = entry_at(0);
             // CMD, PID, LEV and AC each appear twice and the second value stands. EXS appears
             // once, before some of the repeats, and must not be disturbed by them.
             EXPECT_STREQ(e->command, "/second");
             EXPECT_STREQ(e->levels, "2");
             EXPECT_EQ(e->pid, 6);
             EXPECT_EQ(e->exit_status, 3);
             EXPECT_EQ(e->action, ACT_ONCE);
         }},
        {"200-character CMD is cut and the next line read",
         VER + "RECa\nCMD" + two_hundred_characters() + "\nPID42\nEOR\nEND\n", 0, {"a"},
         [] {
             EXPECT_EQ(std::string(entry_at(0)->command), two_hundred_characters().substr(0, 127));
             // The 73 characters beyond the limit have to be consumed up to the line feed.
             // Otherwise they would be parsed as tags and the PID line could be lost.
             EXPECT_EQ(entry_at(0)->pid, 42);
         }},
        {"overlong id and levels are cut", VER + "RECabcdefghij\nLEV0123456789Sxyz\nEOR\nEND\n", 0, {"abcdefg"},
         [] { EXPECT_STREQ(entry_at(0)->levels, "0123456789S"); }},
        {"repeated FL RU sets the flag once", VER + "RECa\nFL RU\n" + child_pid + "FL RU\nEOR\nEND\n", 0, {"a"},
         [] { EXPECT_EQ(entry_at(0)->flags, ENTRY_RUNNING); }},
        {"flags accumulate, unknown flag names are ignored",
         VER + "RECa\nFL DE\nFL FA\nFL WT\nFL EX\n" + child_pid + "FL RU\nEOR\nEND\n", 0, {"a"},
         [] { EXPECT_EQ(entry_at(0)->flags, ENTRY_DEMAND | ENTRY_WAITING | ENTRY_RUNNING); }},
        {"names are matched whole and by case", VER + "RECa\nFL DE\nFL ru\nFL RUX\n" + child_pid + "EOR\nEND\n", 0,
         {"a"}, [] { EXPECT_EQ(entry_at(0)->flags, ENTRY_DEMAND); }},
        {"unknown action keyword gives ACT_OFF", VER + "RECa\nAC Respawn\nEOR\nRECb\nAC sometimes\nEOR\nEND\n", 0,
         {"a", "b"},
         [] {
             // An AC line with a word that matches no keyword gives ACT_OFF, whereas a record with
             // no AC line keeps 0. "Respawn" fails on its capital letter alone.
             EXPECT_EQ(entry_at(0)->action, ACT_OFF);
             EXPECT_EQ(entry_at(1)->action, ACT_OFF);
         }},
        {"record without AC keeps 0", VER + "RECa\nLEV3\nCMD/bin/a\nEOR\nEND\n", 0, {"a"},
         [] { EXPECT_EQ(entry_at(0)->action, 0); }},
        {"number that does not parse leaves the target and is skipped as a tag",
         VER + "-ST8\n-STabc\n-WU4\nRECa\nPID42\nPIDxyz rest\nEXS5\nEXSnot a number\nLEV3\nEOR\nEND\n", 0, {"a"},
         [] {
             // The 8 from the first -ST line stays. In -STabc no digits are found, so abc is taken
             // as the next tag, is unknown, and its line is skipped; the -WU4 after it is read
             // normally.
             EXPECT_EQ(kill_delay, 8);
             EXPECT_EQ(utmp_boot_written, 4);
             EXPECT_EQ(entry_at(0)->pid, 42);
             EXPECT_EQ(entry_at(0)->exit_status, 5);
             EXPECT_STREQ(entry_at(0)->levels, "3");
         }},
        {"large EXS value wraps into the signed field", VER + "RECa\nEXS4294967295\nPID-1\nEOR\nEND\n", 0, {"a"},
         [] {
             // 4294967295 is 2^32 - 1, whose 32 bits read as a signed number are -1. This is how a
             // negative status can travel as an unsigned number.
             EXPECT_EQ(entry_at(0)->exit_status, -1);
             EXPECT_EQ(entry_at(0)->pid, -1);
         }},
        // Numbers beyond 32 bits mean the same to a 32-bit and a 64-bit
        // reader: they saturate, they do not wrap.
        {"numbers beyond 32 bits saturate",
         VER + "-ST5000000000\n-WU-5000000000\n-WR4294967297\n-SI99999999999999999999\n"
               "RECa\nPID4294967297\nEXS5000000000\nEOR\n"
               "RECb\nPID-4294967297\nEXS4294967297\nEOR\nEND\n",
         0, {"a", "b"},
         [] {
             // The delay saturates, then is bounded like any other.
             EXPECT_EQ(kill_delay, 300);
             // Written as a subtraction because 2147483648 does not fit an int, so negating it
             // directly would give a wider type.
             EXPECT_EQ(utmp_boot_written, -2147483647 - 1);
             // 4294967297 is 2^32 + 1 and would come out as 1 if it wrapped, which is why it is
             // used here and for the pids.
             EXPECT_EQ(wtmp_boot_written, 2147483647);
             // All bits set, of which only the handled signals are kept.
             EXPECT_EQ(load_pending_signals(), (1u << SIGHUP) | (1u << SIGINT) | (1u << SIGUSR1) | (1u << SIGALRM) |
                                                   (1u << SIGCHLD) | (1u << SIGWINCH) | (1u << SIGPWR));
             EXPECT_EQ(entry_at(0)->pid, 2147483647);
             // The status saturates at the unsigned limit 4294967295, which the signed field shows
             // as -1. Wrapping would have given 705032704.
             EXPECT_EQ(entry_at(0)->exit_status, -1);
             EXPECT_EQ(entry_at(1)->pid, -2147483647 - 1);
             EXPECT_EQ(entry_at(1)->exit_status, -1);
         }},
        {"rest of the END and EOR lines is ignored", VER + "RECa\nEOR trailing\nEND and more\nRECb\nEOR\n", 0, {"a"},
         nullptr},
        {"half-read record at end of input is dropped", VER + record("a") + "RECb\nLEV2\nCMD/bin/b", -1, {"a"},
         nullptr},
    };
    for (const reader_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's entries and globals must go first, or they would be counted as
        // results of this one.
        free_entries(&entry_list);
        set_sentinel_globals();
        EXPECT_EQ(read_stream(c.input), c.result);
        std::vector<std::string> ids;
        for (service_entry *e = entry_list; e; e = e->next) ids.push_back(e->id);
        EXPECT_EQ(ids, c.ids);
        // The checks dereference entry_at without testing it, so they run only when the expected
        // number of entries came back.
        if (c.check && ids.size() == c.ids.size()) c.check();
    }
    end_child(child);
}

// Calls the tag, value and skip steps directly, in the order a reader would, to pin their return
// values and how much input each one consumes.
TEST_F(HandoverStream, ReadingStepsReportWhatTheyFound) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string text = "FL abcdef\nshort\nno line feed";
    ASSERT_EQ(write(ends[1], text.data(), text.size()), (ssize_t)text.size());
    // Closing the write end lets the reader reach end of input; while it stayed open, the last
    // reads would block.
    close(ends[1]);
    FILE *in = fdopen(ends[0], "r");
    ASSERT_NE(in, nullptr);
    // Room for three characters and the terminator, so "abcdef" is cut to "abc" and "rt" fits.
    char buffer[4];
    EXPECT_EQ(read_state_tag(in), TAG_FL);
    EXPECT_EQ(read_state_value(in, buffer, sizeof buffer), 0);   // cut
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(read_state_tag(in), TAG_UNKNOWN);                  // "sho"
    // The "rt" shows that the cut value's remaining "def" was consumed with its line. The unknown
    // tag alone would not, since "def" is unknown too.
    EXPECT_EQ(read_state_value(in, buffer, sizeof buffer), 1);   // "rt" fits
    EXPECT_STREQ(buffer, "rt");
    EXPECT_EQ(skip_state_line(in), 0);                           // no line feed left
    EXPECT_EQ(read_state_tag(in), TAG_END_OF_INPUT);
    // This also closes ends[0], which the stream took over at fdopen.
    fclose(in);
}

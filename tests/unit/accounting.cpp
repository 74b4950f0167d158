// The utmp and wtmp writers on their real paths inside private mounts. The
// files are read back field by field at the record's offsets, and through
// the system's own accounting readers, so a layout mistake cannot hide
// behind a shared struct definition.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/state.h"
#include "system/system.h"
#include "tests/support/host_files.h"
#include "tests/support/private_paths.h"
#include "tests/support/records.h"

namespace {

// The tests name the real system paths, so a body that writes or reads them has to run inside
// run_privately, with PRIVATE_RUN for the first and PRIVATE_VAR_LOG for the second. Outside it
// these would be the accounting files of the machine running the tests.
const char *const UTMP = "/var/run/utmp";
const char *const WTMP = "/var/log/wtmp";
using test_records::account_record;

std::vector<account_record> read_records(const char *path) { return test_records::read_whole_records(path); }

// One record as the C library would store it, built byte by byte.
std::string raw_record(int type, int pid, const std::string &line, const std::string &id,
                       const std::string &user) {
    return test_records::record_bytes(type, pid, line, id, user);
}

// The uname result is checked with EXPECT because gtest's ASSERT macros return without a value and
// so do not compile in a function that returns a string.
std::string kernel_release() {
    utsname u;
    EXPECT_EQ(uname(&u), 0);
    return u.release;
}

// F_OK asks whether the path resolves, not whether it can be read or written; a symbolic link with
// a missing target counts as absent.
bool exists(const char *path) { return access(path, F_OK) == 0; }

// Checks the fields a boot record has in both files alike. The host differs between utmp and wtmp,
// and the time depends on the test, so callers that care check those themselves.
void expect_boot_record(const account_record &r) {
    EXPECT_EQ(r.type, BOOT_TIME);
    EXPECT_EQ(r.user, "reboot");
    EXPECT_EQ(r.id, "~~");
    EXPECT_EQ(r.pid, 0);
    EXPECT_EQ(r.line, "~");
}

// A run-level record carries its levels in the pid field: the new level in the low byte, the
// previous one in the next. Here that is 51 + 256 * 78 = 20019, the number the utmpdump check
// below looks for; 'N' stands for no previous level.
constexpr int LEVEL_3_FROM_N = '3' + 256 * 'N';

}  // namespace

// A counter of 0 means that file is still owed its boot record. One run-level call must then leave
// two records in each file, the boot record first, and raise each counter to 1.
TEST(Accounting, OwedBootRecordsPrecedeTheFirstRunLevelRecord) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        // Both files have to exist, even if empty, because the writer skips a missing file instead
        // of creating it.
        write_file(UTMP, "");
        write_file(WTMP, "");
        utmp_boot_written = 0;
        wtmp_boot_written = 0;
        timeval before, after;
        // The clock readings on either side of the call bracket the times in the records. The
        // bounds are inclusive since the call usually starts and ends within the same second.
        gettimeofday(&before, nullptr);
        utmp_wtmp_write("runlevel", "~~", LEVEL_3_FROM_N, RUN_LVL, "~");
        gettimeofday(&after, nullptr);

        EXPECT_EQ(utmp_boot_written, 1);
        EXPECT_EQ(wtmp_boot_written, 1);
        std::string release = kernel_release();
        for (const char *path : {UTMP, WTMP}) {
            SCOPED_TRACE(path);
            std::vector<account_record> records = read_records(path);
            // Two records in utmp also show that the boot and run-level records do not share a
            // slot, although both have the id "~~": their types tell them apart.
            ASSERT_EQ(records.size(), 2u);
            expect_boot_record(records[0]);
            const account_record &level = records[1];
            EXPECT_EQ(level.type, RUN_LVL);
            EXPECT_EQ(level.user, "runlevel");
            EXPECT_EQ(level.id, "~~");
            EXPECT_EQ(level.pid, LEVEL_3_FROM_N);
            EXPECT_EQ(level.line, "~");
            for (const account_record &r : records) {
                EXPECT_GE(r.seconds, before.tv_sec);
                EXPECT_LE(r.seconds, after.tv_sec);
                EXPECT_GE(r.microseconds, 0);
                EXPECT_LT(r.microseconds, 1000000);
                // The kernel release goes to the history only.
                EXPECT_EQ(r.host, path == WTMP ? release : "");
            }
        }

        // utmpdump prints the type, then the pid padded to five digits, then id, user and line
        // padded to fixed widths. Type 2 is BOOT_TIME and type 1 is RUN_LVL, so the blanks inside
        // the brackets are part of the match.
        std::string dump = run_reader(std::string("utmpdump ") + UTMP);
        EXPECT_NE(dump.find("[2] [00000] [~~  ] [reboot  ] [~           ]"), std::string::npos) << dump;
        EXPECT_NE(dump.find("[1] [20019] [~~  ] [runlevel] [~           ]"), std::string::npos) << dump;
        std::string history = run_reader(std::string("utmpdump ") + WTMP);
        EXPECT_NE(history.find("[reboot  ] [~           ] [" + release + " "), std::string::npos) << history;

        // The -x option makes last list run-level changes too. It takes the level from the low
        // byte of the pid: 20019 % 256 is 51, the character '3'.
        std::string last = run_reader(std::string("last -f ") + WTMP + " -x");
        EXPECT_NE(last.find("reboot   system boot  " + release), std::string::npos) << last;
        EXPECT_NE(last.find("runlevel (to lvl 3)"), std::string::npos) << last;
    });
}

// The two files keep separate accounts of what they are owed: a missing utmp must neither hold
// back the wtmp records nor mark its own boot record as written.
TEST(Accounting, MissingUtmpIsSkippedAndKeepsItsBootRecordOwed) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        write_file(WTMP, "");
        utmp_boot_written = 0;
        wtmp_boot_written = 0;
        utmp_wtmp_write("runlevel", "~~", LEVEL_3_FROM_N, RUN_LVL, "~");
        EXPECT_FALSE(exists(UTMP)) << "the utmp file must not be created";
        EXPECT_EQ(utmp_boot_written, 0);
        EXPECT_EQ(wtmp_boot_written, 1);
        EXPECT_EQ(read_records(WTMP).size(), 2u);

        // Once the file is there, the owed boot record arrives first.
        write_file(UTMP, "");
        // An empty user is an ordinary value, unlike a null one, which suppresses the record. Any
        // kind of record can bring the owed boot record with it, here a process start.
        utmp_wtmp_write("", "c1", 4321, INIT_PROCESS, "");
        EXPECT_EQ(utmp_boot_written, 1);
        std::vector<account_record> current = read_records(UTMP);
        // Just the boot record is caught up. The run-level record of the first call, made while
        // utmp was missing, is not replayed, so utmp holds two records where wtmp holds three.
        ASSERT_EQ(current.size(), 2u);
        expect_boot_record(current[0]);
        EXPECT_EQ(current[1].type, INIT_PROCESS);
        EXPECT_EQ(current[1].id, "c1");
        EXPECT_EQ(current[1].pid, 4321);

        // The history had its boot record already: no second one.
        std::vector<account_record> history = read_records(WTMP);
        ASSERT_EQ(history.size(), 3u);
        EXPECT_EQ(history[0].type, BOOT_TIME);
        EXPECT_EQ(history[1].type, RUN_LVL);
        EXPECT_EQ(history[2].type, INIT_PROCESS);
        EXPECT_EQ(wtmp_boot_written, 1);

        std::string dump = run_reader(std::string("utmpdump ") + UTMP);
        EXPECT_NE(dump.find("[5] [04321] [c1  ]"), std::string::npos) << dump;
    });
}

TEST(Accounting, MissingWtmpIsNeverCreated) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        write_file(UTMP, "");
        utmp_boot_written = 0;
        wtmp_boot_written = 0;
        utmp_wtmp_write("runlevel", "~~", LEVEL_3_FROM_N, RUN_LVL, "~");
        // The first call has already put the owed boot record and the run level into utmp. This
        // direct boot record reuses the boot slot, so the file stays at two records while the
        // counter goes from 1 to 2.
        utmp_wtmp_write("reboot", "~~", 0, BOOT_TIME, "~");
        EXPECT_FALSE(exists(WTMP));
        EXPECT_EQ(wtmp_boot_written, 0);
        EXPECT_EQ(read_records(UTMP).size(), 2u);  // boot slot rewritten in place
        EXPECT_EQ(utmp_boot_written, 2);
    });
}

// A direct boot record settles the debt itself: starting from 0 it must not be preceded by a
// second, owed one. Starting from 1 the counter goes to 2, so it counts boot records and is not a
// mere flag.
TEST(Accounting, DirectBootRecordRaisesTheCounterOnce) {
    struct start_case {
        int counter;
        int expected_counter;
    };
    for (start_case c : {start_case{0, 1}, start_case{1, 2}}) {
        SCOPED_TRACE(c.counter);
        run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [c] {
            write_file(UTMP, "");
            write_file(WTMP, "");
            utmp_boot_written = c.counter;
            wtmp_boot_written = c.counter;
            utmp_wtmp_write("reboot", "~~", 0, BOOT_TIME, "~");
            EXPECT_EQ(utmp_boot_written, c.expected_counter);
            EXPECT_EQ(wtmp_boot_written, c.expected_counter);
            for (const char *path : {UTMP, WTMP}) {
                std::vector<account_record> records = read_records(path);
                ASSERT_EQ(records.size(), 1u) << path;
                expect_boot_record(records[0]);
            }
        });
    }
}

// A null user stops the call before anything is written, the owed boot records included, so both
// counters stay at 0 and the debt remains for a later call.
TEST(Accounting, AbsentUserWritesNothingAnywhere) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        write_file(UTMP, "");
        write_file(WTMP, "");
        utmp_boot_written = 0;
        wtmp_boot_written = 0;
        utmp_wtmp_write(nullptr, "~~", LEVEL_3_FROM_N, RUN_LVL, "~");
        EXPECT_EQ(read_file(UTMP), "");
        EXPECT_EQ(read_file(WTMP), "");
        EXPECT_EQ(utmp_boot_written, 0);
        EXPECT_EQ(wtmp_boot_written, 0);
    });
}

// When a process ends, utmp prefers the line of the slot with the same id, while wtmp prefers the
// line given and falls back to the slot's. With "tty3" in the slot and "ttyS0" given, utmp keeps
// "tty3" and wtmp gets "ttyS0". The counters are not set here, so the expected record counts rely
// on no boot record being owed.
TEST(Accounting, ProcessEndTakesTheLineOfTheUtmpSlot) {
    struct end_case {
        const char *what;
        const char *slot_line;   // null: no slot for the id
        const char *given_line;  // null: none given
        const char *utmp_line;
        const char *wtmp_line;
    };
    const end_case cases[] = {
        {"slot, no line given", "tty3", nullptr, "tty3", "tty3"},
        {"slot, empty line given", "tty3", "", "tty3", "tty3"},
        {"slot replaces a given line in utmp", "tty3", "ttyS0", "tty3", "ttyS0"},
        {"no slot, no line", nullptr, nullptr, "", ""},
        {"no slot, given line", nullptr, "ttyS0", "ttyS0", "ttyS0"},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.what);
        run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [&c] {
            // The unrelated slot comes first and has the same type, so a writer that took the
            // first login slot instead of matching the id would change this one and fail.
            std::string other = raw_record(LOGIN_PROCESS, 700, "tty9", "9", "LOGIN");
            std::string slot = c.slot_line ? raw_record(LOGIN_PROCESS, 812, c.slot_line, "3", "LOGIN") : "";
            write_file(UTMP, other + slot);
            write_file(WTMP, "");
            utmp_wtmp_write("", "3", 812, DEAD_PROCESS, c.given_line);

            std::vector<account_record> current = read_records(UTMP);
            // Two records either way: with a slot for id "3" it is rewritten in place, and without
            // one the ending is appended after the other slot.
            ASSERT_EQ(current.size(), 2u);
            EXPECT_EQ(current[0].line, "tty9");  // the other slot is untouched
            EXPECT_EQ(current[0].type, LOGIN_PROCESS);
            EXPECT_EQ(current[1].type, DEAD_PROCESS);
            EXPECT_EQ(current[1].id, "3");
            EXPECT_EQ(current[1].pid, 812);
            EXPECT_EQ(current[1].line, c.utmp_line);
            // The slot's user was "LOGIN". It is replaced by the empty user of the call, so the
            // line is carried over from the old slot but the user is not.
            EXPECT_EQ(current[1].user, "");

            std::vector<account_record> history = read_records(WTMP);
            ASSERT_EQ(history.size(), 1u);
            EXPECT_EQ(history[0].type, DEAD_PROCESS);
            EXPECT_EQ(history[0].line, c.wtmp_line);
        });
    }
}

// Text that fills a field has no closing null, so all 32 bytes carry text; reserving one for a
// terminator would leave 31 and fail. The 43-character user is cut to
// "user-name-that-is-much-longer-th", and the six-character id to "abcd".
TEST(Accounting, LongTextIsCutToTheFieldWithoutTerminator) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        const std::string user = "user-name-that-is-much-longer-than-32-bytes";
        const std::string line = "a/terminal/line/longer/than/thirty-two";
        write_file(UTMP, "");
        write_file(WTMP, "");
        utmp_wtmp_write(user.c_str(), "abcdef", 55, INIT_PROCESS, line.c_str());
        for (const char *path : {UTMP, WTMP}) {
            SCOPED_TRACE(path);
            std::vector<account_record> records = read_records(path);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].user, user.substr(0, 32));
            EXPECT_EQ(records[0].line, line.substr(0, 32));
            EXPECT_EQ(records[0].id, "abcd");
        }
    });
}

TEST(Accounting, FullWidthSlotLineReachesWtmpWhole) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        // Exactly 32 characters fill the line field with no null behind them. A copy that ran to
        // the next null would go on into the id, which starts right after the line at 8 + 32 = 40.
        const std::string line(32, 'L');
        write_file(UTMP, raw_record(USER_PROCESS, 90, line, "7", "someone"));
        write_file(WTMP, "");
        utmp_wtmp_write("", "7", 90, DEAD_PROCESS, nullptr);
        std::vector<account_record> current = read_records(UTMP);
        std::vector<account_record> history = read_records(WTMP);
        ASSERT_EQ(current.size(), 1u);
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(current[0].line, line);
        EXPECT_EQ(history[0].line, line);
        // The field after the line must not have received the overflow.
        EXPECT_EQ(test_records::field_bytes(history[0], test_records::ID_AT, test_records::ID_SIZE),
                  std::string("7\0\0\0", 4));
    });
}

TEST(Accounting, ProcessRecordsReadBackThroughTheSystemReaders) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        write_file(UTMP, "");
        write_file(WTMP, "");
        utmp_boot_written = 0;
        wtmp_boot_written = 0;
        utmp_wtmp_write("reboot", "~~", 0, BOOT_TIME, "~");
        // The pid field is 50 + 256 * 83 = 21298: level 2 entered from S. The reader has to show
        // "lvl 2", taken from the low byte.
        utmp_wtmp_write("runlevel", "~~", '2' + 256 * 'S', RUN_LVL, "~");
        utmp_wtmp_write("", "gt", 3141, INIT_PROCESS, "");
        // The end has the id of the start before it. In utmp it replaces the start, so type 5
        // (INIT_PROCESS) gives way to type 8 (DEAD_PROCESS); wtmp is a history and keeps both.
        utmp_wtmp_write("", "gt", 3141, DEAD_PROCESS, nullptr);

        std::string dump = run_reader(std::string("utmpdump ") + UTMP);
        EXPECT_NE(dump.find("[8] [03141] [gt  ]"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("[5] [03141]"), std::string::npos) << "the slot should be rewritten in place\n" << dump;
        std::string history = run_reader(std::string("utmpdump ") + WTMP);
        EXPECT_NE(history.find("[5] [03141] [gt  ]"), std::string::npos) << history;
        EXPECT_NE(history.find("[8] [03141] [gt  ]"), std::string::npos) << history;
        std::string last = run_reader(std::string("last -f ") + WTMP + " -x");
        EXPECT_NE(last.find("runlevel (to lvl 2)"), std::string::npos) << last;
        EXPECT_NE(last.find("reboot   system boot"), std::string::npos) << last;
    });
}

// A boot record that cannot be written (here: every write past the file's
// end fails, as on a full disk) is still owed afterwards; the late record
// carries the time of the boot, not the time it finally reached the file.
TEST(Accounting, FailedBootRecordStaysOwedAndKeepsTheTimeOfTheBoot) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        write_file(UTMP, "");
        write_file(WTMP, "");
        utmp_boot_written = 0;
        wtmp_boot_written = 0;
        // A write beyond the size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored, the write returns an error instead, and that error is what the test
        // needs the writer to see.
        signal(SIGXFSZ, SIG_IGN);
        rlimit unlimited;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        rlimit none = unlimited;
        // A limit of 0 makes even the first byte of an empty file too much. The soft limit alone
        // is lowered: the hard one stays, so the old value can be restored without privileges.
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
        timeval before, after;
        gettimeofday(&before, nullptr);
        utmp_wtmp_write("reboot", "~~", 0, BOOT_TIME, "~");
        gettimeofday(&after, nullptr);
        // The limit applies to the whole process, so it is lifted before the checks, whose
        // messages may themselves go to a file, and before the later call that has to succeed.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        EXPECT_TRUE(read_records(UTMP).empty());
        EXPECT_TRUE(read_records(WTMP).empty());
        EXPECT_EQ(utmp_boot_written, 0) << "a boot record that failed counts as written";
        EXPECT_EQ(wtmp_boot_written, 0) << "a boot record that failed counts as written";

        // Past the second of the boot, so that the two times differ.
        timeval now;
        // Record times are compared in whole seconds. If the failed call ended at 100.95, the loop
        // runs until the clock shows 101, so a boot record stamped by the late call could not pass
        // the upper bound of 100 below.
        do {
            usleep(100 * 1000);
            gettimeofday(&now, nullptr);
        } while (now.tv_sec <= after.tv_sec);
        utmp_wtmp_write("runlevel", "~~", LEVEL_3_FROM_N, RUN_LVL, "~");
        EXPECT_EQ(utmp_boot_written, 1);
        EXPECT_EQ(wtmp_boot_written, 1);
        for (const char *path : {UTMP, WTMP}) {
            SCOPED_TRACE(path);
            std::vector<account_record> records = read_records(path);
            ASSERT_EQ(records.size(), 2u);
            expect_boot_record(records[0]);
            // The boot record must fall between the two clock readings around the failed call, and
            // the run-level record at or after the later reading, although a single call wrote
            // both.
            EXPECT_GE(records[0].seconds, before.tv_sec);
            EXPECT_LE(records[0].seconds, after.tv_sec) << "the late boot record has the time it was written";
            EXPECT_EQ(records[1].type, RUN_LVL);
            EXPECT_GE(records[1].seconds, now.tv_sec);
        }
    });
}

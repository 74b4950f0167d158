// Run-level requests on the real paths inside private mounts: messages are
// read back from a syslog socket and a pty console, level records from the
// wtmp file.
#include <gtest/gtest.h>

#include <utmp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/state.h"
#include "control/control.h"
#include "tests/support/control_support.h"

using namespace control_test;

namespace {

// The tests write /etc/inittab, among others, so leaving out a flag would let them reach the real
// files of the host.
constexpr int PRIVATE_ALL = PRIVATE_RUN | PRIVATE_VAR_LOG | PRIVATE_DEV | PRIVATE_ETC;

// The same entries as the hand-built lists below, for the loader to read.
const char INITTAB[] =
    "d1:a:ondemand:/bin/true\n"
    "d2:3B:ondemand:/bin/true\n"
    "d3:A:ondemand:/bin/true\n"
    "r4:23:respawn:/bin/true\n";

// All entries start with ENTRY_DONE and without ENTRY_DEMAND, so both effects of a demand letter
// can be seen. The demand letters appear as "a", "A" and within "3B" to cover either case and a
// mix with a level.
void build_demand_list() {
    set_entry_list({
        make_entry("d1", "a", ACT_ONDEMAND, "/bin/true", ENTRY_DONE),
        make_entry("d2", "3B", ACT_ONDEMAND, "/bin/true", ENTRY_DONE),
        make_entry("d3", "A", ACT_ONDEMAND, "/bin/true", ENTRY_DONE),
        make_entry("r4", "23", ACT_RESPAWN, "/bin/true", ENTRY_DONE),
    });
}

using strings = std::vector<std::string>;

}  // namespace

// Calls change_level once per row and checks its return value, the two message outputs, the level
// record and the globals this_level and prev_level. It never expects run_level itself to be
// changed; that is looked at in the tests of apply_level_request.
TEST(ChangeLevel, MessagesRecordsAndResults) {
    struct level_case {
        const char *name;
        char before;
        int quiet;
        // An int because only the low byte counts: 256 + '5' acts as '5', and 512 has a low byte
        // of 0 and is reported as X, like a plain 0.
        int request;
        // The new level after a switch, the old level after a refused or demand request, and 'U'
        // for a re-exec request.
        int returns;
        strings to_syslog;
        strings to_console;
        // Holds the new level in the low byte and the old one in the next. From 3 to 5 that is 53
        // + 256 * 51 = 13109.
        int record_pid;   // -1: no level record
    };
    // Switches go to both syslog and console, and quiet silences both except for single user. The
    // requests q, a to c and u, in either case, go to syslog alone and leave no record. Asking for
    // s while in S still writes a record, with S as both old and new level.
    const level_case cases[] = {
        {"3 to 5", '3', 0, '5', '5', {"Switching to runlevel: 5"}, {"Switching to runlevel: 5"}, 13109},
        {"quiet 3 to 5", '3', 1, '5', '5', {}, {}, 13109},
        {"7 is a level", '2', 0, '7', '7', {"Switching to runlevel: 7"}, {"Switching to runlevel: 7"}, '7' + 256 * '2'},
        {"9 is a level", '2', 0, '9', '9', {"Switching to runlevel: 9"}, {"Switching to runlevel: 9"}, '9' + 256 * '2'},
        {"0 is a level", '3', 0, '0', '0', {"Switching to runlevel: 0"}, {"Switching to runlevel: 0"}, '0' + 256 * '3'},
        {"quiet S still logs", '3', 1, 'S', 'S', {"Going single user"}, {"Going single user"}, 'S' + 256 * '3'},
        {"s while in S", 'S', 0, 's', 'S', {"Going single user"}, {"Going single user"}, 'S' + 256 * 'S'},
        {"q", '3', 0, 'q', '3', {"Re-reading inittab"}, {}, -1},
        {"Q", '3', 0, 'Q', '3', {"Re-reading inittab"}, {}, -1},
        {"a in S", 'S', 0, 'a', 'S', {"Activating demand-procedures for 'A'"}, {}, -1},
        {"B in 4", '4', 0, 'B', '4', {"Activating demand-procedures for 'B'"}, {}, -1},
        {"c in 3", '3', 0, 'c', '3', {"Activating demand-procedures for 'C'"}, {}, -1},
        {"u", '3', 0, 'u', 'U', {"Trying to re-exec init"}, {}, -1},
        {"U", '2', 0, 'U', 'U', {"Trying to re-exec init"}, {}, -1},
        {"0 as a number", '3', 0, 0, '3', {"bad runlevel: X"}, {"bad runlevel: X"}, -1},
        {"x folds to X", '3', 0, 'x', '3', {"bad runlevel: X"}, {"bad runlevel: X"}, -1},
        {"D", '3', 0, 'D', '3', {"bad runlevel: D"}, {"bad runlevel: D"}, -1},
        {"#", '3', 0, '#', '3', {"bad runlevel: #"}, {"bad runlevel: #"}, -1},
        {"low byte of 256 + '5'", '3', 0, 256 + '5', '5', {"Switching to runlevel: 5"}, {"Switching to runlevel: 5"}, 13109},
        {"512 is NUL in its low byte", '3', 0, 512, '3', {"bad runlevel: X"}, {"bad runlevel: X"}, -1},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        private_world world;
        world.set_up();
        write_file("/etc/inittab", INITTAB);
        for (const level_case &c : cases) {
            SCOPED_TRACE(c.name);
            // Built anew for every row, because a demand letter changes the flags of the entries
            // it matches.
            build_demand_list();
            run_level = c.before;
            quiet_boot = c.quiet;
            // No row expects '?', so finding it afterwards proves that the variable was not
            // written.
            this_level = '?';
            prev_level = '?';
            // The file grows from row to row, so only the difference to this count says what the
            // call added.
            size_t records_before = world.wtmp().size();

            EXPECT_EQ(change_level(c.request), c.returns);

            // The smaller number serves the rows that expect silence, where there is nothing to
            // wait for. Both outputs are read in every row, or a leftover message would be counted
            // against the next one.
            EXPECT_EQ(world.syslog_messages(c.to_syslog.empty() ? 100 : 2000), c.to_syslog);
            EXPECT_EQ(world.console_shown(c.to_console.empty() ? 100 : 2000), c.to_console);
            std::vector<account_record> records = world.wtmp();
            if (c.record_pid < 0) {
                EXPECT_EQ(records.size(), records_before);
                EXPECT_EQ(this_level, '?');
                EXPECT_EQ(prev_level, '?');
            } else {
                // Has to stop the test on a mismatch, since back() must not be called on an empty
                // vector.
                ASSERT_EQ(records.size(), records_before + 1);
                const account_record &r = records.back();
                EXPECT_EQ(r.type, RUN_LVL);
                // The old and new levels travel in the pid field of the record.
                EXPECT_EQ(r.pid, c.record_pid);
                EXPECT_EQ(r.user, "runlevel");
                EXPECT_EQ(r.id, "~~");
                EXPECT_EQ(r.line, "~");
                EXPECT_EQ(this_level, (char)c.returns);
                EXPECT_EQ(prev_level, c.before);
            }
        }
        // The last rows already run with 0, but the global should not depend on how the table is
        // ordered.
        quiet_boot = 0;
    });
}

// From level 3 the request 'a' must reach d1 with "a" and d3 with "A". It must pass over d2, whose
// letter is B although it also names level 3, and r4, which is a respawn entry without a letter.
TEST(ChangeLevel, DemandLetterMarksEntriesOfEitherCaseOutsideSingleUser) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        write_file("/etc/inittab", INITTAB);
        build_demand_list();
        run_level = '3';
        EXPECT_EQ(change_level('a'), '3');
        for (const char *id : {"d1", "d3"}) {
            service_entry *e = find_entry(id);
            ASSERT_NE(e, nullptr) << id;
            EXPECT_TRUE(e->flags & ENTRY_DEMAND) << id;
            // ENTRY_DONE has to go along with the new mark, as the list was built with it set.
            EXPECT_FALSE(e->flags & ENTRY_DONE) << id;
        }
        for (const char *id : {"d2", "r4"}) {
            service_entry *e = find_entry(id);
            ASSERT_NE(e, nullptr) << id;
            EXPECT_FALSE(e->flags & ENTRY_DEMAND) << id;
        }
    });
}

// The same list and letter as above, but from S: the level is returned unchanged and every entry
// keeps the flags it was built with.
TEST(ChangeLevel, DemandLetterInSingleUserMarksNothing) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        write_file("/etc/inittab", INITTAB);
        build_demand_list();
        run_level = 'S';
        EXPECT_EQ(change_level('A'), 'S');
        for (service_entry *e = entry_list; e; e = e->next) {
            EXPECT_FALSE(e->flags & ENTRY_DEMAND) << e->id;
            EXPECT_TRUE(e->flags & ENTRY_DONE) << e->id;
        }
    });
}

// Follows a request through apply_level_request to its visible results: the stored level, the
// terminal settings, the title and a freshly read table.
TEST(ApplyLevelRequest, ConsoleResetsTitleAndLevel) {
    struct apply_case {
        const char *name;
        char before;
        int request;
        char after;
        // Whether the raw terminal settings must be gone after the call.
        bool reset;
    };
    // The reset depends on more than a change of level. Going from 3 to 5 changes the level
    // without one, while a bad request in level 1 keeps the level and still resets. Asking for s
    // in S gives none, unlike entering or leaving S.
    const apply_case cases[] = {
        {"2 to S", '2', 'S', 'S', true},    {"S to 1", 'S', '1', '1', true},
        {"3 to 6", '3', '6', '6', true},    {"3 to 0", '3', '0', '0', true},
        {"3 to 5", '3', '5', '5', false},   {"s in S", 'S', 's', 'S', false},
        {"q in 3", '3', 'q', '3', false},   {"bad level in 1", '1', 'x', '1', true},
        {"b in 2", '2', 'b', '2', false},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        private_world world;
        world.set_up();
        write_file("/etc/inittab", INITTAB);
        for (const apply_case &c : cases) {
            SCOPED_TRACE(c.name);
            build_demand_list();
            run_level = c.before;
            // The terminal is made raw before every row, otherwise a reset done for an earlier row
            // could pass for this one.
            world.make_raw();
            snprintf(world.title, sizeof world.title, "untouched");
            service_entry *failing = find_entry("r4");
            entry_set_flags(failing, ENTRY_FAILING);
            // The mark and the count give the call something to clear. Without them the two checks
            // at the end would hold even if nothing had been read.
            failing->respawn_count = 4;

            apply_level_request(c.request);

            EXPECT_EQ(run_level, c.after);
            EXPECT_EQ(world.terminal_was_reset(), c.reset);
            EXPECT_EQ(std::string(world.title), std::string("init [") + c.after + "]");
            // The table was read again and the failure marks are gone.
            service_entry *r4 = find_entry("r4");
            ASSERT_NE(r4, nullptr);
            EXPECT_FALSE(r4->flags & ENTRY_FAILING);
            EXPECT_EQ(r4->respawn_count, 0);
            world.syslog_messages(100);
            // Syslog and console output is not checked here, but it has to be taken out so that it
            // does not pile up over the rows.
            drain_pty(world.pty.master, 50);
        }
    });
}

// This holds for the very character in run_level. A request of 's' while in S is not such a case:
// the test above expects a new title and a fresh table for it.
TEST(ApplyLevelRequest, CurrentLevelDoesNothingAtAll) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        write_file("/etc/inittab", INITTAB);
        build_demand_list();
        // Remembering the address of the first entry is enough to notice a new list later.
        service_entry *first = entry_list;
        entry_set_flags(find_entry("r4"), ENTRY_FAILING);
        run_level = '3';
        snprintf(world.title, sizeof world.title, "untouched");

        apply_level_request('3');

        EXPECT_EQ(run_level, '3');
        EXPECT_EQ(entry_list, first) << "the table was read again";
        // A mark that survives also shows that the table was not replaced by one with clean
        // entries.
        EXPECT_TRUE(find_entry("r4")->flags & ENTRY_FAILING);
        EXPECT_STREQ(world.title, "untouched");
        EXPECT_TRUE(world.syslog_messages(100).empty());
        EXPECT_TRUE(world.wtmp().empty());
    });
}

// change_level answers 'U' here, which is no level. The caller must not store it, so run_level has
// to be '0' still when the re-exec did not take place.
TEST(ApplyLevelRequest, ReExecThatDoesNotHappenKeepsTheLevel) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        write_file("/etc/inittab", INITTAB);
        build_demand_list();
        service_entry *first = entry_list;
        // The re-exec procedure stays in the old image outside S and 1 to 5.
        run_level = '0';
        snprintf(world.title, sizeof world.title, "untouched");

        apply_level_request('U');

        EXPECT_EQ(run_level, '0');
        // The one trace of the request is this message, sent before it is known whether the
        // re-exec goes ahead.
        EXPECT_EQ(world.syslog_messages(2000), strings{"Trying to re-exec init"});
        EXPECT_EQ(entry_list, first) << "a re-exec request does not read the table";
        EXPECT_STREQ(world.title, "untouched");
    });
}

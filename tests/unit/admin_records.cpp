// velmora status and boot over accounting records: records written by pid
// 1's own writers and records built byte by byte at their offsets.
#include <gtest/gtest.h>

#include <unistd.h>
#include <utmp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "base/state.h"
#include "system/system.h"
#include "tests/support/private_paths.h"
#include "tests/support/records.h"

namespace {

// A record with its time set, built at the offsets.
std::string timed_record(int type, int pid, const std::string &id, const std::string &user, int32_t seconds,
                         int32_t microseconds) {
    std::string raw = test_records::record_bytes(type, pid, "", id, user);
    memcpy(&raw[test_records::SECONDS_AT], &seconds, sizeof seconds);
    memcpy(&raw[test_records::MICROSECONDS_AT], &microseconds, sizeof microseconds);
    return raw;
}

table_entry entry(const std::string &id, const std::string &levels, int code, const std::string &command) {
    table_entry t;
    t.id = id;
    t.levels = levels;
    t.action_code = code;
    t.action = action_keyword(code);
    t.command = command;
    return t;
}

std::vector<int> alive_pids;
bool fake_alive(int pid) {
    for (int p : alive_pids)
        if (p == pid) return true;
    return false;
}

const entry_status *find(const status_report &report, const std::string &id) {
    for (const entry_status &s : report.entries)
        if (s.entry.id == id) return &s;
    return nullptr;
}

}  // namespace

// Records as pid 1's writers put them in the real files are read back with
// every field in place.
TEST(AdminRecords, ReadsWhatTheSupervisorWrites) {
    run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [] {
        write_file("/var/run/utmp", "");
        write_file("/var/log/wtmp", "");
        utmp_boot_written = 0;
        wtmp_boot_written = 0;
        utmp_wtmp_write("", "si", 4242, INIT_PROCESS, "");
        utmp_wtmp_write("runlevel", "~~", '3' + 256 * 'N', RUN_LVL, "~");
        std::string bytes;
        ASSERT_EQ(read_whole_file("/var/log/wtmp", &bytes), 0);
        std::vector<account_record> wtmp = parse_account_records(bytes + std::string(100, 'x'));
        ASSERT_EQ(wtmp.size(), 3u);   // the owed boot record first; the partial tail is left out
        EXPECT_EQ(wtmp[0].type, BOOT_TIME);
        EXPECT_EQ(wtmp[0].user, "reboot");
        EXPECT_EQ(wtmp[0].line, "~");
        EXPECT_EQ(wtmp[1].type, INIT_PROCESS);
        EXPECT_EQ(wtmp[1].id, "si");
        EXPECT_EQ(wtmp[1].pid, 4242);
        EXPECT_EQ(wtmp[2].type, RUN_LVL);
        EXPECT_EQ(wtmp[2].pid, '3' + 256 * 'N');
        EXPECT_GT(wtmp[2].seconds, 0);
        EXPECT_GE(record_time_us(wtmp[2]), record_time_us(wtmp[1]));

        ASSERT_EQ(read_whole_file("/var/run/utmp", &bytes), 0);
        std::vector<table_entry> table = {entry("si", "3", ACT_RESPAWN, "/bin/si")};
        alive_pids = {4242};
        status_report report = build_status(table, parse_account_records(bytes), "", false, fake_alive);
        EXPECT_EQ(report.level, '3');
        EXPECT_EQ(report.previous, 'N');
        ASSERT_EQ(report.entries.size(), 1u);
        EXPECT_EQ(report.entries[0].state, ENTRY_STATE_RUNNING);
        EXPECT_EQ(report.entries[0].pid, 4242);
    });
}

TEST(AdminStatus, StateOfEachEntryAndTheExitStatus) {
    std::string utmp = timed_record(BOOT_TIME, 0, "~~", "reboot", 100, 0) +
                       timed_record(RUN_LVL, '5' + 256 * '3', "~~", "runlevel", 101, 0) +
                       timed_record(INIT_PROCESS, 11, "run", "", 101, 0) +
                       timed_record(INIT_PROCESS, 12, "gone", "", 101, 0) +
                       timed_record(DEAD_PROCESS, 13, "dead", "", 102, 0) +
                       timed_record(USER_PROCESS, 14, "tty1", "root", 103, 0);
    std::vector<table_entry> table = {
        entry("run", "5", ACT_RESPAWN, "/bin/run"),   entry("gone", "5", ACT_ONCE, "/bin/gone"),
        entry("dead", "35", ACT_WAIT, "/bin/dead"),   entry("tty1", "2345", ACT_RESPAWN, "/sbin/getty tty1"),
        entry("new", "2", ACT_RESPAWN, "/bin/new"),   entry("plus", "5", ACT_ONCE, "+/bin/plus"),
    };
    alive_pids = {11, 14};
    status_report report = build_status(table, parse_account_records(utmp), "", true, fake_alive);
    EXPECT_EQ(report.level, '5');
    EXPECT_EQ(report.previous, '3');
    struct row {
        const char *id;
        entry_state_code state;
        int pid;
    } rows[] = {
        {"run", ENTRY_STATE_RUNNING, 11}, {"gone", ENTRY_STATE_ENDED, 12},  {"dead", ENTRY_STATE_ENDED, 13},
        {"tty1", ENTRY_STATE_RUNNING, 14}, {"new", ENTRY_STATE_NEVER, 0},   {"plus", ENTRY_STATE_UNTRACKED, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        const entry_status *s = find(report, r.id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state, r.state);
        EXPECT_EQ(s->pid, r.pid);
    }
    // Every respawn entry of level 5 runs ("new" belongs to level 2).
    EXPECT_EQ(status_exit_code(report), ADMIN_OK);
    alive_pids = {11};
    EXPECT_EQ(status_exit_code(build_status(table, parse_account_records(utmp), "", true, fake_alive)),
              ADMIN_NOT_RUNNING);
    // No run-level record: the level is unknown, which is not "all running".
    EXPECT_EQ(status_exit_code(build_status(table, {}, "", true, fake_alive)), ADMIN_NOT_RUNNING);
}

TEST(AdminStatus, ThrottlingFromTheSystemLogAndJson) {
    // The message exactly as the launcher logs it, and one for another id
    // that shares a prefix.
    const std::string message = "Id \"fl\" respawning too fast: disabled for 5 minutes";
    std::string log = std::string("Dec 24 04:00:01 host init: ") + message + "\n" +
                      "Dec 24 04:00:02 host init: Id \"flx\" respawning too fast: disabled for 5 minutes\n" +
                      "Dec 24 04:05:09 host init: " + message + "\n";
    std::vector<table_entry> table = {entry("fl", "3", ACT_RESPAWN, "/bin/\"q\"\\x\t"), entry("ok", "3", ACT_ONCE, "")};
    status_report report = build_status(table, {}, log, true, fake_alive);
    report.log_path = "/var/log/syslog";
    EXPECT_EQ(report.entries[0].throttled, 2);
    EXPECT_EQ(report.entries[0].last_throttle, std::string("Dec 24 04:05:09 host init: ") + message);
    EXPECT_EQ(report.entries[1].throttled, 0);
    EXPECT_NE(format_status_text(report).find("2 times, last: Dec 24 04:05:09"), std::string::npos);

    std::string json = format_status_json(report);
    EXPECT_EQ(json,
              "{\"runlevel\":null,\"previous\":null,\"log\":\"/var/log/syslog\",\"entries\":["
              "{\"id\":\"fl\",\"levels\":\"3\",\"action\":\"respawn\",\"command\":\"/bin/\\\"q\\\"\\\\x\\u0009\","
              "\"state\":\"never started\",\"pid\":null,\"throttled\":2,\"last_throttle\":\"Dec 24 04:05:09 host init: "
              "Id \\\"fl\\\" respawning too fast: disabled for 5 minutes\"},"
              "{\"id\":\"ok\",\"levels\":\"3\",\"action\":\"once\",\"command\":\"\",\"state\":\"never started\","
              "\"pid\":null,\"throttled\":0,\"last_throttle\":null}]}\n");
}

namespace {

// Two boots; the second: sysinit si (1.0 s), boot record, bootwait bw
// (2.5 s), boot b (still running), a getty record that is not a boot step,
// level 3 entered, then the boot entry ends.
std::string two_boots() {
    return timed_record(INIT_PROCESS, 5, "si", "", 10, 0) + timed_record(DEAD_PROCESS, 5, "si", "", 11, 0) +
           timed_record(BOOT_TIME, 0, "~~", "reboot", 11, 0) +
           timed_record(RUN_LVL, '3' + 256 * 'N', "~~", "runlevel", 12, 0) +
           timed_record(RUN_LVL, '0' + 256 * '3', "~~", "runlevel", 50, 0) +
           timed_record(INIT_PROCESS, 90, "h0", "", 50, 0) +
           timed_record(INIT_PROCESS, 7, "si", "", 100, 0) + timed_record(DEAD_PROCESS, 7, "si", "", 101, 0) +
           timed_record(BOOT_TIME, 0, "~~", "reboot", 101, 500000) +
           timed_record(INIT_PROCESS, 8, "bw", "", 101, 600000) + timed_record(INIT_PROCESS, 9, "b", "", 101, 700000) +
           timed_record(LOGIN_PROCESS, 20, "tty1", "LOGIN", 102, 0) +
           timed_record(DEAD_PROCESS, 8, "bw", "", 104, 100000) +
           timed_record(RUN_LVL, '3' + 256 * 'N', "~~", "runlevel", 104, 200000) +
           timed_record(DEAD_PROCESS, 9, "b", "", 110, 0);
}

}  // namespace

TEST(AdminBoot, TheLastBootLongestStepsFirst) {
    std::vector<table_entry> table = {entry("si", "#", ACT_SYSINIT, "/etc/rc.sysinit"),
                                      entry("bw", "*", ACT_BOOTWAIT, "/etc/rc.boot"),
                                      entry("b", "*", ACT_BOOT, "/bin/slow"), entry("h0", "0", ACT_WAIT, "/sbin/halt")};
    boot_timeline t = build_boot_timeline(parse_account_records(two_boots()), &table);
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.origin_epoch_us, 100000000);   // the second boot's first sysinit record
    EXPECT_EQ(t.boot_record_us, 1500000);
    EXPECT_EQ(t.level_us, 4200000);
    EXPECT_EQ(t.level, '3');
    EXPECT_EQ(t.previous, 'N');
    ASSERT_EQ(t.steps.size(), 3u);
    // b ended only after the level was entered: 8.3 s, then bw 2.5 s, si 1 s.
    EXPECT_EQ(t.steps[0].id, "b");
    EXPECT_EQ(t.steps[0].end_us - t.steps[0].start_us, 8300000);
    EXPECT_EQ(t.steps[1].id, "bw");
    EXPECT_EQ(t.steps[1].end_us - t.steps[1].start_us, 2500000);
    EXPECT_EQ(t.steps[1].stage, '*');
    EXPECT_EQ(t.steps[1].command, "/etc/rc.boot");
    EXPECT_EQ(t.steps[2].id, "si");
    EXPECT_EQ(t.steps[2].stage, '#');
    EXPECT_EQ(t.steps[2].start_us, 0);

    std::string text = format_boot_timeline(t);
    EXPECT_NE(text.find("entered level 3"), std::string::npos) << text;
    EXPECT_NE(text.find("+4.200 s"), std::string::npos) << text;
    EXPECT_LT(text.find("bootwait"), text.find("sysinit")) << text;

    // Without the table every process record counts, so the previous
    // shutdown's would join in; on the second boot's records alone each
    // step is placed by the boot record.
    boot_timeline bare =
        build_boot_timeline(parse_account_records(two_boots().substr(6 * ACCOUNT_RECORD_SIZE)), nullptr);
    ASSERT_EQ(bare.steps.size(), 3u);
    EXPECT_EQ(bare.origin_epoch_us, 100000000);
    for (const boot_step &s : bare.steps) EXPECT_EQ(s.stage, s.id == "si" ? '#' : '*') << s.id;
}

TEST(AdminBoot, UnfinishedBootAndNoBoot) {
    std::string wtmp = timed_record(BOOT_TIME, 0, "~~", "reboot", 200, 0) +
                       timed_record(INIT_PROCESS, 8, "bw", "", 200, 100000);
    boot_timeline t = build_boot_timeline(parse_account_records(wtmp), nullptr);
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.level_us, -1);
    ASSERT_EQ(t.steps.size(), 1u);
    EXPECT_EQ(t.steps[0].end_us, -1);
    EXPECT_NE(format_boot_timeline(t).find("has not been entered yet"), std::string::npos);
    EXPECT_FALSE(build_boot_timeline(parse_account_records(timed_record(RUN_LVL, '3', "~~", "runlevel", 5, 0)), nullptr)
                     .found);
}

TEST(AdminBoot, ChartHasOneBarPerStepInItsColour) {
    std::vector<table_entry> table = {entry("si", "#", ACT_SYSINIT, "/etc/rc <&>"),
                                      entry("bw", "*", ACT_BOOTWAIT, "/etc/rc.boot"),
                                      entry("b", "*", ACT_BOOT, "/bin/slow")};
    std::string svg = boot_chart_svg(build_boot_timeline(parse_account_records(two_boots()), &table));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    for (const char *colour : {ADMIN_COLOUR_SYSINIT, ADMIN_COLOUR_BOOTWAIT, ADMIN_COLOUR_BOOT}) {
        SCOPED_TRACE(colour);
        std::string fill = std::string("fill=\"") + colour + "\"";
        size_t first = svg.find(fill);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(svg.find(fill, first + 1), std::string::npos);
    }
    EXPECT_NE(svg.find("/etc/rc &lt;&amp;&gt;"), std::string::npos);
    EXPECT_EQ(svg.find("<&>"), std::string::npos);
    EXPECT_NE(svg.find("level 3"), std::string::npos);
}

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool is_utf8(const std::string &text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        uint32_t code = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
        for (size_t k = 1; k < n; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += n;
    }
    return true;
}

size_t count_of_text(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// A boot whose sysinit step started before it set the clock: its start is
// stamped 5 s after the epoch, everything after it at a real date.
std::string clock_set_during_boot() {
    const int32_t real = 1700000000;
    return timed_record(INIT_PROCESS, 5, "si", "", 5, 0) + timed_record(DEAD_PROCESS, 5, "si", "", real, 0) +
           timed_record(BOOT_TIME, 0, "~~", "reboot", real, 200000) +
           timed_record(INIT_PROCESS, 8, "bw", "", real, 300000) +
           timed_record(DEAD_PROCESS, 8, "bw", "", real + 2, 300000) +
           timed_record(RUN_LVL, '3' + 256 * 'N', "~~", "runlevel", real + 2, 500000);
}

}  // namespace

// Steps stamped before the clock was set show as not known: the real times
// are measured from the first real one, no offset of decades appears in the
// text, and the chart stays small with its axis over the known 2.5 s.
TEST(AdminBoot, StampsFromBeforeTheClockWasSetAreShownAsNotKnown) {
    std::vector<table_entry> table = {entry("si", "#", ACT_SYSINIT, "/etc/rc.sysinit"),
                                      entry("bw", "*", ACT_BOOTWAIT, "/etc/rc.boot")};
    boot_timeline t = build_boot_timeline(parse_account_records(clock_set_during_boot()), &table);
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.origin_epoch_us, 1700000000LL * 1000000);
    EXPECT_EQ(t.boot_record_us, 200000);
    EXPECT_EQ(t.level_us, 2500000);
    EXPECT_EQ(t.unset_records, 1);
    ASSERT_EQ(t.steps.size(), 2u);
    EXPECT_EQ(t.steps[0].id, "bw");   // the step of known length first
    EXPECT_EQ(t.steps[0].end_us - t.steps[0].start_us, 2000000);
    EXPECT_EQ(t.steps[1].id, "si");
    EXPECT_TRUE(t.steps[1].start_unset);
    EXPECT_FALSE(t.steps[1].end_unset);
    EXPECT_EQ(t.steps[1].end_us, 0);

    std::string text = format_boot_timeline(t);
    EXPECT_NE(text.find("Boot of 2023-11-14 22:13:20 UTC"), std::string::npos) << text;
    EXPECT_NE(text.find("1 record was stamped before the clock was set"), std::string::npos) << text;
    EXPECT_NE(text.find("+0.200 s"), std::string::npos) << text;
    EXPECT_NE(text.find("+2.500 s"), std::string::npos) << text;
    EXPECT_NE(text.find("clock unset +0.000 s    unknown"), std::string::npos) << text;
    EXPECT_EQ(text.find("1699999"), std::string::npos) << text;

    std::string svg = boot_chart_svg(t);
    EXPECT_LT(svg.size(), 16384u);
    EXPECT_NE(svg.find("time not known: stamped before the clock was set"), std::string::npos);
    EXPECT_NE(svg.find(">2.5 s</text>"), std::string::npos) << svg;
    EXPECT_EQ(svg.find("1699999"), std::string::npos);
}

// Every record of the boot on the unset clock: their offsets from each
// other hold and are shown as they are.
TEST(AdminBoot, ABootWhollyOnTheUnsetClockKeepsItsOffsets) {
    std::string wtmp = timed_record(INIT_PROCESS, 5, "si", "", 3, 0) + timed_record(DEAD_PROCESS, 5, "si", "", 4, 0) +
                       timed_record(BOOT_TIME, 0, "~~", "reboot", 4, 100000) +
                       timed_record(RUN_LVL, '2' + 256 * 'N', "~~", "runlevel", 6, 0);
    boot_timeline t = build_boot_timeline(parse_account_records(wtmp), nullptr);
    EXPECT_EQ(t.unset_records, 0);
    EXPECT_EQ(t.level_us, 3000000);
    ASSERT_EQ(t.steps.size(), 1u);
    EXPECT_FALSE(t.steps[0].start_unset);
    EXPECT_EQ(t.steps[0].end_us, 1000000);
    EXPECT_NE(format_boot_timeline(t).find("+3.000 s"), std::string::npos);
}

// However long the axis, it carries about ten ticks at round steps: a boot
// step still running after three weeks does not give a document of
// megabytes.
TEST(AdminBoot, ChartTicksStayFewForAnyLength) {
    struct span_case {
        int32_t seconds;
        const char *tick_label;   // the second tick
    };
    const int32_t base = 1000000000;   // 2001
    for (const span_case &c : {span_case{7, ">1 s</text>"}, span_case{900, ">100 s</text>"},
                               span_case{1814400, ">200000 s</text>"}, span_case{1000000000, ">100000000 s</text>"}}) {
        SCOPED_TRACE(c.seconds);
        std::string wtmp = timed_record(BOOT_TIME, 0, "~~", "reboot", base, 0) +
                           timed_record(INIT_PROCESS, 8, "b", "", base, 0) +
                           timed_record(RUN_LVL, '3' + 256 * 'N', "~~", "runlevel", base + c.seconds, 0);
        std::string svg = boot_chart_svg(build_boot_timeline(parse_account_records(wtmp), nullptr));
        size_t ticks = count_of_text(svg, " s</text>");
        EXPECT_GE(ticks, 4u) << svg;
        EXPECT_LE(ticks, 12u) << svg;
        EXPECT_NE(svg.find(c.tick_label), std::string::npos) << svg;
        EXPECT_LT(svg.size(), 16384u);
    }
}

// Labels are cut on character boundaries, and bytes of a command that are
// not UTF-8 are shown as U+FFFD: the document stays well-formed.
TEST(AdminBoot, ChartLabelsAreWholeCharacters) {
    struct label_case {
        std::string command;
        std::string shown;   // the label's text as the chart holds it
    };
    const std::string e = "\xc3\xa9", ellipsis = "\xe2\x80\xa6", replaced = "\xef\xbf\xbd";
    const label_case cases[] = {
        // "si (sysinit) " is 13 characters; 21 more fill 34 exactly.
        {std::string(21, 'x'), "si (sysinit) " + std::string(21, 'x')},
        {std::string(19, 'x') + e + e, "si (sysinit) " + std::string(19, 'x') + e + e},
        // One character too many: 33 kept, then the ellipsis, even where
        // the 34th byte falls inside a character.
        {std::string(19, 'x') + e + e + e, "si (sysinit) " + std::string(19, 'x') + e + ellipsis},
        {std::string(20, 'x') + "\xe2\x82\xac\xe2\x82\xac", "si (sysinit) " + std::string(20, 'x') + ellipsis},
        {"/bin/a\xff\xc3(\xed\xa0\x80", "si (sysinit) /bin/a" + replaced + replaced + "(" + replaced + replaced + replaced},
    };
    for (const label_case &c : cases) {
        SCOPED_TRACE(c.shown);
        std::vector<table_entry> table = {entry("si", "#", ACT_SYSINIT, c.command)};
        std::string wtmp = timed_record(INIT_PROCESS, 5, "si", "", 10, 0) + timed_record(DEAD_PROCESS, 5, "si", "", 11, 0) +
                           timed_record(BOOT_TIME, 0, "~~", "reboot", 11, 0);
        std::string svg = boot_chart_svg(build_boot_timeline(parse_account_records(wtmp), &table));
        EXPECT_TRUE(is_utf8(svg));
        EXPECT_NE(svg.find(">" + c.shown + "</text>"), std::string::npos) << svg;
    }
}

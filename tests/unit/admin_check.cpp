// velmora check: the loader's own messages, word for word as pid 1 logs
// them, and what a table means per level.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "admin/admin.h"
#include "system/system.h"
#include "table/table.h"
#include "tests/support/private_paths.h"
#include "tests/support/syslog_lines.h"

namespace {

std::string write_table(const std::string &text) {
    char path[] = "/tmp/velmora-check-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    write_file(path, text);
    return path;
}

struct check_result {
    int status;
    std::string out, err;
    table_report report;
};

check_result check(const std::string &table) {
    std::string path = write_table(table);
    check_result r;
    r.status = run_check({path}, &r.out, &r.err);
    r.report = read_table_report(path);
    unlink(path.c_str());
    return r;
}

std::vector<std::string> ids(const std::vector<table_entry> &entries) {
    std::vector<std::string> out;
    for (const table_entry &t : entries) out.push_back(t.id);
    return out;
}

}  // namespace

// The same table loaded by pid 1's load_table (logging to a private system
// log) and by the check: the messages are the same, in the same order.
TEST(AdminCheck, MessagesAreThoseThatPidOneLogs) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        const std::string table =
            "ok:2:respawn:/bin/true\n"
            "ok:3:once:/bin/duplicate\n"
            "xy:3:BOGUS:/bin/x\n"
            "toolong:3:once:/bin/x\n"
            "nc:3:wait\n"
            ":3:once:/bin/x\n"
            "ab:0123456789abc:once:/bin/x\n"
            "   \t";
        write_file("/etc/inittab", table);
        load_table();
        std::vector<std::string> logged = syslog_messages(log, 2000);
        table_report report = read_table_report("/etc/inittab");
        EXPECT_EQ(report.messages, logged);
        EXPECT_EQ(report.messages.size(), 7u);
        // Nothing of the check reached the system log.
        EXPECT_TRUE(syslog_messages(log, 200).empty());
    });
}

TEST(AdminCheck, ExitStatusAndMessagesPerLine) {
    struct row {
        std::string table;
        int status;
        const char *message;   // the one expected message, with the file name cut off
    } rows[] = {
        {"si::sysinit:/bin/true\n~~:S:wait:/sbin/sulogin\n", ADMIN_OK, nullptr},
        {"a:2:respawn:/bin/true\na:3:once:/bin/x\n", ADMIN_REJECTED, "[2]: duplicate ID field \"a\""},
        {"b:2:sometimes:/bin/true\n", ADMIN_REJECTED, "[1]: sometimes: unknown action field"},
        {"# comment\nlonger:2:once:/bin/true\n", ADMIN_REJECTED, "[2]: id field too long (max 4 characters)"},
        {"c:2:once\n", ADMIN_REJECTED, "[1]: missing process field"},
        {"d:2:once:/bin/" + std::string(130, 'x') + "\n", ADMIN_REJECTED, "[1]: process field too long"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.table);
        check_result c = check(r.table);
        EXPECT_EQ(c.status, r.status);
        if (r.message) {
            ASSERT_EQ(c.report.messages.size(), 1u);
            EXPECT_NE(c.report.messages[0].find(r.message), std::string::npos) << c.report.messages[0];
            EXPECT_EQ(c.out.find(c.report.messages[0] + "\n"), 0u) << c.out;
        } else {
            EXPECT_TRUE(c.report.messages.empty());
        }
    }
}

TEST(AdminCheck, UnreadableFileIsStatusTwo) {
    std::string out, err;
    EXPECT_EQ(run_check({"/nonexistent/inittab"}, &out, &err), ADMIN_UNREADABLE);
    EXPECT_NE(out.find("No inittab file found"), std::string::npos);
    EXPECT_NE(err.find("/nonexistent/inittab"), std::string::npos);
    // A directory opens but cannot be read.
    out.clear();
    EXPECT_EQ(run_check({"/tmp"}, &out, &err), ADMIN_UNREADABLE);
    EXPECT_EQ(out.find("Every line is accepted"), std::string::npos) << out;
}

TEST(AdminCheck, EntriesInLiveListOrderWithTheFallbackLine) {
    check_result c = check(
        "a1:2:respawn:/bin/a\n"
        "pf::powerfail:/bin/pf\n"
        "si:2:sysinit:/bin/si\n"
        "ca:S:ctrlaltdel:/bin/ca\n"
        "bt:5:boot:/bin/bt\n");
    // Power and ctrl-alt-del entries lead; the boot stages get their own
    // levels; a ctrl-alt-del entry of level S does not serve single user.
    EXPECT_EQ(ids(c.report.entries), (std::vector<std::string>{"pf", "ca", "a1", "si", "bt", "~~"}));
    ASSERT_EQ(c.report.entries.size(), 6u);
    EXPECT_EQ(c.report.entries[1].levels, "S");
    EXPECT_EQ(c.report.entries[0].levels, "S0123456789");
    EXPECT_EQ(c.report.entries[3].levels, "#");
    EXPECT_EQ(c.report.entries[4].levels, "*");
    EXPECT_TRUE(c.report.entries[5].fallback);
    EXPECT_EQ(c.report.entries[5].command, "/bin/sh -l");
    EXPECT_NE(c.out.find("added: no entry serves level S"), std::string::npos) << c.out;

    check_result own = check("~~:S:wait:/bin/sh -l\n");
    ASSERT_EQ(own.report.entries.size(), 1u);
    EXPECT_FALSE(own.report.entries[0].fallback);
}

TEST(AdminCheck, WhatEachLevelStartsAndWaitsFor) {
    table_report report = check(
        "si::sysinit:/bin/si\n"
        "bw::bootwait:/bin/bw\n"
        "bo::boot:/bin/bo\n"
        "w2:2:wait:/bin/w2\n"
        "o2:2s:once:/bin/o2\n"
        "r:23:respawn:/bin/r\n"
        "od:a:ondemand:/bin/od\n"
        "of:2:off:/bin/of\n"
        "ca::ctrlaltdel:/bin/ca\n"
        "kb:2:kbrequest:/bin/kb\n"
        "id:3:initdefault:\n").report;
    struct row {
        char level;
        std::vector<std::string> starts, waits;
    } rows[] = {
        {'#', {"si"}, {"si"}},
        {'*', {"bw", "bo"}, {"bw"}},
        {'2', {"w2", "o2", "r"}, {"w2"}},
        {'3', {"r"}, {}},
        {'S', {"o2"}, {}},
        {'A', {"od"}, {}},
        {'5', {}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(1, r.level));
        level_plan plan = plan_for_level(report.entries, r.level);
        EXPECT_EQ(plan.starts, r.starts);
        EXPECT_EQ(plan.waits, r.waits);
    }
    EXPECT_EQ(table_default_level(report.entries), '3');
}

TEST(AdminCheck, DefaultLevelAsPidOneChoosesIt) {
    struct row {
        const char *levels;
        char expected;
    } rows[] = {{"35", '5'}, {"S3", 'S'}, {"s", 'S'}, {"a", 0}, {"", '9'}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.levels);
        table_report report = check(std::string("id:") + r.levels + ":initdefault:\n").report;
        EXPECT_EQ(table_default_level(report.entries), r.expected);
    }
    EXPECT_EQ(table_default_level(check("a:2:once:/bin/a\n").report.entries), 0);
}

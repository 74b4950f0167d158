// velmora check: the loader's own messages, word for word as pid 1 logs
// them, and what a table means per level.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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
// log) and by the check: both give exactly the expected messages, in order.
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
        const std::vector<std::string> expected = {
            "/etc/inittab[2]: duplicate ID field \"ok\"",
            "/etc/inittab[3]: BOGUS: unknown action field",
            "/etc/inittab[4]: id field too long (max 4 characters)",
            "/etc/inittab[5]: missing process field",
            "/etc/inittab[6]: missing id field",
            "/etc/inittab[7]: rlevel field too long (max 11 characters)",
            "/etc/inittab[8]: missing action field",
        };
        EXPECT_EQ(logged, expected);
        EXPECT_EQ(report.messages, expected);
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

namespace {

// Runs one subcommand in a child that an alarm ends after 20 seconds, so a
// command that hangs fails the test instead of holding it. The result is
// the command's exit status, or -1 when the alarm (or a crash) ended it;
// `err` gets what it wrote to standard error, `peak_kib` (when given) the
// child's largest resident size.
int bounded_run(const std::function<int(std::string *out, std::string *err)> &command, std::string *err,
                long *peak_kib = nullptr) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -2;
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return -2;
    if (child == 0) {
        close(pipe_fds[0]);
        alarm(20);
        std::string out, error;
        int status = command(&out, &error);
        ssize_t n = write(pipe_fds[1], error.data(), error.size());
        (void)n;
        _exit(status);
    }
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) err->append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage = {};
    if (wait4(child, &status, 0, &usage) != child) return -2;
    if (peak_kib) *peak_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A scratch folder with a FIFO in it, removed at the end.
struct scratch_fifo {
    scratch_fifo() {
        char templ[] = "/tmp/velmora-fifo-XXXXXX";
        dir = mkdtemp(templ) ? templ : "";
        path = dir + "/fifo";
        made = !dir.empty() && mkfifo(path.c_str(), 0600) == 0;
    }
    ~scratch_fifo() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
    bool made = false;
};

}  // namespace

// A device or a FIFO where the tool expects a file is a file that cannot be
// read: each command ends at once with status 2 and names the path, instead
// of reading /dev/zero for ever or waiting for a FIFO's writer.
TEST(AdminFiles, DevicesAndFifosAreRefusedAtOnce) {
    scratch_fifo fifo;
    ASSERT_TRUE(fifo.made);
    char table_path[] = "/tmp/velmora-table-XXXXXX";
    int fd = mkstemp(table_path);
    ASSERT_GE(fd, 0);
    close(fd);
    write_file(table_path, "id:3:initdefault:\nx:3:respawn:/bin/true\n");
    char utmp_path[] = "/tmp/velmora-utmp-XXXXXX";
    fd = mkstemp(utmp_path);
    ASSERT_GE(fd, 0);
    close(fd);

    struct refusal_case {
        const char *name;
        std::function<int(std::string *, std::string *)> command;
        std::string named;   // the path the message names
    };
    const std::string table = table_path, utmp = utmp_path;
    const refusal_case cases[] = {
        {"check /dev/zero", [](std::string *o, std::string *e) { return run_check({"/dev/zero"}, o, e); }, "/dev/zero"},
        {"check FIFO", [&](std::string *o, std::string *e) { return run_check({fifo.path}, o, e); }, fifo.path},
        {"status --inittab FIFO",
         [&](std::string *o, std::string *e) { return run_status({"--inittab", fifo.path, "--utmp", utmp}, o, e); },
         fifo.path},
        {"status --utmp /dev/zero",
         [&](std::string *o, std::string *e) { return run_status({"--inittab", table, "--utmp", "/dev/zero"}, o, e); },
         "/dev/zero"},
        {"boot --wtmp FIFO",
         [&](std::string *o, std::string *e) { return run_boot({"--wtmp", fifo.path, "--inittab", table}, o, e); },
         fifo.path},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(bounded_run(c.command, &err), ADMIN_UNREADABLE) << err;
        EXPECT_NE(err.find("cannot read " + c.named), std::string::npos) << err;
    }

    // A FIFO or device as the system log: throttling is unknown, the rest
    // of the status is given.
    std::string err;
    int status = bounded_run(
        [&](std::string *o, std::string *e) {
            int result = run_status({"--inittab", table, "--utmp", utmp, "--log", fifo.path}, o, e);
            return o->find("Throttling unknown: " + fifo.path + " cannot be read") != std::string::npos ? result : 99;
        },
        &err);
    EXPECT_EQ(status, ADMIN_NOT_RUNNING) << err;
    unlink(table_path);
    unlink(utmp_path);
}

// The system log is read piecewise: a log of 512 MiB, most of it one
// endless line, is searched to its end, the throttle messages behind that
// line are counted, and the tool never holds more than a fraction of it.
TEST(AdminFiles, TheSystemLogIsStreamed) {
    char dir_template[] = "/tmp/velmora-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template, log = dir + "/syslog", table = dir + "/inittab", utmp = dir + "/utmp";
    write_file(table, "id:3:initdefault:\nfl:3:respawn:/bin/false\n");
    write_file(utmp, "");
    // A sparse file: 512 MiB of zero bytes without a line feed, then the
    // messages.
    const off_t hole = 512L << 20;
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, hole), 0);
    const std::string tail = "\nDec 24 04:00:01 host init: Id \"fl\" respawning too fast: disabled for 5 minutes\n"
                             "Dec 24 04:06:01 host init: Id \"fl\" respawning too fast: disabled for 5 minutes\n";
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
    close(fd);

    std::string err;
    long peak_kib = 0;
    int status = bounded_run(
        [&](std::string *o, std::string *e) {
            run_status({"--inittab", table, "--utmp", utmp, "--log", log}, o, e);
            return o->find("fl    2 times, last: Dec 24 04:06:01 host init: Id \"fl\"") != std::string::npos ? 0 : 99;
        },
        &err, &peak_kib);
    EXPECT_EQ(status, 0) << "the log was not searched to its end\n" << err;
    EXPECT_LT(peak_kib, 128L * 1024) << "the tool held the log in memory";
    unlink(log.c_str());
    unlink(table.c_str());
    unlink(utmp.c_str());
    rmdir(dir.c_str());
}

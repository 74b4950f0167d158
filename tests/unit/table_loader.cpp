// The table loader on the real /etc/inittab inside private mounts: what it
// reports, the entries it builds, and how it stops processes that are no
// longer wanted (real children of the test, reaped by the real handler).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/signals.h"
#include "system/system.h"
#include "table/table.h"
#include "tests/support/private_paths.h"
#include "tests/support/table_support.h"

using namespace table_test;

namespace {

// Used by loads that should log nothing; loads with an expected message get 2000 ms instead.
const int NO_SYSLOG_WAIT_MS = 200;

// "id:levels:action:command" plus the flags, for compact comparisons.
std::string describe(const service_entry *e) {
    // An action without a keyword gives a null pointer here and is shown as "?".
    const char *keyword = action_keyword(e->action);
    char flags[16];
    // "%#x" prints zero as plain "0" and other values with a prefix, so expected strings end in "
    // 0" or, for example, " 0x80".
    snprintf(flags, sizeof flags, "%#x", e->flags);
    return std::string(e->id) + ":" + e->levels + ":" + (keyword ? keyword : "?") + ":" + e->command + " " + flags;
}

// Keeps the list order, which several tests compare along with the contents.
std::vector<std::string> describe_live() {
    std::vector<std::string> out;
    for (service_entry *e = entry_list; e; e = e->next) out.push_back(describe(e));
    return out;
}

// Loads `table` as /etc/inittab and returns the syslog messages of the load.
std::vector<std::string> load(int log, const std::string &table, bool expect_messages = true) {
    // Needs a private /etc and a socket that is already bound. Messages left unread from an
    // earlier load would be returned along with the new ones.
    write_file("/etc/inittab", table);
    load_table();
    return syslog_messages(log, expect_messages ? 2000 : NO_SYSLOG_WAIT_MS);
}

// The entry the loader adds when the table has none for single-user mode, in the form that
// describe() gives.
const std::string FALLBACK = "~~:S:wait:/bin/sh -l 0";
// Put into a table, this line stops the loader from adding FALLBACK, so the live list holds the
// table's own entries only.
const std::string SINGLE_USER_LINE = "~~:S:wait:/sbin/sulogin\n";

// Links from old entries to their successors serve a single load. One left behind could mislead
// the next load, so each live entry is checked as well as the staging list.
void expect_clean_lists() {
    EXPECT_EQ(staged_list, nullptr);
    for (service_entry *e = entry_list; e; e = e->next) EXPECT_EQ(e->replacement, nullptr) << e->id;
}

// Static storage, because console_device keeps pointing here after the constructor has returned.
char console_path[64];

// A raw pty as the console, so console messages can be read back.
struct console_capture {
    pty_pair pty;
    int slave = -1;
    console_capture() {
        pty = open_console_pty();
        EXPECT_GE(pty.master, 0);
        // Opened without becoming the controlling terminal, and kept open so that the master does
        // not see a hangup between two messages.
        slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave, 0);
        termios t;
        if (tcgetattr(slave, &t) == 0) {
            // Raw mode turns output processing off. Otherwise the terminal would turn "\n" into
            // "\r\n" itself, and the exact "\r\n" in the expected messages would prove nothing.
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
        snprintf(console_path, sizeof console_path, "%s", pty.slave.c_str());
        console_device = console_path;
    }
    // Takes the output away as it reads, so a later call returns only what was written since.
    std::string shown(int wait_ms = 500) { return drain_pty(pty.master, wait_ms); }
};

// A child of the test in a process group of its own that waits for signals;
// returns once it is ready.
pid_t start_sleeper(bool ignore_term) {
    // The pipe reports that the child has set its signal handling. Without it, a TERM could arrive
    // before SIG_IGN is in place and end a sleeper that is meant to ignore it.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // Done in the child and in the parent, so the group exists whichever of the two runs
        // first.
        setpgid(0, 0);
        signal(SIGTERM, ignore_term ? SIG_IGN : SIG_DFL);
        close(ready[0]);
        if (write(ready[1], "x", 1) != 1) _exit(2);
        for (;;) pause();
    }
    setpgid(pid, pid);
    // With the parent's write end closed, a child that dies early, or a fork that failed, gives
    // end of file below instead of a read that never returns.
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1) ADD_FAILURE() << "sleeper did not start";
    close(ready[0]);
    return pid;
}

// True only for a child that exists and has not ended. An ended child is reaped by this very call,
// and one that the handler has already reaped gives -1; both count as not alive.
bool alive(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// The real SIGCHLD handler, as the supervisor installs it.
void install_reaper() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = reap_children;
    sigemptyset(&action.sa_mask);
    // Lets interrupted system calls that can be restarted go on, so a child's end does not make
    // the test's own reads fail.
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
}

// The accounting functions do not create these files, so they must exist before a process end can
// be recorded.
void prepare_accounting() {
    write_file("/var/run/utmp", "");
    write_file("/var/log/wtmp", "");
}

// Gives "id pid" for each dead-process record, such as "t1 1234", so that both can be compared in
// one string.
std::vector<std::string> dead_records() {
    std::vector<std::string> out;
    for (const account_record &r : read_account_records("/var/run/utmp"))
        if (r.type == DEAD_PROCESS) out.push_back(r.id + " " + std::to_string(r.pid));
    return out;
}

// Assigns a process the test has started to a live entry, as if the supervisor had launched it.
// The assertion returns from this helper only; the calling test goes on.
void mark_running(const char *id, pid_t pid) {
    service_entry *e = find_live(id);
    ASSERT_NE(e, nullptr) << id;
    e->flags |= ENTRY_RUNNING;
    e->pid = pid;
}

// For the tests that stop processes: besides the table and the syslog socket, they write login
// records under /var/run and /var/log.
constexpr int ALL_PRIVATE = PRIVATE_ETC | PRIVATE_DEV | PRIVATE_RUN | PRIVATE_VAR_LOG;

}  // namespace

TEST(TableLoader, FieldProblemsAreReportedWithFileAndLine) {
    // One character more than the longest process field that is accepted, which the next test
    // uses.
    const std::string long_process(128, 'p');
    // Each row gives a single message even when two fields are wrong: the last failing check
    // decides, so a long process field hides a long id. Blanks without a newline are reported,
    // whereas the next tests show a blank line with one being skipped.
    const struct {
        const char *name;
        std::string line;
        std::string message;
    } cases[] = {
        {"empty id", ":2:respawn:/bin/x\n", "missing id field"},
        {"no colon at all", "abc\n", "missing action field"},
        {"two colons", "ab:2:respawn\n", "missing process field"},
        {"empty action", "ab:2::/bin/x\n", "missing action field"},
        {"five-character id", "abcde:2:respawn:/bin/x\n", "id field too long (max 4 characters)"},
        {"twelve levels", "ab:012345678901:respawn:/bin/x\n", "rlevel field too long (max 11 characters)"},
        {"long process", "ab:2:respawn:" + long_process + "\n", "process field too long"},
        {"long action", "ab:2:" + std::string(33, 'a') + ":/bin/x\n", "action field too long"},
        {"long id and long process: the later test wins", "abcde:2:respawn:" + long_process + "\n",
         "process field too long"},
        {"long action without process field: the later test wins", "ab:2:" + std::string(40, 'a') + "\n",
         "action field too long"},
        {"long id without colons", "abcdefgh\n", "id field too long (max 4 characters)"},
        {"blanks only, no newline", "  \t ", "missing action field"},
        {"unknown action", "ab:2:bogus:/bin/x\n", "bogus: unknown action field"},
        {"action with a trailing blank", "ab:2:once :/bin/x\n", "once : unknown action field"},
    };
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [&] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Drops the list of the previous case, so each load starts with nothing live and has
            // no process to stop.
            entry_list = nullptr;
            EXPECT_EQ(load(log, c.line), std::vector<std::string>{"/etc/inittab[1]: " + c.message});
            // The bad line is skipped; only the single-user fall-back is left.
            EXPECT_EQ(describe_live(), std::vector<std::string>{FALLBACK});
        }
    });
}

// Uses the longest id, level list and process field: 4, 11 and 127 characters. The S at the end of
// the levels also makes this a single-user entry, so no fallback is added.
TEST(TableLoader, FieldsAtTheirLimitsAreAccepted) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        std::string process(127, 'p');
        EXPECT_EQ(load(log, "abcd:0123456789S:initdefault:" + process + "\n", false), std::vector<std::string>{});
        ASSERT_EQ(describe_live(), std::vector<std::string>{"abcd:0123456789S:initdefault:" + process + " 0"});
        expect_clean_lists();
    });
}

TEST(TableLoader, EveryReadCountsAsALineIncludingPiecesOf255Characters) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        std::string table = "# comment\n\n   \n\t# indented comment\nab:2:bogus:/x\n";
        EXPECT_EQ(load(log, table), std::vector<std::string>{"/etc/inittab[5]: bogus: unknown action field"});

        // 300 characters: a first piece of 255 and a second of 45 with the newline.
        std::string long_line = "ab:2:respawn:" + std::string(300 - 13 - 1, 'x') + "\n";
        // 13 for "ab:2:respawn:", 286 for the x and 1 for the newline. The rest of 45 characters
        // is parsed as a line of its own; it has no colon, so all of it is taken for an id.
        ASSERT_EQ(long_line.size(), 300u);
        EXPECT_EQ(load(log, long_line + "cd:2:bogus:/y\n"),
                  (std::vector<std::string>{"/etc/inittab[1]: process field too long",
                                            "/etc/inittab[2]: id field too long (max 4 characters)",
                                            "/etc/inittab[3]: bogus: unknown action field"}));

        // 10,000 characters and a newline make 40 reads.
        std::vector<std::string> expected(40, "");
        // 39 full pieces take 9945 characters, and the 40th holds the other 55 and the newline.
        // The following table line is therefore number 41.
        for (int i = 0; i < 40; i++)
            expected[i] = "/etc/inittab[" + std::to_string(i + 1) + "]: id field too long (max 4 characters)";
        expected.push_back("/etc/inittab[41]: bogus: unknown action field");
        // More messages than the socket queues: read them while the load runs.
        syslog_collector collector(log);
        write_file("/etc/inittab", std::string(10000, 'x') + "\nok:2:bogus:/x\nc1:2:once:/bin/c1\n");
        load_table();
        EXPECT_EQ(collector.take(expected.size()), expected);
        // The errors before it do not stop the parsing: the valid last line still becomes an
        // entry.
        EXPECT_EQ(describe_live(), (std::vector<std::string>{"c1:2:once:/bin/c1 0", FALLBACK}));
    });
}

TEST(TableLoader, FieldsLevelsAndFlagsOfTheEntries) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        // Shows what the loader normalises and what it leaves alone. Blanks before the id go and
        // the action may be in any case, but blanks, colons and a carriage return in the command
        // stay. Empty levels become 0 to 9, sysinit gets "#" and boot and bootwait get "*"
        // whatever was written. In "23s4s" the first s is folded to S and the last is not.
        std::string table =
            "r1::respawn:/sbin/getty tty1\n"
            "  \tr2:2345:RESPAWN:/sbin/getty tty2\n"
            "si:2:sysinit:/etc/rc.sysinit\n"
            "bo:3:boot:/etc/rc.boot\n"
            "bw::BootWait:/etc/rc.bootwait\n"
            "s1:s:once:/bin/s1\n"
            "s2:2s:once:/bin/s2\n"
            "s3:23s4s:once:/bin/s3\n"
            "kb::kbrequest:/bin/kb\n"
            "c1:2:once:/bin/echo a:b:c\n"
            "c2:2:once: /bin/c2  \n"
            "c3:2:once:\n"
            "c4:2:once:/bin/c4\r\n"
            "c5:2:off:/bin/c5";
        // The last line has no newline and is still accepted. No fallback follows, because s1 has
        // the level S.
        EXPECT_EQ(load(log, table, false), std::vector<std::string>{});
        EXPECT_EQ(describe_live(), (std::vector<std::string>{
                                       "r1:0123456789:respawn:/sbin/getty tty1 0",
                                       "r2:2345:respawn:/sbin/getty tty2 0",
                                       "si:#:sysinit:/etc/rc.sysinit 0",
                                       "bo:*:boot:/etc/rc.boot 0",
                                       "bw:*:bootwait:/etc/rc.bootwait 0",
                                       "s1:S:once:/bin/s1 0",
                                       "s2:2S:once:/bin/s2 0",
                                       "s3:23S4s:once:/bin/s3 0",
                                       "kb:0123456789:kbrequest:/bin/kb 0x80",
                                       "c1:2:once:/bin/echo a:b:c 0",
                                       "c2:2:once: /bin/c2   0",
                                       "c3:2:once: 0",
                                       "c4:2:once:/bin/c4\r 0",
                                       "c5:2:off:/bin/c5 0",
                                   }));
        // Nothing was live before this load, so there is no state to take over and all process
        // fields must start at zero.
        for (service_entry *e = entry_list; e; e = e->next) {
            EXPECT_EQ(e->pid, 0);
            EXPECT_EQ(e->exit_status, 0);
            EXPECT_EQ(e->window_start, 0);
            EXPECT_EQ(e->respawn_count, 0);
        }
        expect_clean_lists();
    });
}

TEST(TableLoader, NulBytesEndTheLineTextButNotTheLine) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        std::string table = std::string("n1:2:on\0ce:/bin/n1\n", 19) + std::string("\0\0\0\n", 4) +
                            "n2:2:once:/bin/n2\n" + std::string("n3:2:once:/bin/\0n3\n", 19) + "n4:2:bogus:/x\n";
        EXPECT_EQ(load(log, table), (std::vector<std::string>{"/etc/inittab[1]: missing process field",
                                                              "/etc/inittab[2]: missing action field",
                                                              "/etc/inittab[5]: bogus: unknown action field"}));
        EXPECT_EQ(describe_live(), (std::vector<std::string>{"n2:2:once:/bin/n2 0", "n3:2:once:/bin/ 0", FALLBACK}));
    });
}

TEST(TableLoader, SingleUserFallbackEntry) {
    // The fallback is left out only if some accepted entry has a capital S in its levels and is
    // not a power or ctrl-alt-del entry. Those have S by default, as "pf" shows, but they do not
    // count.
    const struct {
        const char *name;
        const char *table;  // null: no file at all
        std::vector<std::string> messages;
        std::vector<std::string> entries;
    } cases[] = {
        {"missing table", nullptr, {"No inittab file found"}, {FALLBACK}},
        {"empty table", "", {}, {FALLBACK}},
        {"only comments", "# nothing\n\n", {}, {FALLBACK}},
        {"S only on power and ctrl-alt-del entries", "ca:S:ctrlaltdel:/sbin/shutdown\npf::powerfail:/bin/pf\nr1:2:respawn:/bin/r1\n",
         {},
         {"ca:S:ctrlaltdel:/sbin/shutdown 0x80", "pf:S0123456789:powerfail:/bin/pf 0x80", "r1:2:respawn:/bin/r1 0",
          FALLBACK}},
        {"a late lower-case s is not single-user", "r1:0123s:respawn:/bin/r1\n", {},
         {"r1:0123s:respawn:/bin/r1 0", FALLBACK}},
        {"a single-user entry of any other action", "kb:S:kbrequest:/bin/kb\n", {}, {"kb:S:kbrequest:/bin/kb 0x80"}},
        {"a folded s", "x1:12s:once:/bin/x1\n", {}, {"x1:12S:once:/bin/x1 0"}},
        {"a bad single-user line does not count", "~~:S:wait\n", {"/etc/inittab[1]: missing process field"},
         {FALLBACK}},
    };
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [&] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            entry_list = nullptr;
            // Removes the table of the previous case, or the row without a table would read that
            // one.
            unlink("/etc/inittab");
            if (c.table) write_file("/etc/inittab", c.table);
            load_table();
            EXPECT_EQ(syslog_messages(log, c.messages.empty() ? NO_SYSLOG_WAIT_MS : 2000), c.messages);
            EXPECT_EQ(describe_live(), c.entries);
            expect_clean_lists();
        }
    });
}

// What stands at the path instead of a file: a FIFO or a directory is no
// table (the open does not wait for a writer), and it reads as a missing
// one does: the fallback entry only.
TEST(TableLoader, OnlyARegularFileIsATable) {
    const struct {
        const char *name;
        const char *make;   // "fifo" or "dir"
    } cases[] = {{"FIFO", "fifo"}, {"directory", "dir"}};
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [&] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            entry_list = nullptr;
            unlink("/etc/inittab");
            // unlink does not remove a directory and rmdir does not remove a FIFO, so calling both
            // clears whatever the previous case left.
            rmdir("/etc/inittab");
            if (strcmp(c.make, "fifo") == 0) ASSERT_EQ(mkfifo("/etc/inittab", 0600), 0);
            else ASSERT_EQ(mkdir("/etc/inittab", 0755), 0);
            alarm(20);   // a blocking open would otherwise hang the test
            load_table();
            // Cancels the limit again, so it cannot go off in the checks or in the next case.
            alarm(0);
            EXPECT_EQ(syslog_messages(log, 2000), (std::vector<std::string>{"/etc/inittab is not a regular file"}));
            EXPECT_EQ(describe_live(), (std::vector<std::string>{FALLBACK}));
            expect_clean_lists();
        }
        unlink("/etc/inittab");
        rmdir("/etc/inittab");
    });
}

// A read that fails (here: /proc/self/mem, a regular file whose offset 0
// cannot be read) is no end of the table. With entries live, the list stays
// as it was, running state included, and no replacement link is left; at
// the boot, with nothing live, what could be read and the fallback go on.
TEST(TableLoader, ReadErrorKeepsTheLiveList) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [&] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        entry_list = nullptr;
        unlink("/etc/inittab");
        ASSERT_EQ(symlink("/proc/self/mem", "/etc/inittab"), 0);
        // The first load runs with no live entries, which is the boot situation: the table gives
        // nothing, and the fallback is still built.
        load_table();
        std::vector<std::string> at_boot = syslog_messages(log, 2000);
        ASSERT_EQ(at_boot.size(), 1u);
        // Finding the text at position 0 makes this a prefix test; the end of the message is left
        // open.
        EXPECT_EQ(at_boot[0].rfind("error reading /etc/inittab: ", 0), 0u) << at_boot[0];
        EXPECT_EQ(describe_live(), (std::vector<std::string>{FALLBACK}));

        unlink("/etc/inittab");
        write_file("/etc/inittab", "r1:2:respawn:/bin/r1\nr2:2:respawn:/bin/r2\n");
        load_table();
        // Takes any message of this load off the socket, so the count after the failed load covers
        // that load alone.
        syslog_messages(log, NO_SYSLOG_WAIT_MS);
        service_entry *r1 = find_live("r1");
        ASSERT_NE(r1, nullptr);
        r1->flags |= ENTRY_RUNNING;
        // A recognisable number and not a real child. Nothing may signal it, because the failed
        // load is expected to keep the list as it is.
        r1->pid = 999999;
        std::vector<std::string> before = describe_live();

        unlink("/etc/inittab");
        ASSERT_EQ(symlink("/proc/self/mem", "/etc/inittab"), 0);
        load_table();
        std::vector<std::string> messages = syslog_messages(log, 2000);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("error reading /etc/inittab: ", 0), 0u) << messages[0];
        EXPECT_EQ(describe_live(), before);
        // The descriptions would also match for newly built copies. The same address shows that
        // the entries themselves were kept, and describe() does not show the pid, which is checked
        // next.
        EXPECT_EQ(find_live("r1"), r1) << "the live entries were replaced";
        EXPECT_EQ(r1->pid, 999999);
        expect_clean_lists();
        unlink("/etc/inittab");
    });
}

TEST(TableLoader, PowerAndCtrlAltDelEntriesGoFirstInTableOrder) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        std::string ten;
        // Puts ten ordinary entries in front of the ctrl-alt-del line, which still has to come out
        // first. With the single-user line that makes twelve.
        for (int i = 0; i < 10; i++) ten += "o" + std::to_string(i) + ":2:respawn:/bin/o\n";
        load(log, SINGLE_USER_LINE + ten + "ca::ctrlaltdel:/sbin/shutdown -r now\n", false);
        std::vector<std::string> ids = live_ids();
        ASSERT_EQ(ids.size(), 12u);
        EXPECT_EQ(ids.front(), "ca");
        // A power or ctrl-alt-del entry with empty levels also gets S, unlike the plain 0 to 9 of
        // other actions.
        EXPECT_EQ(live_entries().front()->levels, std::string("S0123456789"));

        load(log,
             "a1:2:respawn:/bin/a1\n"
             "p1::powerwait:/bin/p1\n"
             "a2:2:once:/bin/a2\n"
             "p2:2:ctrlaltdel:/bin/p2\n"
             "k1:2:kbrequest:/bin/k1\n"
             "p3::powerfailnow:/bin/p3\n"
             "p4::powerokwait:/bin/p4\n"
             "p5::powerfail:/bin/p5\n" +
                 SINGLE_USER_LINE,
             false);
        // The five power and ctrl-alt-del entries move ahead and keep their order among
        // themselves. "k1" stays among the ordinary ones, although kbrequest entries get the same
        // 0x80 flag.
        EXPECT_EQ(live_ids(), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "a1", "a2", "k1", "~~"}));

        // Without a single-user line the "~~" at the end is the added fallback, which comes after
        // the table's own entries.
        load(log, "p1::powerwait:/bin/p1\nb1:2:once:/bin/b1\np2::powerwait:/bin/p2\n", false);
        EXPECT_EQ(live_ids(), (std::vector<std::string>{"p1", "p2", "b1", "~~"}));
        expect_clean_lists();
    });
}

// Of two entries with the same id the first is kept and the second reported. Case matters, so "AB"
// is a different id, and "~~" may occur more than once.
TEST(TableLoader, RepeatedIds) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        std::string table =
            "ab:2:respawn:/bin/first\n"
            "~~:S:wait:/bin/one\n"
            "AB:2:respawn:/bin/other-case\n"
            "ab:3:once:/bin/second\n"
            "~~:S:wait:/bin/two\n";
        EXPECT_EQ(load(log, table), std::vector<std::string>{"/etc/inittab[4]: duplicate ID field \"ab\""});
        EXPECT_EQ(describe_live(),
                  (std::vector<std::string>{"ab:2:respawn:/bin/first 0", "~~:S:wait:/bin/one 0",
                                            "AB:2:respawn:/bin/other-case 0", "~~:S:wait:/bin/two 0"}));
    });
}

// Which live entries pass their state on: seen on entries that are not
// running (nothing is signalled), by whether the exit status reaches the
// new entry.
TEST(TableLoader, StateGoesOverOnlyToWantedEntries) {
    // State passes on only if the action is unchanged and the old entry was wanted at the current
    // level. The old levels decide, not the new ones: going from 23 to 2 at level 3 carries the
    // state, from 2 to 23 does not. A plain boot entry counts as wanted outside its stage, a
    // bootwait entry does not. A demand entry needs its flag and loses its state at S.
    const struct {
        const char *name;
        char level;
        const char *old_line;
        uint32_t old_flags;
        const char *new_line;
        bool carried;
    } cases[] = {
        {"unchanged line in its level", '2', "a1:2:once:/bin/a", 0, "a1:2:once:/bin/a", true},
        {"changed command", '2', "a1:2:once:/bin/a", 0, "a1:2:once:/bin/other", true},
        {"changed action", '2', "a1:2:once:/bin/a", 0, "a1:2:wait:/bin/a", false},
        {"old levels lack the level, new ones have it", '3', "a1:2:once:/bin/a", 0, "a1:23:once:/bin/a", false},
        {"old levels have the level, new ones lack it", '3', "a1:23:once:/bin/a", 0, "a1:2:once:/bin/a", true},
        {"boot entry outside the boot stage", '2', "a1::boot:/bin/a", 0, "a1::boot:/bin/a", true},
        {"bootwait entry outside the boot stage", '2', "a1::bootwait:/bin/a", 0, "a1::bootwait:/bin/a", false},
        {"demand-activated at level 3", '3', "a1:a:ondemand:/bin/a", ENTRY_DEMAND, "a1:a:ondemand:/bin/a", true},
        {"demand-activated at level S", 'S', "a1:a:ondemand:/bin/a", ENTRY_DEMAND, "a1:a:ondemand:/bin/a", false},
        {"not demand-activated at level 3", '3', "a1:a:ondemand:/bin/a", 0, "a1:a:ondemand:/bin/a", false},
        {"ctrl-alt-del with default levels", '2', "a1::ctrlaltdel:/bin/a", 0, "a1::ctrlaltdel:/bin/a", true},
    };
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [&] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            entry_list = nullptr;
            load(log, std::string(c.old_line) + "\n" + SINGLE_USER_LINE, false);
            service_entry *old = find_live("a1");
            ASSERT_NE(old, nullptr);
            old->exit_status = 77;
            // Marker values that no new entry would have by itself. The entry is not flagged as
            // running, so 4321 is never signalled.
            old->pid = 4321;
            old->flags = c.old_flags | ENTRY_DONE;
            // Set so that the zeros expected below mean something: the respawn window and counter
            // start afresh even where the rest is carried over.
            old->window_start = 1000;
            old->respawn_count = 3;
            // Changed between the two loads, because the level at the time of the reload decides
            // what is wanted.
            run_level = c.level;
            load(log, std::string(c.new_line) + "\n" + SINGLE_USER_LINE, false);
            service_entry *now = find_live("a1");
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(now->exit_status, c.carried ? 77 : 0);
            EXPECT_EQ(now->pid, c.carried ? 4321 : 0);
            if (c.carried) {
                EXPECT_EQ(now->flags, c.old_flags | ENTRY_DONE);
            }
            EXPECT_EQ(now->window_start, 0);
            EXPECT_EQ(now->respawn_count, 0);
            expect_clean_lists();
        }
    });
}

// Of two old and two new "~~" entries, the first new one starts at 0 and the second gets 11, the
// status of the first old one. The 22 of the second old entry reaches neither.
TEST(TableLoader, OnlyTheLastNewEntryOfARepeatedIdTakesOverTheFirstOldOne) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        run_level = 'S';
        load(log, "~~:S:wait:/bin/one\n~~:S:wait:/bin/two\n", false);
        std::vector<service_entry *> old = live_entries();
        ASSERT_EQ(old.size(), 2u);
        old[0]->exit_status = 11;
        old[1]->exit_status = 22;
        load(log, "~~:S:wait:/bin/one\n~~:S:wait:/bin/two\n", false);
        std::vector<service_entry *> now = live_entries();
        ASSERT_EQ(now.size(), 2u);
        EXPECT_EQ(now[0]->exit_status, 0);
        EXPECT_EQ(now[1]->exit_status, 11);
    });
}

TEST(TableLoader, UnchangedRunningEntryKeepsItsProcess) {
    run_privately(ALL_PRIVATE, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        console_capture console;
        prepare_accounting();
        install_reaper();
        run_level = '2';
        std::string table = "r1:2:respawn:/bin/r1\n" + SINGLE_USER_LINE;
        load(log, table, false);
        pid_t sleeper = start_sleeper(false);
        service_entry *old = find_live("r1");
        // Assigned and not added, so the flags after the reload can be compared exactly.
        old->flags = ENTRY_RUNNING | ENTRY_DONE;
        old->pid = sleeper;
        // A wait status, here that of a process that ended with exit code 1.
        old->exit_status = 0x100;
        old->window_start = 1234;
        old->respawn_count = 5;

        load(log, table, false);
        service_entry *now = find_live("r1");
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->flags, static_cast<uint32_t>(ENTRY_RUNNING | ENTRY_DONE));
        EXPECT_EQ(now->pid, sleeper);
        EXPECT_EQ(now->exit_status, 0x100);
        EXPECT_EQ(now->window_start, 0);
        EXPECT_EQ(now->respawn_count, 0);
        EXPECT_TRUE(alive(sleeper));
        // An empty console shows that the reload did not announce a TERM, and the empty record
        // list that no process was taken for dead.
        EXPECT_EQ(console.shown(200), "");
        EXPECT_EQ(dead_records(), std::vector<std::string>{});
        // The sleeper waits without end, so the test has to stop it itself.
        kill(sleeper, SIGKILL);
    });
}

TEST(TableLoader, RemovedEntriesAreStoppedWithTermAndTheWaitEndsWhenAllHaveExited) {
    run_privately(ALL_PRIVATE, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        console_capture console;
        prepare_accounting();
        install_reaper();
        run_level = '2';
        // Long enough that a wait which did not end early would reach the KILL walk.
        kill_delay = 30;
        load(log, "t1:2:respawn:/bin/t1\nt2:2:respawn:+/bin/t2\nkp:2:respawn:/bin/kp\n" + SINGLE_USER_LINE, false);
        // Three sleepers that would all end on TERM, so the survival of the third shows that only
        // the removed entries were signalled.
        pid_t first = start_sleeper(false), second = start_sleeper(false), kept = start_sleeper(false);
        mark_running("t1", first);
        mark_running("t2", second);
        mark_running("kp", kept);

        // "t1" and "t2" are gone from the table. The load returns only after their processes have
        // ended, so the checks below need no wait of their own.
        load(log, "kp:2:respawn:/bin/kp\n" + SINGLE_USER_LINE, false);
        EXPECT_EQ(live_ids(), (std::vector<std::string>{"kp", "~~"}));
        EXPECT_EQ(find_live("kp")->pid, kept);
        EXPECT_TRUE(find_live("kp")->flags & ENTRY_RUNNING);
        EXPECT_TRUE(alive(kept));
        // The handler reaped both stopped processes.
        EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);
        // -1 means that the test has no such child any more: it has ended and has been reaped. A
        // child that was still running would give 0.
        EXPECT_EQ(waitpid(second, nullptr, WNOHANG), -1);
        std::string shown = console.shown();
        // One message for the whole walk, although two processes got the signal.
        EXPECT_EQ(count_of(shown, "\rINIT: Sending processes the TERM signal\r\n"), 1u) << shown;
        EXPECT_EQ(count_of(shown, "KILL"), 0u) << shown;
        EXPECT_EQ(count_of(shown, "seems to hang"), 0u) << shown;
        // No record for the command marked with '+'.
        EXPECT_EQ(dead_records(), std::vector<std::string>{"t1 " + std::to_string(first)});
        expect_clean_lists();
        kill(kept, SIGKILL);
    });
}

TEST(TableLoader, ProcessThatIgnoresTermGetsKill) {
    // Zero and negative delays must shorten the wait only; the TERM still comes first and the KILL
    // still follows.
    for (int delay : {1, 0, -1}) {
        SCOPED_TRACE("kill_delay " + std::to_string(delay));
        run_privately(ALL_PRIVATE, [&] {
            int log = bind_syslog_socket();
            ASSERT_GE(log, 0);
            console_capture console;
            prepare_accounting();
            install_reaper();
            run_level = '2';
            kill_delay = delay;
            load(log, "st:2:respawn:/bin/stubborn\n" + SINGLE_USER_LINE, false);
            // Started with TERM ignored, so that only the KILL can end it.
            pid_t stubborn = start_sleeper(true);
            mark_running("st", stubborn);

            load(log, SINGLE_USER_LINE, false);
            EXPECT_EQ(live_ids(), std::vector<std::string>{"~~"});
            std::string shown = console.shown();
            size_t term = shown.find("\rINIT: Sending processes the TERM signal\r\n");
            size_t kill_at = shown.find("\rINIT: Sending processes the KILL signal\r\n");
            EXPECT_NE(term, std::string::npos) << shown;
            EXPECT_NE(kill_at, std::string::npos) << shown;
            // Both positions are checked against npos first, because a text that was not found
            // would distort this comparison.
            EXPECT_LT(term, kill_at) << shown;
            // The extra second after the KILL lets the handler see the exit.
            EXPECT_EQ(count_of(shown, "seems to hang"), 0u) << shown;
            EXPECT_EQ(dead_records(), std::vector<std::string>{"st " + std::to_string(stubborn)});
            // Signal 0 only tests whether the process exists. A zombie would still be found, so -1
            // shows that it was reaped too.
            EXPECT_EQ(kill(stubborn, 0), -1);
        });
    }
}

// A stopped entry whose end was seen while the walk waited no longer owns
// its pid, which another process may have by then. Such a process, in no
// group of its own, must get neither the TERM nor the KILL that the walk
// sends to a bare pid whose group is gone.
TEST(TableLoader, PidOfAnEntryWhoseEndWasSeenGetsNoSignal) {
    run_privately(ALL_PRIVATE, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        console_capture console;
        prepare_accounting();
        install_reaper();
        run_level = '2';
        kill_delay = 0;   // TERM, then KILL at once for the stubborn one
        // "st" is there to make the walk go through both phases. With "gn" alone there might be no
        // signal at all, and the test would prove little.
        load(log, "gn:2:respawn:/bin/gone\nst:2:respawn:/bin/stubborn\n" + SINGLE_USER_LINE, false);
        pid_t stubborn = start_sleeper(true);
        mark_running("st", stubborn);

        int terms[2];
        ASSERT_EQ(pipe(terms), 0);
        // Unlike start_sleeper(), this child stays in the test's process group, so no group has
        // its pid as number. That is the condition for a signal to the bare pid.
        pid_t reuser = fork();
        ASSERT_GE(reuser, 0);
        if (reuser == 0) {
            // A lambda used as a signal handler cannot capture, but it can use a static variable.
            // The write to the pipe is allowed in a handler.
            static int report = terms[1];
            signal(SIGTERM, [](int) { (void)!write(report, "T", 1); });
            for (;;) pause();
        }
        close(terms[1]);
        mark_running("gn", reuser);
        // RUNNING and EXITED together stand for an entry whose end was seen but not yet processed.
        find_live("gn")->flags |= ENTRY_EXITED;

        load(log, SINGLE_USER_LINE, false);
        EXPECT_EQ(live_ids(), std::vector<std::string>{"~~"});
        EXPECT_TRUE(alive(reuser)) << "the pid of an ended entry got KILL";
        // Without O_NONBLOCK the read would wait forever in the good case. An empty pipe gives -1,
        // a delivered TERM gives 1, and a dead reuser gives 0, so only silence passes.
        fcntl(terms[0], F_SETFL, O_NONBLOCK);
        char byte;
        EXPECT_EQ(read(terms[0], &byte, 1), -1) << "the pid of an ended entry got TERM";
        EXPECT_EQ(kill(stubborn, 0), -1) << "the stubborn entry was not stopped";
        kill(reuser, SIGKILL);
        waitpid(reuser, nullptr, 0);
        close(terms[0]);
    });
}

// Reloads one unchanged table at three levels, so only the level can be the cause of a stop.
TEST(TableLoader, SwitchToSingleUserStopsDemandEntriesButNotBootEntries) {
    run_privately(ALL_PRIVATE, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        console_capture console;
        prepare_accounting();
        install_reaper();
        kill_delay = 30;
        std::string table = "od:a:ondemand:/bin/od\nbo::boot:/bin/bo\n" + SINGLE_USER_LINE;
        run_level = '3';
        load(log, table, false);
        pid_t demand = start_sleeper(false), boot = start_sleeper(false);
        mark_running("od", demand);
        mark_running("bo", boot);
        // Marks the entry as started on demand. As the carry-over cases show, one without this
        // flag is not wanted at level 3 either.
        find_live("od")->flags |= ENTRY_DEMAND;

        // Another level keeps the demand-activated entry.
        run_level = '5';
        load(log, table, false);
        EXPECT_TRUE(alive(demand));
        EXPECT_EQ(console.shown(200), "");

        run_level = 'S';
        load(log, table, false);
        // The load waited for the process to end, and the handler reaped it in that time.
        EXPECT_EQ(waitpid(demand, nullptr, WNOHANG), -1) << "reaped by the handler";
        EXPECT_TRUE(alive(boot));
        // The earlier shown() call has taken the console output up to then, so the one message
        // counted here belongs to the change to S.
        EXPECT_EQ(count_of(console.shown(), "Sending processes the TERM signal"), 1u);
        // The table still has the line, so the entry exists again but without the process that was
        // stopped.
        service_entry *od = find_live("od");
        ASSERT_NE(od, nullptr);
        EXPECT_EQ(od->flags & ENTRY_RUNNING, 0u) << "the new entry starts afresh";
        EXPECT_EQ(find_live("bo")->pid, boot);
        kill(boot, SIGKILL);
    });
}

// An entry marked running without a process id of its own must never turn
// into a signal for the supervisor's group (pid 0) or for every process.
TEST(TableLoader, EntryWithoutAProcessIdIsDroppedWithoutASignal) {
    run_privately(ALL_PRIVATE, [] {
        // A faulty kill(0) would now end only this child, which the test notices.
        ASSERT_EQ(setpgid(0, 0), 0);
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        console_capture console;
        prepare_accounting();
        install_reaper();
        run_level = '2';
        kill_delay = 1;
        load(log, "z0:2:respawn:/bin/z0\n" + SINGLE_USER_LINE, false);
        // Running, but with pid 0: the state this test is about.
        mark_running("z0", 0);
        load(log, SINGLE_USER_LINE, false);
        EXPECT_EQ(live_ids(), std::vector<std::string>{"~~"});
        std::string shown = console.shown();
        EXPECT_EQ(count_of(shown, "Sending processes"), 0u) << shown;
        // No process belongs to the entry, so its end can never be seen. The load gives up after
        // the wait, says so and drops the entry.
        EXPECT_EQ(count_of(shown, "\rINIT: Pid 0 [id z0] seems to hang\r\n"), 1u) << shown;
        EXPECT_EQ(dead_records(), std::vector<std::string>{});
    });
}

// The same for pids 1 and -1, inside a pid namespace of which this test is
// process 1, so that a faulty signal cannot leave it.
TEST(TableLoader, EntriesWithPidOneOrMinusOneAreDroppedWithoutASignal) {
    run_privately(ALL_PRIVATE, [] {
        // Applies to children created from now on and not to the caller, so the fork below is what
        // gives a process with pid 1.
        ASSERT_EQ(unshare(CLONE_NEWPID), 0) << strerror(errno);
        pid_t inner = fork();
        ASSERT_GE(inner, 0);
        if (inner == 0) {
            static volatile sig_atomic_t term_seen = 0;
            // The kernel discards a signal sent from inside the namespace to its process 1 unless
            // a handler is installed. Without this one, a wrong kill(1) would go unnoticed.
            signal(SIGTERM, [](int) { term_seen = 1; });
            EXPECT_EQ(getpid(), 1);
            int log = bind_syslog_socket();
            // EXPECT in the inner process, since a fatal assertion would return from the lambda
            // and let this copy go on into code meant for the outer process.
            EXPECT_GE(log, 0);
            console_capture console;
            prepare_accounting();
            install_reaper();
            // On Linux kill(-1) reaches neither the caller nor process 1, so a third process is
            // needed to notice it.
            pid_t bystander = start_sleeper(false);
            run_level = '2';
            kill_delay = 1;
            load(log, "p1:2:respawn:/bin/p1\nm1:2:respawn:/bin/m1\n" + SINGLE_USER_LINE, false);
            mark_running("p1", 1);
            mark_running("m1", -1);
            load(log, SINGLE_USER_LINE, false);
            EXPECT_EQ(live_ids(), std::vector<std::string>{"~~"});
            EXPECT_TRUE(alive(bystander)) << "kill(-1) reached every process";
            EXPECT_EQ(term_seen, 0) << "kill(1) reached process 1";
            std::string shown = console.shown();
            EXPECT_EQ(count_of(shown, "Sending processes"), 0u) << shown;
            EXPECT_EQ(count_of(shown, "Pid 1 [id p1] seems to hang"), 1u) << shown;
            EXPECT_EQ(count_of(shown, "Pid -1 [id m1] seems to hang"), 1u) << shown;
            kill(bystander, SIGKILL);
            // Failures recorded here stay in this process's memory, so the exit status carries the
            // verdict out. Leaving by _exit also keeps the inner copy from running the rest of the
            // test.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        // The reaper was installed in the inner process only, so this wait gets the status and
        // does not compete with the handler.
        ASSERT_EQ(waitpid(inner, &status, 0), inner);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    });
}

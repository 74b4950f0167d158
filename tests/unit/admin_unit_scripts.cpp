// The init scripts that `velmora units --install` makes from units, and the
// keeper's reading of a unit: time spans, the restart policy, the start
// limit; the scripts' headers read back by the runner's own parser; what
// an upgrade rewrites and what it leaves to the administrator.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/units.h"
#include "rc/lsb_header.h"
#include "tests/support/private_paths.h"
#include "tests/support/scratch_root.h"

namespace {

using Words = std::vector<std::string>;

// Gives each case fresh settings, so no key read for one unit text carries over into the next.
unit_settings settings_of(const std::string &text) {
    unit_settings settings;
    parse_unit_text(text, &settings);
    return settings;
}

// No init script provides anything.
std::string no_script(const std::string &) { return ""; }

}  // namespace

// A bare number counts as seconds, and the terms of a span add up: "1min 30s" is 60000 + 30000 =
// 90000 ms. Fractions, unknown units and a unit without a number are refused. "infinity" is
// accepted and gives -1, so a caller has to handle a negative span apart from a real length.
TEST(AdminUnitScripts, TimeSpans) {
    struct {
        const char *text;
        bool ok;
        // Compared only in the rows where ok is true; the 0 in the refused rows is just a filler.
        long ms;
    } cases[] = {
        {"90", true, 90000},       {"100ms", true, 100},      {"1min 30s", true, 90000}, {"2h", true, 7200000},
        {"1.5s", false, 0},        {"infinity", true, -1},    {"5 sec", true, 5000},     {"3x", false, 0},
        {"", false, 0},            {"500msec", true, 500},    {"1m", true, 60000},       {"s", false, 0},
    };
    for (const auto &c : cases) {
        long ms = 0;
        EXPECT_EQ(parse_unit_time_span(c.text, &ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

TEST(AdminUnitScripts, PolicyOfAUnit) {
    // The start limit is read from [Unit] and the restart and stop settings from [Service], so the
    // text needs both sections.
    unit_keep_policy p = keep_policy_of(settings_of(
        "[Unit]\nStartLimitBurst=3\nStartLimitIntervalSec=1min\n[Service]\nRestart=always\nRestartSec=2\n"
        "TimeoutStopSec=infinity\nExecReload=/bin/kill -HUP $MAINPID\nRestartPreventExitStatus=23 SIGKILL\n"));
    EXPECT_EQ(p.restart, "always");
    EXPECT_EQ(p.restart_ms, 2000);
    // As a span, infinity is -1, but the policy holds 0 for it. Code that uses stop_timeout_ms
    // must therefore take 0 as a wait without end, not as a wait of no length.
    EXPECT_EQ(p.stop_timeout_ms, 0);
    EXPECT_EQ(p.start_burst, 3);
    EXPECT_EQ(p.start_interval_ms, 60000);
    EXPECT_TRUE(p.reload_by_hangup);
    // The list mixes exit codes and signal names; SIGKILL is no exit code, so only 23 lands here.
    EXPECT_EQ(p.prevent_restart_codes, std::vector<int>{23});
    // The service manager's defaults; a reload by a command of its own is
    // none the keeper can do.
    unit_keep_policy d = keep_policy_of(settings_of("[Service]\nExecReload=/usr/sbin/x reload\nRestartSec=junk\n"));
    EXPECT_EQ(d.restart, "no");
    // RestartSec=junk does not parse, and the default of 100 ms stays in force.
    EXPECT_EQ(d.restart_ms, 100);
    EXPECT_EQ(d.stop_timeout_ms, 90000);
    EXPECT_EQ(d.start_burst, 5);
    EXPECT_EQ(d.start_interval_ms, 10000);
    EXPECT_FALSE(d.reload_by_hangup);
    // The other common spelling of the same reload: the signal given with -s, the variable in
    // braces and kill without a path.
    EXPECT_TRUE(keep_policy_of(settings_of("[Service]\nExecReload=kill -s HUP ${MAINPID}\n")).reload_by_hangup);
}

// Restart= against the ways a service ends: a clean exit, a failing one, a
// signal the service manager counts as clean (TERM) and one it does not.
TEST(AdminUnitScripts, RestartPolicy) {
    // restart_after_exit takes the raw status of waitpid, not an exit code. The code sits in the
    // second byte, so W_EXITCODE(23, 0) is 23 * 256 = 5888; a plain 23 would read as death by
    // signal 23.
    const int exit0 = W_EXITCODE(0, 0), exit1 = W_EXITCODE(1, 0), exit23 = W_EXITCODE(23, 0);
    const int term = SIGTERM, kill9 = SIGKILL;   // as waitpid gives a death by signal
    // on-success and on-failure are opposites in each column, with TERM on the clean side.
    // on-abnormal and on-abort ignore a failing exit code and act on the KILL. on-watchdog
    // restarts after none of these, since no plain exit or signal here stands for a watchdog
    // timeout.
    struct {
        const char *restart;
        bool after_exit0, after_exit1, after_term, after_kill;
    } cases[] = {
        {"no", false, false, false, false},         {"always", true, true, true, true},
        {"on-success", true, false, true, false},   {"on-failure", false, true, false, true},
        {"on-abnormal", false, false, false, true}, {"on-abort", false, false, false, true},
        {"on-watchdog", false, false, false, false},
    };
    for (const auto &c : cases) {
        unit_keep_policy p;
        // Only the restart word is set, so the rows show its effect without any list of prevented
        // codes.
        p.restart = c.restart;
        EXPECT_EQ(restart_after_exit(p, exit0), c.after_exit0) << c.restart;
        EXPECT_EQ(restart_after_exit(p, exit1), c.after_exit1) << c.restart;
        EXPECT_EQ(restart_after_exit(p, term), c.after_term) << c.restart;
        EXPECT_EQ(restart_after_exit(p, kill9), c.after_kill) << c.restart;
    }
    unit_keep_policy p;
    p.restart = "always";
    p.prevent_restart_codes = {23};
    // A listed code wins even over Restart=always; the next check shows that a code not on the
    // list still restarts.
    EXPECT_FALSE(restart_after_exit(p, exit23));
    EXPECT_TRUE(restart_after_exit(p, exit1));
}

// The times of earlier starts live in the caller's vector, so each call depends on the ones before
// it and their order matters. The time is passed in as milliseconds, which lets the test run
// without a clock or a sleep.
TEST(AdminUnitScripts, StartLimit) {
    unit_keep_policy p;
    p.start_burst = 3;
    p.start_interval_ms = 1000;
    std::vector<long> starts;
    EXPECT_TRUE(start_within_limit(p, &starts, 0));
    EXPECT_TRUE(start_within_limit(p, &starts, 10));
    EXPECT_TRUE(start_within_limit(p, &starts, 20));
    // The starts at 0, 10 and 20 have used up the burst of 3 within the 1000 ms.
    EXPECT_FALSE(start_within_limit(p, &starts, 30));
    // The start at 0 is now exactly 1000 ms old and no longer counts, so the interval excludes its
    // far end. The refused try at 30 must not count either: with 10, 20 and 30 on the list the
    // burst would be full and this start refused.
    EXPECT_TRUE(start_within_limit(p, &starts, 1000));   // the first one is out of the interval
    // The starts at 10, 20 and 1000 count here; the oldest is 991 ms old, so the burst is full
    // again.
    EXPECT_FALSE(start_within_limit(p, &starts, 1001));
    p.start_interval_ms = 0;   // no limit
    // A hundred starts one millisecond apart go far past the burst of 3, which shows that an
    // interval of 0 switches the check off whatever the burst is.
    for (long t = 0; t < 100; t++) EXPECT_TRUE(start_within_limit(p, &starts, 2000 + t));
}

// The header made from a unit, read back by the runner's parser: names,
// dependencies by facility or script, the logger that everything else
// starts after and stops before.
TEST(AdminUnitScripts, HeaderFromTheUnit) {
    // Stands in for the search through the init scripts: it answers with the script's name for a
    // known stem and with an empty string otherwise. That is why unknown.service in the After= of
    // app.service leaves nothing in the header, while postgresql does.
    auto script_of = [](const std::string &stem) {
        return stem == "postgresql" || stem == "dbus" ? stem : std::string();
    };
    // Runlevels 2 to 5 are where a service runs; 0, 1 and 6 are halt, single user and reboot,
    // where it is stopped.
    const Words multi_user = {"2", "3", "4", "5"}, down = {"0", "1", "6"};
    struct {
        const char *unit, *text;
        // The unit's own stem comes first in provides, then the stems of its aliases. $local_fs is
        // required unless the unit says DefaultDependencies=no. Requires=postgresql.service gives
        // a required name, while the wanted network-online.target and a bare After= give only a
        // should. Each unit gets $syslog as a should except the one that provides syslog, which
        // would otherwise depend on itself.
        Words provides, required, should;
        // The folder of links through which the unit is enabled. It bears on the runlevels:
        // sysinit.target.wants leads to S with no stop levels, while default.target.wants leads to
        // the same levels as multi-user.target.wants.
        const char *wanted_by;
        Words start, stop;
    } cases[] = {
        {"rsyslog.service",
         "[Unit]\nDescription=System Logging Service\nRequires=syslog.socket\n[Service]\nExecStart=/usr/sbin/rsyslogd -n\n"
         "[Install]\nWantedBy=multi-user.target\nAlias=syslog.service\n",
         {"rsyslog", "syslog"}, {"$local_fs"}, {}, "multi-user.target.wants", multi_user, down},
        {"app.service",
         "[Unit]\nAfter=network-online.target postgresql.service unknown.service foo.target\n"
         "Wants=network-online.target\nRequires=postgresql.service\n[Service]\nExecStart=/bin/app\n",
         {"app"}, {"$local_fs", "postgresql"}, {"$network", "$syslog"}, "multi-user.target.wants", multi_user, down},
        {"early.service",
         "[Unit]\nDefaultDependencies=no\nAfter=syslog.target time-sync.target\n[Service]\nExecStart=/bin/e\n"
         "[Install]\nAlias=early2.service other.service\n",
         {"early", "early2", "other"}, {}, {"$syslog", "$time"}, "default.target.wants", multi_user, down},
        // A oneshot of the boot's own target: a boot script, stopped by
        // nobody.
        {"systemd-pstore.service",
         "[Unit]\nDefaultDependencies=no\nAfter=local-fs.target\n[Service]\nType=oneshot\n"
         "ExecStart=/lib/systemd/systemd-pstore\nRemainAfterExit=yes\n[Install]\nWantedBy=sysinit.target\n",
         {"systemd-pstore"}, {}, {"$local_fs", "$syslog"}, "sysinit.target.wants", {"S"}, {}},
        // A daemon that takes a name on the system bus needs the bus, as
        // the service manager's Type=dbus says without a word in [Unit].
        {"avahi-daemon.service",
         "[Unit]\nRequires=avahi-daemon.socket\n[Service]\nType=dbus\nBusName=org.freedesktop.Avahi\n"
         "ExecStart=/usr/sbin/avahi-daemon -s\n[Install]\nWantedBy=multi-user.target\n",
         {"avahi-daemon"}, {"$local_fs", "dbus"}, {"$syslog"}, "multi-user.target.wants", multi_user, down},
    };
    // Each case goes the whole way from unit text to settings, facts, script and parsed header, so
    // a change in what the generator writes that the runner cannot read shows up here.
    for (const auto &c : cases) {
        unit_script_facts facts = script_facts_of(c.unit, settings_of(c.text), c.wanted_by, script_of);
        std::string text = unit_init_script(facts, "/usr/sbin/velmora");
        rc::LsbHeader header = rc::parse_lsb_header(text);
        // The streamed message is evaluated only when the check fails, so problems[0] is not
        // touched while the list is empty.
        EXPECT_TRUE(header.problems.empty()) << c.unit << ": " << header.problems[0] << "\n" << text;
        EXPECT_EQ(header.provides, c.provides) << text;
        EXPECT_EQ(header.required_start, c.required) << text;
        // The stop lists repeat the start lists, because a service that started after something
        // must also stop before that thing goes away.
        EXPECT_EQ(header.required_stop, c.required) << text;
        EXPECT_EQ(header.should_start, c.should) << text;
        EXPECT_EQ(header.should_stop, c.should) << text;
        EXPECT_EQ(header.default_start, c.start) << text;
        EXPECT_EQ(header.default_stop, c.stop) << text;
        // The script hands over to the keeper with exec, so the keeper's exit status becomes the
        // script's. The quoted "$@" passes on the action, such as start or stop, unchanged. The
        // newlines in the search make sure that this is a whole line.
        EXPECT_NE(text.find("\nexec /usr/sbin/velmora keep-unit " + std::string(c.unit) + " \"$@\"\n"),
                  std::string::npos) << text;
    }
    // The loop compares only dependencies and runlevels, so the description is checked apart.
    unit_script_facts facts = script_facts_of("rsyslog.service", settings_of(cases[0].text), "multi-user.target.wants", no_script);
    EXPECT_EQ(facts.description, "System Logging Service");
}

// The mark tells the script as made from one changed by anybody, wherever
// the change is.
TEST(AdminUnitScripts, MarkTellsAMadeScriptFromAChangedOne) {
    std::string made = unit_init_script(script_facts_of("a.service", settings_of("[Service]\nExecStart=/bin/a\n"),
                                                        "multi-user.target.wants", no_script),
                                        "/usr/sbin/velmora");
    EXPECT_TRUE(init_script_as_made(made));
    size_t mark = made.find("# Made from a unit");
    // The test has to stop here if the mark is missing: with npos, the cut below would join the
    // whole script to itself instead of taking one line out.
    ASSERT_NE(mark, std::string::npos);
    // The changes are a line added at the end, runlevel 3 dropped from the header, the mark's line
    // removed, and a script that never had a mark. The 7 is the length of "2 3 4 5", so the rest
    // of the text continues right after it.
    std::string changed[] = {
        made + "# mine\n",
        made.substr(0, made.find("2 3 4 5")) + "2 3 5" + made.substr(made.find("2 3 4 5") + 7),
        made.substr(0, mark) + made.substr(made.find('\n', mark) + 1),   // the mark taken out
        "#!/bin/sh\necho mine\n",
    };
    for (const std::string &text : changed) EXPECT_FALSE(init_script_as_made(text)) << text;
}

// --install on a root: writes the scripts and names them; a second run
// writes nothing; a changed unit rewrites its script while the script is
// as made; a script the administrator changed or removed stays so.
TEST(AdminUnitScripts, InstallKeepsWhatTheAdministratorDid) {
    scratch_root root;
    ASSERT_FALSE(root.path.empty());
    const std::string wants = "/etc/systemd/system/multi-user.target.wants/";
    root.file("/lib/systemd/system/a.service", "[Unit]\nDescription=A one\n[Service]\nExecStart=/bin/a\nRestart=always\n");
    root.file("/lib/systemd/system/b.service", "[Service]\nExecStart=/bin/b\n");
    // A forking service is enabled like the others but gets no script; it is the one the report
    // counts as left out.
    root.file("/lib/systemd/system/f.service", "[Service]\nType=forking\nExecStart=/bin/f\n");
    // The links in the wants folder are what makes the units enabled; the unit files alone would
    // not.
    for (const char *name : {"a", "b", "f"})
        root.link(wants + name + ".service", std::string("/lib/systemd/system/") + name + ".service");
    root.folders("/etc/init.d");

    std::string out, err;
    ASSERT_EQ(run_units({"--install", "--root", root.path}, &out, &err), ADMIN_OK) << err;
    // The output has one line for each script written, by its name in /etc/init.d and without
    // ".service".
    EXPECT_EQ(out, "a\nb\n");
    EXPECT_EQ(err, "");
    std::string a = read_file(root.path + "/etc/init.d/a");
    EXPECT_NE(a.find("# Short-Description: A one\n"), std::string::npos) << a;
    struct stat st;
    ASSERT_EQ(stat((root.path + "/etc/init.d/a").c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so exactly 0755
    // passes. The script has to be executable for init to run it.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The record lists the scripts that were made, apart from the scripts themselves. It is what
    // still speaks of a script after its file is gone, as the removal further down needs.
    EXPECT_EQ(read_file(root.path + UNIT_SCRIPTS_RECORD), "a\nb\n");
    // The report counts them kept by their scripts.
    std::string report;
    // Without --install the same command only reports, here on the state the install has just
    // left.
    EXPECT_EQ(run_units({"--root", root.path}, &report, &err), ADMIN_OK);
    EXPECT_NE(report.find("# 0 with a table line, 1 left out\n"), std::string::npos) << report;
    EXPECT_NE(report.find("#   a.service: /etc/init.d/a\n"), std::string::npos) << report;

    out.clear();
    ASSERT_EQ(run_units({"--install", "--root", root.path}, &out, &err), ADMIN_OK);
    EXPECT_EQ(out, "");

    // An upgrade after the unit changed; b's script is the administrator's.
    root.file("/lib/systemd/system/a.service", "[Unit]\nDescription=A two\n[Service]\nExecStart=/bin/a\n");
    // The unit of b changes too, so its script is out of date as well; only the administrator's
    // edit keeps it from being rewritten.
    root.file("/lib/systemd/system/b.service", "[Unit]\nDescription=B two\n[Service]\nExecStart=/bin/b\n");
    // One added line is enough for the script to no longer count as made.
    std::string mine = read_file(root.path + "/etc/init.d/b") + "# my change\n";
    write_file(root.path + "/etc/init.d/b", mine);
    out.clear();
    ASSERT_EQ(run_units({"--install", "--root", root.path}, &out, &err), ADMIN_OK);
    EXPECT_EQ(out, "a\n");
    EXPECT_NE(read_file(root.path + "/etc/init.d/a").find("# Short-Description: A two\n"), std::string::npos);
    EXPECT_EQ(read_file(root.path + "/etc/init.d/b"), mine);

    // Removed, a's script is not made again.
    ASSERT_EQ(unlink((root.path + "/etc/init.d/a").c_str()), 0);
    // The unit changes once more, so there would be new text to write for a; the missing file
    // alone must not be taken as a script still to be made.
    root.file("/lib/systemd/system/a.service", "[Unit]\nDescription=A three\n[Service]\nExecStart=/bin/a\n");
    out.clear();
    ASSERT_EQ(run_units({"--install", "--root", root.path}, &out, &err), ADMIN_OK);
    EXPECT_EQ(out, "");
    EXPECT_NE(stat((root.path + "/etc/init.d/a").c_str(), &st), 0);
    // The name of a stays in the record although its script is gone, so a later run can still tell
    // a removed script from one that was not made yet.
    EXPECT_EQ(read_file(root.path + UNIT_SCRIPTS_RECORD), "a\nb\n");

    // A folder of scripts it cannot write to: status 1, said on stderr.
    scratch_root bad;
    bad.file("/lib/systemd/system/c.service", "[Service]\nExecStart=/bin/c\n");
    bad.link(wants + "c.service", "/lib/systemd/system/c.service");
    // A plain file in the folder's place makes the write fail even when the tests run as root,
    // which permission bits would not do.
    bad.file("/etc/init.d", "not a folder\n");
    out.clear();
    err.clear();
    EXPECT_EQ(run_units({"--install", "--root", bad.path}, &out, &err), ADMIN_REJECTED);
    EXPECT_NE(err.find("cannot write " + bad.path + "/etc/init.d/c"), std::string::npos) << err;
}

// The cases are no arguments, no action, a unit that is not a service, a name with a path in it,
// one argument too many and an unknown action. Since the init script execs the keeper, this 2 is
// also what the script returns, and it is the status that LSB init scripts use for invalid or
// excess arguments.
TEST(AdminUnitScripts, KeepUnitRefusesBadUse) {
    for (const Words &args : {Words{}, Words{"a.service"}, Words{"a.socket", "start"}, Words{"../a.service", "start"},
                              Words{"a.service", "start", "more"}, Words{"a.service", "bogus"}}) {
        std::string out, err;
        // The first case has no args[0], hence the guard in the message.
        EXPECT_EQ(run_keep_unit(args, &out, &err), 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(err.find("usage: velmora keep-unit"), std::string::npos) << err;
    }
}

// The spool of the log's messages: any bytes round the trip, in order; a
// record cut short (a write that a crash ended) ends the reading there.
TEST(AdminEarlyLog, SpoolRecords) {
    // The messages hold what could confuse a reader of records: a newline, a NUL byte and text
    // that itself begins like a record. The NUL one is given with its length, 3 + 1 + 6 = 10,
    // because a plain literal would end at the NUL.
    const std::string messages[] = {"<30>Jan  4 00:00:00 init: Entering runlevel: 2", "", "two\nlines",
                                    std::string("nul\0inside", 10), "12:looks like a record\n"};
    std::string spool;
    // Records are simply joined, with nothing between them, so each one has to carry its own end.
    for (const std::string &m : messages) spool += spooled_record(m);
    // The reading position belongs to the caller; each message read moves it on to the next
    // record.
    size_t at = 0;
    std::string message;
    for (const std::string &m : messages) {
        ASSERT_TRUE(next_spooled_message(spool, &at, &message));
        EXPECT_EQ(message, m);
    }
    EXPECT_FALSE(next_spooled_message(spool, &at, &message));
    // Reading to the end leaves the position just past the last record, with no byte of the spool
    // left over.
    EXPECT_EQ(at, spool.size());
    // The first is the whole spool less its last byte. The others are a number larger than the
    // bytes that follow, a record that does not begin with a number, and a message followed by
    // another byte where the newline belongs.
    for (const std::string &cut : {spool.substr(0, spool.size() - 1), std::string("5:abc\n"), std::string("x:abc\n"),
                                   std::string("3:abcd")}) {
        at = 0;
        size_t read = 0;
        while (next_spooled_message(cut, &at, &message)) read++;
        // For the shortened spool, fewer than all means that the last message, whose record lost a
        // byte, is not handed out.
        EXPECT_LT(read, std::size(messages)) << cut;
    }
}

TEST(AdminUnitTimers, CronTextAndSchedules) {
    struct {
        const char *text;
        bool runs;
    } texts[] = {
        {"exec /usr/lib/apt/apt.systemd.daily update\n", true}, {"fstrim --all\n", true},
        {"/sbin/fstrim\n", true},                              {"fstrimmer --all\n", false},
        {"run-fstrim\n", false},                               {"", false},
    };
    for (const auto &t : texts)
        EXPECT_EQ(cron_text_runs(t.text, {"apt.systemd.daily", "fstrim"}), t.runs) << t.text;
    // Of the three commands only mandb is given, by its base name. install and find are left out,
    // so a cron job that merely uses find is not matched on their account.
    EXPECT_EQ(unit_program_names(settings_of("[Service]\nExecStart=+/usr/bin/install -d /var/cache/man\n"
                                             "ExecStart=/usr/bin/find /var/cache/man -delete\nExecStart=/usr/bin/mandb -q\n")),
              Words{"mandb"});
    // A delay after boot adds nothing to the schedule: with OnUnitActiveSec=1d it gives @daily,
    // and alone it gives no schedule. AccuracySec= does not stand in the way either. A schedule
    // that cannot be put into cron's form is refused with a reason, not rounded to a near one.
    struct {
        const char *timer, *cron, *problem;
    } schedules[] = {
        {"[Timer]\nOnCalendar=weekly\n", "@weekly", ""},
        {"[Timer]\nOnCalendar=daily\nAccuracySec=12h\n", "@daily", ""},
        {"[Timer]\nOnBootSec=15min\nOnUnitActiveSec=1d\n", "@daily", ""},
        {"[Timer]\nOnCalendar=Mon *-*-* 03:00\n", "", "OnCalendar=Mon *-*-* 03:00 has no cron form here"},
        {"[Timer]\nOnCalendar=daily\nOnCalendar=weekly\n", "", "several OnCalendar="},
        {"[Timer]\nOnUnitActiveSec=5min\n", "", "OnUnitActiveSec=5min has no cron form here"},
        {"[Timer]\nOnBootSec=15min\n", "", "no calendar or interval"},
    };
    for (const auto &c : schedules) {
        std::string problem;
        EXPECT_EQ(cron_schedule_of(settings_of(c.timer), &problem), c.cron) << c.timer;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

// The report's timers: the cron job that stands in (one that skips itself
// only under the other service manager), or a line to add.
TEST(AdminUnitTimers, ReportSaysWhatStandsInForEachTimer) {
    scratch_root root;
    ASSERT_FALSE(root.path.empty());
    const std::string lib = "/lib/systemd/system/", wants = "/etc/systemd/system/timers.target.wants/";
    root.file(lib + "apt-daily.timer", "[Timer]\nOnCalendar=*-*-* 6,18:00\n");
    // The program to look for in the cron jobs is the one of ExecStart=, apt.systemd.daily.
    root.file(lib + "apt-daily.service",
              "[Service]\nType=oneshot\nExecStartPre=-/usr/lib/apt/apt-helper wait-online\n"
              "ExecStart=/usr/lib/apt/apt.systemd.daily update\n");
    // The job calls the program without the "update" of the unit, and still stands in: the match
    // is by program, not by arguments.
    root.file("/etc/cron.daily/apt-compat",
              "#!/bin/sh\nif [ -d /run/systemd/system ]; then\n    exit 0\nfi\nexec /usr/lib/apt/apt.systemd.daily\n");
    root.file(lib + "fstrim.timer", "[Timer]\nOnCalendar=weekly\n");
    root.file(lib + "fstrim.service", "[Service]\nType=oneshot\nExecStart=/sbin/fstrim --listed-in /etc/fstab\n");
    // A near miss on purpose: fstrimmer must not count as fstrim, so the report still offers a
    // line for fstrim.timer.
    root.file("/etc/cron.d/other", "0 3 * * * root /usr/local/bin/fstrimmer\n");
    root.file(lib + "systemd-tmpfiles-clean.timer", "[Timer]\nOnBootSec=15min\nOnUnitActiveSec=1d\n");
    root.file(lib + "systemd-tmpfiles-clean.service",
              "[Service]\nType=oneshot\nExecStart=systemd-tmpfiles --clean\n");
    // Unit= names a service of another stem; without it a timer goes with the service of its own
    // stem, as gone.timer does below.
    root.file(lib + "odd.timer", "[Timer]\nUnit=odd-work.service\nOnCalendar=Mon 03:00\n");
    root.file(lib + "odd-work.service", "[Service]\nExecStart=/bin/odd\n");
    // No gone.service is written, so that the report has to say that the service cannot be read.
    root.file(lib + "gone.timer", "[Timer]\nOnCalendar=daily\n");
    // The links are made in another order than the report's, which lists the timers by name: gone
    // and odd come before systemd-tmpfiles-clean.
    for (const char *timer : {"apt-daily", "fstrim", "systemd-tmpfiles-clean", "odd", "gone"})
        root.link(wants + timer + ".timer", lib + timer + ".timer");
    std::string out, err;
    ASSERT_EQ(run_units({"--root", root.path}, &out, &err), ADMIN_OK) << err;
    // The block is searched for as one string, so the order of the lines and the lack of others
    // between them are checked too.
    EXPECT_NE(out.find("\n# Enabled timers:\n"
                       "#   apt-daily.timer: the cron job /etc/cron.daily/apt-compat stands in\n"
                       "#   fstrim.timer: no cron job stands in; a line for /etc/cron.d: "
                       "@weekly root /usr/sbin/velmora run-unit fstrim.service\n"
                       "#   gone.timer: its service gone.service has no file to read\n"
                       "#   odd.timer: no cron job stands in, and none is given: OnCalendar=Mon 03:00 has no cron form "
                       "here\n"
                       "#   systemd-tmpfiles-clean.timer: no cron job stands in; a line for /etc/cron.d: "
                       "@daily root /usr/sbin/velmora run-unit systemd-tmpfiles-clean.service\n"),
              std::string::npos)
        << out;
}

// DynamicUser=: a system user of its own, by User= or the unit's name; the
// report leaves it to --install, which makes the user.
TEST(AdminUnitScripts, UserMadeForTheUnit) {
    unit_verdict v = judge_unit("minidlna.service", settings_of("[Service]\nDynamicUser=yes\nExecStart=/bin/m\n"), {});
    ASSERT_TRUE(v.convertible) << v.reason;
    // A unit with a user made for it cannot be started by its bare command; it has to go through
    // run-unit.
    EXPECT_TRUE(v.dynamic_user && v.through_run_unit);
    // Without User= and Group= the stem of the unit's name serves as both.
    EXPECT_EQ(v.user + ":" + v.group, "minidlna:minidlna");
    v = judge_unit("m.service", settings_of("[Service]\nDynamicUser=yes\nUser=dl\nGroup=media\nExecStart=/bin/m\n"), {});
    // Names given in the unit win over its stem, which would have been m.
    EXPECT_EQ(v.user + ":" + v.group, "dl:media");
    // The value counts, not the presence of the key.
    EXPECT_FALSE(judge_unit("m.service", settings_of("[Service]\nDynamicUser=no\nExecStart=/bin/m\n"), {}).dynamic_user);

    scratch_root root;
    root.file("/lib/systemd/system/minidlna.service", "[Service]\nDynamicUser=yes\nExecStart=/bin/m\n");
    root.link("/etc/systemd/system/multi-user.target.wants/minidlna.service", "/lib/systemd/system/minidlna.service");
    // The root's own passwd has no minidlna, so the user is still to be made when the report runs.
    root.file("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    std::string out, err;
    EXPECT_EQ(run_units({"--root", root.path}, &out, &err), ADMIN_OK);
    EXPECT_NE(out.find("#   minidlna.service: runs as a user made for it (DynamicUser=): 'velmora units --install' "
                       "makes the system user minidlna\n"),
              std::string::npos)
        << out;
}

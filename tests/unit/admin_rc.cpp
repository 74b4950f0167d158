// The init scripts as velmora status and velmora boot show them: pid files
// found in the scripts' texts (lines of Debian 12's packaged scripts), the
// state of each script from the runner's state file and its pid file, and
// the scripts on the boot timeline and its chart.
#include <gtest/gtest.h>

#include <utmp.h>

#include <map>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/rc_view.h"
#include "tests/support/host_files.h"

namespace {

using Words = std::vector<std::string>;

// The state file as the runner writes it.
rc::StateFile state_of(const std::string &text) {
    rc::StateFile state;
    std::string problem;
    EXPECT_TRUE(rc::parse_state(text, &state, &problem)) << problem;
    return state;
}

// A fake machine: pid files by path, live pids.
rc_probe probe_of(const std::map<std::string, std::string> &files, const std::vector<int> &live) {
    rc_probe probe;
    probe.pid_file_text = [files](const std::string &path, std::string *text) {
        auto found = files.find(path);
        if (found == files.end()) return false;
        *text = found->second;
        return true;
    };
    probe.alive = [live](int pid) {
        for (int p : live)
            if (p == pid) return true;
        return false;
    };
    return probe;
}

}  // namespace

TEST(AdminRc, PidFilesOfScripts) {
    struct row {
        const char *name;
        const char *script;
        Words files;
    } rows[] = {
        // cron: a PIDFILE= line.
        {"cron", "NAME=cron\nPIDFILE=/var/run/crond.pid\n        start_daemon -p $PIDFILE $DAEMON $EXTRA_OPTS\n",
         {"/var/run/crond.pid", "/run/cron.pid"}},
        // dbus: PIDFILE built from another variable.
        {"dbus", "PIDDIR=/var/run/dbus\nPIDFILE=$PIDDIR/pid\n  if [ -e $PIDFILE ]; then\n",
         {"/var/run/dbus/pid", "/run/dbus.pid"}},
        // ssh: only start-stop-daemon's option names it.
        {"ssh",
         "\tif start-stop-daemon --start --quiet --oknodo --chuid 0:0 --pidfile /run/sshd.pid --exec /usr/sbin/sshd -- "
         "$SSHD_OPTS; then\n\tstatus_of_proc -p /run/sshd.pid /usr/sbin/sshd sshd && exit 0 || exit $?\n",
         {"/run/sshd.pid", "/run/ssh.pid"}},
        // nginx: read from its configuration by a command, else a default.
        {"nginx",
         "PID=$(cat /etc/nginx/nginx.conf | grep -Ev '^\\s*#' | awk 'BEGIN { RS=\"[;{}]\" } { if ($1 == \"pid\") print "
         "$2 }' | head -n1)\nif [ -z \"$PID\" ]; then\n\tPID=/run/nginx.pid\nfi\n"
         "\tstart-stop-daemon --start --quiet --pidfile $PID --exec $DAEMON --test > /dev/null \\\n",
         {"/run/nginx.pid"}},
        // A pidfile comment comes first; quotes and braces are read.
        {"x", "#!/bin/sh\n# pidfile: /run/x/main.pid\nD=/run/x\nPIDFILE=\"${D}/other.pid\"\n",
         {"/run/x/main.pid", "/run/x/other.pid", "/run/x.pid"}},
        // Shell code and relative paths give no pid file.
        {"y", "PIDFILE=$(mktemp)\nPIDFILE=`x`\nPIDFILE=relative.pid\nstart-stop-daemon --pidfile $UNSET\n",
         {"/run/y.pid"}},
        {"z", "", {"/run/z.pid"}},
        {"w", "#\n##\n#!/bin/sh\n# pidfile:\n", {"/run/w.pid"}},
    };
    for (const row &r : rows) EXPECT_EQ(script_pid_files(r.name, r.script), r.files) << r.name;

    struct pid_row {
        const char *text;
        int pid;
    } pids[] = {{"123\n", 123}, {" 42 \n7\n", 42}, {"abc\n", 0}, {"", 0}, {"12a\n", 0}, {"-5\n", 0},
                {"9999999999\n", 0}};
    for (const pid_row &p : pids) EXPECT_EQ(pid_of_pid_file(p.text), p.pid) << p.text;
}

// Each state of the state file, with and without a pid file, and a
// daemon started by hand; the text, the JSON and the faults.
TEST(AdminRc, StatusOfTheScripts) {
    rc::StateFile state = state_of(
        "velmora-rc-state\t1\t2\n"
        "udev\tstart\tstarted\t100.000000\t100.500000\t0\t-\n"
        "cron\tstart\tstarted\t101.000000\t101.250000\t0\trsyslog,$remote_fs\n"
        "dbus\tstart\tstarted\t101.000000\t101.100000\t0\t-\n"
        "hwclock.sh\tstart\tstarted\t100.000000\t100.010000\t0\t-\n"
        "nginx\tstart\tfailed\t102.000000\t102.300000\t1\t$network\n"
        "slow\tstart\ttimeout\t102.000000\t222.000000\tsig:9\t-\n"
        "late\tstart\trunning\t103.000000\t-\t-\t-\n"
        "old\tstop\tstopped\t90.000000\t91.000000\t0\t-\n"
        "gone\tstart\tskipped\t104.000000\t104.000000\t-\t-\n");
    std::vector<std::pair<std::string, std::string>> scripts = {
        {"cron", "PIDFILE=/var/run/crond.pid\n"},
        {"dbus", "PIDDIR=/var/run/dbus\nPIDFILE=$PIDDIR/pid\n"},
        {"byhand", "PIDFILE=/run/byhand.pid\n"},
        {"idle", ""},
    };
    rc_probe probe = probe_of({{"/run/udev.pid", "300\n"},
                               {"/var/run/crond.pid", "301\n"},
                               {"/var/run/dbus/pid", "302\n"},
                               {"/run/byhand.pid", "303\n"},
                               {"/run/idle.pid", "304\n"}},
                              {300, 301, 303});
    rc_status_report report = build_rc_status(&state, scripts, probe);
    report.state_path = "/run/velmora/rc.state";
    struct row {
        const char *name;
        rc_service_state state;
        int pid;
    } rows[] = {
        {"udev", RC_RUNNING, 300},   {"cron", RC_RUNNING, 301},  {"dbus", RC_DEAD, 302},
        {"hwclock.sh", RC_STARTED, 0}, {"nginx", RC_FAILED, 0},  {"slow", RC_TIMED_OUT, 0},
        {"late", RC_STARTING, 0},    {"old", RC_STOPPED, 0},     {"gone", RC_SKIPPED, 0},
        {"byhand", RC_UNRECORDED, 303},
    };
    ASSERT_EQ(report.services.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(report.services[i].name, rows[i].name);
        EXPECT_EQ(report.services[i].state, rows[i].state) << rows[i].name;
        EXPECT_EQ(report.services[i].pid, rows[i].pid) << rows[i].name;
    }
    int faults = 0;
    for (const rc_service_status &s : report.services) faults += rc_state_is_fault(s.state) ? 1 : 0;
    EXPECT_EQ(faults, 3);   // dbus dead, nginx failed, slow timed out

    std::string text = format_rc_status_text(report);
    for (const char *part : {"velmora-rc's last run: level 2, from /run/velmora/rc.state",
                             "cron              start   running (pid 301)       0.250 s   rsyslog, $remote_fs\n",
                             "dbus              start   dead (pid 302 gone)", "failed (exit 1)", "timed out (signal 9)",
                             "late              start   starting                -         -\n",
                             "byhand            -       running, not started by velmora-rc (pid 303)"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("idle"), std::string::npos) << text;

    std::string json = format_rc_status_json(report);
    for (const char *part :
         {"{\"state_file\":\"/run/velmora/rc.state\",\"found\":true,\"problem\":null,\"level\":\"2\",\"scripts\":[",
          "{\"name\":\"cron\",\"state\":\"running\",\"action\":\"start\",\"recorded_state\":\"started\","
          "\"start\":101.000000,\"end\":101.250000,\"exit\":0,\"signal\":null,\"waited\":[\"rsyslog\",\"$remote_fs\"],"
          "\"pid_file\":\"/var/run/crond.pid\",\"pid\":301,\"alive\":true}",
          "\"name\":\"dbus\",\"state\":\"dead\"", "\"alive\":false}",
          "{\"name\":\"slow\",\"state\":\"timed out\",\"action\":\"start\",\"recorded_state\":\"timeout\","
          "\"start\":102.000000,\"end\":222.000000,\"exit\":null,\"signal\":9,",
          "{\"name\":\"late\",\"state\":\"starting\",\"action\":\"start\",\"recorded_state\":\"running\","
          "\"start\":103.000000,\"end\":null,\"exit\":null",
          "{\"name\":\"byhand\",\"state\":\"running, not started by velmora-rc\",\"action\":null,"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;

    // No state file: only daemons started by hand; a broken one: said so.
    rc_status_report none = build_rc_status(nullptr, scripts, probe);
    none.state_path = "/run/velmora/rc.state";
    ASSERT_EQ(none.services.size(), 2u);
    EXPECT_EQ(none.services[0].name, "cron");
    EXPECT_EQ(none.services[1].name, "byhand");
    EXPECT_NE(format_rc_status_text(none).find("is not there: velmora-rc has not run"), std::string::npos);
    EXPECT_NE(format_rc_status_json(none).find("\"found\":false,\"problem\":null,\"level\":null"), std::string::npos);
    rc_status_report broken = none;
    broken.state_found = true;
    broken.problem = "line 2: bad state";
    EXPECT_NE(format_rc_status_text(broken).find("cannot be used: line 2: bad state"), std::string::npos);
}

namespace {

account_record record(int type, int pid, const std::string &id, int64_t seconds, int32_t micro = 0) {
    account_record r;
    r.type = type;
    r.pid = pid;
    r.id = id;
    r.seconds = seconds;
    r.microseconds = micro;
    return r;
}

}  // namespace

// The scripts on the timeline: times from the boot's first record, each
// with what it waited for; on the chart one bar each, coloured by how it
// ended, and a line from the script waited for to the one that waited.
TEST(AdminRc, ScriptsOnTheBootTimeline) {
    const int64_t t0 = 1766000000;
    std::vector<account_record> wtmp = {
        record(INIT_PROCESS, 10, "si", t0), record(DEAD_PROCESS, 10, "si", t0, 200000),
        record(BOOT_TIME, 0, "~~", t0, 300000), record(RUN_LVL, '2', "~~", t0 + 1),
    };
    boot_timeline timeline = build_boot_timeline(wtmp, nullptr);
    ASSERT_TRUE(timeline.found);
    add_rc_steps(&timeline, state_of("velmora-rc-state\t1\t2\n"
                                     "udev\tstart\tstarted\t1766000000.400000\t1766000000.900000\t0\tmountkernfs\n"
                                     "networking\tstart\tstarted\t1766000000.900000\t1766000002.000000\t0\tudev\n"
                                     "nginx\tstart\tfailed\t1766000002.000000\t1766000002.100000\t1\tnetworking,$local_fs\n"
                                     "early\tstart\tstarted\t12.000000\t13.000000\t0\t-\n"
                                     "late\tstart\trunning\t1766000003.000000\t-\t-\t-\n"));
    ASSERT_EQ(timeline.rc_steps.size(), 5u);
    EXPECT_EQ(timeline.rc_steps[1].start_us, 900000);
    EXPECT_EQ(timeline.rc_steps[1].end_us, 2000000);
    EXPECT_TRUE(timeline.rc_steps[3].start_unset);   // stamped before the clock was set

    std::string text = format_boot_timeline(timeline);
    for (const char *part : {"Init scripts (velmora-rc's last run: level 2), in the order they started:\n",
                             "udev              start   +0.400 s    +0.900 s    0.500 s     started           mountkernfs\n",
                             "nginx             start   +2.000 s    +2.100 s    0.100 s     failed (exit 1)   networking, $local_fs\n",
                             "early             start   clock unset clock unset unknown",
                             "late              start   +3.000 s    running     -           running"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // The order they started in, not by length.
    EXPECT_LT(text.find("udev  "), text.find("networking  "));

    std::string svg = boot_chart_svg(timeline);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    // One bar for the sysinit step, five for the scripts.
    EXPECT_EQ(count_of(svg, "</title></rect>"), 6u);
    EXPECT_NE(svg.find("fill=\"" + std::string(ADMIN_COLOUR_RC_FAILED) + "\""), std::string::npos);
    EXPECT_NE(svg.find("networking after udev"), std::string::npos) << svg;
    EXPECT_NE(svg.find("waited for networking, $local_fs"), std::string::npos) << svg;
    // Connectors: udev to networking, networking to nginx.
    EXPECT_EQ(count_of(svg, "stroke=\"#7f8c8d\""), 2u) << svg;
}

// Debian 12's packaged init scripts (tests/lsb/packaged/) under velmora as
// pid 1, as a converted machine runs them: the stock table's runner lines,
// the links made by the distribution's update-rc.d inside the sandbox's
// root, the project's function library and vars file mounted over the
// paths the scripts source (the host's files there are hidden before any
// script runs, and the scripts are removed if that fails), and the fixture
// daemon under the programs' names (the message bus runs its real daemon,
// the host's). Then service (status, --status-all, stop, start),
// invoke-rc.d (restart; start refused once update-rc.d disabled the
// service) drive them, the level's next run stops what was disabled, and
// the runner's level-0 run stops what has a K link there. Level 0 is run
// by the runner alone: pid 1 never leaves level 2 here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rc/state_file.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/host_files.h"
#include "tests/support/rc_support.h"

namespace {

// Run by pid 1 before the runner's lines: hides the host's helper files
// under the project's own, puts the fixture daemon at the programs' paths
// and makes the links with update-rc.d. Any failure removes the scripts,
// so that nothing can source what the host has at those paths.
const char SETUP[] = R"SH(#!/bin/sh
set -e
trap 'rm -f /etc/init.d/cron /etc/init.d/atd; echo setup failed >> /run/setup.log' EXIT
lib=$(readlink -f /lib)
for dir in lsb init; do
    mount -t tmpfs "$dir" "$lib/$dir"
done
cp /test/init-functions "$lib/lsb/init-functions"
cp /test/vars.sh "$lib/init/vars.sh"
cmp /test/init-functions /lib/lsb/init-functions
cmp /test/vars.sh /lib/init/vars.sh
[ -z "$(ls /lib/lsb/init-functions.d 2>/dev/null)" ]
mkdir -p /tmp/sbin
mount -t tmpfs sbin /tmp/sbin
mkdir /tmp/sbin/upper /tmp/sbin/work
sbin=$(readlink -f /usr/sbin)
mount -t overlay sbin -o "lowerdir=$sbin,upperdir=/tmp/sbin/upper,workdir=/tmp/sbin/work" "$sbin"
cp /test/fixd "$sbin/cron"
cp /test/fixd "$sbin/atd"
# A build host's policy helper that denies every action is no part of the
# machine under test.
rm -f "$sbin/policy-rc.d"
for name in cron atd dbus; do
    update-rc.d "$name" defaults >> /run/setup.log 2>&1
done
trap - EXIT
echo setup done >> /run/setup.log
)SH";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

int count_starting(const std::vector<std::string> &lines, const std::string &prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

const rc::ScriptRecord *record_of(const rc::StateFile &state, const char *name) {
    return rc::find_record(state, name);
}

TEST(RcPackaged, DebianScriptsUnderTheRunnerServiceAndInvokeRcd) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    for (const char *tool : {"/usr/sbin/update-rc.d", "/usr/sbin/service", "/usr/sbin/invoke-rc.d", "/usr/bin/perl",
                             "/usr/bin/dbus-daemon", "/usr/bin/dbus-uuidgen"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (init-system-helpers, perl, dbus)";
    sandbox box;
    struct Copy {
        const char *from, *inside;
        int mode;
    } copies[] = {
        {VELMORA_RC_BINARY, "/sbin/velmora-rc", 0755},
        {VELMORA_RUNLEVEL_BINARY, "/sbin/runlevel", 0755},
        {VELMORA_STOCK_DIR "/facilities", "/etc/velmora/facilities", 0644},
        {VELMORA_STOCK_DIR "/lsb/init-functions", "/test/init-functions", 0644},
        {VELMORA_STOCK_DIR "/lsb/vars.sh", "/test/vars.sh", 0644},
        {VELMORA_LSB_FIXTURE_DAEMON, "/test/fixd", 0755},
        {VELMORA_TESTS_DIR "/lsb/packaged/cron", "/etc/init.d/cron", 0755},
        {VELMORA_TESTS_DIR "/lsb/packaged/atd", "/etc/init.d/atd", 0755},
        {VELMORA_TESTS_DIR "/lsb/packaged/dbus", "/etc/init.d/dbus", 0755},
    };
    for (const Copy &c : copies) {
        std::string text = read_host_file(c.from);
        ASSERT_FALSE(text.empty()) << c.from << " cannot be read";
        box.write(c.inside, text, c.mode);
    }
    // cron's script passes EXTRA_OPTS to the daemon: the fixture writes the
    // pid file the script names.
    box.write("/etc/default/cron", "EXTRA_OPTS=\"-P /run/crond.pid\"\n");
    box.script("/etc/velmora-test-setup", SETUP);
    // The message bus runs as its own user, with the folder its package ships.
    box.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nmessagebus:x:100:102::/nonexistent:/usr/sbin/nologin\n");
    box.write("/etc/group", "root:x:0:\nmessagebus:x:102:\n");
    box.write("/var/lib/dbus/.keep", "");
    std::string runner = stock_runner_lines();
    ASSERT_NE(runner.find("::sysinit:/sbin/velmora-rc S\n"), std::string::npos) << runner;
    box.inittab("id:2:initdefault:\nsu::sysinit:/etc/velmora-test-setup\n" + runner);
    ASSERT_TRUE(box.boot()) << box.failure();

    auto state = [&] {
        rc::StateFile s;
        rc::parse_state(box.read(rc::state_file_path), &s);
        return s;
    };
    auto started = [&](const rc::StateFile &s, const char *name) {
        const rc::ScriptRecord *r = record_of(s, name);
        return s.level == "2" && r && r->state == rc::RunState::started;
    };
    ASSERT_TRUE(sandbox::wait_for([&] { return box.read("/run/setup.log").find("setup ") != std::string::npos; }, 60))
        << box.console();
    ASSERT_NE(box.read("/run/setup.log").find("setup done"), std::string::npos) << box.read("/run/setup.log");
    ASSERT_TRUE(sandbox::wait_for([&] {
        rc::StateFile s = state();
        return started(s, "cron") && started(s, "atd") && started(s, "dbus");
    }, 60)) << box.read(rc::state_file_path) << box.console();

    // update-rc.d made the links the headers ask for: no K link for cron,
    // whose header has no Default-Stop.
    for (const char *link : {"/etc/rc2.d/S01cron", "/etc/rc5.d/S01atd", "/etc/rc0.d/K01atd", "/etc/rc6.d/K01atd"})
        EXPECT_TRUE(box.exists(link)) << link << "\n" << box.read("/run/setup.log");
    EXPECT_FALSE(box.exists("/etc/rc0.d/K01cron"));
    std::vector<std::string> log = lines_of(box.read("/run/fixture.log"));
    EXPECT_EQ(count_starting(log, "cron start"), 1) << box.read("/run/fixture.log");
    EXPECT_EQ(count_starting(log, "atd start"), 1) << box.read("/run/fixture.log");
    EXPECT_TRUE(box.wait_console("cron: Starting periodic command scheduler: cron", 10)) << box.console();
    EXPECT_TRUE(box.wait_console("atd: ok", 10)) << box.console();
    EXPECT_TRUE(box.wait_console("dbus: Starting system message bus: dbus", 10)) << box.console();

    // service runs the scripts themselves: the fixture's cron, the real
    // message bus (restarted by invoke-rc.d, which reads the level from
    // velmora's runlevel and the links).
    sandbox_result bus = box.run({"/usr/sbin/invoke-rc.d", "dbus", "restart"});
    EXPECT_EQ(bus.status, 0) << bus.out << bus.err;
    EXPECT_NE(bus.out.find("Stopping system message bus: dbus ... ok\nStarting system message bus: dbus ... ok"),
              std::string::npos) << bus.out << bus.err;
    for (const char *name : {"cron", "dbus"}) {
        sandbox_result status = box.run({"/usr/sbin/service", name, "status"});
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_NE(status.out.find(std::string(name) + " is running"), std::string::npos) << status.out << status.err;
    }

    sandbox_result restart = box.run({"/usr/sbin/invoke-rc.d", "atd", "restart"});
    EXPECT_EQ(restart.status, 0) << restart.out << restart.err;
    log = lines_of(box.read("/run/fixture.log"));
    EXPECT_EQ(count_starting(log, "atd term"), 1) << box.read("/run/fixture.log");
    EXPECT_EQ(count_starting(log, "atd start"), 2) << box.read("/run/fixture.log");

    // Disabled, cron gets K links: invoke-rc.d refuses to start it in this
    // level, and the level's next run stops it.
    sandbox_result disable = box.run({"/usr/sbin/update-rc.d", "cron", "disable"});
    EXPECT_EQ(disable.status, 0) << disable.out << disable.err;
    EXPECT_TRUE(box.exists("/etc/rc2.d/K01cron")) << disable.out << disable.err;
    ASSERT_EQ(box.run({"/usr/sbin/service", "cron", "stop"}).status, 0);
    sandbox_result all = box.run({"/usr/sbin/service", "--status-all"});
    EXPECT_EQ(all.out, " [ + ]  atd\n [ - ]  cron\n [ + ]  dbus\n") << all.err;
    sandbox_result refused = box.run({"/usr/sbin/invoke-rc.d", "cron", "start"});
    EXPECT_EQ(refused.status, 0) << refused.out << refused.err;
    log = lines_of(box.read("/run/fixture.log"));
    EXPECT_EQ(count_starting(log, "cron start"), 1) << box.read("/run/fixture.log");
    ASSERT_EQ(box.run({"/usr/sbin/service", "cron", "start"}).status, 0);
    sandbox_result again = box.run({"/sbin/velmora-rc", "--foreground", "2"}, 120);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("cron: Stopping periodic command scheduler: cron ... ok\n"), std::string::npos)
        << again.out;
    log = lines_of(box.read("/run/fixture.log"));
    EXPECT_EQ(count_starting(log, "cron term"), 2) << box.read("/run/fixture.log");

    // Level 0: the runner stops what runs and has a K link in rc0.d; dbus
    // is left to the final step, cron is not stopped again.
    sandbox_result zero = box.run({"/sbin/velmora-rc", "--foreground", "0"}, 120);
    EXPECT_EQ(zero.status, 0) << zero.out << zero.err;
    log = lines_of(box.read("/run/fixture.log"));
    EXPECT_EQ(count_starting(log, "atd term"), 2) << box.read("/run/fixture.log");
    EXPECT_EQ(count_starting(log, "cron term"), 2) << box.read("/run/fixture.log");
    rc::StateFile after = state();
    EXPECT_EQ(after.level, "0");
    ASSERT_NE(record_of(after, "atd"), nullptr);
    EXPECT_EQ(record_of(after, "atd")->state, rc::RunState::stopped);
    ASSERT_NE(record_of(after, "dbus"), nullptr);
    EXPECT_EQ(record_of(after, "dbus")->state, rc::RunState::started);
    EXPECT_EQ(box.run({"/usr/sbin/service", "dbus", "status"}).status, 0);
    EXPECT_NE(zero.out.find("atd: Stopping deferred execution scheduler: atd"), std::string::npos) << zero.out;
}

}  // namespace

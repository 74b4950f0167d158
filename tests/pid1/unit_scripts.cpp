// Services that only a unit file describes, under velmora as pid 1, kept
// as the package's postinst keeps them: `velmora units --install` makes
// their init scripts, the distribution's update-rc.d links them, the stock
// table's runner starts them. Then the administrator's tools (service,
// invoke-rc.d, update-rc.d) reach them, the keeper starts a killed service
// again as its unit says and gives its output to the system log, and the
// level-0 run stops the logger after the service that logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "rc/state_file.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/host_files.h"
#include "tests/support/rc_support.h"

namespace {

// Run by pid 1 before the runner's lines: hides the host's helper files
// under the project's own, puts the admin tool where its package does,
// then does what the postinst does. Any failure removes the unit links, so
// that nothing starts.
const char SETUP[] = R"SH(#!/bin/sh
set -e
exec 2>> /run/setup.log
trap 'rm -rf /etc/systemd/system/multi-user.target.wants; echo setup failed >> /run/setup.log' EXIT
lib=$(readlink -f /lib)
for dir in lsb init; do
    mount -t tmpfs "$dir" "$lib/$dir"
done
cp /test/init-functions "$lib/lsb/init-functions"
cp /test/vars.sh "$lib/init/vars.sh"
mkdir -p /tmp/sbin
mount -t tmpfs sbin /tmp/sbin
mkdir /tmp/sbin/upper /tmp/sbin/work
sbin=$(readlink -f /usr/sbin)
mount -t overlay sbin -o "lowerdir=$sbin,upperdir=/tmp/sbin/upper,workdir=/tmp/sbin/work" "$sbin"
cp /test/velmora "$sbin/velmora"
rm -f "$sbin/policy-rc.d"
mkdir -p /etc/systemd/system/multi-user.target.wants
for unit in dyn once rsyslog zprobe; do
    ln -s "/etc/systemd/system/$unit.service" /etc/systemd/system/multi-user.target.wants
done
velmora units --install > /run/made
for name in $(cat /run/made); do
    update-rc.d "$name" defaults >> /run/setup.log 2>&1
done
trap - EXIT
echo setup done >> /run/setup.log
)SH";

// A daemon that says when it starts and ends, and greets the log.
const char DAEMON[] = R"SH(#!/bin/sh
trap 'echo "$1 term" >> /run/order.log; exit 0' TERM
trap 'echo "$1 hup" >> /run/order.log' HUP
echo "$1 start $$" >> /run/order.log
echo "hello from $1"
while :; do sleep 1; done
)SH";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

int count_of(const std::vector<std::string> &lines, const std::string &prefix) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

size_t index_of(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

}  // namespace

TEST(UnitScripts, MadeFromUnitsRunLikePackagedOnes) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    for (const char *tool : {"/usr/sbin/update-rc.d", "/usr/sbin/service", "/usr/sbin/invoke-rc.d", "/usr/bin/perl"})
        ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (init-system-helpers, perl)";
    sandbox box;
    struct Copy {
        const char *from, *inside;
        int mode;
    } copies[] = {
        {VELMORA_RC_BINARY, "/sbin/velmora-rc", 0755},
        {VELMORA_RUNLEVEL_BINARY, "/sbin/runlevel", 0755},
        {VELMORA_ADMIN_BINARY, "/test/velmora", 0755},
        {VELMORA_STOCK_DIR "/facilities", "/etc/velmora/facilities", 0644},
        {VELMORA_STOCK_DIR "/lsb/init-functions", "/test/init-functions", 0644},
        {VELMORA_STOCK_DIR "/lsb/vars.sh", "/test/vars.sh", 0644},
    };
    for (const Copy &c : copies) {
        std::string text = read_host_file(c.from);
        ASSERT_FALSE(text.empty()) << c.from << " cannot be read";
        box.write(c.inside, text, c.mode);
    }
    box.script("/test/daemon", DAEMON);
    // A logger by the name the facility map gives $syslog, and a daemon
    // that the unit says to start again whatever ends it.
    box.write("/etc/systemd/system/rsyslog.service",
              "[Unit]\nDescription=System Logging Service\nRequires=syslog.socket\n"
              "[Service]\nType=notify\nExecStart=/test/daemon rsyslog\nRestart=on-failure\n"
              "[Install]\nWantedBy=multi-user.target\nAlias=syslog.service\n");
    box.write("/etc/systemd/system/zprobe.service",
              "[Unit]\nDescription=Daemon that logs\nAfter=network-online.target\n"
              "[Service]\nExecStart=/test/daemon zprobe\nRestart=always\nRestartSec=1\n"
              "ExecReload=/bin/kill -HUP $MAINPID\n[Install]\nWantedBy=multi-user.target\n");
    // A oneshot: run once per boot.
    box.write("/etc/systemd/system/once.service",
              "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo once ran >> /run/order.log'\nRemainAfterExit=yes\n"
              "[Install]\nWantedBy=multi-user.target\n");
    // A user made for the unit: a system user of its own, made once.
    box.write("/etc/systemd/system/dyn.service",
              "[Service]\nDynamicUser=yes\nRuntimeDirectory=dyn\n"
              "ExecStart=/bin/sh -c 'id -un > /run/dyn/user; exec sleep 1000'\n[Install]\nWantedBy=multi-user.target\n");
    box.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    box.write("/etc/group", "root:x:0:\n");
    box.script("/etc/velmora-test-setup", SETUP);
    box.inittab("id:2:initdefault:\nsu::sysinit:/etc/velmora-test-setup\n" + stock_runner_lines());
    ASSERT_TRUE(box.boot()) << box.failure();

    ASSERT_TRUE(sandbox::wait_for([&] { return box.read("/run/setup.log").find("setup ") != std::string::npos; }, 60))
        << box.console();
    ASSERT_NE(box.read("/run/setup.log").find("setup done"), std::string::npos) << box.read("/run/setup.log");
    EXPECT_EQ(box.read("/run/made"), "dyn\nonce\nrsyslog\nzprobe\n");
    EXPECT_NE(box.read("/etc/passwd").find("\ndyn:"), std::string::npos) << box.read("/etc/passwd");
    EXPECT_TRUE(sandbox::wait_for([&] { return box.read("/run/dyn/user") == "dyn\n"; }, 30)) << box.read("/run/dyn/user");
    std::string zprobe_script = box.read("/etc/init.d/zprobe");
    EXPECT_NE(zprobe_script.find("# Provides:          zprobe\n"), std::string::npos) << zprobe_script;
    EXPECT_NE(zprobe_script.find("# Should-Stop:       $network $syslog\n"), std::string::npos) << zprobe_script;
    for (const char *link : {"/etc/rc2.d/S01zprobe", "/etc/rc5.d/S01rsyslog", "/etc/rc0.d/K01zprobe", "/etc/rc6.d/K01rsyslog"})
        EXPECT_TRUE(box.exists(link)) << link << "\n" << box.read("/run/setup.log");

    auto started = [&](const char *name) {
        rc::StateFile s;
        rc::parse_state(box.read(rc::state_file_path), &s);
        const rc::ScriptRecord *r = rc::find_record(s, name);
        return s.level == "2" && r && r->state == rc::RunState::started;
    };
    ASSERT_TRUE(sandbox::wait_for([&] { return started("zprobe") && started("rsyslog") && started("once"); }, 60))
        << box.read(rc::state_file_path) << box.console();
    ASSERT_TRUE(sandbox::wait_for([&] { return count_of(lines_of(box.read("/run/order.log")), "zprobe start") == 1; }, 30))
        << box.read("/run/order.log");
    // The oneshot ran, once; started again in the same boot, it does not run.
    sandbox_result once = box.run({"/usr/sbin/service", "once", "start"});
    EXPECT_EQ(once.status, 0) << once.out << once.err;
    EXPECT_EQ(count_of(lines_of(box.read("/run/order.log")), "once ran"), 1) << box.read("/run/order.log");
    EXPECT_EQ(box.run({"/usr/sbin/service", "once", "status"}).out, "once.service has run\n");
    // The service's output reaches the system log under its name.
    EXPECT_TRUE(box.wait_syslog("hello from zprobe", 30)) << box.console();

    for (const char *name : {"zprobe", "rsyslog"}) {
        sandbox_result status = box.run({"/usr/sbin/service", name, "status"});
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_EQ(status.out, std::string(name) + ".service is running\n") << status.err;
    }

    // Killed, the daemon is started again (Restart=always); reload hands
    // it a hang-up; a restart stops and starts it.
    std::string main_pid = box.read("/run/velmora/units/zprobe.service.main");
    ASSERT_FALSE(main_pid.empty());
    ASSERT_EQ(box.run({"/bin/kill", "-KILL", main_pid.substr(0, main_pid.find('\n'))}).status, 0);
    ASSERT_TRUE(sandbox::wait_for([&] { return count_of(lines_of(box.read("/run/order.log")), "zprobe start") == 2; }, 30))
        << box.read("/run/order.log") << box.console();
    sandbox_result reload = box.run({"/usr/sbin/service", "zprobe", "reload"});
    EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
    EXPECT_TRUE(sandbox::wait_for([&] { return count_of(lines_of(box.read("/run/order.log")), "zprobe hup") == 1; }, 30))
        << box.read("/run/order.log");
    sandbox_result restart = box.run({"/usr/sbin/invoke-rc.d", "zprobe", "restart"});
    EXPECT_EQ(restart.status, 0) << restart.out << restart.err;
    std::vector<std::string> log = lines_of(box.read("/run/order.log"));
    EXPECT_EQ(count_of(log, "zprobe term"), 1) << box.read("/run/order.log");
    EXPECT_TRUE(sandbox::wait_for([&] { return count_of(lines_of(box.read("/run/order.log")), "zprobe start") == 3; }, 30))
        << box.read("/run/order.log");

    // Disabled, it is off in --status-all once stopped, and invoke-rc.d
    // does not start it in this level.
    sandbox_result disable = box.run({"/usr/sbin/update-rc.d", "zprobe", "disable"});
    EXPECT_EQ(disable.status, 0) << disable.out << disable.err;
    ASSERT_EQ(box.run({"/usr/sbin/service", "zprobe", "stop"}).status, 0);
    sandbox_result all = box.run({"/usr/sbin/service", "--status-all"});
    EXPECT_EQ(all.out, " [ + ]  dyn\n [ + ]  once\n [ + ]  rsyslog\n [ - ]  zprobe\n") << all.err;
    EXPECT_EQ(box.run({"/usr/sbin/invoke-rc.d", "zprobe", "start"}).status, 0);
    EXPECT_EQ(box.run({"/usr/sbin/service", "zprobe", "status"}).status, 3);
    ASSERT_EQ(box.run({"/usr/sbin/update-rc.d", "zprobe", "enable"}).status, 0);
    ASSERT_EQ(box.run({"/usr/sbin/service", "zprobe", "start"}).status, 0);
    ASSERT_TRUE(sandbox::wait_for([&] { return count_of(lines_of(box.read("/run/order.log")), "zprobe start") == 4; }, 30))
        << box.read("/run/order.log");

    // Level 0: the daemon that logs stops first, the logger after it (by
    // the headers: their names would sort the other way), and neither is
    // started again.
    sandbox_result zero = box.run({"/sbin/velmora-rc", "--foreground", "0"}, 120);
    EXPECT_EQ(zero.status, 0) << zero.out << zero.err;
    log = lines_of(box.read("/run/order.log"));
    size_t zprobe_term = index_of(log, "zprobe term"), logger_term = index_of(log, "rsyslog term");
    EXPECT_EQ(count_of(log, "zprobe term"), 3) << box.read("/run/order.log");
    ASSERT_LT(logger_term, log.size()) << box.read("/run/order.log");
    // The last zprobe term comes before the logger's.
    size_t last_zprobe_term = 0;
    for (size_t k = 0; k < log.size(); k++)
        if (log[k] == "zprobe term") last_zprobe_term = k;
    EXPECT_LT(zprobe_term, logger_term);
    EXPECT_LT(last_zprobe_term, logger_term) << box.read("/run/order.log");
    for (const char *name : {"zprobe", "rsyslog"})
        EXPECT_EQ(box.run({"/usr/sbin/service", name, "status"}).status, 3) << name;
    EXPECT_EQ(count_of(lines_of(box.read("/run/order.log")), "zprobe start"), 4) << box.read("/run/order.log");
}

// The init-script runner's bounds, in the sandbox with velmora as pid 1: a
// script's time limit over its whole process group, the number of scripts
// at once (a level's run beside the boot run included), and output that a
// daemon keeps after the run. Fixture scripts record in /run/rc.log; order
// and overlap are read from that record, never from timings.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rc/state_file.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/host_files.h"
#include "tests/support/rc_support.h"

namespace {

const char *const LOG = "/run/rc.log";

// A script with a header that needs nothing: it records "start-begin
// NAME", runs BODY, records "start-end NAME". hold NAME waits (up to a
// minute) for /run/go-NAME.
std::string limit_script(const std::string &name, const std::string &body) {
    return "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: " + name + "\n### END INIT INFO\n"
           "log=" + LOG + "\n"
           "hold() { i=0; while [ ! -e /run/go-$1 ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; }\n"
           "echo \"$1-begin " + name + "\" >> $log\n" + body + "\n" +
           "echo \"$1-end " + name + "\" >> $log\n";
}

struct limits_box {
    sandbox box;
    bool ready = false;
    explicit limits_box(const std::string &inittab = "id:2:initdefault:\n") {
        std::string binary = read_host_file(VELMORA_RC_BINARY);
        if (binary.empty()) return;
        box.write("/sbin/velmora-rc", binary, 0755);
        box.inittab(inittab);
        box.write(LOG, "");
        box.write("/etc/velmora/facilities", "$local_fs boot\n");
        ready = true;
    }
    void script(const std::string &level, const std::string &name, const std::string &body) {
        box.write("/etc/init.d/" + name, limit_script(name, body), 0755);
        box.write("/etc/rc" + level + ".d/S01" + name, "");  // only the name of a link counts
    }
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        std::istringstream in(box.read(LOG));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    bool logged(const std::string &line) {
        std::vector<std::string> l = log();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    const rc::ScriptRecord *record(rc::StateFile &state, const std::string &name) {
        std::string error;
        EXPECT_TRUE(rc::parse_state(box.read(rc::state_file_path), &state, &error)) << error;
        return rc::find_record(state, name);
    }
};

// The test thread, and so the sandbox it boots, runs on one processor
// while it lives: the runner's limit is then two scripts at once.
struct one_processor {
    cpu_set_t before;
    bool ok = false;
    one_processor() {
        cpu_set_t one;
        CPU_ZERO(&one);
        if (sched_getaffinity(0, sizeof before, &before) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &one);
                break;
            }
        ok = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~one_processor() {
        if (ok) sched_setaffinity(0, sizeof before, &before);
    }
};

// The most scripts that the log shows begun and not yet ended at one time.
int most_at_once(const std::vector<std::string> &log) {
    int now = 0, most = 0;
    for (const std::string &line : log) {
        if (line.rfind("start-begin ", 0) == 0) most = std::max(most, ++now);
        if (line.rfind("start-end ", 0) == 0) --now;
    }
    return most;
}

// Past its limit a script's process group gets TERM and, 5 s later, KILL:
// whether the script itself ignores TERM or dies of it and leaves behind a
// process that ignores it and holds the script's output. Either way the
// run ends, and its caller with it.
TEST(RcLimits, TimeLimitKillsTheScriptsWholeGroup) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    limits_box b;
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.box.write("/etc/velmora/facilities", "$local_fs boot\ntimeout * 1\n");
    b.script("2", "deaf", "trap '' TERM; sleep 1001");
    b.script("2", "leaves", "( trap '' TERM; exec sleep 1002 ) &\nsleep 1000");
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    sandbox_result r = b.box.run({"/sbin/velmora-rc", "--foreground", "2"}, 60);
    EXPECT_EQ(r.status, 1) << "the run did not end:\n" << r.out << r.err;
    for (const char *line : {"deaf: FAILED (time limit of 1 s, killed)\n", "leaves: FAILED (time limit of 1 s, killed)\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "no \"" << line << "\" in\n" << r.out;
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("sleep 100").empty(); }, 30))
        << "a process of a timed-out script lives on";
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc").empty(); }, 30))
        << "the runner's output relay waits for it";
    struct {
        const char *name;
        int signal;  // what ended the script itself
    } wants[] = {{"deaf", 9}, {"leaves", 15}};
    for (const auto &w : wants) {
        rc::StateFile state;
        const rc::ScriptRecord *rec = b.record(state, w.name);
        ASSERT_NE(rec, nullptr) << w.name;
        EXPECT_EQ(rec->state, rc::RunState::timeout) << w.name;
        EXPECT_EQ(rec->exit.kind, rc::ExitStatus::signal) << w.name;
        EXPECT_EQ(rec->exit.value, w.signal) << w.name;
    }
    EXPECT_FALSE(b.logged("start-end deaf"));
}

// With two at once, four independent scripts released one at a time in
// the order they began never run more than two at once, and all run.
TEST(RcLimits, NoMoreScriptsAtOnceThanTheLimit) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    one_processor single;
    ASSERT_TRUE(single.ok) << "cannot bind the test to one processor";
    limits_box b;
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    const std::vector<std::string> names = {"p1", "p2", "p3", "p4"};
    for (const std::string &n : names) b.script("2", n, "hold " + n);
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    pid_t runner = b.box.spawn({"/sbin/velmora-rc", "--foreground", "2"});
    std::set<std::string> released;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // The first begun script not yet released.
        std::string next;
        ASSERT_TRUE(sandbox::wait_for([&] {
            for (const std::string &line : b.log())
                if (line.rfind("start-begin ", 0) == 0 && !released.count(line.substr(12))) {
                    next = line.substr(12);
                    return true;
                }
            return false;
        }, 60)) << b.box.console();
        released.insert(next);
        b.box.write("/run/go-" + next, "");
        ASSERT_TRUE(sandbox::wait_for([&] { return b.logged("start-end " + next); }, 60)) << b.box.console();
    }
    EXPECT_TRUE(sandbox::wait_for([&] { return kill(runner, 0) != 0; }, 30)) << "the run did not end";
    std::vector<std::string> log = b.log();
    EXPECT_LE(most_at_once(log), 2) << b.box.read(LOG);
    for (const std::string &n : names) EXPECT_TRUE(b.logged("start-end " + n)) << n;
}

// A level's run beside the boot run shares its limit: while the boot run
// has two scripts running, the level's script, which needs nothing of
// them, waits for one of them to end.
TEST(RcLimits, ALevelsRunBesideTheBootRunCountsItsScripts) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    one_processor single;
    ASSERT_TRUE(single.ok) << "cannot bind the test to one processor";
    limits_box b;
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.script("S", "boot1", "hold boot1");
    b.script("S", "boot2", "hold boot2");
    b.script("2", "svc", "");
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    // The level's run begins once the boot run's two run, as it may not
    // when pid 1 starts both.
    b.box.spawn({"/sbin/velmora-rc", "S"});
    auto running = [&](const char *name) {
        rc::StateFile state;
        const rc::ScriptRecord *r = nullptr;
        return rc::parse_state(b.box.read(rc::state_file_path), &state) && (r = rc::find_record(state, name)) &&
               r->state == rc::RunState::running;
    };
    ASSERT_TRUE(sandbox::wait_for([&] { return running("boot1") && running("boot2"); }, 30)) << b.box.console();
    b.box.spawn({"/sbin/velmora-rc", "2"});
    ASSERT_TRUE(b.box.wait_console("velmora-rc: the boot stage's run", 30)) << b.box.console();
    // Were the limit not shared, svc would start now: give it the chance.
    EXPECT_FALSE(sandbox::wait_for([&] { return b.logged("start-begin svc"); }, 2)) << b.box.read(LOG);
    b.box.write("/run/go-boot1", "");
    ASSERT_TRUE(sandbox::wait_for([&] { return b.logged("start-end svc"); }, 60)) << b.box.console();
    std::vector<std::string> log = b.log();
    EXPECT_LT(std::find(log.begin(), log.end(), "start-end boot1"), std::find(log.begin(), log.end(), "start-begin svc"))
        << b.box.read(LOG);
    EXPECT_FALSE(b.logged("start-end boot2"));
    b.box.write("/run/go-boot2", "");
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc").empty(); }, 60)) << b.box.console();
}

// While a level's run that joined the boot run waits for its end, the pipe
// that a daemon of the level's keeps is read on: the daemon does not block
// on it, however much it writes.
TEST(RcLimits, ADaemonsOutputIsReadWhileTheBootRunGoesOn) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    limits_box b("id:2:initdefault:\n" + stock_runner_lines());
    ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
    b.script("S", "boot1", "hold boot1");
    // 200 lines of 1000 bytes: more than a pipe holds.
    b.script("2", "chatty",
             "setsid sh -c 'line=$(printf %01000d 0); i=0; while [ $i -lt 200 ]; do echo $line; i=$((i+1)); done; "
             "echo daemon-wrote >> /run/rc.log; exec sleep 1004' &");
    ASSERT_TRUE(b.box.boot()) << b.box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return b.logged("start-end chatty"); }, 30)) << b.box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return b.logged("daemon-wrote"); }, 30)) << "the daemon is blocked";
    EXPECT_FALSE(b.logged("start-end boot1"));
    b.box.write("/run/go-boot1", "");
    EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc 2").empty(); }, 30)) << b.box.console();
    std::vector<sandbox_process> daemon = b.box.find("sleep 1004");
    if (!daemon.empty()) kill(daemon[0].host_pid, SIGKILL);
}

// A daemon in a session of its own that keeps its script's output as its
// standard output and error: the level's run ends all the same, whether
// pid 1 runs it from the table or a caller reads its output through a pipe
// (as a remote shell does); the daemon lives on, and what it writes later
// reaches the console and the log under its script's name.
TEST(RcLimits, ADaemonKeepingTheOutputHoldsNoRun) {
    if (!sandbox::unavailable().empty()) FAIL() << sandbox::unavailable();
    struct {
        const char *what;
        std::string inittab;
        std::vector<std::string> caller;  // empty: pid 1's table runs it
    } cases[] = {
        {"from the table", "id:2:initdefault:\n" + stock_runner_lines(), {}},
        {"through a pipe",
         "id:2:initdefault:\n",
         {"/bin/sh", "-c", "/sbin/velmora-rc --foreground 2 | cat > /run/caller.out; echo caller-done >> /run/rc.log"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        limits_box b(c.inittab);
        ASSERT_TRUE(b.ready) << "the runner binary " << VELMORA_RC_BINARY << " cannot be read";
        b.script("2", "exporter",
                 "setsid sh -c 'echo first line; while [ ! -e /run/go ]; do sleep 0.05; done; echo later line; "
                 "echo daemon-wrote >> /run/rc.log; exec sleep 1003' &");
        ASSERT_TRUE(b.box.boot()) << b.box.failure();
        if (!c.caller.empty()) {
            b.box.spawn(c.caller);
            EXPECT_TRUE(sandbox::wait_for([&] { return b.logged("caller-done"); }, 30))
                << "the caller waits for the end of the run's output";
        }
        ASSERT_TRUE(sandbox::wait_for([&] { return b.logged("start-end exporter"); }, 30)) << b.box.console();
        EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc 2").empty(); }, 30))
            << "something that looks like the level's run lives on";
        size_t console = b.box.console_mark(), log = b.box.syslog_mark();
        b.box.write("/run/go", "");
        EXPECT_TRUE(b.box.wait_console("exporter: later line", 30, console)) << b.box.console();
        EXPECT_TRUE(b.box.wait_syslog("exporter: later line", 30, log));
        EXPECT_TRUE(sandbox::wait_for([&] { return b.logged("daemon-wrote"); }, 30));
        std::vector<sandbox_process> daemon = b.box.find("sleep 1003");
        ASSERT_FALSE(daemon.empty()) << "the daemon died";
        // The relay says what it is, and ends with its last writer.
        EXPECT_FALSE(b.box.find("velmora-rc relay").empty());
        kill(daemon[0].host_pid, SIGKILL);
        EXPECT_TRUE(sandbox::wait_for([&] { return b.box.find("velmora-rc").empty(); }, 30));
    }
}

}  // namespace

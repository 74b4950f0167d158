// Signals to a real pid 1: power events and the power status file,
// ctrl-alt-del and the keyboard request, a burst of orphans, the stop and
// continue pair, and a segmentation fault that pid 1 survives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;

namespace {

std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Bit n-1 of a mask line of /proc/PID/status ("SigBlk:\t000...") is signal n.
bool mask_has(const std::string &status, const char *field, int signo) {
    size_t at = status.find(std::string(field) + ":");
    if (at == std::string::npos) return false;
    unsigned long long mask = strtoull(status.c_str() + at + strlen(field) + 1, nullptr, 16);
    return (mask >> (signo - 1)) & 1ull;
}

// pid 1 sits in its stop handler: SIGTSTP held back, SIGCHLD let in.
bool frozen(const sandbox &box) {
    std::string status = read_host_file("/proc/" + std::to_string(box.init_pid()) + "/status");
    return mask_has(status, "SigBlk", SIGTSTP) && !mask_has(status, "SigBlk", SIGCHLD);
}

}  // namespace

// ---- Power events ---------------------------------------------------------------------------

// SIGPWR: the first byte of /etc/powerstatus chooses the entries that run
// (O: powerokwait, L: powerfailnow, anything else or no file: powerfail and
// powerwait); the file is removed.
TEST(PowerSignal, StatusFileChoosesTheEntries) {
    REQUIRE_SANDBOX();
    struct power_case {
        const char *name;
        std::optional<std::string> status;   // none: no file
        std::vector<std::string> ran;
    };
    const power_case cases[] = {
        {"restored", std::string("O\n"), {"okwait"}},
        {"low battery", std::string("L"), {"failnow"}},
        {"failing", std::string("F"), {"fail", "wait"}},
        {"other byte", std::string("x\n"), {"fail", "wait"}},
        {"empty file", std::string(), {"fail", "wait"}},
        {"no file", std::nullopt, {"fail", "wait"}},
    };
    for (const power_case &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        add_scripts(box);
        box.inittab(std::string("id:3:initdefault:\n") + BARRIER_LINE +
                    "po:3:powerokwait:/bin-test/note power okwait\n"
                    "pn:3:powerfailnow:/bin-test/note power failnow\n"
                    "pf:3:powerfail:/bin-test/note power fail\n"
                    "pw:3:powerwait:/bin-test/note power wait\n"
                    // Outside the run level: never started by the event.
                    "px:5:powerfail:/bin-test/note power other-level\n"
                    "l3:3:respawn:/bin-test/life l3\n");
        ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
        ASSERT_TRUE(settle(box));
        ASSERT_EQ(lines_of(box, "/tmp/power").size(), 0u) << "a power entry ran before its event";

        if (c.status) box.write("/etc/powerstatus", *c.status);
        box.signal(SIGPWR);
        ASSERT_TRUE(wait_lines(box, "/tmp/power", c.ran.size())) << box.console();
        ASSERT_TRUE(settle(box));
        EXPECT_EQ(sorted(lines_of(box, "/tmp/power")), c.ran);
        EXPECT_FALSE(box.exists("/etc/powerstatus"));

        // Each event runs them again.
        if (c.status) box.write("/etc/powerstatus", *c.status);
        box.signal(SIGPWR);
        ASSERT_TRUE(wait_lines(box, "/tmp/power", 2 * c.ran.size())) << box.console();
        ASSERT_TRUE(settle(box));
        EXPECT_EQ(lines_of(box, "/tmp/power").size(), 2 * c.ran.size());
    }
}

// ---- Ctrl-alt-del and the keyboard request --------------------------------------------------

// One run per event, none before the first, and none for an entry whose
// levels lack the current one.
TEST(EventSignals, OneRunPerEvent) {
    REQUIRE_SANDBOX();
    struct event_case {
        int signo;
        const char *action;
        int barrier_signo;   // the other event
        const char *barrier_line;
    };
    const event_case cases[] = {
        {SIGINT, "ctrlaltdel", SIGWINCH, BARRIER_LINE},
        {SIGWINCH, "kbrequest", SIGINT, CAD_BARRIER_LINE},
    };
    for (const event_case &c : cases) {
        SCOPED_TRACE(c.action);
        sandbox box;
        add_scripts(box);
        std::string action = c.action;
        box.inittab("id:3:initdefault:\n" + std::string(c.barrier_line) + "ev:3:" + action +
                    ":/bin-test/note event hit\n"
                    "ex:5:" + action + ":/bin-test/note event other-level\n"
                    "l3:3:respawn:/bin-test/life l3\n");
        ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
        ASSERT_TRUE(settle(box, c.barrier_signo));
        EXPECT_EQ(lines_of(box, "/tmp/event").size(), 0u);

        for (size_t round = 1; round <= 2; round++) {
            box.signal(c.signo);
            ASSERT_TRUE(wait_lines(box, "/tmp/event", round)) << box.console();
            ASSERT_TRUE(wait_gone(box, "note event"));
            ASSERT_TRUE(settle(box, c.barrier_signo));
            EXPECT_EQ(lines_of(box, "/tmp/event"), std::vector<std::string>(round, "hit"));
        }
    }
}

// ---- Children --------------------------------------------------------------------------------

using ChildSignals = sandbox_test;

// A service that leaves a thousand short-lived grandchildren to pid 1: all
// of them are collected, and pid 1 goes on as before.
TEST_F(ChildSignals, BurstOfOrphansLeavesNoZombie) {
    add_scripts(box);
    box.script("/bin-test/orphans",
               "#!/bin/sh\n"
               "( i=0; while [ $i -lt 1000 ]; do /bin/true & echo $! >> /tmp/orphan-pids; i=$((i+1)); done )\n"
               "echo done >> /tmp/orphans\n");
    box.inittab("id:3:initdefault:\nor:3:once:/bin-test/orphans\nl3:3:respawn:/bin-test/life l3\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    ASSERT_TRUE(wait_lines(box, "/tmp/orphans", 1, 120)) << box.console();
    EXPECT_EQ(lines_of(box, "/tmp/orphan-pids").size(), 1000u);
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) == 0; }, 60)) << zombie_count(box) << " zombies left";
    EXPECT_TRUE(wait_gone(box, "/bin/true"));
    // Processes of no entry leave no record.
    std::vector<account_record> ends;
    for (const account_record &r : read_records(box.wtmp_path()))
        if (r.type == DEAD_PROCESS) ends.push_back(r);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].id, "or");

    sandbox_process life;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &life));
    kill(life.host_pid, SIGKILL);
    EXPECT_TRUE(wait_lines(box, "/tmp/l3", 2)) << "no respawn after the burst";
}

// Fifteen hundred orphans that end at the same moment, as a gate closes,
// behind a thousand that stay (so that every reap walks past these), and an
// entry's process killed as they end: every orphan is collected, the
// entry's end is recorded and it is started again; then the thousand end
// and are collected too.
TEST_F(ChildSignals, OrphansEndingAtOnceAreAllCollected) {
    const int staying = 1000, ending = 1500;
    add_scripts(box);
    ASSERT_EQ(mkfifo(box.outside("/tmp/hold").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(box.outside("/tmp/gate").c_str(), 0600), 0);
    box.script("/bin-test/storm", "#!/bin/sh\n"
                                  "i=0; while [ $i -lt " + std::to_string(staying) + " ]; do\n"
                                  "  read x < /tmp/hold &\n"
                                  "  i=$((i+1))\n"
                                  "done\n"
                                  "i=0; while [ $i -lt " + std::to_string(ending) + " ]; do\n"
                                  "  read x < /tmp/gate &\n"
                                  "  i=$((i+1))\n"
                                  "done\n");
    box.inittab("id:3:initdefault:\nst:3:once:/bin-test/storm\nl3:3:respawn:/bin-test/life l3\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    // The test holds both FIFOs open (only after the boot, so that no
    // process of the sandbox inherits them): every reader's open returns,
    // and its read waits for the test's close.
    int hold = open(box.outside("/tmp/hold").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int gate = open(box.outside("/tmp/gate").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(hold, 0) << "the FIFO cannot be opened";
    ASSERT_GE(gate, 0) << "the FIFO cannot be opened";
    // Orphans of the script, and of them those whose input is `fifo`.
    auto orphans = [&](const char *fifo) {
        int n = 0;
        for (const sandbox_process &p : box.processes()) {
            if (p.ppid != 1 || p.cmdline.find("/bin-test/storm") == std::string::npos) continue;
            char target[256] = {};
            std::string fd0 = "/proc/" + std::to_string(p.host_pid) + "/fd/0";
            if (!fifo || (readlink(fd0.c_str(), target, sizeof target - 1) > 0 && strstr(target, fifo))) n++;
        }
        return n;
    };
    ASSERT_TRUE(sandbox::wait_for([&] { return orphans("hold") == staying && orphans("gate") == ending; }, 120))
        << orphans("hold") << " and " << orphans("gate") << " orphans waiting";
    sandbox_process life;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &life));

    close(gate);
    kill(life.host_pid, SIGKILL);
    EXPECT_TRUE(sandbox::wait_for([&] { return orphans(nullptr) == staying && zombie_count(box) == 0; }, 120))
        << orphans(nullptr) << " orphans, " << zombie_count(box) << " zombies left";
    EXPECT_TRUE(wait_lines(box, "/tmp/l3", 2)) << "no respawn after the killed process";
    close(hold);
    EXPECT_TRUE(sandbox::wait_for([&] { return orphans(nullptr) == 0 && zombie_count(box) == 0; }, 120))
        << orphans(nullptr) << " orphans, " << zombie_count(box) << " zombies left";
    std::vector<std::string> ends;
    for (const account_record &r : read_records(box.wtmp_path()))
        if (r.type == DEAD_PROCESS) ends.push_back(r.id);
    EXPECT_EQ(sorted(ends), (std::vector<std::string>{"l3", "st"}));
}

// SIGTSTP freezes the loop: a child that ends meanwhile is collected, but its
// entry is respawned only after SIGCONT.
TEST_F(ChildSignals, ExitDuringAStopIsHandledAfterContinue) {
    add_scripts(box);
    box.inittab("id:3:initdefault:\nl3:3:respawn:/bin-test/life l3\n");
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_process life;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &life));
    ASSERT_TRUE(wait_lines(box, "/tmp/l3", 1));

    box.signal(SIGTSTP);
    ASSERT_TRUE(sandbox::wait_for([&] { return frozen(box); })) << "pid 1 did not stop";
    kill(life.host_pid, SIGKILL);
    // Collected at once: not even a zombie is left.
    EXPECT_TRUE(wait_gone(box, "sleep 100000"));
    EXPECT_FALSE(wait_lines(box, "/tmp/l3", 2, 2)) << "respawned while stopped";
    EXPECT_TRUE(frozen(box));

    box.signal(SIGCONT);
    EXPECT_TRUE(wait_lines(box, "/tmp/l3", 2)) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return !frozen(box); }));
}

// ---- Segmentation fault -----------------------------------------------------------------------

namespace {

// Where a child of pid 1 leaves its core file, when the host's pattern
// says so plainly: a file name without directory or specifiers, relative
// to the working directory ("/" of the sandbox for the dumping child).
std::optional<std::string> plain_core_name() {
    std::string pattern = read_host_file("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.pop_back();
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos ||
        pattern.find('%') != std::string::npos)
        return std::nullopt;
    return pattern;
}

// Core files in the root of the sandbox: the name, or the name followed by
// ".PID" where the host appends the process id.
std::vector<std::string> core_files(const sandbox &box, const std::string &name) {
    std::vector<std::string> found;
    DIR *root = opendir(box.outside("/").c_str());
    if (!root) return found;
    while (dirent *d = readdir(root)) {
        std::string entry = d->d_name;
        if (entry == name || entry.rfind(name + ".", 0) == 0) found.push_back(entry);
    }
    closedir(root);
    return found;
}

}  // namespace

using SegvSignal = sandbox_test;

// "kill -SEGV 1": pid 1 reports the fault, has one child dump core, sleeps
// 30 seconds and carries on; a second fault is reported again, without a
// second core dump, and respawning still works afterwards.
TEST_F(SegvSignal, PanicsDumpsCoreOnceAndGoesOn) {
    add_scripts(box);
    box.inittab("id:3:initdefault:\nl3:3:respawn:/bin-test/life l3\n");
    std::optional<std::string> core = plain_core_name();
    ASSERT_NO_FATAL_FAILURE(boot_level_three(box));
    sandbox_process life;
    ASSERT_TRUE(wait_single(box, "sleep 100000", &life));
    if (core) {
        ASSERT_TRUE(core_files(box, *core).empty());
    } else {
        ADD_FAILURE() << "cannot run here: the core dump checks need a host core pattern that is a plain file name, not \""
                      << read_host_file("/proc/sys/kernel/core_pattern") << "\"";
    }

    const std::regex panic("\rINIT: PANIC: segmentation violation at 0x[0-9a-f]+( \\(code\\))?! "
                           "sleeping for 30 seconds\\.\r\n");
    auto panics = [&] {
        std::string shown = box.console();
        return std::distance(std::sregex_iterator(shown.begin(), shown.end(), panic), std::sregex_iterator());
    };
    box.signal(SIGSEGV);
    ASSERT_TRUE(sandbox::wait_for([&] { return panics() == 1; })) << box.console();
    EXPECT_TRUE(box.wait_syslog("PANIC: segmentation violation at 0x"));
    if (core) {
        EXPECT_TRUE(sandbox::wait_for([&] { return core_files(box, *core).size() == 1; }))
            << "no core file in the sandbox root";
        for (const std::string &file : core_files(box, *core)) box.remove("/" + file);
    }

    // The second fault waits for the first handler's sleep to end.
    box.signal(SIGSEGV);
    ASSERT_TRUE(sandbox::wait_for([&] { return panics() == 2; }, 90)) << box.console();
    EXPECT_TRUE(box.running());

    // Respawning works once the second sleep is over.
    kill(life.host_pid, SIGKILL);
    ASSERT_TRUE(wait_lines(box, "/tmp/l3", 2, 90)) << box.console();
    EXPECT_EQ(panics(), 2);
    if (core) {
        EXPECT_TRUE(core_files(box, *core).empty()) << "a second core dump";
    }
    EXPECT_TRUE(box.running());
}

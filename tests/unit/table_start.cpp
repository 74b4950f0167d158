// The start policy over hand-built lists: which entries it launches, where
// it stops, how it resets entries outside the run level, and the records
// it writes for launches.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "table/table.h"
#include "tests/support/private_paths.h"
#include "tests/support/table_support.h"

using namespace table_test;

namespace {

// Planted in entries before a pass. Finding 77 afterwards means the pass neither launched nor
// reset the entry; a reset leaves 0.
constexpr int STARTING_PID = 77;
constexpr int PRIVATE_ALL = PRIVATE_RUN | PRIVATE_VAR_LOG | PRIVATE_DEV;

// Reaps `pid` unless it was reaped already.
void reap(pid_t pid) {
    // waitpid takes 0 and negative values as groups of children, so the pid of an entry that was
    // never launched (0) or was refused (-1) must not reach it.
    if (pid <= 0) return;
    // 6000 polls of 10 ms give a child about 60 seconds, after which the test fails instead of
    // hanging.
    for (int i = 0; i < 6000; i++) {
        pid_t got = waitpid(pid, nullptr, WNOHANG);
        // An error counts as finished too: a child that was reaped earlier makes waitpid return
        // -1.
        if (got == pid || got < 0) return;
        usleep(10000);
    }
    ADD_FAILURE() << "child " << pid << " did not end";
}

// Prepares the console and the record files for launches. Call it inside run_privately, since it
// writes to system paths, and before the first pass of a test.
void quiet_launches() {
    // Static because console_device still points at the array after this function returns.
    static char null_device[] = "/dev/null";
    console_device = null_device;
    write_file("/var/run/utmp", "");
    write_file("/var/log/wtmp", "");
}

// Lists the INIT_PROCESS records as "id pid" in the order read, for example "o1 1234". Records of
// other types are left out, but their user field must be empty as well.
std::vector<std::string> init_records() {
    std::vector<std::string> out;
    for (const account_record &r : read_account_records("/var/run/utmp")) {
        EXPECT_EQ(r.user, "");
        if (r.type == INIT_PROCESS) out.push_back(r.id + " " + std::to_string(r.pid));
    }
    return out;
}

}  // namespace

// Entries that the pass must not launch; a launch would show as a new pid.
TEST(StartPolicy, EntriesThatAreNotLaunched) {
    const struct {
        const char *name;
        char level;
        const char *levels;
        // A plain int lets the table hold 0, 16 and -3, codes for which the pass must leave the
        // entry untouched.
        int action;
        uint32_t flags;
        // Outside its levels a once entry goes from ENTRY_DONE to 0, which lets it run again when
        // its level returns. A failing respawn entry loses ENTRY_DONE but keeps ENTRY_FAILING.
        // Power, ctrlaltdel and kbrequest entries keep ENTRY_DONE, because for them a cleared flag
        // means that the event came.
        uint32_t flags_after;
        // Either STARTING_PID, for an entry left alone, or 0, for one that was reset. The two can
        // differ while the flags agree, as with "off entry" and "ondemand entry without demand".
        int pid_after;
    } cases[] = {
        {"failing respawn entry", '2', "2", ACT_RESPAWN, ENTRY_FAILING, ENTRY_FAILING, STARTING_PID},
        {"once entry already done", '2', "2", ACT_ONCE, ENTRY_DONE, ENTRY_DONE, STARTING_PID},
        {"wait entry already done", '2', "2", ACT_WAIT, ENTRY_DONE, ENTRY_DONE, STARTING_PID},
        {"boot entry already done", '*', "*", ACT_BOOT, ENTRY_DONE, ENTRY_DONE, STARTING_PID},
        {"ctrl-alt-del before its event", '2', "S0123456789", ACT_CTRLALTDEL, ENTRY_DONE, ENTRY_DONE,
         STARTING_PID},
        {"off entry", '2', "2", ACT_OFF, 0, 0, STARTING_PID},
        {"initdefault entry", '2', "2", ACT_INITDEFAULT, 0, 0, STARTING_PID},
        {"action code 0", '2', "2", 0, 0, 0, STARTING_PID},
        {"action code 16", '2', "2", 16, 0, 0, STARTING_PID},
        {"negative action code", '2', "2", -3, 0, 0, STARTING_PID},
        {"running entry outside its levels", '3', "2", ACT_RESPAWN, ENTRY_RUNNING | ENTRY_DONE,
         ENTRY_RUNNING | ENTRY_DONE, STARTING_PID},
        {"failing demand entry", '3', "a", ACT_ONDEMAND, ENTRY_DEMAND | ENTRY_FAILING,
         ENTRY_DEMAND | ENTRY_FAILING, STARTING_PID},
        // Resets of entries outside the level.
        {"once entry outside its levels", '3', "2", ACT_ONCE, ENTRY_DONE, 0, 0},
        {"wait entry outside its levels", '3', "2", ACT_WAIT, ENTRY_DONE, 0, 0},
        {"failing respawn entry outside its levels", '3', "2", ACT_RESPAWN, ENTRY_FAILING | ENTRY_DONE,
         ENTRY_FAILING, 0},
        {"powerfail outside its levels", '3', "2", ACT_POWERFAIL, ENTRY_DONE, ENTRY_DONE, 0},
        {"powerfailnow outside its levels", '3', "2", ACT_POWERFAILNOW, ENTRY_DONE, ENTRY_DONE, 0},
        {"powerwait outside its levels", '3', "2", ACT_POWERWAIT, ENTRY_DONE, ENTRY_DONE, 0},
        {"powerokwait outside its levels", '3', "2", ACT_POWEROKWAIT, ENTRY_DONE, ENTRY_DONE, 0},
        {"ctrlaltdel outside its levels", '3', "2", ACT_CTRLALTDEL, ENTRY_DONE, ENTRY_DONE, 0},
        {"kbrequest outside its levels", '3', "2", ACT_KBREQUEST, ENTRY_DONE, ENTRY_DONE, 0},
        {"event entry whose event came, outside its levels", '3', "2", ACT_CTRLALTDEL, 0, 0, 0},
        {"demand entry in single user", 'S', "a", ACT_ONDEMAND, ENTRY_DEMAND | ENTRY_DONE, ENTRY_DEMAND, 0},
        {"demand entry in lower-case single user", 's', "a", ACT_ONDEMAND, ENTRY_DEMAND, ENTRY_DEMAND, 0},
        {"demand entry in the sysinit stage", '#', "a", ACT_ONDEMAND, ENTRY_DEMAND, ENTRY_DEMAND, 0},
        {"demand entry in the boot stage", '*', "a", ACT_ONDEMAND, ENTRY_DEMAND, ENTRY_DEMAND, 0},
        {"ondemand entry without demand", '3', "a", ACT_ONDEMAND, 0, 0, 0},
        {"sysinit entry after the sysinit stage", '*', "#", ACT_SYSINIT, ENTRY_DONE, 0, 0},
    };
    run_privately(PRIVATE_ALL, [&] {
        quiet_launches();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Every case gets a fresh entry as the whole list, so no flags or pid carry over from
            // the case before.
            service_entry *e = make_entry("t1", c.levels, c.action, "/bin/true", c.flags);
            e->pid = STARTING_PID;
            link_entries({e});
            run_level = c.level;
            start_pass();
            EXPECT_EQ(e->flags, c.flags_after);
            EXPECT_EQ(e->pid, c.pid_after);
            free_entries(&entry_list);
        }
        // Checked once after the loop: the record file is set up before the first case, so a
        // launch record from any of them would show here.
        EXPECT_EQ(init_records(), std::vector<std::string>{});
    });
}

// The pass must stop at the waiting entry for resets as well as for launches, so one entry of each
// kind stands behind it.
TEST(StartPolicy, WaitingEntryHoldsUpEverythingBehindIt) {
    run_privately(PRIVATE_ALL, [] {
        quiet_launches();
        run_level = '2';
        // These are the flags a wait entry carries while its process runs, apart from ENTRY_DONE.
        service_entry *waiting = make_entry("w1", "2", ACT_WAIT, "/bin/true", ENTRY_WAITING | ENTRY_RUNNING);
        service_entry *respawn = make_entry("r1", "2", ACT_RESPAWN, "/bin/true");
        // Level 5 does not match run level 2, so a pass that got this far would clear both flags
        // and pid, as in the case "once entry outside its levels".
        service_entry *outside = make_entry("o1", "5", ACT_ONCE, "/bin/true", ENTRY_DONE);
        waiting->pid = respawn->pid = outside->pid = STARTING_PID;
        link_entries({waiting, respawn, outside});
        start_pass();
        EXPECT_EQ(respawn->flags, 0u);
        EXPECT_EQ(respawn->pid, STARTING_PID);
        EXPECT_EQ(outside->flags, static_cast<uint32_t>(ENTRY_DONE)) << "not reset either";
        EXPECT_EQ(outside->pid, STARTING_PID);
        free_entries(&entry_list);
    });
}

// Runs two passes over one list. The first launches up to and including the wait entry; the
// second, after the exits are simulated by hand, reaches the entry behind it.
TEST(StartPolicy, LaunchesByClassAndStopsBehindANewWaitEntry) {
    run_privately(PRIVATE_ALL, [] {
        quiet_launches();
        run_level = '2';
        service_entry *once = make_entry("o1", "2", ACT_ONCE, "/bin/true");
        service_entry *plus = make_entry("p1", "23", ACT_ONCE, "+/bin/true");
        // ENTRY_DONE does not hold back a respawn entry, though it does hold back once, wait and
        // boot entries.
        service_entry *respawn = make_entry("r1", "2", ACT_RESPAWN, "/bin/true", ENTRY_DONE);
        service_entry *boot = make_entry("b1", "2", ACT_BOOT, "/bin/true");
        service_entry *wait = make_entry("w1", "12", ACT_WAIT, "/bin/true");
        // Matches the run level and is not done, so nothing but the wait entry in front keeps it
        // from being launched.
        service_entry *behind = make_entry("a2", "2", ACT_ONCE, "/bin/true");
        link_entries({once, plus, respawn, boot, wait, behind});
        start_pass();

        for (service_entry *e : {once, plus, respawn, boot}) {
            SCOPED_TRACE(e->id);
            EXPECT_EQ(e->flags, static_cast<uint32_t>(ENTRY_RUNNING | ENTRY_DONE));
            EXPECT_GT(e->pid, 0);
        }
        // ENTRY_WAITING is what sets this launch apart from the four before it, and it is what
        // makes a later pass stop here.
        EXPECT_EQ(wait->flags, static_cast<uint32_t>(ENTRY_RUNNING | ENTRY_WAITING | ENTRY_DONE));
        EXPECT_GT(wait->pid, 0);
        EXPECT_EQ(behind->flags, 0u);
        EXPECT_EQ(behind->pid, 0);
        // No record for the command marked with '+'.
        EXPECT_EQ(init_records(), (std::vector<std::string>{
                                      std::string("o1 ") + std::to_string(once->pid),
                                      std::string("r1 ") + std::to_string(respawn->pid),
                                      std::string("b1 ") + std::to_string(boot->pid),
                                      std::string("w1 ") + std::to_string(wait->pid),
                                  }));
        // The entry behind still has pid 0, which reap passes over.
        for (service_entry *e : live_entries()) reap(e->pid);

        // Once the wait entry's exit is processed, the pass goes on behind it
        // and leaves the finished once entries alone.
        for (service_entry *e : live_entries()) e->flags &= ~(ENTRY_RUNNING | ENTRY_WAITING);
        // Kept for comparison, since a relaunch overwrites the pid in the entry: once must keep
        // its old pid and respawn must get another.
        int once_pid = once->pid, respawn_pid = respawn->pid;
        start_pass();
        EXPECT_EQ(once->pid, once_pid);
        // The wait entry now has ENTRY_DONE without ENTRY_WAITING, so the pass steps over it and
        // arrives here.
        EXPECT_EQ(behind->flags, static_cast<uint32_t>(ENTRY_RUNNING | ENTRY_DONE));
        EXPECT_GT(behind->pid, 0);
        EXPECT_TRUE(respawn->flags & ENTRY_RUNNING) << "respawn entries are launched again";
        EXPECT_GT(respawn->pid, 0);
        EXPECT_NE(respawn->pid, respawn_pid);
        // Some of these pids were reaped after the first pass; for them waitpid fails and reap
        // returns at once.
        for (service_entry *e : live_entries()) reap(e->pid);
        free_entries(&entry_list);
    });
}

// Level "a" matches none of the run levels tried, so the launch can come from ENTRY_DEMAND alone.
TEST(StartPolicy, DemandActivatedEntryRunsOutsideItsLevels) {
    run_privately(PRIVATE_ALL, [] {
        quiet_launches();
        for (char level : {'2', '3', '5'}) {
            SCOPED_TRACE(level);
            run_level = level;
            service_entry *e = make_entry("od", "a", ACT_ONDEMAND, "/bin/true", ENTRY_DEMAND);
            link_entries({e});
            start_pass();
            // ENTRY_DEMAND survives the launch, so the activation is not used up by one run.
            EXPECT_EQ(e->flags, static_cast<uint32_t>(ENTRY_DEMAND | ENTRY_RUNNING | ENTRY_DONE));
            EXPECT_GT(e->pid, 0);
            // Must come before the list is freed, because the pid is read from the entry.
            reap(e->pid);
            free_entries(&entry_list);
        }
    });
}

TEST(StartPolicy, RefusedLaunchWritesNoRecord) {
    run_privately(PRIVATE_ALL, [] {
        quiet_launches();
        run_level = '2';
        service_entry *e = make_entry("rf", "2", ACT_RESPAWN, "/bin/true");
        // Nine counted launches in a window that began 10 seconds ago make the pass refuse the
        // next one.
        e->window_start = time(nullptr) - 10;
        e->respawn_count = 9;
        link_entries({e});
        start_pass();
        // Cancels an alarm that may be pending after the pass; by default SIGALRM would end the
        // test process.
        alarm(0);
        EXPECT_EQ(e->flags, static_cast<uint32_t>(ENTRY_FAILING | ENTRY_DONE));
        // A refused launch leaves -1, which differs from the 0 of a reset and from the positive
        // pid of a running child.
        EXPECT_EQ(e->pid, -1);
        EXPECT_EQ(init_records(), std::vector<std::string>{});
        // A later pass skips it without a word.
        start_pass();
        // A relaunch would have put a positive pid here, so -1 shows that ENTRY_FAILING held the
        // entry back.
        EXPECT_EQ(e->pid, -1);
        free_entries(&entry_list);
    });
}

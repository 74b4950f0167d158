// The boot stages, the default level and the operator's question. The
// operator is a thread typing into the pty that stands in for the console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/state.h"
#include "control/control.h"
#include "system/system.h"
#include "tests/support/control_support.h"

using namespace control_test;

namespace {

// OR-ed into one mask so that a test gets all four private areas at once: the tests below empty
// the wtmp under /var/log, create the FIFO and put a scratch console under /run.
constexpr int PRIVATE_ALL = PRIVATE_RUN | PRIVATE_VAR_LOG | PRIVATE_DEV | PRIVATE_ETC;
const std::string PROMPT = "\nEnter runlevel: ";
// What the master sees of the prompt once the console reset has turned on
// the output translation of line feeds.
const std::string PROMPT_SHOWN = "Enter runlevel: ";
using strings = std::vector<std::string>;

// Plays the operator: waits for each new prompt, then types the next answer.
// Everything the console showed is kept for the test to inspect, and, when
// a syslog socket is given, what the system log had received by the time
// the first prompt appeared.
struct operator_at_console {
    // Reading this descriptor gives what the console showed; writing to it types on the keyboard.
    int master;
    strings answers;
    // -1 leaves the system log alone, and logged_before_prompt then stays empty.
    int syslog;
    // Belongs to the thread until finish() has joined it, so neither this nor logged_before_prompt
    // may be read earlier.
    std::string shown;
    std::vector<std::string> logged_before_prompt;
    // The thread holds `this`, so the object has to stay where it is. finish() must run before the
    // object goes, because destroying a joinable std::thread terminates the process.
    std::thread thread;

    // Typing starts during construction. Build the operator before calling the function that asks,
    // since that call blocks the test's own thread until an answer comes.
    operator_at_console(int master_fd, strings typed, int syslog_fd = -1)
        : master(master_fd), answers(std::move(typed)), syslog(syslog_fd) {
        thread = std::thread([this] {
            // Answer i is typed once i + 1 prompts have been seen, so the answers pace themselves
            // by the prompts and not by time.
            for (size_t i = 0; i < answers.size(); i++) {
                // The count runs over everything shown so far, not just the newest chunk, so a
                // prompt split between two reads is still found. The limit of 200 polls lets the
                // thread end, and finish() return, when a prompt stays away.
                for (int polls = 0; polls < 200 && count_of(shown, PROMPT_SHOWN) <= i; polls++)
                    shown += drain_pty(master, 50);
                if (count_of(shown, PROMPT_SHOWN) <= i) return;   // the prompt never came
                // Taken before the first answer is typed, so that nothing logged as a result of
                // the answer can get in.
                if (i == 0 && syslog >= 0) logged_before_prompt = drain_syslog(syslog, 0);
                ssize_t n = write(master, answers[i].data(), answers[i].size());
                (void)n;
            }
        });
    }
    std::string finish() {
        // Joining first leaves `shown` with a single user. The drain after it picks up what
        // followed the last answer, so that one prompt too many is counted as well.
        thread.join();
        shown += drain_pty(master, 100);
        return shown;
    }
};

void expect_prompts(const std::string &shown, size_t prompts) {
    // Only a prompt preceded by CR LF counts. If output translation were off, the console would
    // show a bare line feed and the count would fall short.
    EXPECT_EQ(count_of(shown, "\r\n" + PROMPT_SHOWN), prompts) << shown;
    // Catches a prompt written with its string terminator included, which a terminal would not
    // make visible.
    EXPECT_EQ(shown.find('\0'), std::string::npos) << "the prompt carries a NUL";
}

// Puts the globals back to the sysinit stage '#', with no target chosen and the idle warning
// armed. A test sets its own values after this call, because the call overwrites them.
void reset_boot_globals() {
    reset_process_state();
    run_level = '#';
    target_level = 0;
    warn_when_idle = 1;
}

}  // namespace

TEST(DefaultLevel, TakenFromTheFirstInitdefaultEntry) {
    struct default_case {
        const char *name;
        const char *levels;
        int expected;
    };
    // The order of the characters does not matter: "35" and "53" both give '5', the higher digit.
    // S wins over a digit, even in "0S", and a lower-case s comes back as 'S'.
    const default_case cases[] = {
        {"3 and 5", "35", '5'}, {"5 and 3", "53", '5'}, {"S and 3", "S3", 'S'},
        {"lone s", "s", 'S'},   {"9", "9", '9'},        {"0 and S", "0S", 'S'},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        private_world world;
        world.set_up();
        for (const default_case &c : cases) {
            SCOPED_TRACE(c.name);
            // Entries of other actions before it, and a later initdefault,
            // do not count.
            set_entry_list({
                make_entry("r1", "7", ACT_RESPAWN, "/bin/true"),
                make_entry("id", c.levels, ACT_INITDEFAULT, "/bin/true"),
                make_entry("i2", "8", ACT_INITDEFAULT, "/bin/true"),
            });
            // No case expects '7' or '8', so a result taken from the r1 or i2 entry cannot pass by
            // chance.
            EXPECT_EQ(get_default_level(), c.expected);
            EXPECT_TRUE(world.syslog_messages(100).empty());
            // Checked inside the loop so that a stray question is charged to the case that caused
            // it.
            EXPECT_EQ(drain_pty(world.pty.master, 100), "") << "the operator was asked";
        }
    });
}

TEST(DefaultLevel, InvalidOrMissingDefaultAsksTheOperator) {
    struct ask_case {
        const char *name;
        bool has_entry;
        const char *levels;
        // The exact log lines expected before the prompt; an empty list means the question comes
        // without any explanation.
        strings messages;
    };
    // Only a letter that is no level is reported, in upper case: "a" is logged as 'A'. An empty
    // field, a missing entry and the byte 0xe9, which is negative where char is signed, lead to
    // the question silently.
    const ask_case cases[] = {
        {"lone a", true, "a", {"Initdefault level 'A' is invalid"}},
        {"q", true, "q", {"Initdefault level 'Q' is invalid"}},
        {"empty levels", true, "", {}},
        {"no initdefault entry", false, "", {}},
        {"only a negative character", true, "\xe9", {}},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        private_world world;
        world.set_up();
        for (const ask_case &c : cases) {
            SCOPED_TRACE(c.name);
            if (c.has_entry)
                set_entry_list({make_entry("id", c.levels, ACT_INITDEFAULT, "/bin/true")});
            else
                set_entry_list({make_entry("r1", "3", ACT_RESPAWN, "/bin/true")});
            operator_at_console op(world.pty.master, {"3\n"}, world.syslog);
            EXPECT_EQ(get_default_level(), '3');
            // finish() has to come before logged_before_prompt is read below, since its join ends
            // the thread that fills that list.
            expect_prompts(op.finish(), 1);
            // The message, if any, was logged before the question came. (On
            // the console the terminal reset before the question may discard
            // it while still unread, as it would on a real one.)
            strings logged;
            for (const std::string &line : op.logged_before_prompt) logged.push_back(syslog_message(line));
            EXPECT_EQ(logged, c.messages);
            // The operator already took the earlier lines off the socket, so this sees only what
            // was logged after the prompt.
            EXPECT_TRUE(world.syslog_messages(100).empty());
        }
    });
}

TEST(OperatorLevel, RejectsAnswersUntilALevelFollowedByEnter) {
    struct answer_case {
        const char *name;
        strings typed;
        int expected;
        // Counts read attempts, not typed answers, so it can exceed the size of `typed`.
        size_t prompts;
    };
    // In the long case, bare Enter uses prompt 1. "123456789x" is read as "12345678" at prompt 2
    // and "9x" at prompt 3, "35" fails at prompt 4 and "7" is accepted at prompt 5: five prompts
    // for four answers. Without the x, the rest is a lone "9" and counts as a valid reply. The
    // byte 0x04 is the terminal's end-of-file character, which ends a read with no data.
    const answer_case cases[] = {
        {"q is no level", {"q\n", "3\n"}, '3', 2},
        // A line is read at most 8 bytes at a time; its rest is the next
        // attempt's reply, with a prompt of its own.
        {"bare Enter, a long line, two characters", {"\n", "123456789x\n", "35\n", "7\n"}, '7', 5},
        {"the rest of a long line answers", {"123456789\n"}, '9', 2},
        {"lower-case s", {"s\n"}, 'S', 1},
        {"end of file, then an answer", {"\x04", "5\n"}, '5', 2},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        private_world world;
        world.set_up();
        for (const answer_case &c : cases) {
            SCOPED_TRACE(c.name);
            operator_at_console op(world.pty.master, c.typed);
            EXPECT_EQ(ask_operator_level(), c.expected);
            expect_prompts(op.finish(), c.prompts);
        }
    });
}

TEST(OperatorLevel, ConsoleThatCannotBeOpenedMeansSingleUser) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        // Static storage, because console_device keeps a pointer to the array and not a copy of
        // the text.
        static char missing[] = "/dev/no-such-console";
        console_device = missing;
        // No operator is typing here, so a version that waited for an answer would hang instead of
        // returning 'S'.
        EXPECT_EQ(ask_operator_level(), 'S');
    });
}

// A console that is no terminal (a file, /dev/null) can never answer:
// single-user mode at once, said in the log, and no prompt written to it.
TEST(OperatorLevel, ConsoleThatIsNoTerminalMeansSingleUser) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        write_file("/run/console-file", "");
        static char device[] = "/run/console-file";
        console_device = device;
        EXPECT_EQ(ask_operator_level(), 'S');
        // The file was created empty, so a prompt written to it as if it were a console would be
        // found here.
        EXPECT_EQ(read_file("/run/console-file").find("Enter runlevel"), std::string::npos);
        strings logged = drain_syslog(world.syslog, 2000);
        ASSERT_FALSE(logged.empty());
        // Only the last message is compared, so other lines may come before it.
        EXPECT_NE(logged.back().find("/run/console-file is not a terminal"), std::string::npos) << logged.back();
    });
}

// A terminal whose every read ends at once (hung up: its other side is
// closed) must not make the prompt spin: the asking process stays almost
// idle instead of taking a processor.
TEST(OperatorLevel, PromptIsPacedWhenEveryReadEndsAtOnce) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child inherits a copy of the master. If it kept that copy, the close in the
            // parent would not hang up the terminal.
            close(world.pty.master);
            ask_operator_level();
            // _exit keeps the child from running on into the rest of the test and the test
            // framework's exit handling.
            _exit(0);
        }
        std::string shown;
        // Waits until the child is really at its prompt; hanging up earlier would test the opening
        // of the console instead.
        for (int polls = 0; polls < 100 && shown.find(PROMPT_SHOWN) == std::string::npos; polls++)
            shown += drain_pty(world.pty.master, 100);
        EXPECT_NE(shown.find(PROMPT_SHOWN), std::string::npos) << "no first prompt";
        close(world.pty.master);
        close(world.slave);
        auto busy_ticks = [child] {
            std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
            // The command name in /proc/<pid>/stat stands in parentheses and may itself contain
            // spaces or parentheses, so the fields are counted from the last ')'.
            size_t close = stat.rfind(')');
            if (close == std::string::npos) return -1L;
            std::istringstream rest(stat.substr(close + 2));
            std::string field;
            // close + 2 is the start of field 3, the state. Eleven reads, i from 3 to 13, skip to
            // fields 14 and 15, the user and system time in clock ticks.
            for (int i = 3; i < 14; i++) rest >> field;
            long user = 0, system = 0;
            rest >> user >> system;
            return user + system;
        };
        long before = busy_ticks();
        sleep(2);
        long after = busy_ticks();
        // The child is killed and reaped before the assertions, because a failing ASSERT_GE leaves
        // the lambda at once and would leave the child running.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ASSERT_GE(before, 0);
        // A spinning prompt takes about all of the two seconds (some 200
        // ticks); a paced one next to nothing.
        EXPECT_LT(after - before, 50) << "processor ticks in two seconds";
    });
}

TEST(BootTransition, EndOfSysinitWritesTheBootRecordAndChoosesTheStage) {
    struct sysinit_case {
        const char *name;
        // 0 means that the command line named no level, which leaves the choice to initdefault.
        int cmdline;
        const char *initdefault;
        char stage;
        int target;
        // "before" is the text the test puts there itself, so expecting it means the title was not
        // touched.
        const char *title;
    };
    // The target comes from the command line if it names a level, otherwise from initdefault. A
    // numeric target is only remembered while the boot stage '*' runs; S is entered directly and
    // shows in the title.
    const sysinit_case cases[] = {
        {"command line 3 beats initdefault 5", '3', "5", '*', '3', "before"},
        {"initdefault 2", 0, "2", '*', '2', "before"},
        {"single user from the command line", 'S', "3", 'S', 'S', "init [S]"},
        {"single user as the default", 0, "S", 'S', 'S', "init [S]"},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        private_world world;
        world.set_up();
        for (const sysinit_case &c : cases) {
            SCOPED_TRACE(c.name);
            // Emptied for each case, so that the count of one record below covers this transition
            // alone.
            write_file("/var/log/wtmp", "");
            reset_boot_globals();
            cmdline_level = c.cmdline;
            set_entry_list({make_entry("si", "#", ACT_SYSINIT, "/bin/true"), make_entry("id", c.initdefault, ACT_INITDEFAULT, "/bin/true")});
            snprintf(world.title, sizeof world.title, "before");

            boot_transition();

            EXPECT_EQ(run_level, c.stage);
            EXPECT_EQ(target_level, c.target);
            EXPECT_STREQ(world.title, c.title);
            EXPECT_EQ(boot_done, 0);
            std::vector<account_record> records = world.wtmp();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].type, BOOT_TIME);
            EXPECT_EQ(records[0].user, "reboot");
            EXPECT_EQ(records[0].id, "~~");
            EXPECT_EQ(records[0].line, "~");
            EXPECT_EQ(records[0].pid, 0);
            EXPECT_NE(wtmp_boot_written, 0);
            EXPECT_NE(utmp_boot_written, 0);
            EXPECT_TRUE(world.syslog_messages(100).empty());
            EXPECT_EQ(drain_pty(world.pty.master, 100), "") << "something was shown or asked";
        }
    });
}

TEST(BootTransition, EndOfBootStageAnnouncesTheTargetWithNoPreviousLevel) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        reset_boot_globals();
        run_level = '*';
        target_level = '3';
        warn_when_idle = 0;
        quiet_boot = 1;   // the announcement is made anyway
        // The entry is marked as running to show that the stage ends even so.
        set_entry_list({make_entry("bt", "*", ACT_BOOT, "/bin/true", ENTRY_RUNNING)});   // boot never holds back

        boot_transition();

        EXPECT_EQ(run_level, '3');
        EXPECT_EQ(boot_done, 1);
        EXPECT_EQ(warn_when_idle, 1);
        EXPECT_EQ(this_level, '3');
        EXPECT_EQ(prev_level, 'N');
        EXPECT_STREQ(world.title, "init [3]");
        EXPECT_EQ(world.syslog_messages(2000), strings{"Entering runlevel: 3"});
        EXPECT_EQ(world.console_shown(2000), strings{"Entering runlevel: 3"});
        std::vector<account_record> records = world.wtmp();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, RUN_LVL);
        // The pid field packs both levels as current + 256 * previous: '3' is 51 and 'N' is 78, so
        // 51 + 256 * 78 = 20019.
        EXPECT_EQ(records[0].pid, 20019);
        EXPECT_EQ(records[0].user, "runlevel");
        EXPECT_EQ(records[0].id, "~~");
        EXPECT_EQ(records[0].line, "~");
    });
}

TEST(BootTransition, RunningWorkOtherThanBootHoldsTheStage) {
    struct hold_case {
        int action;
        uint32_t flags;
        bool holds;
    };
    // It takes both the running flag and an action other than ACT_BOOT to hold the stage, so each
    // of the last two cases lacks one of them.
    const hold_case cases[] = {
        {ACT_BOOTWAIT, ENTRY_RUNNING, true},
        {ACT_RESPAWN, ENTRY_RUNNING, true},
        {ACT_BOOT, ENTRY_RUNNING, false},
        {ACT_BOOTWAIT, 0, false},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        private_world world;
        world.set_up();
        for (const hold_case &c : cases) {
            SCOPED_TRACE(c.action);
            reset_boot_globals();
            run_level = '*';
            target_level = '2';
            set_entry_list({make_entry("e1", "*", c.action, "/bin/true", c.flags)});
            boot_transition();
            EXPECT_EQ(run_level, c.holds ? '*' : '2');
            EXPECT_EQ(boot_done, c.holds ? 0 : 1);
            // The result is not checked. The call takes this case's announcement off the socket
            // before the next case, and waits only briefly when the stage held and none is due.
            world.syslog_messages(c.holds ? 100 : 2000);
        }
    });
}

TEST(BootTransition, EndOfSingleUser) {
    struct single_case {
        const char *name;
        int done;
        const char *initdefault;
        char level_after;
        // The value 21299 is '3' + 256 * 'S', that is 51 + 256 * 83.
        int record_pid;   // -1: no announcement
    };
    // With a default of 3, boot_done decides the way out of S: 1 goes straight to level 3 and
    // announces it, 0 goes through '*' first and announces nothing yet. With a default of S the
    // level stays, whatever boot_done says.
    const single_case cases[] = {
        {"after the boot: default 3 entered from S", 1, "3", '3', 21299},
        {"booted into S: the boot stage runs first", 0, "3", '*', -1},
        {"default S: stays without announcement", 0, "S", 'S', -1},
        {"default S after the boot", 1, "S", 'S', -1},
    };
    run_privately(PRIVATE_ALL, [&cases] {
        private_world world;
        world.set_up();
        for (const single_case &c : cases) {
            SCOPED_TRACE(c.name);
            write_file("/var/log/wtmp", "");
            reset_boot_globals();
            run_level = 'S';
            boot_done = c.done;
            warn_when_idle = 0;
            // All three marks are set beforehand, so the checks below can tell clearing them all
            // from clearing some.
            const uint32_t marks = ENTRY_DONE | ENTRY_WAITING | ENTRY_FAILING;
            set_entry_list({
                make_entry("id", c.initdefault, ACT_INITDEFAULT, "/bin/true"),
                make_entry("su", "S", ACT_WAIT, "/bin/true", marks),
                make_entry("s1", "S1", ACT_WAIT, "/bin/true", marks),
            });

            boot_transition();

            EXPECT_EQ(run_level, c.level_after);
            // Holds for the '*' case too: the default is already stored as the target while the
            // boot stage is still to run.
            EXPECT_EQ(target_level, c.initdefault[0]);
            EXPECT_EQ(warn_when_idle, 1);
            EXPECT_EQ(find_entry("su")->flags & marks, 0u) << "single-user entry not re-armed";
            EXPECT_EQ(find_entry("s1")->flags & marks, marks) << "only levels exactly S are re-armed";
            std::vector<account_record> records = world.wtmp();
            if (c.record_pid < 0) {
                EXPECT_TRUE(records.empty());
                EXPECT_TRUE(world.syslog_messages(100).empty());
            } else {
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].type, RUN_LVL);
                EXPECT_EQ(records[0].pid, c.record_pid);
                EXPECT_EQ(prev_level, 'S');
                EXPECT_EQ(this_level, c.level_after);
                EXPECT_EQ(world.syslog_messages(2000), strings{std::string("Entering runlevel: ") + c.level_after});
            }
        }
    });
}

TEST(BootTransition, BootIntoSingleUserReachesTheDefaultThroughTheBootStage) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        reset_boot_globals();
        // The command line decides only the first transition; the second takes its target from
        // initdefault, or the sequence would return to S.
        cmdline_level = 'S';
        set_entry_list({make_entry("id", "3", ACT_INITDEFAULT, "/bin/true")});

        boot_transition();   // '#' over: single user first
        EXPECT_EQ(run_level, 'S');
        EXPECT_STREQ(world.title, "init [S]");
        boot_transition();   // the shell ended: the boot stage runs now
        EXPECT_EQ(run_level, '*');
        EXPECT_TRUE(world.syslog_messages(100).empty()) << "no level announced yet";
        boot_transition();   // the boot stage ended
        EXPECT_EQ(run_level, '3');
        EXPECT_EQ(world.syslog_messages(2000), strings{"Entering runlevel: 3"});
        std::vector<account_record> records = world.wtmp();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].type, BOOT_TIME);
        EXPECT_EQ(records[1].type, RUN_LVL);
        // The previous level is 'N' and not 'S', because the boot stage came in between: 51 + 256
        // * 78 = 20019.
        EXPECT_EQ(records[1].pid, '3' + 256 * 'N');
    });
}

TEST(BootTransition, IdleLevelWarnsOnceAndSkipsTheChannelWhileASignalIsPending) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        reset_boot_globals();
        run_level = '3';
        // The entry matches the level but is not marked as running, which is what makes the level
        // idle.
        set_entry_list({make_entry("r1", "3", ACT_RESPAWN, "/bin/true")});
        signal_mark(SIGALRM);

        boot_transition();
        // The second call finds the same idle state. The single message expected below shows that
        // the first call used up the warning.
        boot_transition();

        EXPECT_EQ(world.syslog_messages(2000), strings{"no more processes left in this runlevel"});
        EXPECT_EQ(world.console_shown(100), strings{"no more processes left in this runlevel"});
        EXPECT_EQ(warn_when_idle, 0);
        struct stat status;
        // Serving the channel would have created the FIFO, so its absence shows that the server
        // was not reached.
        EXPECT_NE(stat(CONTROL_PATH, &status), 0) << "the channel was served";
        EXPECT_EQ(control_fd, -1);
    });
}

TEST(BootTransition, IdleLevelServesTheChannel) {
    run_privately(PRIVATE_ALL, [] {
        private_world world;
        world.set_up();
        reset_boot_globals();
        run_level = '3';
        // Turned off so that the idle warning does not land in the log, which is expected to be
        // empty at the end.
        warn_when_idle = 0;
        set_entry_list({make_entry("r1", "3", ACT_RESPAWN, "/bin/true")});
        ASSERT_EQ(mkfifo(CONTROL_PATH, 0600), 0);
        // Opening for both reading and writing succeeds without another reader, where a
        // non-blocking open for writing alone would fail. The descriptor also keeps the record in
        // the FIFO until the server opens its own end.
        int fifo = open(CONTROL_PATH, O_RDWR | O_NONBLOCK);
        ASSERT_GE(fifo, 0);
        std::string power = wire_record(REQ_POWER_FAIL, 0, 9);
        ASSERT_EQ(write(fifo, power.data(), power.size()), (ssize_t)power.size());

        // Returns without a signal because a power request ends the server's wait.
        boot_transition();

        EXPECT_EQ(kill_delay, 9) << "the request in the channel was not served";
        EXPECT_EQ(control_fd, CONTROL_FD);
        EXPECT_TRUE(world.syslog_messages(100).empty());
    });
}

// The launcher: the argument vector, the respawn-rate limit and real
// launches of harmless commands, observed through what the children see.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "system/system.h"
#include "table/table.h"
#include "tests/support/private_paths.h"
#include "tests/support/table_support.h"
#include "tests/support/text_lines.h"
#include "base/version.h"

// One test below points this at an array of its own, so that the complete environment of a
// launched child can be compared.
extern char **environ;

using namespace table_test;

namespace {

// '#' is not listed, although it has a meaning of its own in a command: it ends the word list and
// does not select the shell.
const char METACHARACTERS[] = "~`!$^&*()=|\\{}[];\"'<>?";

// Runs build_argv on local storage and copies the words out before that storage goes away. The
// text must already be set up for the current run_level and /etc/initscript, since both decide the
// shape of the vector.
std::vector<std::string> vector_of(const service_entry *entry, const std::string &text, int *count = nullptr) {
    char *argv[ARGV_SLOTS];
    char buffer[ARGV_BUFFER_SIZE];
    // Fills each slot with a non-null pattern, so a terminator that build_argv did not write
    // cannot appear by luck from a zeroed stack.
    memset(argv, 0x5a, sizeof argv);
    int n = build_argv(entry, text.c_str(), argv, buffer);
    if (count) *count = n;
    std::vector<std::string> out;
    for (int i = 0; i < ARGV_SLOTS && argv[i]; i++) out.push_back(argv[i]);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(static_cast<int>(out.size()), n) << "count and null terminator disagree";
    return out;
}

// words(3) gives "w1 w2 w3": the blank goes before each word but the first, so none trails.
std::string words(int n) {
    std::string text;
    for (int i = 1; i <= n; i++) text += (i > 1 ? " w" : "w") + std::to_string(i);
    return text;
}

// Reaps `pid`, polling for up to a minute; kills it and fails after that.
int wait_for_exit(pid_t pid) {
    // 6000 rounds of 10 ms make the minute. WNOHANG keeps a child that hangs from hanging the test
    // with it.
    for (int i = 0; i < 6000; i++) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        // This is the raw wait status, not the exit code: a child that ends with exit(1) gives
        // 256. Comparing with 0 therefore also rules out death by a signal.
        if (got == pid) return status;
        if (got < 0) {
            ADD_FAILURE() << "waitpid(" << pid << "): " << strerror(errno);
            return -1;
        }
        usleep(10000);
    }
    // SIGKILL cannot be ignored, so the blocking waitpid that follows comes back and leaves no
    // zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "child " << pid << " did not end";
    return -1;
}

// console_device is set to point into this buffer, so it has static storage and outlives the
// function that fills it.
char console_path[64];

// A regular file as the console: the child opens it once and shares the
// offset on all three descriptors, so its whole output lands there.
void file_console() {
    snprintf(console_path, sizeof console_path, "/run/console");
    write_file(console_path, "");
    console_device = console_path;
}

// Both numbers start at -1. The status keeps that value when no child was started, which no check
// for 0 can mistake for success.
struct launch_result {
    int pid = -1;
    int status = -1;
    std::string output;
};

// Starts the entry, waits for its end and then reads the console file. Call file_console() first,
// since both the emptying and the reading go through console_path.
launch_result launch(service_entry *entry) {
    launch_result r;
    // Empties the file before each launch, so that a second launch in the same test is not
    // compared with the output of the first.
    write_file(console_path, "");
    // -2 is neither a process id nor the -1 of a refused launch, so the comparison below holds
    // only if spawn_entry stored its result here as well.
    int slot = -2;
    r.pid = spawn_entry(entry, &slot);
    EXPECT_EQ(slot, r.pid);
    if (r.pid > 0) r.status = wait_for_exit(r.pid);
    r.output = read_file(console_path);
    return r;
}

// Fields of /proc/<pid>/stat after the command name: [0] state, [1] ppid,
// [2] pgrp, [3] session, [4] tty_nr.
std::vector<long> stat_fields(const std::string &stat) {
    std::vector<long> fields;
    // Searches from the right, because the command name may contain blanks and parentheses itself.
    // "42 (cat) R 7 42 42 0" becomes {0, 7, 42, 42, 0}.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return fields;
    // Skips the parenthesis and the blank after it. The state letter is stored as 0 rather than
    // dropped, which keeps the indexes of the fields behind it.
    std::istringstream in(stat.substr(close_paren + 2));
    std::string word;
    while (in >> word) fields.push_back(word.size() == 1 && isalpha(word[0]) ? 0 : atol(word.c_str()));
    return fields;
}

}  // namespace

// Covers the two direct forms of the vector: plain words, and "/bin/sh -c" with "exec " in front
// once a metacharacter occurs. These results hold only without /etc/initscript, which would wrap
// each command at this run level.
TEST(BuildArgv, WordSplitAndShellCommands) {
    run_privately(PRIVATE_ETC, [] {
        run_level = '2';
        service_entry *e = make_entry("t1", "2", ACT_RESPAWN, "");
        // The text has 11 + 200 = 211 characters. The shell form keeps 130 of them, because "exec
        // " takes 5 of the 135 that fit; the plain word of 200 z further down is cut at the same
        // 135.
        std::string long_shell = "/bin/echo >" + std::string(200, 'y');
        // Twenty words are cut to fourteen. A '#' ends the list: at the start of a word it leaves
        // an empty last argument ("a b #c d" gives "a", "b", ""), inside a word it only cuts that
        // word ("a b#c d" gives "a", "b"). Empty or blank text gives no words at all.
        const struct {
            std::string text;
            std::vector<std::string> expected;
        } cases[] = {
            {"/sbin/getty 38400 tty1", {"/sbin/getty", "38400", "tty1"}},
            {" \t/bin/echo\t a   b \t", {"/bin/echo", "a", "b"}},
            {"/bin/echo hi > /tmp/x", {"/bin/sh", "-c", "exec /bin/echo hi > /tmp/x"}},
            {"/bin/echo $HOME", {"/bin/sh", "-c", "exec /bin/echo $HOME"}},
            {words(20), split_lines("w1\nw2\nw3\nw4\nw5\nw6\nw7\nw8\nw9\nw10\nw11\nw12\nw13\nw14", true)},
            {words(14), split_lines("w1\nw2\nw3\nw4\nw5\nw6\nw7\nw8\nw9\nw10\nw11\nw12\nw13\nw14", true)},
            {"a b #c d", {"a", "b", ""}},
            {"a b#c d", {"a", "b"}},
            {"#", {""}},
            {"a #", {"a", ""}},
            {"", {}},
            {" \t ", {}},
            {long_shell, {"/bin/sh", "-c", "exec " + long_shell.substr(0, 130)}},
            {std::string(200, 'z'), {std::string(135, 'z')}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE("command: " + c.text);
            EXPECT_EQ(vector_of(e, c.text), c.expected);
        }
        free(e);
    });
}

TEST(BuildArgv, ExactlyTheShellMetacharactersSelectTheShell) {
    run_privately(PRIVATE_ETC, [] {
        run_level = '2';
        service_entry *e = make_entry("t1", "2", ACT_ONCE, "");
        // Guards the escapes in the string literal: a character lost there would otherwise weaken
        // the comparison below without notice.
        ASSERT_EQ(strlen(METACHARACTERS), 22u) << "fixture";
        // Starts at 1 because a zero byte would end the command text, and strchr would find the
        // terminator of METACHARACTERS and report a match.
        for (int c = 1; c < 256; c++) {
            std::string text = std::string("/bin/x") + char(c) + "y";
            SCOPED_TRACE("character " + std::to_string(c));
            std::vector<std::string> argv = vector_of(e, text);
            // Compares the whole vector, so the test also shows that the text reaches the shell
            // unchanged behind "exec ". A blank or '#' in the middle gives a different vector and
            // counts as no shell.
            bool shell = argv.size() == 3 && argv[0] == "/bin/sh" && argv[1] == "-c" && argv[2] == "exec " + text;
            EXPECT_EQ(shell, strchr(METACHARACTERS, c) != nullptr);
        }
        free(e);
    });
}

TEST(BuildArgv, InitscriptWrapsEveryCommandOutsideSingleUser) {
    run_privately(PRIVATE_ETC, [] {
        // The script itself is not run in this test, since vector_of only builds the vector. The
        // six words are the shell, the script, the id, the levels, the action keyword and the
        // command as one argument.
        write_file("/etc/initscript", "exec \"$5\"\n");
        service_entry *e = make_entry("ab", "2345", ACT_RESPAWN, "");
        run_level = '2';
        EXPECT_EQ(vector_of(e, "/sbin/getty 38400 tty1"),
                  (std::vector<std::string>{"/bin/sh", "/etc/initscript", "ab", "2345", "respawn",
                                            "/sbin/getty 38400 tty1"}));
        // Metacharacters make no difference: the wrapper gets the text as is.
        EXPECT_EQ(vector_of(e, "a > b"),
                  (std::vector<std::string>{"/bin/sh", "/etc/initscript", "ab", "2345", "respawn", "a > b"}));
        // 99 has no keyword, so the action word, at index 4 of the wrapped vector, falls back to
        // "unknown".
        e->action = 99;
        EXPECT_EQ(vector_of(e, "x")[4], "unknown");
        e->action = ACT_POWERFAILNOW;
        EXPECT_EQ(vector_of(e, "x")[4], "powerfailnow");

        // The script still exists here; the level alone brings back the plain word split.
        run_level = 'S';
        EXPECT_EQ(vector_of(e, "/sbin/getty 38400 tty1"),
                  (std::vector<std::string>{"/sbin/getty", "38400", "tty1"}));
        // Only capital S is single-user here; the boot stages use the wrapper.
        for (char level : {'#', '*', 's'}) {
            run_level = level;
            // Six words mean the wrapped form; "x" without the wrapper would give a single one.
            EXPECT_EQ(vector_of(e, "x").size(), 6u) << "run level " << level;
        }
        free(e);
    });
}

// Prepares an entry that has used up its window and looks at all that the refusal leaves behind:
// result, slot, flags, counter, window, alarm and log message.
TEST(RespawnLimit, EleventhLaunchInAWindowIsRefused) {
    // Pending alarm before the refusal, and the range the alarm must then
    // have (seconds; the ranges allow for the clock ticking meanwhile).
    const struct {
        // A refusal wants an alarm within 300 seconds but must not delay an earlier one: 40
        // pending stays at about 40, while 0, 301 and 1000 all become 300. For 2 the low bound is
        // 1, because 0 would mean that no alarm is left.
        unsigned pending;
        unsigned low, high;
    } alarm_cases[] = {
        {0, 290, 300}, {40, 30, 40}, {2, 1, 2}, {300, 290, 300}, {301, 290, 300}, {1000, 290, 300},
    };
    for (int action : {ACT_RESPAWN, ACT_ONDEMAND}) {
        for (const auto &a : alarm_cases) {
            SCOPED_TRACE("action " + std::to_string(action) + ", pending alarm " + std::to_string(a.pending));
            run_privately(PRIVATE_DEV, [&] {
                int log = bind_syslog_socket();
                ASSERT_GE(log, 0);
                service_entry *e = make_entry("rs1", "2", action, "/bin/true", ENTRY_RUNNING);
                time_t before = time(nullptr);
                // Ten seconds ago lies well within the window of 120 seconds. The first launch of
                // a window leaves the counter at 0, so 9 stands for ten launches and the next one
                // is the eleventh.
                e->window_start = before - 10;
                e->respawn_count = 9;
                // An arbitrary value that spawn_entry has to overwrite with -1.
                int slot = 12345;
                alarm(a.pending);
                int result = spawn_entry(e, &slot);
                // Reads the seconds left and cancels the alarm in one call, so it cannot go off
                // during the checks.
                unsigned remaining = alarm(0);
                time_t after = time(nullptr);

                EXPECT_EQ(result, -1);
                EXPECT_EQ(slot, -1);
                // RUNNING was set before the call and has to be gone, or the entry would count as
                // having a process.
                EXPECT_EQ(e->flags, static_cast<uint32_t>(ENTRY_DONE | ENTRY_FAILING));
                EXPECT_EQ(e->respawn_count, 10);
                // The window began at before - 10, so this holds only if the refusal opened a new
                // window.
                EXPECT_GE(e->window_start, before);
                EXPECT_LE(e->window_start, after);
                EXPECT_GE(remaining, a.low);
                EXPECT_LE(remaining, a.high);
                EXPECT_EQ(syslog_messages(log, 2000),
                          std::vector<std::string>{"Id \"rs1\" respawning too fast: disabled for 5 minutes"});
                free(e);
            });
        }
    }
}

// Reaches the limit through real launches instead of a prepared counter. The counter runs from 0
// after the first launch to 9 after the tenth.
TEST(RespawnLimit, TenLaunchesPerWindowThenRefusal) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        // Static, because console_device keeps the pointer after this line.
        static char null_device[] = "/dev/null";
        console_device = null_device;
        run_level = '2';
        service_entry *e = make_entry("rs2", "2", ACT_RESPAWN, "/bin/true");
        for (int launch_number = 1; launch_number <= 10; launch_number++) {
            SCOPED_TRACE(launch_number);
            // A launch leaves RUNNING set and a refusal clears it, so the flag is set again before
            // each call to make both visible.
            e->flags |= ENTRY_RUNNING;
            int slot = 0;
            int pid = spawn_entry(e, &slot);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(slot, pid);
            EXPECT_EQ(e->respawn_count, launch_number - 1);
            EXPECT_EQ(e->flags, static_cast<uint32_t>(ENTRY_RUNNING | ENTRY_DONE));
            EXPECT_EQ(wait_for_exit(pid), 0);
        }
        e->flags |= ENTRY_RUNNING;
        int slot = 0;
        EXPECT_EQ(spawn_entry(e, &slot), -1);
        EXPECT_EQ(slot, -1);
        EXPECT_TRUE(e->flags & ENTRY_FAILING);
        EXPECT_FALSE(e->flags & ENTRY_RUNNING);
        // Cancels the alarm that the refusal has set, before the wait for log messages.
        alarm(0);
        EXPECT_EQ(syslog_messages(log, 2000),
                  std::vector<std::string>{"Id \"rs2\" respawning too fast: disabled for 5 minutes"});
        free(e);
    });
}

TEST(RespawnLimit, WindowBoundaries) {
    run_privately(PRIVATE_DEV, [] {
        static char null_device[] = "/dev/null";
        console_device = null_device;
        run_level = '2';
        // An age of exactly RESPAWN_WINDOW already counts as passed. Within the window 8 becomes 9
        // and the launch goes ahead, while 9 becomes 10 and is refused. A refusal opens a new
        // window too, which is why new_window is true there without a launch.
        const struct {
            const char *name;
            int action;
            long start_offset;  // window_start relative to now; 1 means "never opened" (0)
            int count_before;
            bool launched;
            bool new_window;
            int count_after;
        } cases[] = {
            {"window of 120 seconds has passed", ACT_RESPAWN, -RESPAWN_WINDOW, 9, true, true, 0},
            {"long past window", ACT_RESPAWN, -100000, 50, true, true, 0},
            {"no window yet", ACT_RESPAWN, 1, 0, true, true, 0},
            {"tenth launch inside the window", ACT_ONDEMAND, -60, 8, true, false, 9},
            {"eleventh launch inside the window", ACT_ONDEMAND, -60, 9, false, true, 10},
            {"other actions are not limited", ACT_ONCE, -60, 40, true, false, 40},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            service_entry *e = make_entry("rs3", "2", c.action, "/bin/true", ENTRY_RUNNING);
            time_t before = time(nullptr);
            // The real offsets are all negative, which leaves 1 free as the mark for 0. An offset
            // of -60 gives a window that opened a minute before the call.
            e->window_start = c.start_offset == 1 ? 0 : before + c.start_offset;
            time_t old_start = e->window_start;
            e->respawn_count = c.count_before;
            int slot = 0;
            int pid = spawn_entry(e, &slot);
            time_t after = time(nullptr);
            // The refused case sets an alarm; cancelling it here keeps it out of the cases that
            // follow.
            alarm(0);
            EXPECT_EQ(pid > 0, c.launched);
            if (pid > 0) {
                EXPECT_EQ(wait_for_exit(pid), 0);
            }
            EXPECT_EQ(e->respawn_count, c.count_after);
            if (c.new_window) {
                EXPECT_GE(e->window_start, before);
                EXPECT_LE(e->window_start, after);
            } else {
                EXPECT_EQ(e->window_start, old_start);
            }
            free(e);
        }
    });
}

// Lets the child report on itself: cat prints its own status and stat from /proc, and readlink
// shows what its descriptors refer to.
TEST(Launcher, ChildHasItsOwnSessionDefaultSignalsAndTheConsole) {
    run_privately(PRIVATE_DEV, [] {
        file_console();
        run_level = '2';
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        // The signal mask passes through fork and exec, so the check of SigBlk below is meaningful
        // only with a known mask here.
        ASSERT_TRUE(sigisemptyset(&mask)) << "fixture expects an empty mask";
        // Ignored signals stay ignored across exec. The child can show an empty SigIgn only if the
        // launcher resets them.
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGUSR2, SIG_IGN);

        service_entry *e = make_entry("c1", "2", ACT_ONCE, "/usr/bin/cat /proc/self/status /proc/self/stat");
        launch_result r = launch(e);
        ASSERT_GT(r.pid, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(e->flags & ENTRY_DONE);
        // The newline in front and all sixteen digits make this match the complete line, so a
        // single ignored signal is enough to fail.
        EXPECT_NE(r.output.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << r.output;
        std::vector<std::string> lines = split_lines(r.output, true);
        ASSERT_FALSE(lines.empty());
        // cat prints the stat file second, so its one line is the last of the output.
        std::vector<long> stat = stat_fields(lines.back());
        ASSERT_GE(stat.size(), 5u) << lines.back();
        EXPECT_EQ(stat[2], r.pid) << "process group";
        EXPECT_EQ(stat[3], r.pid) << "session";
        EXPECT_EQ(stat[4], 0) << "no controlling terminal";

        // The leading '+' is not part of the program path. The same entry can be launched again at
        // once because ACT_ONCE is not rate limited.
        strcpy(e->command, "+/usr/bin/readlink /proc/self/fd/0 /proc/self/fd/1 /proc/self/fd/2");
        r = launch(e);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "/run/console\n/run/console\n/run/console\n");
        free(e);
    });
}

TEST(Launcher, EnvironmentAndPathOfTheChild) {
    run_privately(PRIVATE_DEV, [] {
        file_console();
        run_level = '3';
        this_level = '3';
        prev_level = 'S';
        char mark[] = "VELMORA_MARK=1";
        char path[] = "PATH=/run/bin:/usr/bin:/bin";
        // Replaces the inherited environment completely, which allows the exact comparison below:
        // inherited variables first, then the one from extra_env, then those the launcher adds.
        char *fake[] = {mark, path, nullptr};
        environ = fake;
        extra_env[2] = dup_string("INIT_T=yes");
        mkdir("/run/bin", 0755);
        // The name "show-env" is created only in /run/bin, so the program is found only if the
        // search uses the PATH set above.
        ASSERT_EQ(symlink("/usr/bin/env", "/run/bin/show-env"), 0);

        // Found along the PATH of the child's environment.
        service_entry *e = make_entry("c2", "3", ACT_ONCE, "show-env");
        launch_result r = launch(e);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(split_lines(r.output, true),
                  (std::vector<std::string>{"VELMORA_MARK=1", "PATH=/run/bin:/usr/bin:/bin", "INIT_T=yes",
                                            "RUNLEVEL=3", "PREVLEVEL=S", "CONSOLE=/run/console",
                                            "INIT_VERSION=velmora-" VELMORA_VERSION}));
        free(e);
    });
}

// The kernel refuses a text file without "#!" with ENOEXEC, so the output can appear only if the
// launcher then hands the file to a shell.
TEST(Launcher, ScriptWithoutInterpreterLineRunsThroughTheShell) {
    run_privately(PRIVATE_DEV, [] {
        file_console();
        run_level = '2';
        write_file("/run/plain", "echo plain script ran\n");
        // Without the execute bit the exec would fail with EACCES instead, which is a different
        // case.
        chmod("/run/plain", 0755);
        service_entry *e = make_entry("c3", "2", ACT_ONCE, "/run/plain");
        launch_result r = launch(e);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "plain script ran\n");
        free(e);
    });
}

TEST(Launcher, FailuresInTheChildAreLoggedFromTheChild) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        run_level = '2';

        file_console();
        service_entry *e = make_entry("c4", "2", ACT_ONCE, "/run/no/such/program -x");
        // The launch itself succeeds and gives a pid; the exec fails later in the child, which
        // logs the program name without its arguments and exits with 1.
        launch_result r = launch(e);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
        EXPECT_EQ(syslog_messages(log, 2000),
                  std::vector<std::string>{"cannot execute \"/run/no/such/program\""});

        // Without a console the child still gets three descriptors.
        static char missing[] = "/dev/velmora-missing";
        console_device = missing;
        // The child writes its findings to a file, as there is no console file to collect them.
        // That is also why launch() is not used here.
        strcpy(e->command, "/bin/sh -c 'readlink /proc/self/fd/0 /proc/self/fd/2 > /run/fds'");
        int slot = 0;
        int pid = spawn_entry(e, &slot);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_for_exit(pid), 0);
        EXPECT_EQ(read_file("/run/fds"), "/dev/null\n/dev/null\n");
        EXPECT_EQ(syslog_messages(log, 2000),
                  std::vector<std::string>{"open(/dev/velmora-missing): No such file or directory"});
        free(e);
    });
}

TEST(Launcher, WaitedForEntriesGetTheConsoleAsControllingTerminalInBootAndSingleUser) {
    // The terminal goes to the child only when both conditions hold: the entry is flagged as
    // waited for, and the level is S, s, # or *. The last two rows each break one of them.
    const struct {
        char level;
        bool waiting;
        bool controlling;
    } cases[] = {
        {'S', true, true}, {'s', true, true}, {'#', true, true}, {'*', true, true},
        {'2', true, false}, {'S', false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("run level ") + c.level + (c.waiting ? ", waiting" : ", not waiting"));
        run_privately(PRIVATE_DEV, [&] {
            pty_pair pty = open_console_pty();
            ASSERT_GE(pty.master, 0);
            // O_NOCTTY keeps the test from acquiring the terminal itself. The open descriptor also
            // keeps the master from seeing a hangup once the child has closed its side.
            int slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(slave, 0);
            snprintf(console_path, sizeof console_path, "%s", pty.slave.c_str());
            console_device = console_path;
            run_level = c.level;
            service_entry *e = make_entry("~~", "S", ACT_WAIT, "/usr/bin/cat /proc/self/stat",
                                          c.waiting ? ENTRY_WAITING | ENTRY_RUNNING : ENTRY_RUNNING);
            int slot = 0;
            int pid = spawn_entry(e, &slot);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(wait_for_exit(pid), 0);
            std::string shown = drain_pty(pty.master, 2000);
            std::vector<std::string> lines = split_lines(shown, true);
            ASSERT_FALSE(lines.empty()) << shown;
            std::vector<long> stat = stat_fields(lines.back());
            ASSERT_GE(stat.size(), 5u) << shown;
            // The entry's pid is the session leader in both variants; in the
            // terminal variant it is the intermediate and the command its child.
            EXPECT_EQ(stat[3], pid) << "session";
            // With the terminal, cat is a child of the spawned process and has it as parent.
            // Without it cat is the spawned process, whose parent is the test.
            EXPECT_EQ(stat[1] == pid, c.controlling) << "parent";
            EXPECT_EQ(stat[4] != 0, c.controlling) << "controlling terminal";
            close(slave);
            free(e);
        });
    }
}

// Tries an exit code of 1, a failed exec and a death by SIGKILL. The waited-for pid belongs to the
// intermediate, so each of them shows as status 0.
TEST(Launcher, IntermediateProcessEndsWithStatusZeroWhateverTheCommandDoes) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        pty_pair pty = open_console_pty();
        ASSERT_GE(pty.master, 0);
        int slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        snprintf(console_path, sizeof console_path, "%s", pty.slave.c_str());
        console_device = console_path;
        run_level = 'S';
        for (const char *command : {"/bin/false", "/run/no/such/program", "/bin/sh -c 'kill -9 $$'"}) {
            SCOPED_TRACE(command);
            service_entry *e = make_entry("~~", "S", ACT_WAIT, command, ENTRY_WAITING | ENTRY_RUNNING);
            int slot = 0;
            int pid = spawn_entry(e, &slot);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(wait_for_exit(pid), 0);
            free(e);
        }
        drain_pty(pty.master, 100);
        // Just the failed exec leaves a message; the non-zero exit and the kill are not logged.
        EXPECT_EQ(syslog_messages(log, 2000), std::vector<std::string>{"cannot execute \"/run/no/such/program\""});
        close(slave);
    });
}

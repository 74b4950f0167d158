// The process launcher: the respawn-rate limit, the argument vector, the
// fork and the set-up of the child up to execvp.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/helpers.h"
#include "system/system.h"
#include "table/table.h"

extern char **environ;

constexpr int SPAWN_MAX_WORDS = 14;
static_assert(SPAWN_MAX_WORDS + 1 <= ARGV_SLOTS, "the words and the closing null fit the vector");
constexpr int SHELL_COMMAND_LIMIT = 130;
constexpr int FORK_RETRY_SECONDS = 5;
constexpr int HIGHEST_SIGNAL = 64;

constexpr char INITSCRIPT_PATH[] = "/etc/initscript";
constexpr char SHELL_PATH[] = "/bin/sh";
constexpr char NULL_DEVICE[] = "/dev/null";
constexpr char SHELL_METACHARACTERS[] = "~`!$^&*()=|\\{}[];\"'<>?";
// Levels in which a waited-for entry gets the console as its controlling
// terminal: the boot stages and single-user mode, where it is what the
// operator talks to.
constexpr char CONTROLLING_TERMINAL_LEVELS[] = "*#sS";

static int is_rate_limited(int action) { return action == ACT_RESPAWN || action == ACT_ONDEMAND; }

// Counts the launch in the entry's window. Returns 1 when it is one too
// many: the entry is then disabled and the alarm makes sure the main loop
// wakes up in time to enable it again.
static int respawning_too_fast(service_entry *entry) {
    time_t now = time(nullptr);
    if (entry->window_start + RESPAWN_WINDOW <= now) {
        entry->respawn_count = 0;
        entry->window_start = now;
    } else {
        entry->respawn_count++;
    }
    if (entry->respawn_count <= RESPAWN_LIMIT - 1) return 0;

    char shown[SHOWN_ID_SIZE];
    log_event(LOG_TO_BOTH, "Id \"%s\" respawning too fast: disabled for %d minutes", shown_id(entry->id, shown),
              RESPAWN_PAUSE / 60);
    entry_clear_flags(entry, ENTRY_RUNNING);
    entry_set_flags(entry, ENTRY_FAILING);
    entry->window_start = now;
    unsigned int remaining = alarm(0);
    alarm(remaining >= 1 && remaining <= static_cast<unsigned int>(RESPAWN_PAUSE) ? remaining
                                                                                  : RESPAWN_PAUSE);
    return 1;
}

static int shell_vector(const char *text, char **argv, char *buffer) {
    snprintf(buffer, ARGV_BUFFER_SIZE, "exec %.*s", SHELL_COMMAND_LIMIT, text);
    argv[0] = const_cast<char *>(SHELL_PATH);
    argv[1] = const_cast<char *>("-c");
    argv[2] = buffer;
    argv[3] = nullptr;
    return 3;
}

int split_command(const service_entry *entry, const char *text, int use_initscript,
                  char *(&argv)[ARGV_SLOTS], char (&buffer)[ARGV_BUFFER_SIZE]) {
    if (use_initscript) {
        const char *keyword = action_keyword(entry->action);
        argv[0] = const_cast<char *>(SHELL_PATH);
        argv[1] = const_cast<char *>(INITSCRIPT_PATH);
        argv[2] = const_cast<char *>(entry->id);
        argv[3] = const_cast<char *>(entry->levels);
        argv[4] = const_cast<char *>(keyword ? keyword : "unknown");
        argv[5] = const_cast<char *>(text);
        argv[6] = nullptr;
        return 6;
    }
    if (strpbrk(text, SHELL_METACHARACTERS)) return shell_vector(text, argv, buffer);

    snprintf(buffer, ARGV_BUFFER_SIZE, "%s", text);
    int count = 0;
    char *p = buffer;
    while (count < SPAWN_MAX_WORDS) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        argv[count++] = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '#') p++;
        // A comment ends the command, even inside a word.
        if (*p == '#') {
            *p = '\0';
            break;
        }
        if (*p) *p++ = '\0';
    }
    argv[count] = nullptr;
    return count;
}

int build_argv(const service_entry *entry, const char *text, char *(&argv)[ARGV_SLOTS],
               char (&buffer)[ARGV_BUFFER_SIZE]) {
    int use_initscript = access(INITSCRIPT_PATH, R_OK) == 0 && run_level != 'S';
    return split_command(entry, text, use_initscript, argv, buffer);
}

static void default_dispositions() {
    for (int signo = 1; signo <= HIGHEST_SIGNAL; signo++) set_disposition(signo, SIG_DFL, SA_RESTART);
}

// Puts `fd` on descriptors 0, 1 and 2.
static void use_as_standard_descriptors(int fd) {
    for (int target = 0; target <= 2; target++)
        if (fd != target) dup2(fd, target);
    if (fd > 2) close(fd);
}

// The last steps of every child: defaults, environment, exec.
[[noreturn]] static void exec_command(const char *text, char **argv, char *buffer) {
    default_dispositions();
    environ = build_child_env(1);
    // An empty or blank command splits into no words: nothing to execute.
    if (!argv[0]) {
        log_event(LOG_TO_BOTH, "cannot execute \"%s\"", "");
        exit(1);
    }
    execvp(argv[0], argv);
    // A script without an interpreter line still runs through the shell.
    if (errno == ENOEXEC) {
        shell_vector(text, argv, buffer);
        execvp(argv[0], argv);
    }
    log_event(LOG_TO_BOTH, "cannot execute \"%s\"", argv[0]);
    exit(1);
}

// Waits for `child` until it is reaped or there is nothing left to wait for.
static void wait_for_child(pid_t child) {
    for (;;) {
        int status;
        pid_t got = waitpid(child, &status, 0);
        if (got == child) return;
        if (got < 0 && errno == ECHILD) return;
    }
}

// A waited-for entry in the boot stages or single-user mode gets the console
// as its controlling terminal. The process the supervisor knows stays in
// between, so that once the command ends the terminal can be taken away
// from this session again before the next entry wants it.
[[noreturn]] static void run_with_controlling_terminal(const char *text, char **argv, char *buffer) {
    setsid();
    int fd = console_open(O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        ioctl(fd, TIOCSCTTY, 1);
        use_as_standard_descriptors(fd);
    }
    pid_t command = fork();
    if (command < 0) {
        log_event(LOG_TO_BOTH, "cannot fork");
        exit(1);
    }
    if (command == 0) {
        console_reset_terminal();
        exec_command(text, argv, buffer);
    }

    set_disposition(SIGINT, SIG_IGN, SA_RESTART);
    set_disposition(SIGTSTP, SIG_IGN, SA_RESTART);
    set_disposition(SIGQUIT, SIG_IGN, SA_RESTART);
    // Our own children must stay ours to wait for.
    set_disposition(SIGCHLD, SIG_DFL, SA_RESTART);

    wait_for_child(command);
    if (tcgetpgrp(0) == getpid()) {
        pid_t releaser = fork();
        if (releaser < 0) {
            log_event(LOG_TO_BOTH, "cannot fork");
            exit(1);
        }
        if (releaser == 0) {
            setsid();
            ioctl(0, TIOCSCTTY, 1);
            exit(0);
        }
        wait_for_child(releaser);
    }
    exit(0);
}

// Closes every descriptor from 3 up: a child gets none of pid 1's (the
// FIFO, whatever pid 1 was started with) besides the console on 0-2.
static void close_inherited_descriptors() {
    if (close_range(3, ~0u, 0) == 0) return;
    // Kernels before 5.9 lack the call: close one by one up to the limit.
    struct rlimit limit;
    int highest = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highest = limit.rlim_cur < 65536 ? (int)limit.rlim_cur : 65536;
    for (int fd = 3; fd < highest; fd++) close(fd);
}

[[noreturn]] static void run_child(service_entry *entry, const char *text, char **argv, char *buffer,
                                   const sigset_t *saved_mask) {
    close(0);
    close(1);
    close(2);
    close_inherited_descriptors();
    sigprocmask(SIG_SETMASK, saved_mask, nullptr);

    if (run_level && strchr(CONTROLLING_TERMINAL_LEVELS, run_level) && (entry_flags(entry) & ENTRY_WAITING))
        run_with_controlling_terminal(text, argv, buffer);

    setsid();
    int fd = console_open(O_RDWR | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        log_event(LOG_TO_BOTH, "open(%s): %s", console_device ? console_device : "", strerror(error));
        fd = open(NULL_DEVICE, O_RDWR | O_NOCTTY);
    }
    if (fd >= 0) use_as_standard_descriptors(fd);
    exec_command(text, argv, buffer);
}

int spawn_entry(service_entry *entry, int *pid_slot) {
    *pid_slot = -1;
    const char *text = entry->command[0] == '+' ? entry->command + 1 : entry->command;
    entry_set_flags(entry, ENTRY_DONE);
    if (is_rate_limited(entry->action) && respawning_too_fast(entry)) return -1;

    char *argv[ARGV_SLOTS];
    char buffer[ARGV_BUFFER_SIZE];
    build_argv(entry, text, argv, buffer);

    for (;;) {
        // The SIGCHLD handler matches exits by the stored pid, so it must
        // not run before the pid is there, however soon the child ends.
        sigset_t child_signal, saved_mask;
        sigemptyset(&child_signal);
        sigaddset(&child_signal, SIGCHLD);
        sigprocmask(SIG_BLOCK, &child_signal, &saved_mask);
        pid_t pid = fork();
        if (pid == 0) run_child(entry, text, argv, buffer, &saved_mask);
        *pid_slot = pid;
        sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
        if (pid > 0) return pid;
        log_event(LOG_TO_BOTH, "cannot fork, retry..");
        sleep_seconds(FORK_RETRY_SECONDS);
    }
}

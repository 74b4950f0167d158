// pid 1's own way down: decided on entering level 0 or 6, carried out from
// the main loop once the level's entries have ended.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utmp.h>

#include "control/way_down.h"
#include "down/down.h"
#include "protocol/accounting.h"
#include "protocol/request.h"
#include "system/system.h"
#include "table/table.h"

constexpr char TABLE_FILE[] = "/etc/inittab";
constexpr char PROGRAM_PATH[] = "/bin:/usr/bin:/sbin:/usr/sbin";
constexpr uint32_t RUN_CLASSES = WAIT_CLASS | ONCE_CLASS | RESPAWN_CLASS;
// The init-script runner. It comes with the admin tool's package, so it is
// still there when the replacing package (and with a purge its table) is
// gone, and the packaged services still get their K scripts on the way
// down of that boot.
constexpr char RC_RUNNER[] = "/sbin/velmora-rc";
// How long the way down waits for the runner: its scripts have limits of
// their own; this one only keeps a runner that never ends from holding the
// machine up.
constexpr int RC_RUNNER_LIMIT_SECONDS = 600;

static int is_way_down_level(int level) { return level == '0' || level == '6'; }

int way_down_needed(int level, int table_present, int unrunnable) {
    return is_way_down_level(level) && (!table_present || unrunnable > 0);
}

static int runs_in(const service_entry *e, int level) {
    if (e->action <= 0 || e->action > 15 || is_event_action(e->action)) return 0;
    return ((1u << e->action) & RUN_CLASSES) && level_listed(e->levels, (char)level);
}

int count_unrunnable(const service_entry *list, int level, int (*runnable)(const char *command)) {
    int count = 0;
    for (const service_entry *e = list; e; e = e->next)
        if (runs_in(e, level) && !runnable(e->command)) count++;
    return count;
}

int way_down_ready(const service_entry *list, int level) {
    for (const service_entry *e = list; e; e = e->next) {
        if (!runs_in(e, level) || ((1u << e->action) & RESPAWN_CLASS)) continue;
        uint32_t flags = entry_flags(e);
        if (!(flags & ENTRY_DONE) || (flags & ENTRY_RUNNING)) return 0;
    }
    return 1;
}

static int executable(const char *path) {
    struct stat about;
    return stat(path, &about) == 0 && S_ISREG(about.st_mode) && access(path, X_OK) == 0;
}

// A name without '/' is looked for on pid 1's PATH, as execvp does.
static int program_found(const char *name) {
    if (strchr(name, '/')) return executable(name);
    for (const char *dir = PROGRAM_PATH; *dir;) {
        const char *colon = strchr(dir, ':');
        int length = colon ? (int)(colon - dir) : (int)strlen(dir);
        char path[256];
        snprintf(path, sizeof path, "%.*s/%s", length, dir, name);
        if (executable(path)) return 1;
        if (!colon) break;
        dir = colon + 1;
    }
    return 0;
}

int command_runnable(const char *command) {
    const char *text = command[0] == '+' ? command + 1 : command;
    char *argv[ARGV_SLOTS];
    char buffer[ARGV_BUFFER_SIZE];
    service_entry none = {};
    if (split_command(&none, text, 0, argv, buffer) == 0 || !argv[0]) return 0;
    if (!program_found(argv[0])) return 0;
    if (strcmp(argv[0], "/bin/sh") != 0 || !argv[1] || strcmp(argv[1], "-c") != 0) return 1;
    // Run by the shell: the word it starts with, when it is a plain path,
    // is the program the shell executes.
    while (*text == ' ' || *text == '\t') text++;
    char word[ARGV_BUFFER_SIZE];
    size_t length = strcspn(text, " \t");
    if (length == 0 || length >= sizeof word) return 1;
    memcpy(word, text, length);
    word[length] = 0;
    if (word[0] != '/' || strpbrk(word, "~`!$^&*()=|\\{}[];\"'<>?#")) return 1;
    return executable(word);
}

// The level pid 1 finishes itself, or 0; the level the last decision was
// made for, so that a level entered by any road (a request, the boot
// stages, a re-executed image) is looked at once.
static int way_down_level = 0;
static int considered_level = 0;
static int table_gone = 0;

static int table_present() {
    struct stat about;
    return stat(TABLE_FILE, &about) == 0 && S_ISREG(about.st_mode);
}

void consider_way_down() {
    considered_level = run_level;
    way_down_level = 0;
    if (!is_way_down_level(run_level)) return;
    int present = table_present();
    int unrunnable = present ? count_unrunnable(entry_list, run_level, command_runnable) : 0;
    if (!way_down_needed(run_level, present, unrunnable)) return;
    way_down_level = run_level;
    table_gone = !present;
    if (!present) {
        log_event(LOG_TO_BOTH, "%s is gone: bringing the machine down myself", TABLE_FILE);
        return;
    }
    for (const service_entry *e = entry_list; e; e = e->next)
        if (runs_in(e, run_level) && !command_runnable(e->command))
            log_event(LOG_TO_BOTH, "Id \"%s\" of runlevel %c cannot be executed: bringing the machine down myself",
                      e->id, run_level);
}

static const char *halt_value() {
    constexpr size_t name_length = sizeof HALT_VARIABLE - 1;
    for (const char *assignment : extra_env)
        if (assignment && strncmp(assignment, HALT_VARIABLE, name_length) == 0 && assignment[name_length] == '=')
            return assignment + name_length + 1;
    return nullptr;
}

// Through the supervisor's own writer, which also gives a history file the
// boot record it is still owed.
static void write_shutdown_record() {
    wtmp_write(SHUTDOWN_USER, ACCOUNT_SYSTEM_ID, 0, RUN_LVL, ACCOUNT_SYSTEM_LINE);
}

static void report_to_log(const char *line) { log_event(LOG_TO_BOTH, "%s", line); }

static long seconds_since(const struct timespec &start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - start.tv_sec);
}

// Waits for the end of `pid`, a child that no entry knows and that the
// SIGCHLD handler collects: by a pidfd, which tells the end whoever reaps
// it, or on a kernel without one by polling for the pid to be gone.
static void wait_for_runner(pid_t pid) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0 && errno == ESRCH) return;
    while (seconds_since(start) < RC_RUNNER_LIMIT_SECONDS) {
        if (fd >= 0) {
            struct pollfd end = {fd, POLLIN, 0};
            int n = poll(&end, 1, 1000);
            if (n > 0) break;
            if (n < 0 && errno != EINTR) {
                close(fd);
                fd = -1;
            }
        } else {
            if (kill(pid, 0) != 0 && errno == ESRCH) break;
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    if (fd >= 0) close(fd);
    if (seconds_since(start) >= RC_RUNNER_LIMIT_SECONDS)
        log_event(LOG_TO_BOTH, "%s did not end in %d seconds: going on without it", RC_RUNNER, RC_RUNNER_LIMIT_SECONDS);
}

// With the table gone, no entry runs the level's K scripts: the runner,
// when it is there, stops the services of the init scripts before the
// final step ends every process.
static void stop_script_services(int level) {
    if (!executable(RC_RUNNER)) return;
    static service_entry runner;
    memset(&runner, 0, sizeof runner);
    snprintf(runner.id, sizeof runner.id, "rc");
    runner.action = ACT_WAIT;
    snprintf(runner.command, sizeof runner.command, "%s %c", RC_RUNNER, level);
    log_event(LOG_TO_BOTH, "Stopping the init scripts' services: %s", runner.command);
    int pid;
    if (spawn_entry(&runner, &pid) > 0) wait_for_runner(pid);
}

void finish_way_down_when_ready() {
    if (run_level != considered_level) consider_way_down();
    if (!way_down_level) return;
    if (run_level != way_down_level) {
        way_down_level = 0;
        return;
    }
    if (!way_down_ready(entry_list, run_level)) return;
    way_down_level = 0;
    if (table_gone) stop_script_services(run_level);
    down_plan plan;
    plan.seconds = kill_delay;
    plan.spare_ancestors = false;
    plan.power = true;
    plan.action = run_level == '6' ? DOWN_RESTART : down_level0_action(halt_value());
    plan.write_shutdown_record = write_shutdown_record;
    log_event(LOG_TO_BOTH, "The table cannot end runlevel %c: ending every process, then %s", run_level,
              down_action_name(plan.action));
    down_run(report_to_log, plan);
    log_event(LOG_TO_BOTH, "The machine did not go down; staying in runlevel %c", run_level);
}

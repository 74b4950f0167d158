// The configuration table loader's apply phase: reads /etc/inittab through
// the table reader, carries the state of entries that go on unchanged,
// stops the processes that are no longer wanted and makes the staged list
// live.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <utmp.h>

#include "base/helpers.h"
#include "system/system.h"
#include "table/table.h"

constexpr char TABLE_PATH[] = "/etc/inittab";

// Whether the live entry's process is to be stopped under the new table
// and the current run level.
static int entry_unwanted(const service_entry *e) {
    if (!e->replacement) return 1;
    if (e->replacement->action != e->action) return 1;
    if (e->action != ACT_BOOT && !level_listed(e->levels, run_level) &&
        (run_level == 'S' || !(entry_flags(e) & ENTRY_DEMAND)))
        return 1;
    return 0;
}

// Gives the replacement the running state of its live twin. The SIGCHLD
// handler marks both twins; if it runs between reading and storing the
// flags, the stored copy lacks its exit mark, so that mark is re-applied.
static void carry_state(service_entry *e) {
    service_entry *r = e->replacement;
    r->pid = e->pid;
    entry_store_exit_status(r, entry_exit_status(e));
    entry_store_flags(r, entry_flags(e));
    if (entry_flags(e) & ENTRY_EXITED) {
        entry_store_exit_status(r, entry_exit_status(e));
        entry_set_flags(r, ENTRY_EXITED);
    }
}

// A pid of 0 or less, or 1, names no process group of the entry's own:
// kill(-0) would hit the supervisor's group and kill(-(-1)) every process.
static int pid_is_signalable(int pid) { return pid > 1; }

// One walk over the live list; returns the number of signals sent.
static int stop_walk(int signo, const char *announcement) {
    int sent = 0;
    for (service_entry *e = entry_list; e; e = e->next) {
        entry_clear_flags(e, ENTRY_KILL);
        if (!entry_unwanted(e)) {
            carry_state(e);
            continue;
        }
        entry_set_flags(e, ENTRY_KILL);
        if (!(entry_flags(e) & ENTRY_RUNNING)) {
            entry_clear_flags(e, ENTRY_KILL);
            continue;
        }
        if (!pid_is_signalable(e->pid)) continue;
        if (sent == 0) log_event(LOG_TO_CONSOLE, "%s", announcement);
        // A child that has not reached its setsid yet leads no group of
        // its own; signalled alone, it cannot outlive the change unseen.
        // Once its end was seen the pid is free for another process, so the
        // bare pid is signalled only before that. SIGCHLD is held from the
        // test to the signal: an end the handler has not collected keeps
        // its pid taken.
        sigset_t child, old;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        sigprocmask(SIG_BLOCK, &child, &old);
        if (kill(-e->pid, signo) != 0 && errno == ESRCH &&
            !(entry_flags(e) & ENTRY_EXITED))
            kill(e->pid, signo);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        sent++;
    }
    return sent;
}

static int stopped_entry_still_running() {
    for (service_entry *e = entry_list; e; e = e->next) {
        uint32_t flags = entry_flags(e);
        if ((flags & ENTRY_KILL) && (flags & ENTRY_RUNNING) && !(flags & ENTRY_EXITED) &&
            pid_is_signalable(e->pid))
            return 1;
    }
    return 0;
}

static void stop_unwanted() {
    int term_sent = stop_walk(SIGTERM, "Sending processes the TERM signal") > 0;
    int all_gone = 0;
    if (term_sent && kill_delay > 0) {
        for (int waited = 0; waited < kill_delay; waited++) {
            if (!stopped_entry_still_running()) {
                all_gone = 1;
                break;
            }
            sleep_seconds(1);
        }
    }
    if (!all_gone) {
        stop_walk(SIGKILL, "Sending processes the KILL signal");
        if (term_sent) sleep_seconds(1);
    }
}

static void drop_stopped_entries() {
    for (service_entry *e = entry_list; e; e = e->next) {
        if (!(entry_flags(e) & ENTRY_KILL)) continue;
        if (entry_flags(e) & ENTRY_EXITED) {
            entry_clear_flags(e, ENTRY_RUNNING);
            if (e->command[0] != '+') utmp_wtmp_write("", e->id, e->pid, DEAD_PROCESS, nullptr);
        } else {
            char shown[SHOWN_ID_SIZE];
            log_event(LOG_TO_CONSOLE, "Pid %d [id %s] seems to hang", e->pid, shown_id(e->id, shown));
        }
    }
}

// The handler matches reaped pids against entry_list and its replacements;
// it must not run while those are being freed.
static void install_staged_list() {
    sigset_t child, old;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &old);
    service_entry *e = entry_list;
    while (e) {
        service_entry *next = e->next;
        // The handler marks a stopped entry's twin too when its process
        // ends, but the twin never had that process: left marked, it would
        // be accounted a second time, as pid 0.
        if ((entry_flags(e) & ENTRY_KILL) && e->replacement) {
            entry_clear_flags(e->replacement, ENTRY_EXITED);
            entry_store_exit_status(e->replacement, 0);
        }
        free(e);
        e = next;
    }
    entry_list = staged_list;
    for (e = entry_list; e; e = e->next) e->replacement = nullptr;
    staged_list = nullptr;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void load_table() {
    staged_list = nullptr;
    if (read_table_file(TABLE_PATH) == TABLE_READ_FAILED) return;
    stop_unwanted();
    drop_stopped_entries();
    install_staged_list();
    // For a moment both lists, the index and the file's buffer were held;
    // pid 1 lives as long as the machine, so the freed peak goes back to the
    // system instead of staying resident after every re-read.
    malloc_trim(0);
}

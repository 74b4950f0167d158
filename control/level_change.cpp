// Run-level requests: the change of level itself, the special requests
// that travel in the same field (re-read, demand activation, re-exec) and
// the re-read of the table that brings the processes in line.
#include <cstring>
#include <utmp.h>

#include "base/helpers.h"
#include "base/rules.h"
#include "control/control.h"
#include "protocol/accounting.h"
#include "control/way_down.h"
#include "core/signals.h"
#include "handover/handover.h"
#include "system/system.h"
#include "table/table.h"

constexpr char ACCEPTED_LEVELS[] = "QS0123456789ABCU";
constexpr char DEMAND_LETTERS[] = "ABC";

// `c` is never NUL here, so strchr cannot match the terminator.
static int in_set(const char *set, int c) { return c != 0 && strchr(set, c) != nullptr; }

// The old level's code rides in the second byte of the record's pid, so
// readers of the history can tell where each change came from.
static void record_level(int level) {
    int old = (unsigned char)run_level;
    utmp_wtmp_write(RUN_LEVEL_USER, ACCOUNT_SYSTEM_ID, encode_run_level(level, old), RUN_LVL, ACCOUNT_SYSTEM_LINE);
    this_level = (char)level;
    prev_level = (char)old;
}

static void activate_demand_entries(int letter) {
    // Single-user mode runs nothing on demand.
    if (run_level == 'S') return;
    load_table();
    for (service_entry *e = entry_list; e; e = e->next) {
        if (!demand_selects(e->levels, letter)) continue;
        entry_set_flags(e, ENTRY_DEMAND);
        entry_clear_flags(e, ENTRY_DONE);
    }
}

int change_level(int level) {
    int c = level & 0xff;
    // A NUL would print as nothing; show it as a visible bad level instead.
    if (c == 0) c = 'X';
    c = fold_level(c);

    if (!in_set(ACCEPTED_LEVELS, c)) {
        log_event(LOG_TO_BOTH, "bad runlevel: %c", c);
        return run_level;
    }

    if (c >= '0' && c <= '9') {
        if (!quiet_boot) log_event(LOG_TO_BOTH, "Switching to runlevel: %c", c);
        record_level(c);
        return c;
    }
    if (c == 'S') {
        log_event(LOG_TO_BOTH, "Going single user");
        record_level(c);
        return c;
    }
    if (c == 'Q') {
        log_event(LOG_TO_SYSLOG, "Re-reading inittab");
        return run_level;
    }
    if (in_set(DEMAND_LETTERS, c)) {
        log_event(LOG_TO_SYSLOG, "Activating demand-procedures for '%c'", c);
        activate_demand_entries(c);
        return run_level;
    }
    // Only 'U' is left.
    log_event(LOG_TO_SYSLOG, "Trying to re-exec init");
    return 'U';
}

static int is_reset_level(int c) { return c == '0' || c == '1' || c == '6'; }

static int is_boot_stage(int c) { return c == '#' || c == '*'; }

// Whether a request names a level to change to, rather than a special one.
static int names_a_level(int level) {
    int c = fold_level(level & 0xff);
    return (c >= '0' && c <= '9') || c == 'S';
}

// A level request that came during a boot stage: 0 when there is none.
static int held_level = 0;
static int held_delay = 0;

void apply_held_level_request() {
    if (!held_level || is_boot_stage(run_level)) return;
    int level = held_level;
    held_level = 0;
    kill_delay = held_delay;
    apply_level_request(level);
}

void apply_level_request(int level) {
    if (names_a_level(level)) {
        // Changing level now would stop the sysinit or bootwait process and
        // skip the rest of the boot, its record and its end.
        if (is_boot_stage(run_level)) {
            held_level = level;
            held_delay = kill_delay;
            return;
        }
        held_level = 0;
    }
    // Compared as it came, before folding: "s" in level "S" is a request.
    if (level == (signed char)run_level) return;

    char old = run_level;
    run_level = (char)change_level(level);
    if (run_level == 'U') {
        run_level = old;
        re_exec();
        return;
    }

    // Single-user mode, halt, reboot and level 1 want a usable console.
    if (old != 'S' && run_level == 'S') console_reset_terminal();
    if (is_reset_level(run_level)) console_reset_terminal();

    load_table();
    consider_way_down();
    clear_failing_marks();
    set_title("init [%c]", run_level);
}

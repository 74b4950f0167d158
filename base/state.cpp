// The service-table vocabulary and the process-wide supervisor state.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/state.h"

// Translates action keywords to codes and back through one table, answers questions about codes,
// levels and running entries, and defines the globals the supervisor shares. Both lookups stop at
// the null row, so a new action needs its row above it. The globals' starting values are repeated
// in reset_process_state, and the two must be changed together.
const name_code action_names[] = {
    {"respawn", ACT_RESPAWN},
    {"wait", ACT_WAIT},
    {"once", ACT_ONCE},
    {"boot", ACT_BOOT},
    {"bootwait", ACT_BOOTWAIT},
    {"powerfail", ACT_POWERFAIL},
    {"powerfailnow", ACT_POWERFAILNOW},
    {"powerwait", ACT_POWERWAIT},
    {"powerokwait", ACT_POWEROKWAIT},
    {"ctrlaltdel", ACT_CTRLALTDEL},
    {"off", ACT_OFF},
    {"ondemand", ACT_ONDEMAND},
    {"initdefault", ACT_INITDEFAULT},
    {"sysinit", ACT_SYSINIT},
    {"kbrequest", ACT_KBREQUEST},
    {nullptr, 0},
};

// Codes start at 1, which leaves 0 free for "unknown". "Respawn" gives 1 with ignore_case set, 0
// without.
int action_code(const char *keyword, int ignore_case) {
    for (const name_code *row = action_names; row->name; row++) {
        int differs = ignore_case ? strcasecmp(row->name, keyword) : strcmp(row->name, keyword);
        if (!differs) return row->code;
    }
    return 0;
}

const char *action_keyword(int code) {
    for (const name_code *row = action_names; row->name; row++)
        if (row->code == code) return row->name;
    return nullptr;
}

int is_power_action(int code) {
    return code == ACT_POWERFAIL || code == ACT_POWERFAILNOW || code == ACT_POWERWAIT ||
           code == ACT_POWEROKWAIT || code == ACT_CTRLALTDEL;
}

int is_event_action(int code) { return is_power_action(code) || code == ACT_KBREQUEST; }

// strchr also finds the terminator, so without the first test a NUL level would count as listed in
// every string.
int level_listed(const char *levels, char level) { return level != '\0' && strchr(levels, level) != nullptr; }

int non_boot_process_running() {
    // Flags are loaded atomically because the SIGCHLD handler may change them during the walk.
    for (service_entry *e = entry_list; e; e = e->next)
        if ((entry_flags(e) & ENTRY_RUNNING) && e->action != ACT_BOOT) return 1;
    return 0;
}

service_entry emergency_entry = {
    0, 0, 0, 0, 0, "~~", "S", ACT_ONCE, "/sbin/sulogin", nullptr, nullptr,
};
service_entry *entry_list = nullptr;
service_entry *staged_list = nullptr;

char run_level = 'S';
char this_level = 'S';
char prev_level = 'N';
uint32_t pending_signals = 0;
int wtmp_boot_written = 1;
int utmp_boot_written = 1;
int kill_delay = KILL_DELAY_DEFAULT;
int boot_done = 0;
int control_fd = -1;
// A writable array, since exec_path is a plain char * and cannot point at a string literal.
static char default_exec_path[] = "/sbin/init";
char *exec_path = default_exec_path;
int cmdline_level = 0;
int emergency_requested = 0;
int quiet_boot = 0;
int reload_mode = 0;
char *console_device = nullptr;
char *console_override = nullptr;
char *extra_env[EXTRA_ENV_SLOTS] = {};

void reset_process_state() {
    run_level = 'S';
    this_level = 'S';
    prev_level = 'N';
    store_pending_signals(0);
    wtmp_boot_written = 1;
    utmp_boot_written = 1;
    kill_delay = KILL_DELAY_DEFAULT;
    boot_done = 0;
    control_fd = -1;
    exec_path = default_exec_path;
    cmdline_level = 0;
    emergency_requested = 0;
    quiet_boot = 0;
    reload_mode = 0;
    // Nulling each freed pointer keeps a second reset from freeing it twice; free accepts null.
    free(console_override);
    console_override = nullptr;
    for (char *&slot : extra_env) {
        free(slot);
        slot = nullptr;
    }
}

void free_entries(service_entry **list) {
    service_entry *e = *list;
    while (e) {
        // The link is read first, as it is gone once the entry is freed.
        service_entry *next = e->next;
        free(e);
        e = next;
    }
    *list = nullptr;
}

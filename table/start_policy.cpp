// The start policy: which entries of the live list get a process now.
#include <cstring>
#include <utmp.h>

#include "base/rules.h"
#include "system/system.h"
#include "table/table.h"

static uint32_t class_bit(int action) { return 1u << action; }

void start_entry(service_entry *entry) {
    if ((entry_flags(entry) & ENTRY_FAILING) || entry->action <= 0 || entry->action > 15) return;
    uint32_t bit = class_bit(entry->action);
    if (bit & WAIT_CLASS) {
        if (entry_flags(entry) & ENTRY_DONE) return;
        entry_set_flags(entry, ENTRY_WAITING);
    } else if (bit & ONCE_CLASS) {
        if (entry_flags(entry) & ENTRY_DONE) return;
    } else if (!(bit & RESPAWN_CLASS)) {
        return;
    }
    entry_set_flags(entry, ENTRY_RUNNING);
    if (spawn_entry(entry, &entry->pid) >= 0 && entry->command[0] != '+')
        utmp_wtmp_write("", entry->id, entry->pid, INIT_PROCESS, "");
}

void start_pass() {
    for (service_entry *e = entry_list; e; e = e->next) {
        // Nothing behind an entry the supervisor waits for is looked at
        // until that entry's exit has been processed.
        if (entry_flags(e) & ENTRY_WAITING) return;
        if (entry_flags(e) & ENTRY_RUNNING) continue;
        int wanted = entry_wanted(e->levels, entry_flags(e) & ENTRY_DEMAND, run_level);
        if (wanted) {
            start_entry(e);
            if (entry_flags(e) & ENTRY_WAITING) return;
            continue;
        }
        // Outside its levels the entry forgets it ran, so a once or wait
        // entry runs again when the level comes back; event entries keep
        // waiting for their event.
        uint32_t forget = ENTRY_WAITING | ENTRY_RUNNING;
        if (!is_event_action(e->action)) forget |= ENTRY_DONE;
        entry_clear_flags(e, forget);
        e->pid = 0;
    }
}

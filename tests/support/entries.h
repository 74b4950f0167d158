// Entries built by hand for the unit tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/state.h"

// A zero-filled entry from the heap, as the loader makes them; free() it,
// or free_entries() the list it is put in.
inline service_entry *make_entry(const char *id, const char *levels, int action, const char *command,
                                 uint32_t flags = 0) {
    service_entry *e = static_cast<service_entry *>(calloc(1, sizeof(service_entry)));
    snprintf(e->id, sizeof e->id, "%s", id);
    snprintf(e->levels, sizeof e->levels, "%s", levels);
    e->action = action;
    snprintf(e->command, sizeof e->command, "%s", command);
    e->flags = flags;
    return e;
}

// Feeds arbitrary bytes to the state-stream reader, as a broken or hostile
// predecessor image might, and checks the list it builds is sound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "handover/handover.h"
#include "table/table.h"

static void free_list(void) {
    service_entry *e = entry_list;
    while (e) {
        service_entry *next = e->next;
        free(e);
        e = next;
    }
    entry_list = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A pipe holds 64 KiB without a reader; longer inputs are cut.
    if (size > 60000) size = 60000;
    int ends[2];
    if (pipe(ends) != 0) return 0;
    if (size && write(ends[1], data, size) != static_cast<ssize_t>(size)) {
        close(ends[0]);
        close(ends[1]);
        return 0;
    }
    close(ends[1]);
    read_state(ends[0]);
    for (service_entry *e = entry_list; e; e = e->next) {
        // Every text field must be terminated inside its array.
        if (!memchr(e->id, 0, sizeof e->id) || !memchr(e->levels, 0, sizeof e->levels) ||
            !memchr(e->command, 0, sizeof e->command))
            abort();
        if (e->flags & ~static_cast<uint32_t>(ENTRY_RUNNING | ENTRY_DEMAND | ENTRY_DONE | ENTRY_WAITING)) abort();
        if (e->replacement) abort();
    }
    free_list();
    return 0;
}

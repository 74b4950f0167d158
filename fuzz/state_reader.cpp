// The state-stream reader over arbitrary bytes, as a broken or hostile
// predecessor image might send them; the list it builds must be sound.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/state.h"
#include "fuzz/fuzz_world.h"
#include "handover/handover.h"

int fuzz_state_reader(const uint8_t *data, size_t size) {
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
    // read_state closes its descriptor: the number must be free again.
    if (fcntl(ends[0], F_GETFD) != -1) abort();
    // Nothing the stream says may wedge the new image: a pending bit that
    // the main loop never clears keeps it from sleeping and from serving
    // the FIFO, and an unbounded delay holds it inside the loader.
    if (load_pending_signals() & ~RESTORABLE_SIGNALS) abort();
    if (kill_delay < 0 || kill_delay > KILL_DELAY_MAX) abort();
    for (service_entry *e = entry_list; e; e = e->next) {
        // Every text field must be terminated inside its array.
        if (!memchr(e->id, 0, sizeof e->id) || !memchr(e->levels, 0, sizeof e->levels) ||
            !memchr(e->command, 0, sizeof e->command))
            abort();
        if (e->flags & ~static_cast<uint32_t>(ENTRY_RUNNING | ENTRY_DEMAND | ENTRY_DONE | ENTRY_WAITING)) abort();
        if (e->replacement) abort();
        // A running mark whose end can never be seen would hold every level
        // change; a waiting mark without a process would stop every start
        // pass at this entry.
        if ((e->flags & ENTRY_RUNNING) && !pid_is_own_child(e->pid)) abort();
        if ((e->flags & ENTRY_WAITING) && !(e->flags & ENTRY_RUNNING)) abort();
    }
    free_entries(&entry_list);
    return 0;
}

#ifdef VELMORA_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_state_reader(data, size); }
#endif

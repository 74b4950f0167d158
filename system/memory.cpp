// The allocation every subsystem uses: it logs while it waits for memory,
// so it sits beside the logging rather than in base/.
#include <cstdlib>
#include <cstring>

#include "base/helpers.h"
#include "system/system.h"

void *alloc_or_wait(size_t size) {
    for (;;) {
        void *memory = malloc(size ? size : 1);
        if (memory) {
            memset(memory, 0, size ? size : 1);
            return memory;
        }
        log_event(LOG_TO_BOTH, "out of memory");
        sleep_seconds(5);
    }
}

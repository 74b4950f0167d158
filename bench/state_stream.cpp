// The cost of the state hand-over on its own: writing a table of entries
// into the state pipe and reading it back, as a re-exec does (there the two
// run side by side in two processes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/helpers.h"
#include "system/system.h"
#include "base/state.h"
#include "handover/handover.h"

static service_entry *make_table(int count) {
    service_entry *head = nullptr, **tail = &head;
    for (int i = 0; i < count; i++) {
        auto *e = static_cast<service_entry *>(alloc_or_wait(sizeof(service_entry)));
        snprintf(e->id, sizeof e->id, "%d", i % 10000);
        snprintf(e->levels, sizeof e->levels, "2345");
        snprintf(e->command, sizeof e->command, "/usr/sbin/service-%d --foreground --config /etc/service.conf", i);
        e->action = ACT_RESPAWN;
        e->flags = ENTRY_RUNNING | ENTRY_DONE;
        e->pid = 1000 + i;
        *tail = e;
        tail = &e->next;
    }
    return head;
}

static void BM_StateRoundTrip(benchmark::State &state) {
    service_entry *table = make_table(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int ends[2];
        if (pipe(ends) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        // Both ends work on entry_list, so the stream is written whole into
        // a pipe large enough to hold it, then read back.
        fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        entry_list = table;
        write_state(ends[1]);
        entry_list = nullptr;
        int result = read_state(ends[0]);
        if (result != 0) state.SkipWithError("incomplete stream");
        free_entries(&entry_list);
        entry_list = nullptr;
    }
    free_entries(&table);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StateRoundTrip)->Arg(10)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();

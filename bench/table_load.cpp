// The hang-up re-read over the loader itself: load_table on a table of N
// lines whose entries are all already live and wanted, so nothing is
// stopped, against the bare reading and splitting of the same file; and a
// re-read that stops one process which ignores TERM, with a kill delay of
// N seconds: TERM, N seconds, KILL, one second for it to go (N + 1 in all).
// The process gets a private /etc so that the loader reads its real path.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/signals.h"
#include "table/table.h"

static const char *TABLE = "/etc/inittab";

static void write_table(int lines) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    FILE *f = fopen(TABLE, "w");
    if (!f) abort();
    fprintf(f, "~~:S:wait:/sbin/sulogin\n");
    for (int i = 1; i < lines; i++) {
        char id[5];
        int v = i;
        for (int k = 3; k >= 0; k--) {
            id[k] = digits[v % 62];
            v /= 62;
        }
        id[4] = '\0';
        fprintf(f, "%s:2345:respawn:/sbin/getty 38400 tty%d\n", id, i);
    }
    fclose(f);
}

static void BM_load_table(benchmark::State &state) {
    write_table((int)state.range(0));
    run_level = '3';
    load_table();   // the boot's load: every later one finds all entries live
    for (auto _ : state) load_table();
    state.SetComplexityN(state.range(0));
}

static void BM_read_split(benchmark::State &state) {
    write_table((int)state.range(0));
    char line[256];
    for (auto _ : state) {
        FILE *f = fopen(TABLE, "r");
        int fields = 0;
        while (fgets(line, sizeof line, f)) {
            char *rest = line;
            for (int i = 0; i < 3 && rest; i++) {
                char *colon = strchr(rest, ':');
                if (colon) *colon = '\0';
                rest = colon ? colon + 1 : nullptr;
                fields++;
            }
            if (rest) {
                char *nl = strchr(rest, '\n');
                if (nl) *nl = '\0';
                fields++;
            }
        }
        fclose(f);
        benchmark::DoNotOptimize(fields);
    }
    state.SetComplexityN(state.range(0));
}

static void BM_stop_ignoring_term(benchmark::State &state) {
    signal(SIGCHLD, reap_children);
    run_level = '3';
    for (auto _ : state) {
        FILE *f = fopen(TABLE, "w");
        if (!f) abort();
        fprintf(f, "~~:S:wait:/sbin/sulogin\nst:3:respawn:/bin/stubborn\n");
        fclose(f);
        load_table();
        pid_t child = fork();
        if (child == 0) {
            setpgid(0, 0);
            signal(SIGTERM, SIG_IGN);
            for (;;) pause();
        }
        setpgid(child, child);
        for (service_entry *e = entry_list; e; e = e->next) {
            if (e->id[0] != 's') continue;
            e->pid = child;
            entry_set_flags(e, ENTRY_RUNNING);
        }
        f = fopen(TABLE, "w");
        fprintf(f, "~~:S:wait:/sbin/sulogin\n");
        fclose(f);
        kill_delay = (int)state.range(0);
        auto start = std::chrono::steady_clock::now();
        load_table();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

BENCHMARK(BM_stop_ignoring_term)->Arg(1)->Arg(3)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_table)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_read_split)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    // A private /etc in a mount namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
        perror("private /etc (run as root)");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

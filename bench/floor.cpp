// The floors: each mode does the bare minimum of the work that velmora does
// in one benchmark, with the same child program, so the ratio shows what
// velmora adds. Most modes run as pid 1 of a sandbox, exactly where velmora
// runs; "orphans" runs as an ordinary process inside one.
//
//   bench_floor spawn-wait COUNT PROG ARGS   fork, exec PROG, wait; COUNT
//                                            times (0: for ever)
//   bench_floor spawn-all COUNT PROG ARGS    fork and exec COUNT children,
//                                            an ARG "@" becoming the index;
//                                            then reap for ever
//   bench_floor fifo-spawn FIFO PROG ARGS    a 384-byte record on FIFO wakes
//                                            a select; one fork and exec each
//   bench_floor orphans COUNT PROBER_CPU REAPER_CPU pid1|parent|parent-shared
//                                            COUNT children of pid 1 (pid1)
//                                            or of a waitpid loop (parent:
//                                            the loop in a session of its
//                                            own, as pid 1 is; parent-shared:
//                                            in its children's session)
//                                            exit at once; prints ns until
//                                            the prober sees none left, and
//                                            until it first sees one gone
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

static char **child_argv(char **words, int count, int index, char *number) {
    static char *argv[64];
    int n = 0;
    snprintf(number, 16, "%d", index);
    for (int i = 0; i < count && n < 63; i++) argv[n++] = strcmp(words[i], "@") == 0 ? number : words[i];
    argv[n] = nullptr;
    return argv;
}

static void spawn(char **words, int count, int index) {
    char number[16];
    char **argv = child_argv(words, count, index, number);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
}

static void reap_for_ever() {
    for (;;)
        if (wait(nullptr) < 0 && errno == ECHILD) pause();
}

static int spawn_wait(int count, char **words, int n) {
    for (int i = 0; count == 0 || i < count; i++) {
        spawn(words, n, i);
        // As pid 1 it also collects whatever else ends; only the own child
        // ends the wait, as in velmora's waited-for entries.
        while (wait(nullptr) < 0 && errno == EINTR) {
        }
    }
    reap_for_ever();
    return 0;
}

static int spawn_all(int count, char **words, int n) {
    for (int i = 0; i < count; i++) spawn(words, n, i);
    reap_for_ever();
    return 0;
}

static int fifo_spawn(const char *fifo, char **words, int n) {
    mkfifo(fifo, 0600);
    int fd = open(fifo, O_RDWR | O_NONBLOCK);
    if (fd < 0) return 1;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval limit = {5, 0};
        if (select(fd + 1, &readable, nullptr, nullptr, &limit) > 0) {
            char record[384];
            if (read(fd, record, sizeof record) == static_cast<ssize_t>(sizeof record)) spawn(words, n, 0);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

// Children that block on a pipe until its last writer closes it.
static void fork_sleepers(int count, int pipe_read, int pipe_write) {
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(pipe_write);
            char byte;
            while (read(pipe_read, &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        if (pid < 0) {
            perror("fork");
            _exit(1);
        }
    }
}

static void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Children of `reaper`, zombies included, from its children list.
static int children_of(pid_t reaper) {
    static char text[1 << 20];
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", reaper, reaper);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    ssize_t total = 0, n;
    while ((n = read(fd, text + total, sizeof text - 1 - total)) > 0) total += n;
    close(fd);
    int count = 0;
    for (ssize_t i = 0; i < total; i++)
        if (text[i] == ' ') count++;
    return count;
}

// The floor's reaper: COUNT children, then one waitpid per child until none
// is left; it stays alive (so its children list stays readable) until
// `hold` closes. With `own_session` it stands where pid 1 stands: a session
// of its own (pid 1's since boot), taken after the fork so that its
// children stay in the caller's session, as pid 1's orphans do. With
// sessions grouped for scheduling, that gives the reaper a group of its
// own, which gets as much of the processor as all its children together;
// in their session it is one task among 10,000 and hardly runs before they
// have ended.
static pid_t start_parent_reaper(int count, int gate_read, int gate_write, int cpu, bool own_session,
                                 int *hold_write) {
    int hold[2];
    if (pipe(hold) != 0) return -1;
    pid_t reaper = fork();
    if (reaper == 0) {
        close(hold[1]);
        pin_to(cpu);
        fork_sleepers(count, gate_read, gate_write);
        close(gate_write);   // only the prober's end may hold the gate shut
        if (own_session && setsid() < 0) {
            perror("setsid");
            _exit(1);
        }
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        char byte;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    close(hold[0]);
    *hold_write = hold[1];
    return reaper < 0 ? -1 : reaper;
}

// Both sides are timed the same way: the sleepers (and the floor's reaper)
// run on the reaper's processor, a prober on another one closes the gate and
// reads the reaper's children list until only the earlier children are
// left. The prober's reads of a long list cost both reapers alike.
static int orphans(int count, int prober_cpu, int reaper_cpu, bool pid1, bool own_session) {
    int gate[2];
    if (pipe(gate) != 0) return 1;
    pid_t reaper = 1;
    int before = 0, hold = -1;
    if (pid1) {
        before = children_of(1);
        if (before < 0) return 1;
        pid_t parent = fork();
        if (parent == 0) {
            pin_to(reaper_cpu);
            fork_sleepers(count, gate[0], gate[1]);
            _exit(0);   // the sleepers become pid 1's
        }
        waitpid(parent, nullptr, 0);
    } else {
        reaper = start_parent_reaper(count, gate[0], gate[1], reaper_cpu, own_session, &hold);
        if (reaper < 0) return 1;
    }
    close(gate[0]);
    pin_to(prober_cpu);
    while (children_of(reaper) < before + count) usleep(1000);
    long long start = now_ns();
    close(gate[1]);
    long long first = -1;
    int left;
    while ((left = children_of(reaper)) > before)
        if (first < 0 && left < before + count) first = now_ns() - start;
    long long took = now_ns() - start;
    if (first < 0) first = took;
    if (!pid1) {
        close(hold);
        waitpid(reaper, nullptr, 0);
    }
    printf("%lld %lld\n", took, first);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const char *mode = argv[1];
    if (strcmp(mode, "spawn-wait") == 0 && argc > 3) return spawn_wait(atoi(argv[2]), argv + 3, argc - 3);
    if (strcmp(mode, "spawn-all") == 0 && argc > 3) return spawn_all(atoi(argv[2]), argv + 3, argc - 3);
    if (strcmp(mode, "fifo-spawn") == 0 && argc > 3) return fifo_spawn(argv[2], argv + 3, argc - 3);
    if (strcmp(mode, "orphans") == 0 && argc > 5)
        return orphans(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), strcmp(argv[5], "pid1") == 0,
                       strcmp(argv[5], "parent-shared") != 0);
    return 2;
}

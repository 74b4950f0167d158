// The end of every process. A signal to all (kill -1) reaches every process
// at once, the ones that fork and exit in a loop to change pid included, so
// it is used whenever it spares all that must live on: pid 1 and the caller.
// Run by hand, the step must spare the shell that started it too, and only a
// walk over /proc can leave that one out. Either way /proc is scanned again
// and again until a scan finds nothing: processes started during the wait
// (by a TERM handler, say) get their TERM, and the KILL is repeated until
// nothing is left.
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "down/down.h"

// The kernel marks its own threads with this process flag.
static const unsigned long KERNEL_THREAD_FLAG = 0x00200000;

// Reads a decimal field (an optional '-' then digits) at *at, which moves
// past it and the blank after it.
static bool next_number(const char *&at, const char *end, long long *value) {
    while (at < end && *at == ' ') at++;
    bool negative = at < end && *at == '-';
    if (negative) at++;
    if (at >= end || *at < '0' || *at > '9') return false;
    long long v = 0;
    while (at < end && *at >= '0' && *at <= '9') {
        if (v < (1LL << 60)) v = v * 10 + (*at - '0');
        at++;
    }
    *value = negative ? -v : v;
    return at == end || *at == ' ' || *at == '\n';
}

bool down_parse_stat(const char *text, size_t size, down_stat *out) {
    // "pid (comm) state ppid pgrp session tty tpgid flags ..."
    const char *end = text + size;
    const char *close = nullptr;
    for (const char *p = end; p > text; p--)
        if (p[-1] == ')') {
            close = p - 1;
            break;
        }
    const char *open = static_cast<const char *>(memchr(text, '(', size));
    if (!open || !close || close < open) return false;
    const char *at = text;
    long long pid, field;
    if (!next_number(at, open, &pid) || pid <= 0) return false;
    at = close + 1;
    while (at < end && *at == ' ') at++;
    if (at + 1 >= end || at[1] != ' ') return false;
    char state = *at;
    at += 2;
    long long ppid;
    if (!next_number(at, end, &ppid)) return false;
    for (int i = 0; i < 4; i++)
        if (!next_number(at, end, &field)) return false;
    long long flags;
    if (!next_number(at, end, &flags)) return false;
    out->pid = (int)pid;
    out->ppid = (int)ppid;
    out->state = state;
    out->kernel_thread = ((unsigned long)flags & KERNEL_THREAD_FLAG) != 0;
    return true;
}

bool down_is_target(const down_stat &stat) {
    if (stat.pid <= 1 || stat.kernel_thread || stat.pid == 2 || stat.ppid == 2) return false;
    return stat.state != 'Z' && stat.state != 'X' && stat.state != 'x';
}

static bool read_stat(int pid, down_stat *out) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static char text[4096];
    ssize_t got;
    do got = read(fd, text, sizeof text);
    while (got < 0 && errno == EINTR);
    close(fd);
    return got > 0 && down_parse_stat(text, (size_t)got, out);
}

// pid 1, the caller and (when they are spared) its ancestors.
constexpr int SPARED_MAX = 256;
static int spared[SPARED_MAX];
static int spared_count;

static bool is_spared(int pid) {
    for (int i = 0; i < spared_count; i++)
        if (spared[i] == pid) return true;
    return false;
}

static void find_spared(bool spare_ancestors) {
    spared_count = 0;
    spared[spared_count++] = 1;
    spared[spared_count++] = (int)getpid();
    if (!spare_ancestors) return;
    for (int pid = (int)getppid(); pid > 1 && spared_count < SPARED_MAX;) {
        spared[spared_count++] = pid;
        down_stat parent;
        if (!read_stat(pid, &parent)) break;
        pid = parent.ppid;
    }
}

// The processes that have had their TERM, sorted, to send it to newcomers
// only: a second TERM would start a careful program's clean-up anew.
constexpr int SIGNALLED_MAX = 16384;
static int signalled[SIGNALLED_MAX];
static int signalled_count;

// Adds `pid`; false when it was there already. When the list is full every
// newcomer counts as new, and a TERM twice is the lesser harm.
static bool note_signalled(int pid) {
    int low = 0, high = signalled_count;
    while (low < high) {
        int mid = (low + high) / 2;
        if (signalled[mid] < pid) low = mid + 1;
        else high = mid;
    }
    if (low < signalled_count && signalled[low] == pid) return false;
    if (signalled_count == SIGNALLED_MAX) return true;
    memmove(&signalled[low + 1], &signalled[low], (size_t)(signalled_count - low) * sizeof signalled[0]);
    signalled[low] = pid;
    signalled_count++;
    return true;
}

struct linux_dirent64_head {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Calls `visit` for every process of /proc that the step ends; returns
// their number, or -1 when /proc cannot be read.
template <class F>
static int scan(F visit) {
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    static char entries[32768];
    int found = 0;
    for (;;) {
        long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            const linux_dirent64_head *d = reinterpret_cast<const linux_dirent64_head *>(entries + at);
            at += d->reclen;
            int pid = 0;
            const char *c = d->name;
            for (; *c >= '0' && *c <= '9' && pid < 100000000; c++) pid = pid * 10 + (*c - '0');
            if (*c || pid <= 0 || is_spared(pid)) continue;
            down_stat stat;
            if (!read_stat(pid, &stat) || !down_is_target(stat)) continue;
            found++;
            visit(pid);
        }
    }
    close(dir);
    return found;
}

static double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_briefly() {
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

static void term(int pid) {
    kill(pid, SIGTERM);
    kill(pid, SIGCONT);
}

int down_stop_processes(down_report report, int seconds, bool spare_ancestors) {
    find_spared(spare_ancestors);
    bool to_all = !spare_ancestors && (getpid() == 1 || getppid() == 1);
    signalled_count = 0;
    // Noted before the TERM goes: a process noted has had it; one that
    // appears later gets its own, at worst a second one.
    int count = scan([](int pid) { note_signalled(pid); });
    if (count < 0) down_say(report, "cannot read /proc: %s; signalling every process blindly", strerror(errno));
    down_say(report, "sending TERM to %d processes", count < 0 ? 0 : count);
    if (to_all || count < 0) {
        kill(-1, SIGTERM);
        kill(-1, SIGCONT);
    } else {
        for (int i = 0; i < signalled_count; i++) term(signalled[i]);
    }

    double deadline = now_seconds() + seconds;
    while (count != 0 && now_seconds() < deadline) {
        pause_briefly();
        int newcomers = 0;
        count = scan([&](int pid) {
            if (!note_signalled(pid)) return;
            term(pid);
            newcomers++;
        });
        if (newcomers) down_say(report, "sending TERM to %d processes started since", newcomers);
    }
    if (count == 0) return 0;

    if (count > 0) down_say(report, "sending KILL to %d processes", count);
    else down_say(report, "sending KILL to every process");
    deadline = now_seconds() + 5;
    for (;;) {
        if (to_all || count < 0) kill(-1, SIGKILL);
        else scan([](int pid) { kill(pid, SIGKILL); });
        pause_briefly();
        count = scan([](int) {});
        if (count == 0) return 0;
        if (now_seconds() >= deadline) break;
    }
    if (count < 0) {
        down_say(report, "cannot tell which processes are left: /proc cannot be read");
        return 1;
    }
    return scan([&](int pid) { down_say(report, "process %d did not end", pid); });
}

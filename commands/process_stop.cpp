// The final step's end of every process: found by a walk over /proc, since
// a signal to all (kill -1) would also reach the processes that must live
// on until the end: the step itself and whatever started it.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/commands.h"

// The kernel marks its own threads with this process flag.
static const unsigned long KERNEL_THREAD_FLAG = 0x00200000;

bool parse_proc_stat(const std::string &text, proc_entry *entry) {
    // "pid (comm) state ppid pgrp session tty tpgid flags ..."; the command
    // name may hold blanks and parentheses, so the fields are counted from
    // the last ')'.
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    std::istringstream head(text.substr(0, open));
    std::istringstream fields(text.substr(close + 1));
    int pid = 0, ppid = 0;
    long ignored;
    unsigned long flags = 0;
    std::string state;
    if (!(head >> pid) || !(fields >> state >> ppid)) return false;
    for (int i = 0; i < 4; i++)
        if (!(fields >> ignored)) return false;
    if (!(fields >> flags) || state.size() != 1) return false;
    entry->pid = pid;
    entry->ppid = ppid;
    entry->state = state[0];
    // kthreadd (pid 2) and its children are the kernel's, should the flag
    // ever read differently.
    entry->kernel_thread = (flags & KERNEL_THREAD_FLAG) != 0;
    return true;
}

static bool read_entry(const std::string &proc_root, int pid, proc_entry *entry) {
    std::ifstream file(proc_root + "/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!file || !std::getline(file, text)) return false;
    return parse_proc_stat(text, entry);
}

static std::vector<int> all_pids(const std::string &proc_root) {
    std::vector<int> pids;
    DIR *dir = opendir(proc_root.c_str());
    if (!dir) return pids;
    while (dirent *d = readdir(dir)) {
        if (!isdigit((unsigned char)d->d_name[0])) continue;
        pids.push_back(atoi(d->d_name));
    }
    closedir(dir);
    return pids;
}

std::vector<int> processes_to_stop(const std::string &proc_root) {
    std::set<int> spared = {1, (int)getpid()};
    // The ancestors: a shell script or a table entry that runs the step
    // must see it through to its end.
    for (int pid = (int)getppid(), hops = 0; pid > 1 && hops < 4096; hops++) {
        spared.insert(pid);
        proc_entry parent;
        if (!read_entry(proc_root, pid, &parent)) break;
        pid = parent.ppid;
    }
    std::vector<int> targets;
    for (int pid : all_pids(proc_root)) {
        if (spared.count(pid)) continue;
        proc_entry entry;
        if (!read_entry(proc_root, pid, &entry)) continue;
        if (entry.kernel_thread || entry.pid == 2 || entry.ppid == 2) continue;
        if (entry.state == 'Z' || entry.state == 'X') continue;
        targets.push_back(pid);
    }
    return targets;
}

// Those of `pids` that still run: a zombie has ended, its reaper collects it.
static std::vector<int> still_running(const std::vector<int> &pids) {
    std::vector<int> left;
    for (int pid : pids) {
        proc_entry entry;
        if (!read_entry("/proc", pid, &entry)) continue;
        if (entry.state == 'Z' || entry.state == 'X') continue;
        left.push_back(pid);
    }
    return left;
}

static std::vector<int> wait_for_end(std::vector<int> pids, int seconds) {
    for (int tick = 0; tick < seconds * 10 && !pids.empty(); tick++) {
        usleep(100 * 1000);
        pids = still_running(pids);
    }
    return pids;
}

int stop_all_processes(const char *progname, int seconds) {
    std::vector<int> targets = processes_to_stop("/proc");
    fprintf(stderr, "%s: sending TERM to %zu processes\n", progname, targets.size());
    for (int pid : targets) {
        if (kill(pid, SIGTERM) != 0 && errno != ESRCH)
            fprintf(stderr, "%s: cannot signal process %d: %s\n", progname, pid, strerror(errno));
        kill(pid, SIGCONT);
    }
    std::vector<int> left = wait_for_end(targets, seconds);
    // Processes started meanwhile (by a dying process, say) end too.
    for (int pid : processes_to_stop("/proc"))
        if (std::find(left.begin(), left.end(), pid) == left.end()) left.push_back(pid);
    if (left.empty()) return 0;
    fprintf(stderr, "%s: sending KILL to %zu processes\n", progname, left.size());
    for (int pid : left) kill(pid, SIGKILL);
    left = wait_for_end(left, 5);
    for (int pid : left) fprintf(stderr, "%s: process %d did not end\n", progname, pid);
    return (int)left.size();
}

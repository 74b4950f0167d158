// Shared pieces of the fault and soak tests: a pids cgroup that makes fork
// fail for pid 1, address-space limits set on pid 1 from outside, and
// checks on the processes and the accounting history of a sandbox.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/sandbox/sandbox.h"

namespace fault_test {

using test_records::DEAD_RECORD;
using test_records::INIT_RECORD;

// A cgroup of the pids controller holding only what is moved into it: in
// the v1 hierarchy at /sys/fs/cgroup/pids, a unified (v2) hierarchy mounted
// at /sys/fs/cgroup itself, or one beside v1 at /sys/fs/cgroup/unified. In a
// unified hierarchy the pids controller is first enabled for the children of
// its root. Declare it before the sandbox, so the sandbox is gone when the
// group is removed.
class pids_cgroup {
public:
    pids_cgroup() {
        static int serial = 0;
        std::string name = "velmora-fault-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        for (const char *base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            std::string root(base);
            bool unified = access((root + "/cgroup.subtree_control").c_str(), F_OK) == 0;
            if (!unified && access((root + "/pids.max").c_str(), F_OK) != 0 &&
                access((root + "/cgroup.procs").c_str(), F_OK) != 0) {
                missing_ += root + ": no cgroup hierarchy; ";
                continue;
            }
            if (unified) put_file(root + "/cgroup.subtree_control", "+pids");
            std::string dir = root + "/" + name;
            if (mkdir(dir.c_str(), 0755) != 0) {
                missing_ += root + ": cannot make a group (" + strerror(errno) + "); ";
                continue;
            }
            if (access((dir + "/pids.max").c_str(), W_OK) == 0) {
                dir_ = dir;
                return;
            }
            missing_ += root + ": no writable pids.max in a new group; ";
            rmdir(dir.c_str());
        }
    }
    ~pids_cgroup() {
        if (dir_.empty()) return;
        // The members end with their sandbox; the group can go once empty.
        for (int i = 0; i < 100 && rmdir(dir_.c_str()) != 0; i++) usleep(50000);
    }
    pids_cgroup(const pids_cgroup &) = delete;
    pids_cgroup &operator=(const pids_cgroup &) = delete;

    bool usable() const { return !dir_.empty(); }
    // What was missing where no group could be made.
    std::string missing() const { return "no writable pids cgroup (" + missing_ + ")"; }
    bool set_max(const std::string &value) const { return put("pids.max", value); }
    bool add(pid_t host_pid) const { return put("cgroup.procs", std::to_string(host_pid)); }
    // How often a fork was refused for the limit ("max N" in pids.events).
    long refusals() const {
        std::string events = read_host_file(dir_ + "/pids.events");
        size_t at = events.find("max ");
        return at == std::string::npos ? -1 : atol(events.c_str() + at + 4);
    }

private:
    bool put(const char *file, const std::string &value) const { return put_file(dir_ + "/" + file, value); }
    static bool put_file(const std::string &path, const std::string &value) {
        FILE *out = fopen(path.c_str(), "w");
        if (!out) return false;
        bool ok = fputs(value.c_str(), out) >= 0;
        return fclose(out) == 0 && ok;
    }
    std::string dir_;
    std::string missing_;
};

// A value of a "Name:   N kB" line of /proc/PID/status, in bytes.
inline long status_kib(pid_t host_pid, const char *field) {
    std::string status = read_host_file("/proc/" + std::to_string(host_pid) + "/status");
    size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field) + 1);
}

// Sets the soft address-space limit of a process (RLIM_INFINITY lifts it).
inline bool set_address_limit(pid_t host_pid, rlim_t bytes) {
    struct rlimit limit;
    if (prlimit(host_pid, RLIMIT_AS, nullptr, &limit) != 0) return false;
    limit.rlim_cur = bytes;
    return prlimit(host_pid, RLIMIT_AS, &limit, nullptr) == 0;
}

inline std::string listing(const sandbox &box) {
    std::string text;
    for (const sandbox_process &p : box.processes())
        text += std::to_string(p.pid) + " " + std::to_string(p.ppid) + " " + p.state + " " + p.cmdline + "\n";
    return text;
}

// "id:pid" of every start record (of an id not in `skip`) without exactly
// one end record after it, and of every end without its start: an exit
// that was lost or accounted twice.
inline std::vector<std::string> unmatched_starts_and_ends(const sandbox &box, const std::set<std::string> &skip = {}) {
    std::multiset<std::string> open_starts;
    std::vector<std::string> stray;
    for (const test_records::account_record &r : test_records::read_records(box.wtmp_path())) {
        if (skip.count(r.id) || (r.type != INIT_RECORD && r.type != DEAD_RECORD)) continue;
        std::string key = r.id + ":" + std::to_string(r.pid);
        if (r.type == INIT_RECORD) {
            open_starts.insert(key);
        } else {
            auto it = open_starts.find(key);
            if (it == open_starts.end()) stray.push_back("end without start " + key);
            else open_starts.erase(it);
        }
    }
    for (const std::string &key : open_starts) stray.push_back("start without end " + key);
    return stray;
}

}  // namespace fault_test

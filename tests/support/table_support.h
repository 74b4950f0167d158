// Small helpers shared by the service-table tests: building entries by hand,
// saving the globals a test changes, reading syslog lines and utmp records.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/state.h"
#include "tests/support/entries.h"
#include "tests/support/private_paths.h"
#include "tests/support/records.h"
#include "tests/support/syslog_lines.h"

namespace table_test {

inline void link_entries(const std::vector<service_entry *> &entries) {
    entry_list = nullptr;
    for (size_t i = entries.size(); i-- > 0;) {
        entries[i]->next = entry_list;
        entry_list = entries[i];
    }
}

inline std::vector<service_entry *> live_entries() {
    std::vector<service_entry *> entries;
    for (service_entry *e = entry_list; e; e = e->next) entries.push_back(e);
    return entries;
}

inline std::vector<std::string> live_ids() {
    std::vector<std::string> ids;
    for (service_entry *e = entry_list; e; e = e->next) ids.push_back(e->id);
    return ids;
}

inline service_entry *find_live(const char *id) {
    for (service_entry *e = entry_list; e; e = e->next)
        if (strcmp(e->id, id) == 0) return e;
    return nullptr;
}

// Saves the globals the table code reads and writes, and puts them back.
struct saved_globals {
    char run_level_value = run_level;
    char this_level_value = this_level;
    char prev_level_value = prev_level;
    int kill_delay_value = kill_delay;
    int control_fd_value = control_fd;
    char *console_value = console_device;
    service_entry *list_value = entry_list;
    char *extra_value[EXTRA_ENV_SLOTS];
    saved_globals() {
        memcpy(extra_value, extra_env, sizeof extra_value);
        memset(extra_env, 0, sizeof extra_env);
    }
    ~saved_globals() {
        for (char *&slot : extra_env) {
            free(slot);
            slot = nullptr;
        }
        memcpy(extra_env, extra_value, sizeof extra_value);
        run_level = run_level_value;
        this_level = this_level_value;
        prev_level = prev_level_value;
        kill_delay = kill_delay_value;
        control_fd = control_fd_value;
        console_device = console_value;
        entry_list = list_value;
    }
};

// Reads the syslog socket on a thread of its own while the code under test
// runs: the socket queues only a few datagrams and a sender whose queue is
// full blocks, so a burst of messages needs a reader at the same time.
class syslog_collector {
  public:
    explicit syslog_collector(int fd) : fd_(fd), reader_([this] { run(); }) {}
    ~syslog_collector() {
        stop_ = true;
        reader_.join();
    }
    // The messages so far, once `expected` have come or `wait_ms` passed.
    std::vector<std::string> take(size_t expected, int wait_ms = 5000) {
        for (int waited = 0; waited < wait_ms; waited += 10) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (lines_.size() >= expected) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> messages;
        for (const std::string &line : lines_) messages.push_back(syslog_message(line));
        lines_.clear();
        return messages;
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[2048];
            ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> hold(lock_);
            lines_.emplace_back(buffer, n);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::thread reader_;
};

// The utmp and wtmp records, read at the record's fixed offsets.
using test_records::account_record;

inline std::vector<account_record> read_account_records(const char *path) { return test_records::read_records(path); }

// A pty inside a private /dev. The bind-mounted /dev/ptmx node does not
// find its devpts instance on every kernel (the node's own mount is not
// connected to /dev), so the instance's own ptmx is the fall-back.
inline pty_pair open_console_pty() {
    pty_pair pair = open_pty();
    if (pair.master >= 0) return pair;
    pair.master = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pair.master < 0) return pair;
    grantpt(pair.master);
    unlockpt(pair.master);
    pair.slave = ptsname(pair.master);
    return pair;
}

}  // namespace table_test

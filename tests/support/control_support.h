// Helpers shared by the control unit tests: request bytes built by hand from
// the wire layout, a private world with a syslog socket, a pty console and
// accounting files, and readers for what the code under test reported.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/helpers.h"
#include "base/state.h"
#include "control/control.h"
#include "tests/support/entries.h"
#include "tests/support/host_files.h"
#include "tests/support/private_paths.h"
#include "tests/support/records.h"
#include "tests/support/request_bytes.h"
#include "tests/support/syslog_lines.h"

namespace control_test {

constexpr size_t WIRE_SIZE = test_requests::REQUEST_SIZE;

// ---- Request bytes, laid out from the documented offsets -------------------
inline std::string wire_record(int32_t opcode, int32_t level = 0, int32_t delay = 0,
                               const std::string &data = std::string(), size_t data_at = 0) {
    return test_requests::request_bytes(opcode, level, delay, data, data_at);
}

// A console request: the path at record offset 256.
inline std::string console_record(const std::string &path) {
    return wire_record(REQ_SET_CONSOLE, 0, 0, path, 240);
}

inline bool host_is_little_endian() { return std::endian::native == std::endian::little; }

// ---- Reported messages ------------------------------------------------------
// The messages among console output: the text after each "\rINIT: " up to
// the next carriage return (the console's line discipline may add more).
inline std::vector<std::string> console_messages(const std::string &shown) {
    std::vector<std::string> messages;
    const std::string mark = "\rINIT: ";
    size_t at = 0;
    while ((at = shown.find(mark, at)) != std::string::npos) {
        at += mark.size();
        size_t end = shown.find('\r', at);
        messages.push_back(shown.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return messages;
}

// ---- Login accounting records, read at the C library's offsets --------------
using test_records::account_record;

inline std::vector<account_record> read_account_records(const char *path) {
    return test_records::read_whole_records(path);
}

// ---- A private world for code that logs, records and uses the console -------
// Call inside run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG | PRIVATE_DEV |
// PRIVATE_ETC): empty utmp and wtmp files, a syslog socket at /dev/log and a
// raw pty as the console, with its terminal side held open by the test.
struct private_world {
    int syslog = -1;
    pty_pair pty;
    int slave = -1;
    char console_path[128] = {};
    char title[64] = {};

    void set_up() {
        write_file("/var/run/utmp", "");
        write_file("/var/log/wtmp", "");
        syslog = bind_syslog_socket();
        ASSERT_GE(syslog, 0);
        pty = open_pty();
        ASSERT_GE(pty.master, 0);
        slave = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        make_raw();
        snprintf(console_path, sizeof console_path, "%s", pty.slave.c_str());
        console_device = console_path;
        unsetenv("CONSOLE");
        // The title lands in a buffer of our own instead of argv.
        title_buffer = title;
        title_capacity = sizeof title;
    }

    // Bytes reach the master exactly as written, and the terminal no longer
    // looks like one the console reset has touched.
    void make_raw() {
        termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    }

    bool terminal_was_reset() {
        termios t;
        EXPECT_EQ(tcgetattr(slave, &t), 0);
        return (t.c_lflag & ICANON) && t.c_cc[VKILL] == 24;
    }

    std::vector<std::string> syslog_messages(int wait_ms = 300) {
        return ::syslog_messages(syslog, wait_ms);
    }

    std::vector<std::string> console_shown(int wait_ms = 300) {
        return console_messages(drain_pty(pty.master, wait_ms));
    }

    std::vector<account_record> wtmp() { return read_account_records("/var/log/wtmp"); }
};

// ---- Entries built by hand ------------------------------------------------------
// Makes the entries the live list, in the order given.
inline void set_entry_list(std::initializer_list<service_entry *> entries) {
    service_entry **tail = &entry_list;
    *tail = nullptr;
    for (service_entry *e : entries) {
        *tail = e;
        tail = &e->next;
    }
    *tail = nullptr;
}

inline service_entry *find_entry(const char *id) {
    for (service_entry *e = entry_list; e; e = e->next)
        if (strcmp(e->id, id) == 0) return e;
    return nullptr;
}

}  // namespace control_test

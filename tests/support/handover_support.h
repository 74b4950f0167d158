// Helpers shared by the hand-over unit tests: every test starts from an
// empty list and the initial globals, and streams travel through real pipes.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/state.h"
#include "handover/handover.h"
#include "tests/support/entries.h"

class HandoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        free_entries(&entry_list);
        reset_process_state();
    }
    void TearDown() override {
        free_entries(&entry_list);
        reset_process_state();
    }
};

inline void append_entry(service_entry *e) {
    service_entry **tail = &entry_list;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
}

inline service_entry *entry_at(int index) {
    service_entry *e = entry_list;
    while (e && index-- > 0) e = e->next;
    return e;
}

// A child of the test that waits until it is killed, for records that
// claim a running process: the reader keeps "RU" only for its own children.
inline pid_t start_idle_child() {
    pid_t pid = fork();
    if (pid == 0)
        for (;;) pause();
    if (pid < 0) ADD_FAILURE() << "fork failed";
    return pid;
}

inline void end_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

inline bool descriptor_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Everything a descriptor delivers until end of input.
inline std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    return text;
}

// The stream write_state produces for the current list and globals.
inline std::string written_stream() {
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return "";
    }
    write_state(ends[1]);
    EXPECT_FALSE(descriptor_is_open(ends[1])) << "write_state must close its descriptor";
    std::string text = read_all(ends[0]);
    close(ends[0]);
    return text;
}

// Feeds `text` to read_state through a pipe; returns read_state's result.
inline int read_stream(const std::string &text) {
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        return -2;
    }
    // Stream fixtures are far below the pipe's capacity.
    EXPECT_EQ(write(ends[1], text.data(), text.size()), (ssize_t)text.size());
    close(ends[1]);
    int result = read_state(ends[0]);
    EXPECT_FALSE(descriptor_is_open(ends[0])) << "read_state must close its descriptor";
    return result;
}

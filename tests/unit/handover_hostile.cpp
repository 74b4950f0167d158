// State streams that this build did not write: values that would leave the
// new image spinning or waiting for ever must not be taken over as they
// came, while everything else in the stream still is.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "handover/handover.h"
#include "table/table.h"
#include "tests/support/handover_support.h"

using HandoverHostile = HandoverTest;

namespace {

const std::string VER = "VERanother build\n";

// Values the globals hold before each case; a refused value leaves its
// global at these.
const uint32_t SENTINEL_SIGNALS = 1u << SIGUSR1;
const int SENTINEL_DELAY = 13;

void set_sentinels() {
    store_pending_signals(SENTINEL_SIGNALS);
    kill_delay = SENTINEL_DELAY;
}

std::string pid_line(pid_t pid) { return "PID" + std::to_string(pid) + "\n"; }

// One record claiming to be running and waiting, with the given pid line.
std::string running_record(const std::string &pid) { return "RECa\nFL RU\nFL WT\nFL DE\n" + pid + "EOR\n"; }

// A child that has ended but is not collected yet.
pid_t start_ended_child() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    siginfo_t info;
    if (pid < 0 || waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0) ADD_FAILURE() << "no ended child";
    return pid;
}

// A pid that named a child of ours and is free again.
pid_t collected_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

struct hostile_case {
    std::string name;
    std::string body;              // between the VER line and the END line
    std::function<void()> check;   // run when exactly one entry or none came back as planned
    int entries;
};

void expect_flags(uint32_t flags) {
    ASSERT_NE(entry_list, nullptr);
    EXPECT_EQ(entry_list->flags, flags);
}

}  // namespace

TEST_F(HandoverHostile, WhatWouldWedgeTheNewImageIsNotTakenOver) {
    pid_t running = start_idle_child();
    pid_t ended = start_ended_child();
    pid_t collected = collected_pid();
    ASSERT_GT(running, 0);
    ASSERT_GT(ended, 0);
    const uint32_t handled = (1u << SIGHUP) | (1u << SIGINT) | (1u << SIGUSR1) | (1u << SIGALRM) | (1u << SIGCHLD) |
                             (1u << SIGWINCH) | (1u << SIGPWR);
    const uint32_t running_flags = ENTRY_RUNNING | ENTRY_WAITING | ENTRY_DEMAND;

    const hostile_case cases[] = {
        {"every signal bit keeps only those the loop works off", "-SI4294967295\n",
         [&] { EXPECT_EQ(load_pending_signals(), handled); }, 0},
        {"bits of unhandled signals only", "-SI" + std::to_string((1u << SIGUSR2) | (1u << SIGTERM) | (1u << 31)) + "\n",
         [] { EXPECT_EQ(load_pending_signals(), 0u); }, 0},
        {"signals with a minus sign are refused, the next line is read", "-SI-1\n-ST9\n",
         [] {
             EXPECT_EQ(load_pending_signals(), SENTINEL_SIGNALS);
             EXPECT_EQ(kill_delay, 9);
         },
         0},
        {"signals with a plus sign are refused", "-SI+2\n-ST9\n",
         [] {
             EXPECT_EQ(load_pending_signals(), SENTINEL_SIGNALS);
             EXPECT_EQ(kill_delay, 9);
         },
         0},
        {"an exit status with a sign is refused, the next line is read", "RECa\nEXS7\nEXS-1\nEXS+3\nLEV3\nEOR\n",
         [] {
             EXPECT_EQ(entry_list->exit_status, 7);
             EXPECT_STREQ(entry_list->levels, "3");
         },
         1},
        {"a huge kill delay is bounded", "-ST100000\n", [] { EXPECT_EQ(kill_delay, KILL_DELAY_MAX); }, 0},
        {"a kill delay past the range of int is bounded", "-ST99999999999999999999\n",
         [] { EXPECT_EQ(kill_delay, KILL_DELAY_MAX); }, 0},
        {"a negative kill delay means no wait", "-ST-5\n", [] { EXPECT_EQ(kill_delay, 0); }, 0},
        {"a kill delay within the bound is kept", "-ST" + std::to_string(KILL_DELAY_MAX) + "\n",
         [] { EXPECT_EQ(kill_delay, KILL_DELAY_MAX); }, 0},
        {"waiting without running is dropped", "RECa\nFL WT\nFL DE\nFL XD\nEOR\n",
         [] { expect_flags(ENTRY_DEMAND | ENTRY_DONE); }, 1},
        {"running without a pid", running_record(""), [] { expect_flags(ENTRY_DEMAND); }, 1},
        {"running as pid 1", running_record("PID1\n"), [] { expect_flags(ENTRY_DEMAND); }, 1},
        {"running as pid -7", running_record("PID-7\n"), [] { expect_flags(ENTRY_DEMAND); }, 1},
        {"running as this process", running_record(pid_line(getpid())), [] { expect_flags(ENTRY_DEMAND); }, 1},
        {"running as a live process that is no child", running_record(pid_line(getppid())),
         [] { expect_flags(ENTRY_DEMAND); }, 1},
        {"running as a pid already collected", running_record(pid_line(collected)),
         [] { expect_flags(ENTRY_DEMAND); }, 1},
        {"the pid line may follow the flags or come first",
         "RECa\n" + pid_line(running) + "FL WT\nFL RU\nEOR\n",
         [] { expect_flags(ENTRY_RUNNING | ENTRY_WAITING); }, 1},
        {"running as a live child is kept", running_record(pid_line(running)),
         [&] {
             expect_flags(running_flags);
             EXPECT_EQ(entry_list->pid, running);
         },
         1},
        {"running as an ended child not yet collected is kept", running_record(pid_line(ended)),
         [&] { expect_flags(running_flags); }, 1},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        free_entries(&entry_list);
        set_sentinels();
        EXPECT_EQ(read_stream(VER + c.body + "END\n"), 0);
        int count = 0;
        for (service_entry *e = entry_list; e; e = e->next) count++;
        EXPECT_EQ(count, c.entries);
        if (count == c.entries) c.check();
    }

    // The test of a pid collected nothing: both children are still there.
    EXPECT_EQ(waitpid(ended, nullptr, WNOHANG), ended);
    end_child(running);
}

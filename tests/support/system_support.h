// Shared bits of the sandbox tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/text_lines.h"

// Fails the test, with what is missing, where no sandbox can be made: a
// test that cannot run is not a test that passed.
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (!sandbox::unavailable().empty()) GTEST_FAIL() << "cannot run here: " << sandbox::unavailable(); \
    } while (0)

// What pid 1 holds at rest: /dev/null on 0-2 and the control channel. The
// console, the table and the accounting files are held only for an
// instant, so a descriptor beyond these that stays is a leak.
const std::vector<int> RESTING_DESCRIPTORS = {0, 1, 2, 10};

// The preamble of most sandbox tests as a fixture: the test fails, saying
// what is missing, where no sandbox can be made, and else has a fresh
// sandbox `box`. A suite takes it with `using Suite = sandbox_test;` and
// TEST_F; gtest then wants every test of that suite to be a TEST_F. Tests
// that make a sandbox per case start with REQUIRE_SANDBOX() instead.
class sandbox_test : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SANDBOX(); }
    sandbox box;
};

// How many syslog lines from line `from` on contain `text`.
inline size_t syslog_count(sandbox &box, const std::string &text, size_t from = 0) {
    std::vector<std::string> lines = box.syslog();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i].find(text) != std::string::npos) n++;
    return n;
}

// Boots the sandbox's table, with `env` added to pid 1's environment, and
// waits until pid 1 enters level 3.
inline void boot_level_three(sandbox &box, const std::vector<std::string> &env = {}) {
    ASSERT_TRUE(box.boot({}, env)) << box.failure();
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
}

// The processes of the sandbox that are zombies.
inline int zombie_count(const sandbox &box) {
    int n = 0;
    for (const sandbox_process &p : box.processes())
        if (p.state == 'Z') n++;
    return n;
}

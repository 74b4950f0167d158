// Shared bits of the sandbox tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sandbox.h"

// Fails the test, with what is missing, where no sandbox can be made: a
// test that cannot run is not a test that passed.
#define REQUIRE_SANDBOX()                                                                          \
    do {                                                                                           \
        if (!sandbox::unavailable().empty()) GTEST_FAIL() << "cannot run here: " << sandbox::unavailable(); \
    } while (0)

// How many syslog lines from line `from` on contain `text`.
inline size_t syslog_count(sandbox &box, const std::string &text, size_t from = 0) {
    std::vector<std::string> lines = box.syslog();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); i++)
        if (lines[i].find(text) != std::string::npos) n++;
    return n;
}

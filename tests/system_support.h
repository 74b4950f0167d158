// Shared bits of the sandbox tests.
#pragma once

#include <gtest/gtest.h>

#include "tests/sandbox.h"

// Skips the test, with the reason, where no sandbox can be made.
#define REQUIRE_SANDBOX()                                                                \
    do {                                                                                 \
        if (!sandbox::unavailable().empty()) GTEST_SKIP() << sandbox::unavailable();    \
    } while (0)

/*
 * Looks up action codes by keyword, with and without case, and keywords by code.
 */
#include <gtest/gtest.h>
#include "base/state.h"
TEST(ActionNames, LookupIgnoresCaseOnlyWhenAsked) {
    EXPECT_EQ(action_code("RESPAWN", 1), ACT_RESPAWN);
    EXPECT_EQ(action_code("RESPAWN", 0), 0);
    EXPECT_STREQ(action_keyword(ACT_POWERFAILNOW), "powerfailnow");
    EXPECT_EQ(action_keyword(99), nullptr);
}

// The choice of a caller's profile by level: the highest at or below the level, none below
// the lowest, and the default table an old pexhost.ini is read with.
#include "pexhost/config/LevelProfiles.h"

#include <gtest/gtest.h>

#include <string>

namespace pexhost {
namespace {

TEST(level_table, a_caller_gets_the_highest_profile_at_or_below_their_level) {
    // Given out of order: the table sorts them.
    const LevelTable table({{20, "Subscriber", 90, 180, true},
                            {0, "Locked out", 0, 0, false},
                            {5, "Guest", 15, 30, true},
                            {65535, "Sysop", 0, 0, true}});
    struct Case {
        int level;
        const char *profile; // nullptr: none
        bool logon;
    } cases[] = {
        {0, "Locked out", false}, {1, "Locked out", false},    {4, "Locked out", false},
        {5, "Guest", true},       {19, "Guest", true},         {20, "Subscriber", true},
        {21, "Subscriber", true}, {65534, "Subscriber", true}, {65535, "Sysop", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        const LevelProfile *profile = table.profile_for(c.level);
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->name, c.profile);
        EXPECT_EQ(table.may_log_on(c.level), c.logon);
    }
}

TEST(level_table, below_every_profile_nobody_logs_on) {
    const LevelTable table({{10, "Member", 60, 0, true}});
    for (const int level : {0, 9}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(table.profile_for(level), nullptr);
        EXPECT_FALSE(table.may_log_on(level));
    }
    EXPECT_FALSE(LevelTable().may_log_on(65535));
}

TEST(level_table, the_default_table_keeps_everyone_but_a_ban_as_before) {
    const LevelTable table = default_level_profiles();
    EXPECT_FALSE(table.may_log_on(0)); // level=0 expire-level=0 keeps a caller out
    for (const int level : {1, 5, 10, 20, 255, 65535}) {
        SCOPED_TRACE(level);
        const LevelProfile *profile = table.profile_for(level);
        ASSERT_NE(profile, nullptr);
        EXPECT_TRUE(profile->logon);
        EXPECT_EQ(profile->minutes_per_call, 0); // no time limit, as before profiles
        EXPECT_EQ(profile->minutes_per_day, 0);
    }
}

} // namespace
} // namespace pexhost

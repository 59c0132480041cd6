// The users' call records in a real base: a call counted and its day's time carried on or
// started again, the time kept as the call goes, the expiry date set by the sysop and
// applied once, and a bad date refused with the base left as it was.
#include "pexhost/users/CallRecords.h"

#include "tests/users/UserBaseTest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pexhost {
namespace {

struct call_records : user_base {
    CallRecord record_of(uint32_t number) {
        CallRecord record;
        const Status read = CallRecords(*store).read(number, record);
        EXPECT_TRUE(read.ok()) << read.message();
        return record;
    }
};

TEST_F(call_records, a_call_carries_on_the_time_of_its_day_and_starts_a_new_day_from_0) {
    const uint32_t number = added(make_user("Sam Caller")).number;
    CallRecords records(*store);
    EXPECT_EQ(record_of(number), CallRecord{});

    const struct {
        const char *name;
        const char *day;
        std::time_t logon;
        CallRecord at_logon;
        const char *now; // the day the call's time is added on
        int64_t added, on_new_day;
        int64_t seconds; // the day's time afterwards
    } calls[] = {
        {"the first call", "2026-12-24", 1000, {"2026-12-24", 0, 1, 1000, ""}, "2026-12-24", 600, 600, 600},
        {"a second call that day", "2026-12-24", 5000, {"2026-12-24", 600, 2, 5000, ""}, "2026-12-24", 300, 900, 900},
        {"the next day", "2026-12-25", 90000, {"2026-12-25", 0, 3, 90000, ""}, "2026-12-25", 60, 60, 60},
        {"a call past midnight", "2026-12-25", 95000, {"2026-12-25", 60, 4, 95000, ""}, "2026-12-26", 700, 45, 45},
    };
    for (const auto &call : calls) {
        SCOPED_TRACE(call.name);
        CallRecord record;
        ASSERT_TRUE(records.begin_call(number, call.day, call.logon, record).ok());
        EXPECT_EQ(record, call.at_logon);
        EXPECT_EQ(record_of(number), call.at_logon);
        ASSERT_TRUE(records.add_time(number, call.now, call.added, call.on_new_day).ok());
        EXPECT_EQ(record_of(number).seconds_on_day, call.seconds);
        EXPECT_EQ(record_of(number).last_call_day, call.now);
    }
    // Two calls at once each add their own time.
    ASSERT_TRUE(records.add_time(number, "2026-12-26", 30, 30).ok());
    ASSERT_TRUE(records.add_time(number, "2026-12-26", 20, 20).ok());
    reopen(); // what was written is in the file
    EXPECT_EQ(record_of(number), (CallRecord{"2026-12-26", 95, 4, 95000, ""}));
}

TEST_F(call_records, an_unknown_user_is_a_failure_not_a_new_record) {
    CallRecords records(*store);
    CallRecord record;
    EXPECT_FALSE(records.read(99, record).ok());
    EXPECT_FALSE(records.begin_call(99, "2026-12-25", 1, record).ok());
    EXPECT_FALSE(records.add_time(99, "2026-12-25", 1, 1).ok());
    std::optional<Expiry> expiry;
    EXPECT_FALSE(records.expire_if_due(99, "2026-12-25", expiry).ok());
}

TEST_F(call_records, the_sysop_sets_and_clears_an_expiry_date_and_a_bad_one_changes_nothing) {
    const uint32_t number = added(make_user("Sam Caller", 20)).number;
    const struct {
        const char *value;
        bool accepted;
        const char *stored; // afterwards
    } settings[] = {
        {"2027-01-31", true, "2027-01-31"}, {"2027-02-30", false, "2027-01-31"}, {"31-01-2027", false, "2027-01-31"},
        {"tomorrow", false, "2027-01-31"},  {"2028-02-29", true, "2028-02-29"},  {"", true, ""},
    };
    for (const auto &setting : settings) {
        SCOPED_TRACE(std::string("expires=") + setting.value);
        // With a level in the same command: both are set, or neither.
        const Status set = store->set_fields("Sam Caller", {{"level", "30"}, {"expires", setting.value}});
        EXPECT_EQ(set.ok(), setting.accepted) << set.message();
        if (!setting.accepted) {
            EXPECT_NE(set.message().find("YYYY-MM-DD"), std::string::npos) << set.message();
            EXPECT_EQ(found("Sam Caller")->level, 20);
        }
        EXPECT_EQ(record_of(number).expires, setting.stored);
        ASSERT_TRUE(store->set_field("Sam Caller", "level", "20").ok());
    }
}

TEST_F(call_records, the_level_falls_to_the_expiry_level_once_the_day_after_the_date) {
    const uint32_t number = added(make_user("Sam Caller", 20)).number; // expiry level 5
    ASSERT_TRUE(store->set_field("Sam Caller", "expires", "2026-12-24").ok());
    CallRecords records(*store);
    const struct {
        const char *today;
        std::optional<Expiry> expected;
        int level; // afterwards
    } logons[] = {
        {"2026-12-23", std::nullopt, 20},
        {"2026-12-24", std::nullopt, 20}, // the date is the level's last day
        {"2026-12-25", Expiry{"2026-12-24", 20, 5}, 5},
        {"2026-12-26", std::nullopt, 5}, // once: the date is cleared
    };
    for (const auto &logon : logons) {
        SCOPED_TRACE(logon.today);
        std::optional<Expiry> expiry;
        ASSERT_TRUE(records.expire_if_due(number, logon.today, expiry).ok());
        ASSERT_EQ(expiry.has_value(), logon.expected.has_value());
        if (expiry) {
            EXPECT_EQ(expiry->date, logon.expected->date);
            EXPECT_EQ(expiry->level_before, logon.expected->level_before);
            EXPECT_EQ(expiry->level_after, logon.expected->level_after);
        }
        EXPECT_EQ(found("Sam Caller")->level, logon.level);
    }
    EXPECT_EQ(record_of(number).expires, "");
}

} // namespace
} // namespace pexhost

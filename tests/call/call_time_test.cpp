// The caller's time over a clock the test sets: what is left of the call's and the day's
// allowance, the warnings at 5 and 1 minutes, the sysop's gift, and the day that starts again
// at the host's local midnight (the zone is set here, one with a change of clocks).
#include "pexhost/call/CallTime.h"
#include "pexhost/common/CalendarDate.h"
#include "tests/call/LocalZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace pexhost {
namespace {

using namespace std::chrono_literals;
using Clock = CallTime::Clock;
using Seconds = CallTime::Seconds;

TEST(calendar_date, reads_only_real_days_written_in_full) {
    const struct {
        const char *text;
        std::optional<CalendarDate> expected;
    } cases[] = {
        {"2027-01-31", CalendarDate{2027, 1, 31}},
        {"2024-02-29", CalendarDate{2024, 2, 29}},
        {"2000-02-29", CalendarDate{2000, 2, 29}},
        {"1900-02-29", std::nullopt},
        {"2023-02-29", std::nullopt},
        {"2027-04-31", std::nullopt},
        {"2027-13-01", std::nullopt},
        {"2027-00-10", std::nullopt},
        {"2027-01-00", std::nullopt},
        {"0000-01-01", std::nullopt},
        {"2027-1-31", std::nullopt},
        {"2027/01/31", std::nullopt},
        {"2027-01-31 ", std::nullopt},
        {"+027-01-31", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(parse_calendar_date(test.text), test.expected);
        if (test.expected) {
            EXPECT_EQ(calendar_date_text(*test.expected), test.text);
        }
    }
    EXPECT_LT(*parse_calendar_date("2026-12-31"), *parse_calendar_date("2027-01-01"));
}

TEST_F(local_time, the_day_and_its_midnight_are_the_hosts_local_ones) {
    const struct {
        const char *name;
        Clock::time_point moment;
        CalendarDate day;
        Clock::time_point midnight;
    } cases[] = {
        {"an evening in winter", at(2026, 12, 25, 23, 30), {2026, 12, 25}, at(2026, 12, 26, 0, 0)},
        {"the last second of the year", at(2026, 12, 31, 23, 59, 59), {2026, 12, 31}, at(2027, 1, 1, 0, 0)},
        {"just after midnight", at(2027, 1, 1, 0, 0, 1), {2027, 1, 1}, at(2027, 1, 2, 0, 0)},
        {"the short day in spring", at(2027, 3, 28, 12, 0), {2027, 3, 28}, at(2027, 3, 29, 0, 0)},
        {"leap day", at(2028, 2, 29, 8, 0), {2028, 2, 29}, at(2028, 3, 1, 0, 0)},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(local_date(test.moment), test.day);
        EXPECT_EQ(next_local_midnight(test.moment), test.midnight);
    }
    // In UTC the evening of the 25th at 23:30 local is 22:30: the day is counted locally.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(at(2026, 12, 25, 23, 30)) % 86400, 22 * 3600 + 30 * 60);
    // The spring day has 23 hours.
    EXPECT_EQ(at(2027, 3, 29, 0, 0) - at(2027, 3, 28, 0, 0), std::chrono::hours(23));
}

TEST_F(local_time, the_time_left_is_the_least_of_the_calls_and_the_days) {
    const Clock::time_point start = at(2026, 12, 25, 14, 0);
    const struct {
        const char *name;
        TimeAllowance allowance;
        Seconds used_before;
        Seconds after;
        std::optional<Seconds> left;
    } cases[] = {
        {"no limit", {0, 0}, 5000s, 600s, std::nullopt},
        {"the call's limit", {30, 0}, 5000s, 600s, 1200s},
        {"the day's limit, earlier calls counted", {0, 60}, 1800s, 600s, 1200s},
        {"the day's limit the nearer", {30, 60}, 2400s, 600s, 600s},
        {"the call's limit the nearer", {30, 120}, 2400s, 600s, 1200s},
        {"the day used up before the call", {30, 60}, 4000s, 0s, 0s},
        {"past the end it stays 0", {1, 0}, 0s, 600s, 0s},
        {"an impossible count from the base", {10, 0}, -50s, 0s, 600s},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const CallTime time(test.allowance, test.used_before, start);
        EXPECT_EQ(time.left(start + test.after), test.left);
        EXPECT_EQ(time.up(start + test.after), test.left == Seconds(0));
        EXPECT_EQ(time.used_on_call(start + test.after), test.after);
    }
}

TEST_F(local_time, midnight_starts_the_day_again_but_not_the_call) {
    const Clock::time_point start = at(2026, 12, 31, 23, 50);
    CallTime time({45, 20}, 15min, start);
    EXPECT_EQ(time.used_on_day(start + 5min), 20min);
    EXPECT_TRUE(time.up(start + 5min)); // the day's 20 minutes are used up at 23:55
    EXPECT_EQ(time.used_on_day(at(2027, 1, 1, 0, 3)), 3min);
    EXPECT_EQ(time.left(at(2027, 1, 1, 0, 3)), 17min); // a new day's 20, less the 3 of it
    EXPECT_EQ(time.used_on_call(at(2027, 1, 1, 0, 30)), 40min);
    EXPECT_EQ(time.left(at(2027, 1, 1, 0, 30)), 0s); // the new day's 20 minutes ran out at 00:20
    // A call over two midnights counts only the last day.
    const CallTime long_call({0, 0}, 1h, at(2027, 1, 1, 23, 0));
    EXPECT_EQ(long_call.used_on_day(at(2027, 1, 3, 0, 10)), 10min);
}

TEST_F(local_time, warnings_come_at_5_and_1_minutes_each_once) {
    const Clock::time_point start = at(2026, 12, 25, 14, 0);
    // Each look: minutes into the call, the warning it gives and when to look next.
    const struct {
        Seconds after;
        std::optional<Seconds> warning;
        Seconds next_look; // from the start
    } looks[] = {
        {0s, std::nullopt, 5min},         {4min, std::nullopt, 5min}, {5min, 5min, 9min},
        {5min + 30s, std::nullopt, 9min}, {9min, 1min, 10min},        {9min + 40s, std::nullopt, 10min},
        {10min, std::nullopt, 10min},
    };
    CallTime time({10, 0}, 0s, start);
    for (const auto &look : looks) {
        SCOPED_TRACE(std::to_string(look.after.count()) + " s into the call");
        EXPECT_EQ(time.take_warning(start + look.after), look.warning);
        EXPECT_EQ(time.next_look(start + look.after), start + look.next_look);
    }
    EXPECT_TRUE(time.up(start + 10min));
}

TEST_F(local_time, a_late_look_gives_one_warning_and_a_gift_arms_them_again) {
    const Clock::time_point start = at(2026, 12, 25, 14, 0);
    CallTime time({10, 0}, 0s, start);
    EXPECT_EQ(time.take_warning(start + 9min + 30s), 30s); // both marks passed: one warning
    EXPECT_EQ(time.take_warning(start + 9min + 31s), std::nullopt);
    time.add(10min);
    EXPECT_EQ(time.left(start + 9min + 31s), 10min + 29s);
    EXPECT_EQ(time.next_look(start + 9min + 31s), start + 15min);
    EXPECT_EQ(time.take_warning(start + 15min), 5min);
    EXPECT_EQ(time.take_warning(start + 19min), 1min);
    EXPECT_TRUE(time.up(start + 20min));
    EXPECT_EQ(time.take_warning(start + 20min), std::nullopt); // the end is no warning
}

TEST_F(local_time, a_gift_counts_against_the_day_too) {
    const Clock::time_point start = at(2026, 12, 25, 14, 0);
    CallTime time({0, 30}, 28min, start);
    EXPECT_EQ(time.left(start), 2min);
    time.add(5min);
    EXPECT_EQ(time.left(start), 7min);
    EXPECT_EQ(time.extra(), 5min);
}

TEST(minutes_text, rounds_up_to_whole_minutes) {
    const struct {
        Seconds time;
        const char *expected;
    } cases[] = {{300s, "5 minutes"}, {299s, "5 minutes"}, {60s, "1 minute"}, {59s, "1 minute"}, {61s, "2 minutes"}};
    for (const auto &test : cases) {
        SCOPED_TRACE(test.expected);
        EXPECT_EQ(minutes_text(test.time), test.expected);
    }
}

} // namespace
} // namespace pexhost

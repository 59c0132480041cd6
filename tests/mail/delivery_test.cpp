// Whose mail a message is: JAM's local-time date held against moments in UTC, in several time
// zones and around the changes of the clock, and which messages to a name reach a reader
// with a history of names, from values and from a real base.
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/mail/Mailbox.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace {

using pexhost::MailUser;
using pexhost::StoredMessage;

// Runs the test in a time zone given as a POSIX TZ rule (no zone files needed), and puts the
// one before back.
class TimeZone {
public:
    // Sets the zone for the whole process, so the object must outlive each call that reads local
    // time; the tests hold it as a local for the length of a test or of one case.
    explicit TimeZone(const char *rule) {
        // Copied into a string before setenv below, since the pointer getenv gives may not survive
        // a change of the variable.
        if (const char *before = std::getenv("TZ"))
            before_ = before;
        setenv("TZ", rule, 1);
        // The C library keeps the rule it parsed last, and not each of its time calls looks at TZ
        // again, so a changed variable takes effect for certain only after this.
        tzset();
    }
    ~TimeZone() {
        // A TZ that was unset is unset again rather than made empty, because the two can mean
        // different zones: unset falls back to the host's own default.
        if (before_)
            setenv("TZ", before_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all, which the destructor tells apart from a TZ set to an empty
    // string.
    std::optional<std::string> before_;
};

// POSIX offsets count westwards, so CET-1 is UTC+1, and CEST without an offset is one hour ahead
// of it. Summer time runs from the last Sunday of March at 02:00 (the default hour) to the last
// Sunday of October at 03:00; both changes fall at 01:00 UTC.
constexpr const char *amsterdam = "CET-1CEST,M3.5.0,M10.5.0/3";
// Here the summer offset has to be written out, as the default of one hour would give +11:30
// instead of +11. Summer begins in October and ends in April, both on the first Sunday at 02:00.
constexpr const char *lord_howe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";

// Seconds since 1970 of those fields read as UTC: a moment, or a JAM date (the local wall
// clock's fields read as if UTC).
std::time_t fields(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so January 2026 goes in as 126 and 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm ignores TZ, where mktime would read the fields in the current zone; so the case
    // tables can be filled before any zone is set and still hold the same numbers.
    return timegm(&tm);
}

// The date must lie in the bounds under both of its readings when the clock leaves a doubt. In
// Amsterdam 02:45 on 25 October is 00:45 or 01:45 UTC: a bound from 01:30 refuses it because of
// the first reading, one from 00:45 takes both. The skipped 02:30 on 29 March is likewise 00:30 or
// 01:30 UTC.
TEST(written_between, reads_the_local_date_in_the_hosts_zone_and_doubts_the_hours_the_clock_repeats) {
    const struct Case {
        const char *name;
        const char *zone;
        std::time_t date;        // the wall clock's fields, as DateWritten holds them
        // The lower bound is part of the span and the upper is not, so two names that meet at one
        // second never both own it.
        std::time_t from, until; // moments (UTC); 0: no bound
        bool within;
    } cases[] = {
        {"UTC: the very second the account was made", "UTC0", fields(2026, 1, 10, 12, 0, 0),
         fields(2026, 1, 10, 12, 0, 0), 0, true},
        {"UTC: one second before", "UTC0", fields(2026, 1, 10, 11, 59, 59), fields(2026, 1, 10, 12, 0, 0), 0, false},
        {"UTC: the second the name was left is no longer its own", "UTC0", fields(2026, 1, 10, 12, 0, 0), 0,
         fields(2026, 1, 10, 12, 0, 0), false},
        {"UTC: one second before it was left", "UTC0", fields(2026, 1, 10, 11, 59, 59), 0,
         fields(2026, 1, 10, 12, 0, 0), true},
        {"winter: 13:00 CET is 12:00 UTC", amsterdam, fields(2026, 1, 10, 13, 0, 0), fields(2026, 1, 10, 12, 0, 0), 0,
         true},
        {"winter: 12:59:59 CET is before 12:00 UTC", amsterdam, fields(2026, 1, 10, 12, 59, 59),
         fields(2026, 1, 10, 12, 0, 0), 0, false},
        {"winter: a date taken for UTC is an hour early", amsterdam, fields(2026, 1, 10, 12, 30, 0),
         fields(2026, 1, 10, 12, 0, 0), 0, false},
        {"summer: 14:00 CEST is 12:00 UTC", amsterdam, fields(2026, 7, 1, 14, 0, 0), fields(2026, 7, 1, 12, 0, 0), 0,
         true},
        {"summer: 13:59:59 CEST is before it", amsterdam, fields(2026, 7, 1, 13, 59, 59), fields(2026, 7, 1, 12, 0, 0),
         0, false},
        {"summer: before the moment left", amsterdam, fields(2026, 7, 1, 13, 59, 59), 0, fields(2026, 7, 1, 12, 0, 0),
         true},
        {"summer: at the moment left", amsterdam, fields(2026, 7, 1, 14, 0, 0), 0, fields(2026, 7, 1, 12, 0, 0), false},
        // 25 October 2026: 03:00 CEST becomes 02:00 CET, so 02:00-02:59 is read twice.
        {"twice-read 02:45, one of whose moments is before the account", amsterdam, fields(2026, 10, 25, 2, 45, 0),
         fields(2026, 10, 25, 1, 30, 0), 0, false},
        {"twice-read 02:45 against an account made at its first moment", amsterdam, fields(2026, 10, 25, 2, 45, 0),
         fields(2026, 10, 25, 0, 45, 0), 0, true},
        {"03:00 CET after the repeated hour", amsterdam, fields(2026, 10, 25, 3, 0, 0), fields(2026, 10, 25, 1, 30, 0),
         0, true},
        {"twice-read 02:15, one of whose moments is after the name was left", amsterdam, fields(2026, 10, 25, 2, 15, 0),
         0, fields(2026, 10, 25, 0, 30, 0), false},
        {"01:59:59 CEST before the repeated hour", amsterdam, fields(2026, 10, 25, 1, 59, 59), 0,
         fields(2026, 10, 25, 0, 30, 0), true},
        // 29 March 2026: 02:00 CET becomes 03:00 CEST; 02:30 never shows on the clock.
        {"a skipped 02:30 against an account made between its readings", amsterdam, fields(2026, 3, 29, 2, 30, 0),
         fields(2026, 3, 29, 0, 45, 0), 0, false},
        {"a skipped 02:30 against an account made before both readings", amsterdam, fields(2026, 3, 29, 2, 30, 0),
         fields(2026, 3, 29, 0, 30, 0), 0, true},
        {"03:00 CEST after the skipped hour", amsterdam, fields(2026, 3, 29, 3, 0, 0), fields(2026, 3, 29, 0, 45, 0), 0,
         true},
        // Lord Howe Island, 5 April 2026: 02:00 at +11 becomes 01:30 at +10:30, half an hour back.
        {"half an hour read twice, one of its moments before the account", lord_howe, fields(2026, 4, 5, 1, 45, 0),
         fields(2026, 4, 4, 15, 0, 0), 0, false},
        {"02:00 at +10:30 after the half hour read twice", lord_howe, fields(2026, 4, 5, 2, 0, 0),
         fields(2026, 4, 4, 15, 0, 0), 0, true},
        {"fourteen hours east", "<+14>-14", fields(2026, 1, 10, 14, 0, 0), fields(2026, 1, 10, 0, 0, 0), 0, true},
        {"fourteen hours east, a second early", "<+14>-14", fields(2026, 1, 10, 13, 59, 59),
         fields(2026, 1, 10, 0, 0, 0), 0, false},
        {"eleven hours west", "<-11>11", fields(2026, 1, 10, 1, 0, 0), fields(2026, 1, 10, 12, 0, 0), 0, true},
        {"eleven hours west, a second early", "<-11>11", fields(2026, 1, 10, 0, 59, 59), fields(2026, 1, 10, 12, 0, 0),
         0, false},
        {"no bounds", amsterdam, fields(2026, 10, 25, 2, 45, 0), 0, 0, true},
        {"a date not set, without a bound below", amsterdam, 0, 0, fields(2026, 1, 10, 12, 0, 0), true},
        {"a date not set, with a bound below", amsterdam, 0, fields(1970, 1, 2, 0, 0, 0), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew inside the loop, so each case runs in its own zone and the earlier one is back
        // before the next begins.
        const TimeZone zone(c.zone);
        EXPECT_EQ(pexhost::written_between(static_cast<uint32_t>(c.date), c.from, c.until), c.within);
    }
}

TEST(written_between, never_takes_a_date_the_host_wrote_for_later_or_earlier_than_its_moment) {
    // Every quarter hour across both changes of the clock: a message is never within a bound
    // that begins after the moment it was written, nor one that ends at or before it; and,
    // unless the clock showed its date twice, it is within the second it was written.
    const TimeZone zone(amsterdam);
    // From 22:00 to 04:00 UTC, 24 steps on each night, with the change at 01:00 UTC in the middle.
    for (const std::time_t start : {fields(2026, 3, 28, 22, 0, 0), fields(2026, 10, 24, 22, 0, 0)})
        for (std::time_t moment = start; moment < start + 6 * 3600; moment += 900) {
            SCOPED_TRACE(moment);
            // The same conversion a posted message's date goes through, here taken as the opposite
            // of what written_between has to undo.
            const uint32_t date = pexhost::jam::jam_local_time(moment);
            EXPECT_FALSE(pexhost::written_between(date, moment + 1, 0));
            // The end is exclusive, so a bound equal to the moment itself must already refuse the
            // message.
            EXPECT_FALSE(pexhost::written_between(date, 0, moment));
            // The autumn change puts the clock back one hour, so the other moment with the same
            // date is exactly 3600 seconds away: 00:15 and 01:15 UTC both read 02:15. In March no
            // date matches its neighbour.
            const bool shown_twice = pexhost::jam::jam_local_time(moment - 3600) == date ||
                                     pexhost::jam::jam_local_time(moment + 3600) == date;
            // The window is one second wide, so a date with a single reading fits only if that
            // reading is exact, and one shown twice always has a reading an hour outside.
            EXPECT_EQ(pexhost::written_between(date, moment, moment + 1), !shown_twice);
        }
}

TEST(reaches, a_private_message_only_while_the_name_was_the_readers) {
    // In UTC the date's fields and the moment are the same number, which keeps doubts about the
    // clock out of these cases.
    const TimeZone zone("UTC0");
    const std::time_t made = fields(2026, 1, 1, 0, 0, 0), renamed = fields(2026, 6, 1, 0, 0, 0);
    MailUser anna{"Anna Renamed", 3, {}};
    anna.names.named_since = renamed;
    // The former name ends at the very second the present one begins; with the exclusive end, that
    // second belongs to the new name alone.
    anna.names.former_names = {{"Anna de Vries", made, renamed}};
    const std::time_t before = made - 1, while_hers = made + 100, after = renamed + 100;
    // Privacy matters only for the present name: a public message to it arrives whatever its date,
    // a private one only from named_since on. A former name is held to its span for both kinds.
    const struct Case {
        const char *name;
        std::string to;
        bool is_private;
        std::time_t written;
        bool reaches;
    } cases[] = {
        {"public, to her name, written before it was hers", "Anna Renamed", false, before, true},
        {"private, to her name, written before it was hers", "Anna Renamed", true, before, false},
        {"private, to her name, written the second she took it", "Anna Renamed", true, renamed, true},
        {"private, to her name, in another case", "ANNA renamed", true, after, true},
        {"private, to her former name while it was hers", "Anna de Vries", true, while_hers, true},
        {"public, to her former name while it was hers", "anna de vries", false, while_hers, true},
        {"private, to her former name after she left it", "Anna de Vries", true, after, false},
        {"public, to her former name after she left it", "Anna de Vries", false, after, false},
        {"private, to her former name the second she left it", "Anna de Vries", true, renamed, false},
        {"private, to her former name before her account", "Anna de Vries", true, before, false},
        {"private, to someone else", "Piet Bakker", true, while_hers, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoredMessage message;
        message.to = c.to;
        message.attribute = c.is_private ? pexhost::jam::attribute_private : 0;
        message.date_written = pexhost::jam::jam_local_time(c.written);
        EXPECT_EQ(pexhost::reaches(message, anna), c.reaches);
    }
    MailUser older{"Anna de Vries", 1, {}};
    // Zeros stand for times that were not recorded. For a former name that refuses the message, as
    // nothing tells when the name stopped being hers.
    older.names.former_names = {{"Anna Old", 0, 0}};
    StoredMessage message;
    message.to = "Anna Old";
    EXPECT_FALSE(pexhost::reaches(message, older)) << "a former name without the moment it was left";
    message.to = "Anna de Vries";
    message.attribute = pexhost::jam::attribute_private;
    // One second into 1970, earlier than any real account, so only the lack of a lower bound can
    // let it through.
    message.date_written = 1;
    EXPECT_TRUE(pexhost::reaches(message, older)) << "a user from before the times were kept has all her mail";
}

TEST(reaches, the_scan_of_a_real_base_finds_only_the_readers_private_mail) {
    // Covers both the posting and the scan, which must agree on the zone: one writes local dates
    // and the other turns them back into moments.
    const TimeZone zone(amsterdam);
    test_support::TemporaryDirectory directory;
    pexhost::HostConfig config;
    config.areas = {{1, "Local sysop mail", "msgbase/local"}};
    const std::string root = directory.path() + "/";
    // Midnight UTC is 01:00 in Amsterdam, so the first message below is dated 00:00 local. Read as
    // if UTC, that date would equal this moment and message 1 would wrongly be found.
    const std::time_t made = fields(2026, 1, 1, 0, 0, 0);
    pexhost::BaseAppender base(root + "msgbase/local");
    // An hour before the account, its very second and an hour after, posted in that order as
    // messages 1, 2 and 3.
    for (const std::time_t when : {made - 3600, made, made + 3600}) {
        uint32_t number = 0;
        std::vector<std::string> repairs;
        ASSERT_TRUE(base.post({"Sam Sysop", "Anna de Vries", "Hello", {"Text"}, true, when}, number, repairs));
    }
    MailUser anna{"Anna de Vries", 4, {}};
    anna.names.named_since = made;
    std::vector<uint32_t> found;
    for (const pexhost::MailItem &item : pexhost::scan_mail(root, config, anna).items)
        found.push_back(item.message.number);
    // Message 2 counts because the lower bound is inclusive.
    EXPECT_EQ(found, (std::vector<uint32_t>{2, 3}));
}

} // namespace

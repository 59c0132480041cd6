// What the user base keeps of each user's calls, in columns of the users' table: the time on
// line on the day of the last call, the number of calls, the last logon, and the date after
// which the user's level falls to the expiry level. The call writes them as it goes, so that
// a node that dies keeps the time up to its last write.
#pragma once

#include "pexhost/common/Status.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pexhost {

class UserStore;

struct CallRecord {
    std::string last_call_day;  // YYYY-MM-DD in local time; empty before the first call
    int64_t seconds_on_day = 0; // time on line on last_call_day
    int64_t calls = 0;
    std::time_t last_logon = 0; // UTC seconds; 0 before the first call
    std::string expires;        // YYYY-MM-DD, the last day of the level; empty for none

    bool operator==(const CallRecord &) const = default;
};

// What an expiry did to the user's level.
struct Expiry {
    std::string date; // the date that passed
    uint16_t level_before = 0, level_after = 0;
};

// The records' columns on the store's connection; as cheap to make as a reference.
class CallRecords {
public:
    explicit CallRecords(UserStore &store) : store_(store) {}

    // The record of the user with that number; failure when there is no such user.
    Status read(uint32_t number, CallRecord &record) const;
    // A call begins on today at now: one call more, its logon kept, and the day's time
    // carried on when today is the day of the last call or started from 0 when it is not.
    // record is as it became.
    Status begin_call(uint32_t number, std::string_view today, std::time_t now, CallRecord &record);
    // The call was on line `added` seconds more, now on day: they are added to the day's time
    // when day is the day of the record (so that two calls of one user at once both count);
    // on another day the day's time becomes on_new_day (a call that went past midnight: its
    // time since then).
    Status add_time(uint32_t number, std::string_view day, int64_t added, int64_t on_new_day);
    // When the user's expiry date is set and today is a later day: the level becomes the
    // expiry level and the date is cleared, both in one transaction, so that it happens
    // once; expiry says what changed (nullopt when nothing was due).
    Status expire_if_due(uint32_t number, std::string_view today, std::optional<Expiry> &expiry);

private:
    UserStore &store_;
};

// The user's expiry date as `user set NAME expires=...` gives it: a real YYYY-MM-DD date,
// or empty to clear it; the failure says what is wrong.
Status check_expiry_date(std::string_view text);

} // namespace pexhost

// A day of the calendar as the sysop writes it (YYYY-MM-DD) and as the host's local time
// gives it: reading one strictly, writing it back, and finding the day of a moment and the
// moment a day begins. Dates count in the host's local time zone, so that midnight is the
// midnight the sysop sees on the wall.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace pexhost {

struct CalendarDate {
    int year = 0;  // 1..9999
    int month = 0; // 1..12
    int day = 0;   // 1..the month's last day

    bool operator==(const CalendarDate &) const = default;
    bool operator<(const CalendarDate &other) const {
        return std::tie(year, month, day) < std::tie(other.year, other.month, other.day);
    }
};

// The date text spells: exactly YYYY-MM-DD, a real day of a year from 1 to 9999
// (2024-02-29 is one, 2023-02-29 is not); anything else is nullopt.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);

// YYYY-MM-DD.
std::string calendar_date_text(const CalendarDate &date);

// The local day the moment falls on.
CalendarDate local_date(std::chrono::system_clock::time_point moment);

// The moment the local day after the one of moment begins: the next midnight (or, where a
// change of clocks skips midnight, the first moment of that day).
std::chrono::system_clock::time_point next_local_midnight(std::chrono::system_clock::time_point moment);

} // namespace pexhost

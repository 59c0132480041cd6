// Calendar dates: the strict reader of YYYY-MM-DD and the host's local days, over the C
// library's local time (localtime_r, mktime) so that the zone is the one the host runs in.
#include "pexhost/common/CalendarDate.h"

#include "pexhost/common/WholeNumber.h"

#include <cstdio>
#include <ctime>

namespace pexhost {

namespace {

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

} // namespace

std::optional<CalendarDate> parse_calendar_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const std::optional<int> year = parse_whole_number<int>(text.substr(0, 4), 1, 9999);
    const std::optional<int> month = parse_whole_number<int>(text.substr(5, 2), 1, 12);
    const std::optional<int> day = parse_whole_number<int>(text.substr(8, 2), 1, 31);
    if (!year || !month || !day || *day > days_in_month(*year, *month))
        return std::nullopt;
    return CalendarDate{*year, *month, *day};
}

std::string calendar_date_text(const CalendarDate &date) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

CalendarDate local_date(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    return CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::chrono::system_clock::time_point next_local_midnight(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    local.tm_mday += 1; // mktime carries it into the next month or year
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1; // whatever the clocks say on that day
    std::time_t midnight = std::mktime(&local);
    // A zone whose clocks jump over midnight gives a moment that may fall back into the day
    // before; the next day then begins one hour on.
    while (midnight <= seconds)
        midnight += 3600;
    return std::chrono::system_clock::from_time_t(midnight);
}

} // namespace pexhost

// The caller's time: the day's count across midnight, the least of the call's and the day's
// time left, and the warning marks as a count of those passed.
#include "pexhost/call/CallTime.h"

#include "pexhost/common/CalendarDate.h"

#include <algorithm>
#include <array>

namespace pexhost {

namespace {

constexpr std::array<std::chrono::seconds, 2> warning_marks{std::chrono::minutes(5), std::chrono::minutes(1)};

} // namespace

CallTime::CallTime(TimeAllowance allowance, Seconds used_before, Clock::time_point start)
    : allowance_(allowance), used_before_(std::max(used_before, Seconds(0))), start_(start),
      start_day_end_(next_local_midnight(start)) {}

CallTime::Seconds CallTime::used_on_call(Clock::time_point now) const {
    return std::max(std::chrono::floor<Seconds>(now - start_), Seconds(0));
}

CallTime::Seconds CallTime::used_on_day(Clock::time_point now) const {
    Clock::time_point midnight = start_day_end_;
    if (now < midnight)
        return used_before_ + used_on_call(now);
    for (Clock::time_point next = next_local_midnight(midnight); next <= now; next = next_local_midnight(next))
        midnight = next;
    return std::chrono::floor<Seconds>(now - midnight);
}

std::optional<CallTime::Seconds> CallTime::left(Clock::time_point now) const {
    if (!limited())
        return std::nullopt;
    Seconds left = Seconds::max();
    if (allowance_.minutes_per_call > 0)
        left = std::chrono::minutes(allowance_.minutes_per_call) + extra_ - used_on_call(now);
    if (allowance_.minutes_per_day > 0)
        left = std::min(left, std::chrono::minutes(allowance_.minutes_per_day) + extra_ - used_on_day(now));
    return std::max(left, Seconds(0));
}

bool CallTime::up(Clock::time_point now) const {
    const std::optional<Seconds> remaining = left(now);
    return remaining && *remaining <= Seconds(0);
}

std::optional<CallTime::Seconds> CallTime::take_warning(Clock::time_point now) {
    const std::optional<Seconds> remaining = left(now);
    if (!remaining)
        return std::nullopt;
    while (marks_passed_ > 0 && *remaining > warning_marks[marks_passed_ - 1])
        --marks_passed_;
    bool due = false;
    for (; marks_passed_ < warning_marks.size() && *remaining <= warning_marks[marks_passed_]; ++marks_passed_)
        due = true;
    if (!due || *remaining <= Seconds(0))
        return std::nullopt;
    return remaining;
}

std::optional<CallTime::Clock::time_point> CallTime::next_look(Clock::time_point now) const {
    const std::optional<Seconds> remaining = left(now);
    if (!remaining)
        return std::nullopt;
    // The time left falls second for second with the clock (a new day only gives more),
    // so the next mark comes after the time left above it.
    for (std::size_t mark = marks_passed_; mark < warning_marks.size(); ++mark)
        if (warning_marks[mark] < *remaining)
            return now + (*remaining - warning_marks[mark]);
    return now + *remaining;
}

std::string minutes_text(std::chrono::seconds time) {
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(time).count();
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

} // namespace pexhost

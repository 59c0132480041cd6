// The caller's time on line: how much this call and this day allow, how much is used and
// left at a moment given, when the caller is warned (5 and 1 minutes before the end) and when
// the time is up. Pure arithmetic over the moments it is given, so that a test moves the
// clock; the call reads the real one. A day is the host's local day: at midnight the day's
// count starts again from 0, and so does the day's allowance.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace pexhost {

// What the caller's level allows, in minutes; 0 for no limit.
struct TimeAllowance {
    int minutes_per_call = 0;
    int minutes_per_day = 0;

    bool operator==(const TimeAllowance &) const = default;
};

class CallTime {
public:
    using Clock = std::chrono::system_clock;
    using Seconds = std::chrono::seconds;

    // used_before: the time the caller was on line earlier on the local day of start.
    CallTime(TimeAllowance allowance, Seconds used_before, Clock::time_point start);

    // The level changed during the call: its allowance counts from now on, for the time
    // used so far.
    void allow(TimeAllowance allowance) { allowance_ = allowance; }
    bool limited() const { return allowance_.minutes_per_call > 0 || allowance_.minutes_per_day > 0; }
    // The sysop's gift: more time for this call, on top of both allowances. The warnings
    // come again for the time left as it now is.
    void add(Seconds extra) {
        extra_ += extra;
        marks_passed_ = 0;
    }
    Seconds extra() const { return extra_; }

    Seconds used_on_call(Clock::time_point now) const;
    // On the local day of now: the earlier calls of the start's day and this call, or, once a
    // new day has begun during the call, the time since its midnight.
    Seconds used_on_day(Clock::time_point now) const;
    // The time left at now, never below 0; nullopt without a limit.
    std::optional<Seconds> left(Clock::time_point now) const;
    bool up(Clock::time_point now) const;

    // The warning due at now, as the time left to tell: each of the 5 and 1 minute marks once
    // (marks passed at one look give one warning), and again after the time left went back
    // above a mark (the sysop's gift, a new day). nullopt when none is due or the time is up.
    std::optional<Seconds> take_warning(Clock::time_point now);
    // When the call has to look at its time again: the next mark or the end; nullopt without a
    // limit.
    std::optional<Clock::time_point> next_look(Clock::time_point now) const;

private:
    TimeAllowance allowance_;
    Seconds used_before_;
    Clock::time_point start_;
    // The midnight that ends the start's local day, looked up once: the time left is asked
    // for at every event of the call.
    Clock::time_point start_day_end_;
    Seconds extra_{0};
    std::size_t marks_passed_ = 0; // of warning_marks, largest first
};

// "3 minutes", "1 minute": a time left, in whole minutes rounded up.
std::string minutes_text(std::chrono::seconds time);

} // namespace pexhost

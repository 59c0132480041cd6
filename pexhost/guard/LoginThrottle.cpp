// The throttle's delays and bans. Every rule is a comparison of moments, so the tests
// drive them with moments they choose.
#include "pexhost/guard/LoginThrottle.h"

#include <algorithm>

namespace pexhost {

// decide turns a FailureHistory into one verdict: a ban outranks the delays, and of the address's
// and the name's delays the one ending later counts. It gets its parts from ban_holds and
// delay_after; reaches_ban stays outside it and judges a count that already includes the latest
// failure.
Moment moment_now() { return std::chrono::duration_cast<Moment>(std::chrono::system_clock::now().time_since_epoch()); }

std::chrono::milliseconds delay_after(const LoginSettings &settings, int failures) {
    if (failures <= 0 || settings.failure_delay_milliseconds <= 0)
        return std::chrono::milliseconds(0);
    const int64_t longest = settings.longest_delay_milliseconds;
    int64_t delay = settings.failure_delay_milliseconds;
    // Doubling stops once the longest delay is reached, however many failures there are: with 1000
    // and 5000 ms, four failures give 2000, 4000, 8000, which min cuts to 5000.
    for (int i = 1; i < failures && delay < longest; ++i)
        delay *= 2;
    return std::chrono::milliseconds(std::min(delay, longest));
}

// The comparison is strict, so a ban is over at the very moment it ends.
bool ban_holds(Moment banned_until, Moment now) { return now < banned_until; }

bool reaches_ban(const LoginSettings &settings, int address_failures) {
    return settings.ban_after > 0 && address_failures >= settings.ban_after;
}

ThrottleDecision decide(const LoginSettings &settings, const FailureHistory &history, Moment now) {
    if (ban_holds(history.banned_until, now))
        return {Verdict::Banned, history.banned_until};
    Moment not_before{0};
    if (history.address_failures > 0)
        not_before = history.address_latest + delay_after(settings, history.address_failures);
    if (history.name_failures > 0)
        not_before = std::max(not_before, history.name_latest + delay_after(settings, history.name_failures));
    if (not_before <= now)
        return {Verdict::Check, now};
    const Moment longest = now + std::chrono::milliseconds(settings.longest_delay_milliseconds);
    return {Verdict::Wait, std::min(not_before, longest)};
}

} // namespace pexhost

// The [Refusals] section of pexhost.ini: whether and when a recorded refusal lapses.
//   Lift = 30d          a refusal lapses this long after it was recorded (s, m, h, d or w
//                       after a whole number; Never, the default, for refusals that last)
//   RestoreLevel = Yes  a lapsed refusal gives back the level its punishment took (Yes/No)
//   Increase = Double   each further refusal of the same name lasts twice as long as the
//                       one before it (None, the default, for the same length each time)
//   LongestLift = 365d  the most a doubled length grows to (default: no bound)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pexhost {

struct RefusalExpiry {
    std::optional<int64_t> lift_after; // seconds; none: refusals never lapse
    bool restore_level = true;         // a lapsed refusal gives the level back too
    bool increase = false;             // each further refusal of a name lasts twice as long
    std::optional<int64_t> longest;    // the most an increased length grows to (seconds)
};

// "30d", "12h", "90m", "45s", "2w" in seconds (a number without a unit is seconds); none for
// anything else, for 0 and for more than 100 years.
std::optional<int64_t> parse_duration(std::string_view text);

} // namespace pexhost

// What a caller's access level gives: the [Level] sections of pexhost.ini, each a profile
// with its lowest level, a name, the minutes per call and per day and whether it may log on.
// A caller has the highest profile at or below their level; below every profile nobody may
// log on. An old pexhost.ini without [Level] gets default_level_profiles().
#pragma once

#include <string>
#include <vector>

namespace pexhost {

constexpr int highest_level = 65535; // the user record holds the level in 16 bits

struct LevelProfile {
    int level = 0;            // the lowest level the profile is for, 0..65535
    std::string name;         // CP437, as the callers read it
    int minutes_per_call = 0; // 0: no limit
    int minutes_per_day = 0;  // 0: no limit
    bool logon = true;        // false: callers of the profile may not log on
};

// The profiles by level, lowest first, no two of one level.
class LevelTable {
public:
    LevelTable() = default; // no profile: nobody may log on
    // Sorts the profiles by level; the caller has made sure that no two share one.
    explicit LevelTable(std::vector<LevelProfile> profiles);

    // The highest profile whose level is at or below level; nullptr when level is below
    // every profile (such a caller may not log on). Valid as long as the table.
    const LevelProfile *profile_for(int level) const;
    // Whether a caller of that level may log on: a profile that allows it.
    bool may_log_on(int level) const;
    const std::vector<LevelProfile> &profiles() const { return profiles_; }

private:
    std::vector<LevelProfile> profiles_;
};

// The table of a pexhost.ini without [Level]: one profile "Caller" from level 1 up, without
// a time limit, that may log on. Every caller logs on as before profiles existed, except a
// caller at level 0, the level of a ban (level=0 expire-level=0).
LevelTable default_level_profiles();

} // namespace pexhost

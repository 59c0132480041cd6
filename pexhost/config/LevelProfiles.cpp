// The choice of a caller's profile by level, and the table an old pexhost.ini without
// profiles is read with.
#include "pexhost/config/LevelProfiles.h"

#include <algorithm>
#include <utility>

namespace pexhost {

LevelTable::LevelTable(std::vector<LevelProfile> profiles) : profiles_(std::move(profiles)) {
    std::sort(profiles_.begin(), profiles_.end(),
              [](const LevelProfile &a, const LevelProfile &b) { return a.level < b.level; });
}

const LevelProfile *LevelTable::profile_for(int level) const {
    const auto above = std::upper_bound(profiles_.begin(), profiles_.end(), level,
                                        [](int wanted, const LevelProfile &profile) { return wanted < profile.level; });
    return above == profiles_.begin() ? nullptr : &*std::prev(above);
}

bool LevelTable::may_log_on(int level) const {
    const LevelProfile *profile = profile_for(level);
    return profile != nullptr && profile->logon;
}

LevelTable default_level_profiles() { return LevelTable({{1, "Caller", 0, 0, true}}); }

} // namespace pexhost

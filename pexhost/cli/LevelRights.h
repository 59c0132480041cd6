// What an access level gives on a system, as the sysop reads it: its profile, and the menus,
// keys and message areas closed to it. `pexhost levels` and `pexhost user show` print it;
// the rules themselves are the menus' and pexhost.ini's, which the call follows.
#pragma once

#include "pexhost/config/HostConfig.h"
#include "pexhost/menus/Menus.h"

#include <string>
#include <vector>

namespace pexhost {

// The highest level the profile is for: one below the next profile's, or the highest level.
int profile_top(const LevelTable &table, const LevelProfile &profile);

// "20 minutes a call, 40 a day", "no time limit", ...: the profile's minutes in words.
std::string profile_minutes(const LevelProfile &profile);

// The lines of `user show` about the level (UTF-8, "field:        value"): the profile, the
// menus and keys closed to it (menus nullptr: the menu file could not be read, said in
// menu_problem) and the areas it may not read or write.
std::vector<std::string> level_rights_lines(const HostConfig &config, const MenuSet *menus,
                                            const std::string &menu_problem, int level);

} // namespace pexhost

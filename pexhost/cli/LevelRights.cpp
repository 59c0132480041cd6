// The sysop's view of an access level, put together from the level table, the menus and the
// message areas with the same tests the call makes (LevelTable::profile_for, key_open,
// may_enter, may_read, may_write).
#include "pexhost/cli/LevelRights.h"

#include "pexhost/screen/Screen.h"

namespace pexhost {

namespace {

// The comma goes in front of an item once text holds something, so the first item gets none: "A"
// and "B" give "A, B". An empty list gives "none", so that no line of the report ends blank.
std::string joined(const std::vector<std::string> &items) {
    if (items.empty())
        return "none";
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

// Relies on the table holding its profiles in rising order of level, since the first higher one
// ends the search. With profiles at 10 and 50 the first reaches to 49; the last finds none above
// it and reaches to highest_level.
int profile_top(const LevelTable &table, const LevelProfile &profile) {
    for (const LevelProfile &each : table.profiles())
        if (each.level > profile.level)
            return each.level - 1;
    return highest_level;
}

// A count of 0 means no limit. With 20 a call and 0 a day the text is "20 minutes a call, no limit
// a day"; only when both are 0 does it shrink to "no time limit".
std::string profile_minutes(const LevelProfile &profile) {
    const auto minutes = [](int count, const char *unit) {
        return count == 0 ? std::string("no limit ") + unit : std::to_string(count) + " minutes " + unit;
    };
    if (profile.minutes_per_call == 0 && profile.minutes_per_day == 0)
        return "no time limit";
    return minutes(profile.minutes_per_call, "a call") + ", " + minutes(profile.minutes_per_day, "a day");
}

std::vector<std::string> level_rights_lines(const HostConfig &config, const MenuSet *menus,
                                            const std::string &menu_problem, int level) {
    std::vector<std::string> lines;
    // The range shown is the profile's, not the level asked about: level 30 with profiles at 10
    // and 50 is reported as levels 10 to 49.
    const LevelProfile *profile = config.levels.profile_for(level);
    if (profile == nullptr)
        lines.push_back("profile:      none (level " + std::to_string(level) + " is below every profile): may not log on");
    else
        lines.push_back("profile:      " + harmless_text(profile->name, Encoding::Utf8) + " (levels " +
                        std::to_string(profile->level) + " to " + std::to_string(profile_top(config.levels, *profile)) +
                        "), " + (profile->logon ? profile_minutes(*profile) : "may not log on"));
    // Without menus one line takes the place of two, and the areas, which come from config, are
    // still listed.
    if (menus == nullptr) {
        lines.push_back("menus closed: not known: " + menu_problem);
    } else {
        std::vector<std::string> closed_menus, closed_keys;
        for (const Menu &menu : menus->menus) {
            if (!may_enter(menu, level)) {
                closed_menus.push_back(menu.name + " (level " + std::to_string(menu.level) + ")");
                continue;
            }
            // A key to a closed menu is closed with it; the keys listed are closed of their own.
            for (const MenuKey &key : menu.keys)
                if (level < key.level)
                    closed_keys.push_back(menu.name + " " + key.letter + " (level " + std::to_string(key.level) + ")");
        }
        lines.push_back("menus closed: " + joined(closed_menus));
        lines.push_back("keys closed:  " + joined(closed_keys));
    }
    std::vector<std::string> closed_areas;
    for (const MessageArea &area : config.areas) {
        // Each right is tested by itself, as an area may be open for reading and closed for
        // writing. Closed both ways, with levels 10 and 20, it shows "reading needs level 10,
        // writing needs level 20".
        const bool reads = may_read(area, level), writes = may_write(area, level);
        if (reads && writes)
            continue;
        closed_areas.push_back(std::to_string(area.number) + " " + harmless_text(area.name, Encoding::Utf8) + " (" +
                               (reads ? "" : "reading needs level " + std::to_string(area.read_level)) +
                               (!reads && !writes ? ", " : "") +
                               (writes ? "" : "writing needs level " + std::to_string(area.write_level)) + ")");
    }
    lines.push_back("areas closed: " + joined(closed_areas));
    return lines;
}

} // namespace pexhost

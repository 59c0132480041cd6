// `pexhost levels`: the access level profiles as the host read them from pexhost.ini (or the
// default table of a file without any), as a table for the sysop or as JSON for a program.
#include "pexhost/cli/Commands.h"
#include "pexhost/cli/LevelRights.h"
#include "pexhost/cli/SystemSetup.h"
#include "pexhost/screen/Screen.h"

#include <iomanip>
#include <iostream>

#include <nlohmann/json.hpp>

namespace pexhost {

namespace {

constexpr const char *levels_description =
    R"(Prints the access level profiles of pexhost.ini ([Level] sections) as the host reads
them: a caller has the highest profile at or below their level, and a caller below every
profile may not log on. A pexhost.ini without [Level] gets the default table: one profile,
"Caller", from level 1 up, without a time limit; level 0 (a ban) may not log on.
)";

// For the table only: 20 gives "20 min" and 0 "no limit", while the JSON carries the bare number,
// so a program has to know 0 as no limit.
std::string minutes(int count) { return count == 0 ? "no limit" : std::to_string(count) + " min"; }

// Returns 1 when the configuration cannot be loaded, otherwise 0, even for a table without
// profiles. The JSON branch returns before any of the table's text, so its output stays one
// parsable document.
int levels(const ParsedCommand &parsed) {
    std::string system_directory;
    HostConfig config;
    if (!load_config(parsed.value("sysdir"), "levels", system_directory, config))
        return 1;
    const LevelTable &table = config.levels;
    if (parsed.has("json")) {
        nlohmann::ordered_json document;
        document["source"] = config.levels_given ? "pexhost.ini" : "default";
        document["profiles"] = nlohmann::ordered_json::array();
        // A braced list of pairs that each start with a string becomes a JSON object, and
        // ordered_json keeps the keys in the order written. The name is converted because dump
        // throws on a string that is not valid UTF-8.
        for (const LevelProfile &profile : table.profiles())
            document["profiles"].push_back({{"level", profile.level},
                                            {"to", profile_top(table, profile)},
                                            {"name", cp437_to_utf8(profile.name)},
                                            {"minutes_per_call", profile.minutes_per_call},
                                            {"minutes_per_day", profile.minutes_per_day},
                                            {"logon", profile.logon}});
        std::cout << document.dump(2) << "\n";
        return 0;
    }
    if (!config.levels_given)
        std::cout << "(" << system_directory << "pexhost.ini has no [Level]: the default table)\n";
    // std::left stays in force for the rows below, but setw holds for one item only, so header and
    // rows both repeat the widths 14, 24, 11 and 11. Change them together.
    std::cout << std::left << std::setw(14) << "levels" << std::setw(24) << "profile" << std::setw(11) << "a call"
              << std::setw(11) << "a day"
              << "logon\n";
    for (const LevelProfile &profile : table.profiles()) {
        // Made one string first, so that setw pads the whole range, such as "10-49", and not just
        // its first number.
        const std::string range = std::to_string(profile.level) + "-" + std::to_string(profile_top(table, profile));
        std::cout << std::setw(14) << range << std::setw(24) << harmless_text(profile.name, Encoding::Utf8)
                  << std::setw(11) << minutes(profile.minutes_per_call) << std::setw(11)
                  << minutes(profile.minutes_per_day) << (profile.logon ? "yes" : "no") << "\n";
    }
    // Levels under the first profile get a line of their own: a table starting at 1 prints "below
    // 1". An empty table prints highest_level + 1, which takes in every level. A first profile at
    // 0 leaves nothing below it. The empty test must come before front().
    if (table.profiles().empty() || table.profiles().front().level > 0)
        std::cout << "below " << (table.profiles().empty() ? highest_level + 1 : table.profiles().front().level)
                  << ": no profile, no logon\n";
    return 0;
}

} // namespace

CommandSpec levels_command() {
    return {"levels",
            "",
            "the access level profiles of pexhost.ini",
            levels_description,
            {{"json", 0, nullptr, "print the profiles as JSON, for a program to read"}},
            levels};
}

} // namespace pexhost

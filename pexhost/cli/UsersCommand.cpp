// `pexhost user`: finds the user base through the system directory's pexhost.ini for the
// user commands (the commands themselves are UserCommand's).
#include "pexhost/cli/Commands.h"
#include "pexhost/cli/LevelRights.h"
#include "pexhost/cli/SystemSetup.h"
#include "pexhost/cli/UserCommand.h"
#include "pexhost/config/SystemFile.h"

#include <unistd.h>

namespace pexhost {

// The callback loads the configuration from --sysdir and copies what the user commands need into
// access; if loading fails, access is left untouched.
CommandSpec user_command() {
    return user_commands([](const ParsedCommand &parsed, UserBaseAccess &access) {
        std::string system_directory;
        HostConfig config;
        if (!load_config(parsed.value("sysdir"), "user", system_directory, config))
            return false;
        access.database_path = system_file(system_directory, config.user_base);
        // front() on an empty vector is undefined, so an empty list gives an empty default.
        access.default_language = config.languages.empty() ? "" : config.languages.front();
        access.languages = config.languages;
        access.password_input = STDIN_FILENO;
        access.name_hold_seconds = config.name_hold_seconds();
        access.new_user_level = static_cast<uint16_t>(config.new_user_level);
        access.new_user_expiry_level = static_cast<uint16_t>(config.new_user_expiry_level);
        // Both captures are copies because the originals are locals of the callback, gone once it
        // returns, while access keeps this function.
        access.level_rights = [config, system_directory](int level) {
            MenuSet menus;
            // The menu file is read only when rights are asked for; a failed read passes a null
            // menu set and its message on.
            const Status read = load_menus(system_file(system_directory, config.menu_file), menus);
            return level_rights_lines(config, read ? &menus : nullptr, read.message(), level);
        };
        return true;
    });
}

} // namespace pexhost

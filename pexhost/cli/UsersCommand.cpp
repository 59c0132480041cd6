// `pexhost user`: finds the user base through the system directory's pexhost.ini, then runs
// the user commands on it (the commands themselves are UserCommand's).
#include "pexhost/cli/Commands.h"
#include "pexhost/cli/SystemSetup.h"
#include "pexhost/cli/UserCommand.h"
#include "pexhost/session/Effects.h"

#include <unistd.h>

#include <iostream>

namespace pexhost {

int users_command(const std::vector<std::string> &all_args) {
    std::vector<std::string> args;
    std::optional<std::string> sysdir;
    for (std::size_t i = 0; i < all_args.size(); ++i) {
        if (all_args[i] == "--") {
            // The word after it is a NAME, whatever it looks like.
            args.push_back(all_args[i]);
            if (i + 1 < all_args.size())
                args.push_back(all_args[++i]);
            continue;
        }
        if (all_args[i] == "--sysdir" && i + 1 < all_args.size())
            sysdir = all_args[++i];
        else if (all_args[i].rfind("--sysdir=", 0) == 0)
            sysdir = all_args[i].substr(9);
        else
            args.push_back(all_args[i]);
    }
    // Help needs no system directory, and acts on nothing.
    if (asks_for_help(args))
        return run_user_command(args, "", std::cout, std::cerr);
    std::string system_directory;
    HostConfig config;
    if (!load_config(sysdir, "user", system_directory, config))
        return 1;
    const std::string default_language = config.languages.empty() ? "" : config.languages.front();
    return run_user_command(args, system_file(system_directory, config.user_base), default_language,
                            STDIN_FILENO, std::cout, std::cerr);
}

} // namespace pexhost

// The system directory and its pexhost.ini, as every sysop's command finds them.
#include "pexhost/cli/SystemSetup.h"

#include "pexhost/cli/Arguments.h"

#include <iostream>

namespace pexhost {

// Resolves the system directory first, because the path of pexhost.ini is built from it, then
// loads the configuration; if only the second step fails, the result is false although
// system_directory is already filled in.
bool load_config(const std::optional<std::string> &sysdir, const char *command, std::string &system_directory,
                 HostConfig &config) {
    std::string error;
    system_directory = resolve_system_directory(sysdir, error);
    if (system_directory.empty()) {
        std::cerr << "pexhost " << command << ": " << error << "\n";
        return false;
    }
    if (Status loaded = load_host_config(system_directory + "pexhost.ini", config); !loaded) {
        std::cerr << "pexhost " << command << ": " << loaded.message() << "\n";
        return false;
    }
    return true;
}

} // namespace pexhost

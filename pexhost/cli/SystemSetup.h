// What the sysop's commands share before they start: the system directory (from --sysdir
// or the working directory) and its pexhost.ini, with a message on standard error when
// either cannot be had.
#pragma once

#include "pexhost/config/HostConfig.h"

#include <optional>
#include <string>

namespace pexhost {

// Resolves the system directory and loads its pexhost.ini. On failure prints
// "pexhost COMMAND: reason" to standard error and returns false.
bool load_config(const std::optional<std::string> &sysdir, const char *command, std::string &system_directory,
                 HostConfig &config);

} // namespace pexhost

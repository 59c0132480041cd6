// What `pexhost serve` reads before it takes calls and again on SIGHUP: pexhost.ini and
// the menus, checked so that a listener never runs (or goes on) with a set-up that would
// fail its callers: every module of pexhost.ini must load, every menu must lead to a
// logoff, and, at start, the user base must open and the log must take a line.
#pragma once

#include <string>
#include <vector>

#include "pexhost/common/Status.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/menus/Menus.h"

namespace pexhost {

struct ServeSettings {
    HostConfig config;
    MenuSet menus;
};

// Reads pexhost.ini and its MenuFile from the system directory and checks them: the menus
// must lead to a logoff and each module must be found in the directories and pass the
// loader's checks (nothing of the module runs). On failure, settings is left as it was.
Status load_serve_settings(const std::string &system_directory, const std::vector<std::string> &module_directories,
                           ServeSettings &settings);

// The checks that only the start makes: the user base of the settings opens as a user
// base (a missing one is created, as every command does) and is its owner's alone (no bit
// for the group or others on it, its -wal or its -shm), TRASHCAN.CTL is missing or a file
// that can be read, and the log file takes a line.
Status check_serve_files(const std::string &system_directory, const HostConfig &config);

// Starts each module of pexhost.ini that is Required (the default) once, as a call on the
// system directory would, in a process of its own that is thrown away with everything the
// module did: nothing is written to the log, the user base or a message base, and no caller
// is on the line (a key the module waits for is a line closed in good order). A module
// that ends at its start, or does not finish it within 10 seconds, fails the start with
// what it showed the caller, since every caller would go without it.
Status check_required_modules(const std::string &system_directory, const std::vector<std::string> &module_directories,
                              const HostConfig &config);

} // namespace pexhost

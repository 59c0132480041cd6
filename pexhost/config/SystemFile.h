// Where the files that pexhost.ini names are: a path in the configuration is either absolute
// or relative to the system directory. Every room that opens such a file (the log, the user
// base, the menus, the message bases) joins it here.
#pragma once

#include <string>

namespace pexhost {

// A path in the system directory: absolute paths stay, relative ones are put under it.
// system_directory ends in '/'.
std::string system_file(const std::string &system_directory, const std::string &path);

} // namespace pexhost

// Joining a configured path with the system directory (see SystemFile.h).
#include "pexhost/config/SystemFile.h"

namespace pexhost {

std::string system_file(const std::string &system_directory, const std::string &path) {
    if (!path.empty() && path.front() == '/')
        return path;
    return system_directory + path;
}

} // namespace pexhost

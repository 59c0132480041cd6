// Reading the list of refused names: each line compared whole with the name, ASCII case
// ignored, the line's trailing blanks and CR dropped (files edited on DOS keep their CRs).
#include "pexhost/users/RefusedNames.h"

#include "pexhost/common/AsciiCase.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace pexhost {
namespace {

std::string_view without_trailing_blanks(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

} // namespace

Status find_refused_name(const std::string &trashcan_path, std::string_view name, bool &refused) {
    refused = false;
    struct stat info {};
    if (stat(trashcan_path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return Status::success();
        return Status::failure(trashcan_path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode))
        return Status::failure(trashcan_path + ": is a directory, not a list of names");
    std::ifstream file(trashcan_path, std::ios::binary);
    if (!file) {
        const int error = errno;
        return Status::failure(trashcan_path + ": " +
                               (error != 0 ? std::strerror(error) : "cannot be opened"));
    }
    // A name never ends in a blank, so the name needs no trimming of its own; an empty name
    // is never on the list, whatever empty lines the file has.
    if (name.empty())
        return Status::success();
    for (std::string line; std::getline(file, line);) {
        if (equal_ignoring_case(without_trailing_blanks(line), name)) {
            refused = true;
            return Status::success();
        }
    }
    if (file.bad())
        return Status::failure(trashcan_path + ": read error");
    return Status::success();
}

bool is_refused_name(const std::string &trashcan_path, std::string_view name) {
    bool refused = false;
    if (!find_refused_name(trashcan_path, name, refused))
        return true;
    return refused;
}

} // namespace pexhost

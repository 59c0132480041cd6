// Reading the list of refused names: each line compared whole with the name by their name
// keys (UserName.h), so case, blanks around and between the words, a CR left by a DOS
// editor and bytes that only look like blanks make no difference. The modules write the
// file in CP437; a sysop's editor may write UTF-8, with a byte-order mark: each line is read
// by the rule for text of unknown encoding (CodePage437.h).
#include "pexhost/users/RefusedNames.h"

#include "pexhost/text/CodePage437.h"
#include "pexhost/users/UserName.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace pexhost {

std::string refused_key(std::string_view line) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (line.starts_with(byte_order_mark))
        line.remove_prefix(byte_order_mark.size());
    return name_key(cp437_from_either(line));
}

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
    // An empty name is never on the list, whatever empty lines the file has.
    const std::string key = name_key(name);
    if (key.empty())
        return Status::success();
    for (std::string line; std::getline(file, line);) {
        if (refused_key(line) == key) {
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

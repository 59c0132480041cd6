// The argument reader and the lookups every command needs.
#include "pexhost/cli/Arguments.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace pexhost {

Arguments::Arguments(const std::vector<std::string> &args,
                     const std::set<std::string> &value_options,
                     const std::set<std::string> &flag_options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            words_.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::optional<std::string> inline_value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            inline_value = name.substr(equals + 1);
            name.erase(equals);
        }
        if (flag_options.count(name) != 0 && !inline_value) {
            values_.emplace(name, "");
        } else if (value_options.count(name) != 0) {
            if (inline_value) {
                values_.emplace(name, *inline_value);
            } else if (i + 1 < args.size()) {
                values_.emplace(name, args[++i]);
            } else if (error_.empty()) {
                error_ = "--" + name + " needs a value";
            }
        } else if (error_.empty()) {
            error_ = "unknown option --" + name;
        }
    }
}

std::optional<std::string> Arguments::value(const std::string &name) const {
    auto found = values_.equal_range(name);
    if (found.first == found.second)
        return std::nullopt;
    return std::prev(found.second)->second;
}

std::vector<std::string> Arguments::all(const std::string &name) const {
    std::vector<std::string> found;
    for (auto [it, end] = values_.equal_range(name); it != end; ++it)
        found.push_back(it->second);
    return found;
}

std::string resolve_system_directory(const std::optional<std::string> &given, std::string &error) {
    namespace fs = std::filesystem;
    std::string directory;
    if (given)
        directory = *given;
    else if (const char *from_environment = std::getenv("PEXHOST_SYSDIR"))
        directory = from_environment;
    else
        directory = ".";
    std::error_code problem;
    const fs::path absolute = fs::canonical(directory, problem);
    if (problem || !fs::is_directory(absolute)) {
        error = "the system directory " + directory + " is not a directory" +
                (problem ? ": " + problem.message() : std::string());
        return {};
    }
    std::string result = absolute.string();
    if (result.back() != '/')
        result += '/';
    return result;
}

std::string program_directory() {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return ".";
    return std::filesystem::path(std::string(self, static_cast<std::size_t>(length)))
        .parent_path()
        .string();
}

} // namespace pexhost

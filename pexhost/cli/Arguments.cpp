// The system directory and pexhost's own directories, as the commands look for them.
#include "pexhost/cli/Arguments.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#if !defined(QUENLOW_MODULES_FROM_BIN) || !defined(QUENLOW_DATA_FROM_BIN)
#error "the installed directories relative to the program's come from the build"
#endif

namespace pexhost {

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

std::vector<std::string> default_module_directories() {
    const std::string here = program_directory();
    return {here, (std::filesystem::path(here) / QUENLOW_MODULES_FROM_BIN).lexically_normal().string()};
}

std::string installed_data_directory() {
    return (std::filesystem::path(program_directory()) / QUENLOW_DATA_FROM_BIN).lexically_normal().string();
}

} // namespace pexhost

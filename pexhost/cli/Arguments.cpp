// The system directory and pexhost's own directories, as the commands look for them.
#include "pexhost/cli/Arguments.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>

#if !defined(QUENLOW_MODULES_FROM_BIN) || !defined(QUENLOW_DATA_FROM_BIN)
#error "the installed directories relative to the program's come from the build"
#endif

namespace pexhost {

// Settles the directory in three steps: the name is chosen, made canonical, and the process takes
// the owner's identity. The last step comes before the return, so a command that gets a path back
// opens files there under the final user id.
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
    // canonical follows links and fails when the path does not exist; with the error_code it
    // reports that instead of throwing. problem is tested first, because absolute is empty after a
    // failure.
    const fs::path absolute = fs::canonical(directory, problem);
    if (problem || !fs::is_directory(absolute)) {
        error = "the system directory " + directory + " is not a directory" +
                (problem ? ": " + problem.message() : std::string());
        return {};
    }
    std::string result = absolute.string();
    // canonical leaves no slash at the end except for the root itself: "/srv/bbs" becomes
    // "/srv/bbs/", while "/" stays as it is.
    if (result.back() != '/')
        result += '/';
    if (!become_directory_owner(result, error))
        return {};
    return result;
}

bool become_directory_owner(const std::string &directory, std::string &error) {
    if (::geteuid() != 0)
        return true;
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        error = "cannot look at " + directory + ": " + std::strerror(errno);
        return false;
    }
    if (info.st_uid == 0)
        return true;
    const passwd *owner = ::getpwuid(info.st_uid);
    const std::string name = owner != nullptr ? owner->pw_name : std::to_string(info.st_uid);
    const gid_t group = owner != nullptr ? owner->pw_gid : info.st_gid;
    // The order matters: the supplementary groups and the group id can only be set while the
    // process is still root, so setuid comes last. Without a password entry the list is emptied,
    // so that root's own groups are not kept.
    const bool groups_set = owner != nullptr ? ::initgroups(owner->pw_name, group) == 0 : ::setgroups(0, nullptr) == 0;
    const bool changed = groups_set && ::setgid(group) == 0 && ::setuid(info.st_uid) == 0;
    // setuid as root drops every id for good: a way back would mean the change did not hold.
    if (!changed || ::getuid() != info.st_uid || ::geteuid() != info.st_uid || ::setuid(0) == 0) {
        error = "run as root on " + directory + ", which belongs to " + name + ", and could not become " + name +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()) + "; run it as " + name +
                " (runuser -u " + name + " -- pexhost ...)";
        return false;
    }
    return true;
}

std::string program_directory() {
    char self[4096] = {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return ".";
    return std::filesystem::path(std::string(self, static_cast<std::size_t>(length))).parent_path().string();
}

std::vector<std::string> default_module_directories() {
    const std::string here = program_directory();
    // lexically_normal folds any ".." in the text alone, so the directory need not exist.
    return {here, (std::filesystem::path(here) / QUENLOW_MODULES_FROM_BIN).lexically_normal().string()};
}

std::string installed_data_directory() {
    return (std::filesystem::path(program_directory()) / QUENLOW_DATA_FROM_BIN).lexically_normal().string();
}

} // namespace pexhost

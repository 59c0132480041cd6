// Loading and checking the listener's settings. A module is opened with the loader's own
// checks and closed again at once, so a missing or damaged module stops the start (or the
// reload) instead of leaving every caller without it.
#include "pexhost/node/ServeSettings.h"

#include "pexhost/loader/ModuleLoader.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/session/Effects.h"
#include "pexhost/users/UserStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pexhost {

Status load_serve_settings(const std::string &system_directory,
                           const std::vector<std::string> &module_directories, ServeSettings &settings) {
    ServeSettings loaded;
    const std::string ini_path = system_directory + "pexhost.ini";
    if (Status read = load_host_config(ini_path, loaded.config); !read)
        return read;
    const std::string menu_path = system_file(system_directory, loaded.config.menu_file);
    if (Status read = load_menus(menu_path, loaded.menus); !read)
        return read;
    if (Status exits = check_menu_exits(loaded.menus, menu_path); !exits)
        return exits;
    for (const ModuleLoad &module : loaded.config.modules) {
        std::string path;
        std::unique_ptr<LoadedModule> opened;
        Status found = find_module(module.name, module_directories, path);
        if (found)
            found = open_module(module.name, path, opened);
        if (!found)
            return Status::failure(ini_path + ": module " + module.name + " cannot be loaded: " + found.message());
    }
    settings = std::move(loaded);
    return Status::success();
}

namespace {

// The user base holds every caller's password hash: only its owner (the service's user) may
// read it, as sshd asks of a private key. SQLite gives its write-ahead log and index the base's
// mode, so those are checked too, where they are.
Status check_user_base_mode(const std::string &path) {
    for (const std::string &file : {path, path + "-wal", path + "-shm"}) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0)
            continue;
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return Status::failure(file + ": the user base holds the password hashes and is open to others than its "
                                          "owner (mode " + mode + "); chmod 600 " + file);
        }
    }
    return Status::success();
}

// TRASHCAN.CTL may be missing (nobody is refused) but, if there, must be a file the login can
// read: a folder or a device in its place would turn every caller away at the login.
Status check_refusal_list(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? Status::success()
                               : Status::failure(path + ": cannot be read: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return Status::failure(path + ": the list of refused names is not a file; every caller would be refused");
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return Status::failure(path + ": cannot be read: " + std::strerror(errno));
    ::close(file);
    return Status::success();
}

} // namespace

Status check_serve_files(const std::string &system_directory, const HostConfig &config) {
    const std::string user_base = system_file(system_directory, config.user_base);
    std::unique_ptr<UserStore> users;
    if (Status opened = UserStore::open(user_base, users); !opened)
        return opened;
    if (Status private_base = check_user_base_mode(user_base); !private_base)
        return private_base;
    if (Status list = check_refusal_list(system_directory + "TRASHCAN.CTL"); !list)
        return list;
    LogFile log(system_file(system_directory, config.log_file));
    log.set_lock_wait(std::chrono::milliseconds(0));
    if (Status written = log.append(0, "pexhost serve starting on " + system_directory); !written)
        return written;
    return Status::success();
}

} // namespace pexhost

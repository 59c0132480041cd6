// Loading and checking the listener's settings. A module is opened with the loader's own
// checks and closed again at once, so a missing or damaged module stops the start (or the
// reload) instead of leaving every caller without it.
#include "pexhost/node/ServeSettings.h"

#include "pexhost/loader/ModuleLoader.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/users/UserStore.h"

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

Status check_serve_files(const std::string &system_directory, const HostConfig &config) {
    std::unique_ptr<UserStore> users;
    if (Status opened = UserStore::open(system_file(system_directory, config.user_base), users); !opened)
        return opened;
    LogFile log(system_file(system_directory, config.log_file));
    log.set_lock_wait(std::chrono::milliseconds(0));
    if (Status written = log.append(0, "pexhost serve starting on " + system_directory); !written)
        return written;
    return Status::success();
}

} // namespace pexhost

// Loading the SSH side: the table linked into the program, or pexhost-ssh.so by a path made
// from /proc/self/exe alone.
#include "pexhost/ssh/SshSide.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

// Defined only where the table is linked in (pexhost-ssh.so itself, and the tests).
extern "C" const pexhost::SshSide *pexhost_ssh_side() __attribute__((weak));

namespace pexhost {

namespace {

#ifndef QUENLOW_MODULES_FROM_BIN
#error "QUENLOW_MODULES_FROM_BIN must say where the installed modules are, from the program's folder"
#endif

std::filesystem::path program_folder() {
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return {};
    return std::filesystem::path(std::string(self, static_cast<std::size_t>(length))).parent_path();
}

using SideEntry = const SshSide *(*)();

Status load_side(const SshSide *&side) {
    if (pexhost_ssh_side != nullptr) {
        side = pexhost_ssh_side();
        return Status::success();
    }
    const std::filesystem::path here = program_folder();
    if (here.empty())
        return Status::failure("the SSH side cannot be found: /proc/self/exe cannot be read");
    std::string tried;
    const auto note = [&tried](const std::string &why) { tried += (tried.empty() ? "" : "; ") + why; };
    for (const std::filesystem::path &folder : {here, (here / QUENLOW_MODULES_FROM_BIN).lexically_normal()}) {
        const std::string path = (folder / ssh_side_file).string();
        std::error_code missing;
        if (!std::filesystem::exists(path, missing)) {
            note(path + " is not there");
            continue;
        }
        // Loaded for the rest of the process: the host keys and callers it makes point into it.
        void *object = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (object == nullptr) {
            const char *why = dlerror();
            note(why != nullptr ? why : path + " does not load");
            continue;
        }
        const auto entry = reinterpret_cast<SideEntry>(dlsym(object, ssh_side_symbol));
        if (entry == nullptr) {
            note(path + " has no " + ssh_side_symbol);
            dlclose(object);
            continue;
        }
        side = entry();
        return Status::success();
    }
    return Status::failure("the SSH side (" + std::string(ssh_side_file) + ") cannot be loaded: " + tried);
}

} // namespace

Status ssh_side(const SshSide *&side) {
    static const SshSide *loaded = nullptr;
    static Status status = load_side(loaded);
    side = loaded;
    return status;
}

} // namespace pexhost

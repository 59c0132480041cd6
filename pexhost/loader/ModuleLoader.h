// Finds, checks and loads PEX modules, and unloads them again. A module is a shared object
// named NAME.PEX that exports one PexHeader as `pex_header`; the loader refuses anything
// else with a message that names the file and the reason, and undoes a failed load whole.
#pragma once

#include "pex/pex.h"
#include "pexhost/common/Status.h"

#include <memory>
#include <string>
#include <vector>

namespace pexhost {

// One module in memory. Unloading (the destructor) closes the shared object.
class LoadedModule {
public:
    LoadedModule(std::string name, std::string path, void *handle, PexHeader *header);
    ~LoadedModule();
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    const std::string &name() const { return name_; }
    const std::string &path() const { return path_; }
    PexHeader *header() const { return header_; }

private:
    std::string name_;
    std::string path_;
    void *handle_;
    PexHeader *header_;
};

// The file name a module name stands for: "quenlow" -> "QUENLOW.PEX". A name that holds a
// '/' is a path and is used as it is.
std::string module_file_name(const std::string &name);

// Looks for the module in each directory in turn; path receives the first file found.
Status find_module(const std::string &name, const std::vector<std::string> &directories, std::string &path);

// Opens the file and checks it: an ELF shared object, a `pex_header` symbol, the magic and
// the ABI version. Nothing of the module runs.
Status open_module(const std::string &name, const std::string &path, std::unique_ptr<LoadedModule> &module);

} // namespace pexhost

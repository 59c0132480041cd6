// dlopen-based loading. The checks run in the order in which a wrong file would fail them,
// so the message names the first thing that is wrong: missing, not an ELF shared object,
// not loadable, no `pex_header`, wrong magic, wrong ABI version.
#include "pexhost/loader/ModuleLoader.h"

#include "pexhost/common/AsciiCase.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pexhost {

// find_module turns a name into a path, and open_module turns that path into a LoadedModule, which
// from then on owns the dlopen handle. The file's first bytes are checked before dlopen, the
// header only after it, because its address comes from dlsym. That header lies inside the shared
// object, so a pointer to it is good only while the LoadedModule lives.
LoadedModule::LoadedModule(std::string name, std::string path, void *handle, PexHeader *header)
    : name_(std::move(name)), path_(std::move(path)), handle_(handle), header_(header) {}

LoadedModule::~LoadedModule() {
    if (handle_ != nullptr)
        dlclose(handle_);
}

std::string module_file_name(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    std::string file = ascii_uppered(name);
    // The name is in upper case by now, so "quenlow.pex" keeps its one extension. The length test
    // comes first because size() - 4 would wrap round for a shorter name; "pex" becomes "PEX.PEX".
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".PEX") != 0)
        file += ".PEX";
    return file;
}

Status find_module(const std::string &name, const std::vector<std::string> &directories, std::string &path) {
    const std::string file = module_file_name(name);
    // A path is handed back without a look at the disk; if nothing is there,
    // check_elf_shared_object reports it.
    if (file.find('/') != std::string::npos) {
        path = file;
        return Status::success();
    }
    std::string looked;
    for (const auto &directory : directories) {
        if (directory.empty())
            continue;
        std::string candidate = directory;
        if (candidate.back() != '/')
            candidate += '/';
        candidate += file;
        struct stat info {};
        // A directory of that name does not end the search; the next one is tried.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            path = candidate;
            return Status::success();
        }
        looked += looked.empty() ? "" : ", ";
        looked += directory;
    }
    return Status::failure("module " + name + ": no file " + file + " in " +
                           (looked.empty() ? std::string("any module directory") : looked));
}

namespace {

Status check_elf_shared_object(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Status::failure(path + ": cannot open: " + std::strerror(errno));
    unsigned char head[18] = {};
    in.read(reinterpret_cast<char *>(head), sizeof head);
    if (in.gcount() < static_cast<std::streamsize>(sizeof head) || head[0] != 0x7F || head[1] != 'E' ||
        head[2] != 'L' || head[3] != 'F')
        return Status::failure(path + ": not a module file (not an ELF shared object)");
    // Byte 5 gives the byte order of the type field at bytes 16 and 17: 03 00 is read as 3 in a
    // little-endian file, 00 03 in a big-endian one.
    const unsigned type = head[5] == 2 ? (head[16] << 8 | head[17]) : (head[17] << 8 | head[16]);
    if (type != 3 /* ET_DYN */)
        return Status::failure(path + ": not a module file (an ELF file, but not a shared object)");
    return Status::success();
}

} // namespace

Status open_module(const std::string &name, const std::string &path, std::unique_ptr<LoadedModule> &module) {
    if (Status elf = check_elf_shared_object(path); !elf)
        return elf;
    dlerror();
    // RTLD_NOW makes an unresolved function fail here, not at its first call; RTLD_LOCAL keeps one
    // module's symbols from resolving another's.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        return Status::failure(path + ": cannot be loaded: " + (why ? why : "unknown reason"));
    }
    // The reason is a finished string before dlclose runs, so nothing in it points into the
    // unloaded module.
    auto refuse = [&](const std::string &why) {
        dlclose(handle);
        return Status::failure(path + ": " + why);
    };
    auto *header = static_cast<PexHeader *>(dlsym(handle, PEX_HEADER_SYMBOL));
    if (header == nullptr)
        return refuse("no symbol " PEX_HEADER_SYMBOL " (not a PEX module)");
    const char magic[PEX_MAGIC_SIZE] = PEX_MAGIC_INITIALIZER;
    if (std::memcmp(header->magic, magic, PEX_MAGIC_SIZE) != 0)
        return refuse("wrong magic in " PEX_HEADER_SYMBOL " (not a PEX module)");
    if (header->abi_version != PEX_ABI_VERSION)
        return refuse("ABI version " + std::to_string(header->abi_version) + ", this host speaks version " +
                      std::to_string(PEX_ABI_VERSION));
    if (header->entry == nullptr)
        return refuse("no entry routine in " PEX_HEADER_SYMBOL);
    // Set only on success; a LoadedModule already held there is destroyed, which closes its
    // handle.
    module = std::make_unique<LoadedModule>(name, path, handle, header);
    return Status::success();
}

} // namespace pexhost

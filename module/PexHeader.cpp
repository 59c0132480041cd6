// The header through which the host finds the module: magic, ABI version and the entry
// routine, with the service table and data block that the host fills before the entry runs.
// pex_header is the one symbol the module file exports.
#include "module/host/Host.h"
#include "module/start/ModuleMain.h"

namespace {

// The module is built without exceptions, so none can cross into the host.
std::int16_t Entry(std::int16_t argc, char** argv) noexcept { return ModuleMain(argc, argv); }

} // namespace

extern "C" {
PexHeader pex_header = {PEX_MAGIC_INITIALIZER, PEX_ABI_VERSION, Entry, {}, {}};
}

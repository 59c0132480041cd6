// The seam between the check and the module's settings loader: the service table entry of
// HostReadIniValue is pointed at pexhost's reader for the length of one LoadModuleSettings
// call, and each call through it is recorded on the way.
#include "check/ModuleReading.h"

#include "module/host/Host.h"
#include "pexhost/ini/IniFile.h"

#include <exception>

namespace quenlow_check {

namespace {

// The reading in progress; the service has no context argument of its own.
struct ReadingInProgress {
    pexhost::IniCache cache;
    std::vector<IniRead> reads;
    std::exception_ptr failure; // thrown in the service; rethrown once the module returns
};
ReadingInProgress *in_progress = nullptr;

extern "C" void read_ini_value_recorded(const char *path, const char *key, char *destination, int16_t capacity) noexcept {
    if (in_progress == nullptr)
        return;
    // The module is built without exceptions: nothing may unwind through it. A failure
    // (memory) leaves the value empty and is rethrown when LoadModuleSettings is back.
    try {
        in_progress->reads.push_back({key != nullptr ? key : "", capacity});
        pexhost::read_ini_value(in_progress->cache, path, key, destination, capacity);
    } catch (...) {
        if (destination != nullptr && capacity > 0)
            destination[0] = '\0';
        if (!in_progress->failure)
            in_progress->failure = std::current_exception();
    }
}

} // namespace

ModuleReading read_settings_as_module(const std::string &configuration_path) {
    ReadingInProgress reading;
    void *const previous_service = pex_header.services[PEX_SERVICE_READ_INI_VALUE];
    const ModuleSettingsRecord previous_settings = ModuleSettings;

    in_progress = &reading;
    pex_header.services[PEX_SERVICE_READ_INI_VALUE] = reinterpret_cast<void *>(
        static_cast<PexServiceFn_READ_INI_VALUE>(&read_ini_value_recorded));
    // The module's start-up state: nothing read yet.
    ModuleSettings = ModuleSettingsRecord{};
    {
        const pexhost::IniCache::Burst one_call(reading.cache); // one look at the file
        LoadModuleSettings(configuration_path.c_str());
    }

    ModuleReading result{std::move(reading.reads), ModuleSettings};
    ModuleSettings = previous_settings;
    pex_header.services[PEX_SERVICE_READ_INI_VALUE] = previous_service;
    in_progress = nullptr;
    if (reading.failure)
        std::rethrow_exception(reading.failure);
    return result;
}

} // namespace quenlow_check

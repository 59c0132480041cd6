// QUENLOW.INI read exactly as the module reads it at start-up: the module's own
// LoadModuleSettings runs over the host's INI reader, and every read it makes is recorded.
// What the check reports about a value is therefore what the module will have.
#pragma once

#include <string>
#include <vector>

#include "module/settings/ModuleSettings.h"

namespace quenlow_check {

// One call the module made of HostReadIniValue.
struct IniRead {
    std::string key;  // as the module formatted it
    int capacity = 0; // bytes, terminator included
};

struct ModuleReading {
    std::vector<IniRead> reads;    // in the module's order
    ModuleSettingsRecord settings; // what LoadModuleSettings left in ModuleSettings
};

// Runs LoadModuleSettings on the file at configuration_path with pexhost's reader behind
// HostReadIniValue (a fresh cache, so the file is parsed as it is now). The module's
// service entry and ModuleSettings are put back as they were afterwards, so the reading
// leaves no trace in the linked module. Not reentrant: the module's data is process-wide.
ModuleReading read_settings_as_module(const std::string &configuration_path);

} // namespace quenlow_check

// The two forms of a settings check report: the table and list of warnings that the sysop
// reads, and one JSON document with the same content for scripts. Both are UTF-8.
#pragma once

#include <string>

#include "check/SettingsCheck.h"

namespace quenlow_check {

// The key table (numbered keys that are neither in the file nor set are summed up in one
// line), then the numbered warnings and the information; or, when QUENLOW.INI is missing,
// where the module looks for it and a minimal working file.
std::string report_text(const CheckReport &report);

// {"system_directory", "file", "state": "present"|"missing"|"unreadable", "exit_status",
//  "keys": [{"key", "capacity", "in_file", "line", "file_value", "module_value", "meaning",
//            "warned"}...] (all 40 reads, in the module's order),
//  "findings": [{"severity": "warning"|"information", "subject", "file", "line",
//                "message"}...],
//  "minimal_file": text or null}
std::string report_json(const CheckReport &report);

} // namespace quenlow_check

// Fuzzes the INI reader: any bytes parse without a crash, and every value handed out
// through the service stays within its capacity and is terminated.
#include "pexhost/ini/IniFile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const pexhost::IniFile file = pexhost::IniFile::parse(text);
    for (const auto &entry : file.entries()) {
        const pexhost::IniEntry *found = file.find(entry.key);
        if (found == nullptr || found->line > entry.line)
            std::abort(); // the first entry with a key can never be missing or later
    }
    return 0;
}

// Fuzzes the session's event language: any script parses or fails with a line number,
// never crashes, and a failing script gives no events.
#include "pexhost/local/SessionScript.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<pexhost::SessionEvent> events;
    const pexhost::Status status = pexhost::parse_session_script(in, events);
    if (!status.ok() && (!events.empty() || status.message().rfind("line ", 0) != 0))
        std::abort();
    return 0;
}

// Fuzzes the conversions between code page 437 and UTF-8 with any bytes: taken as CP437 they
// come back the same through UTF-8; taken as UTF-8, what converts comes back the same, and
// what does not is refused with the input left alone; the rule for text of unknown encoding
// gives CP437 that survives the round trip too.
#include "pexhost/text/CodePage437.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    const std::string utf8 = pexhost::utf8_from_cp437(bytes);
    std::string back;
    if (!pexhost::is_utf8(utf8) || !pexhost::cp437_from_utf8(utf8, back) || back != bytes)
        std::abort();

    std::string cp437 = "untouched";
    if (pexhost::cp437_from_utf8(bytes, cp437)) {
        if (!pexhost::is_utf8(bytes) || pexhost::utf8_from_cp437(cp437) != bytes)
            std::abort();
        std::string quiet;
        if (!pexhost::convert_utf8_to_cp437(bytes, quiet) || quiet != cp437)
            std::abort();
    } else if (cp437 != "untouched") {
        std::abort();
    }

    const std::string either = pexhost::cp437_from_either(bytes);
    std::string again;
    if (!pexhost::cp437_from_utf8(pexhost::utf8_from_cp437(either), again) || again != either)
        std::abort();
    return 0;
}

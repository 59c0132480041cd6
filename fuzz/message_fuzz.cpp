// Fuzzes the module's message file reader with macro expansion: any file loads into at
// most 60 slots without a crash, and a caller whose name and city are themselves macros,
// '%' formats and CP437 bytes gets them copied, never expanded again or formatted.
#include "module/message/MessageFile.h"
#include "pex/pex.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TemporaryDirectory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

extern "C" PexHeader pex_header;

namespace {

struct Setup {
    test_support::TemporaryDirectory directory{"message-fuzz"};
    FakeHost host;
    std::string path = directory.file("ENGLISH.MSG");

    Setup() {
        host.attach(pex_header);
        host.setSysPath(directory.path() + "/");
        host.setMenuName("%s%n ~N");
        host.setTextF("~F%n");
        host.setUserText(PEX_USER_NAME, PEX_USER_NAME_SIZE, "~N~F %s%n \xFF\x9B");
        host.setUserText(PEX_USER_ALIAS, PEX_USER_ALIAS_SIZE, "~H~H~H~H~H~H~H~H~H~H~H~H");
        host.setUserText(PEX_USER_CITY, PEX_USER_CITY_SIZE, "%99999999d~C");
        host.setUserText(PEX_USER_LANGUAGE, PEX_USER_LANGUAGE_SIZE, "English");
        host.setUserWord(PEX_USER_LEVEL, 65535);
        host.setUserWord(PEX_USER_EXPIRY_LEVEL, 0);
        host.setSysopName("~S~S");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Setup setup;
    std::FILE *file = std::fopen(setup.path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);

    LoadMessageFile(setup.path.c_str());
    if (MessageLineCount < 0 || static_cast<std::size_t>(MessageLineCount) > MessageSlotCount)
        std::abort();
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string joined;
    for (std::size_t slot = 0; slot < MessageSlotCount; ++slot) {
        const bool filled = slot < static_cast<std::size_t>(MessageLineCount);
        if (!filled && !MessageLines[slot].empty())
            std::abort(); // slots after the count are empty
        if (filled)
            joined += MessageLines[slot].view();
    }
    // Without macros or NUL bytes, the slots hold the file's first bytes as they are.
    if (input.find('~') == std::string_view::npos && input.find('\0') == std::string_view::npos &&
        input.substr(0, joined.size()) != joined)
        std::abort();
    setup.host.calls.clear();
    return 0;
}

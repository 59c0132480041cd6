// The module's start: decide whether there is anything to do, warn the caller when
// QUENLOW.INI is missing, read the settings and install the two handlers, key handler first.
// Start-up uses no heap: its buffers are fixed texts on the stack.
#include "module/start/ModuleMain.h"

#include <string_view>

#include <unistd.h>

#include "module/handlers/OnCarrierLost.h"
#include "module/handlers/OnSysopKey.h"
#include "module/host/Host.h"
#include "module/settings/ModuleSettings.h"
#include "module/settings/Version.h"
#include "module/text/FixedText.h"

namespace {

constexpr std::uint8_t ColourPlain = 0x07;  // light grey: the fixed words
constexpr std::uint8_t ColourBright = 0x0F; // bright white: the words to be noticed

bool FileExists(const char* path) { return access(path, F_OK) == 0; }

} // namespace

std::int16_t ModuleMain(std::int16_t argc, char** argv) {
    if (argc >= 2 && argv != nullptr && argv[1] != nullptr) {
        const std::string_view first = argv[1];
        if (first == "off" || first == "OFF")
            return ResultDone;
    }

    // The system directory ends in a separator; none is added. A path longer than the
    // platform can name cannot exist, so it counts as missing rather than being cut into
    // the name of some other file.
    PathText configurationPath;
    const bool whole = configurationPath.assign(HostSysPath()) && configurationPath.append("QUENLOW.INI");

    if (!whole || !FileExists(configurationPath.c_str())) {
        ShowInstallWarning();
        HostPrint("The file ");
        HostSetColor(ColourBright);
        HostPrint("%s", configurationPath.c_str());
        HostSetColor(ColourPlain);
        HostPrint(" has not been found.\n\n");
        WaitForEnter();
        HostPrint("\f");
        return ResultDone;
    }

    LoadModuleSettings(configurationPath.c_str());
    if (ModuleSettings.LocalHangUp == 0) {
        HostInstallHandler(HandlerKindKey, OnSysopKey, HostModuleContext());
    }
    HostInstallHandler(HandlerKindCarrier, OnCarrierLost, HostModuleContext());
    return ResultStayLoaded;
}

void ShowInstallWarning() {
    HostSetColor(ColourBright);
    HostPrint("\nQuenlow %s", ModuleVersion);
    HostSetColor(ColourPlain);
    HostPrint(" \xC4\xC4 ");
    HostSetColor(ColourBright);
    HostPrint("Keeps callers from dropping carrier to dodge the rules");
    HostSetColor(ColourPlain);
    HostPrint("\n\nWarning! The Sysop installed this PEX incorrect.\n");
}

void WaitForEnter() {
    HostSetColor(ColourPlain);
    HostPrint("Press [");
    HostSetColor(ColourBright);
    HostPrint("ENTER");
    HostSetColor(ColourPlain);
    HostPrint("] to continue.");
    const char key = HostWaitKey("\r");
    HostKeyOut(static_cast<std::int16_t>(key));
}

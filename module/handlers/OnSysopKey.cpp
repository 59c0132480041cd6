// The sysop-key handler: withdraw, log, hang up, in that order, on every Alt-H.
// Nothing installs the carrier-loss handler again afterwards.
#include "module/handlers/OnSysopKey.h"

#include "module/handlers/OnCarrierLost.h"
#include "module/host/Host.h"
#include "module/settings/ModuleSettings.h"
#include "module/settings/Version.h"

std::int16_t OnSysopKey(std::uint16_t key) noexcept {
    if (key != KeyCodeAltH)
        return 0;
    HostRemoveHandler(HandlerKindCarrier, OnCarrierLost, HostModuleContext());
    if (ModuleSettings.LogToPB == 1) {
        HostLog(HostLogKindNormal, "Vardell %s \xFE Sysop pressed [ALT][H] in %s!", ModuleVersion, HostMenuName());
    }
    HostHangUp();
    return 1;
}

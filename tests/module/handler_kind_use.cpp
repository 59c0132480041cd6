// Installs and removes handlers through the module's host routines, as a module does. Built
// as it is, every handler goes under its own kind and the file must compile; built with
// HANDLER_KIND_MISTAKE set to one of the numbered mistakes, it must not.
#include "module/host/Host.h"

std::int16_t OnKey(std::uint16_t key) noexcept { return key == KeyCodeAltH ? 1 : 0; }
std::int16_t OnCarrier() noexcept { return 1; }

void InstallAndRemove() {
#if !defined(HANDLER_KIND_MISTAKE)
    HostInstallHandler(HandlerKindKey, OnKey, HostModuleContext());
    HostInstallHandler(HandlerKindCarrier, OnCarrier, HostModuleContext());
    HostRemoveHandler(HandlerKindKey, OnKey, HostModuleContext());
    HostRemoveHandler(HandlerKindCarrier, OnCarrier, HostModuleContext());
#elif HANDLER_KIND_MISTAKE == 1 // a key routine under the carrier kind
    HostInstallHandler(HandlerKindCarrier, OnKey, HostModuleContext());
#elif HANDLER_KIND_MISTAKE == 2 // a carrier routine under the key kind
    HostInstallHandler(HandlerKindKey, OnCarrier, HostModuleContext());
#elif HANDLER_KIND_MISTAKE == 3 // the removal of a key routine under the carrier kind
    HostRemoveHandler(HandlerKindCarrier, OnKey, HostModuleContext());
#elif HANDLER_KIND_MISTAKE == 4 // the kind as a bare number
    HostInstallHandler(PEX_HANDLER_KIND_KEY, OnKey, HostModuleContext());
#endif
}

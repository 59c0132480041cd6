// The handler of the sysop's keys. On Alt-H it withdraws the carrier-loss handler, so the
// hang-up that follows is not taken for a dropped carrier, logs if configured and hangs up.
#ifndef QUENLOW_MODULE_HANDLERS_ONSYSOPKEY_H
#define QUENLOW_MODULE_HANDLERS_ONSYSOPKEY_H

#include <cstdint>

// key is a PC BIOS code (scan code high, character low). 1 for Alt-H, which it acted on;
// 0 for any other key, which it leaves to the host untouched.
std::int16_t OnSysopKey(std::uint16_t key) noexcept;

#endif // QUENLOW_MODULE_HANDLERS_ONSYSOPKEY_H

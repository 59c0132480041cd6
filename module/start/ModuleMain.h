// Start-up of the module: the routine the host runs once, and its two screens.
// ModuleMain ends with 0 (nothing installed, the module may go) or -1 (the handlers are
// installed and the module must stay loaded).
#ifndef QUENLOW_MODULE_START_MODULEMAIN_H
#define QUENLOW_MODULE_START_MODULEMAIN_H

#include <cstdint>

// argv[1], when argc is 2 or more, is the only argument looked at: "off" or "OFF" ends the
// module at once.
std::int16_t ModuleMain(std::int16_t argc, char** argv);

// The banner and the installed-incorrectly warning; leaves colour 0x07 in effect.
void ShowInstallWarning();

// The press-Enter prompt; returns once the host reports Enter, colour 0x07 in effect.
void WaitForEnter();

#endif // QUENLOW_MODULE_START_MODULEMAIN_H

// The module's version text. It stands in the start-up banner, in both log lines of the
// handlers and in the signature line of the message posted to a caller.
#ifndef QUENLOW_MODULE_SETTINGS_VERSION_H
#define QUENLOW_MODULE_SETTINGS_VERSION_H

#ifndef QUENLOW_MODULE_VERSION
#error "QUENLOW_MODULE_VERSION is the project's version, given by the module's build"
#endif

inline constexpr char ModuleVersion[] = QUENLOW_MODULE_VERSION;

#endif // QUENLOW_MODULE_SETTINGS_VERSION_H

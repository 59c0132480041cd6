// The module's version text. It stands in the start-up banner, in both log lines of the
// handlers and in the signature line of the message posted to a caller.
#ifndef QUENLOW_MODULE_SETTINGS_VERSION_H
#define QUENLOW_MODULE_SETTINGS_VERSION_H

inline constexpr char ModuleVersion[] = "1.2";

#endif  // QUENLOW_MODULE_SETTINGS_VERSION_H

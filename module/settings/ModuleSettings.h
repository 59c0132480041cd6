// Everything the sysop sets in QUENLOW.INI, read once at start-up into ModuleSettings.
// The capacities of the texts are the capacities the reads are made with; flags hold 0 or
// 1, and a flag is on only when its value was exactly "Yes".
#ifndef QUENLOW_MODULE_SETTINGS_MODULESETTINGS_H
#define QUENLOW_MODULE_SETTINGS_MODULESETTINGS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "module/text/FixedText.h"

// Entries of each numbered table; entry n - 1 holds key number n.
inline constexpr std::size_t NumberedKeyCount = 10;

// The numbered keys are named by one of these and the number, 1 to NumberedKeyCount, in
// decimal without leading zeros: MsgFile_1.
inline constexpr char MsgFileKeyPrefix[] = "MsgFile_";
inline constexpr char LangDescKeyPrefix[] = "LangDesc_";
inline constexpr char AllowDropKeyPrefix[] = "AllowDrop_";

struct ModuleSettingsRecord {
    std::array<FixedText<80>, NumberedKeyCount> MsgFile;   // message file of language n
    std::array<FixedText<10>, NumberedKeyCount> LangDesc;  // name of language n
    std::array<FixedText<10>, NumberedKeyCount> AllowDrop; // menus where a drop is allowed
    std::int16_t MsgArea = 0;
    FixedText<40> MsgFrom;
    FixedText<60> MsgSubject;
    std::uint8_t MsgPrivate = 0;
    std::uint8_t LogToPB = 0;
    std::uint8_t AddToTrashcan = 0;
    std::uint8_t Expire = 0;
    std::uint8_t RunSDKFile = 0; // read and kept; nothing acts on it
    FixedText<50> SDKDataLine;   // read and kept; nothing acts on it
    std::uint8_t LocalHangUp = 0;
};

// Filled by LoadModuleSettings; afterwards only OnCarrierLost changes it, upper-casing the
// AllowDrop entries it tests.
extern ModuleSettingsRecord ModuleSettings;

// Reads the 40 keys of the file at configurationPath through the host's INI reader, in
// their fixed order, and sets every field of ModuleSettings.
void LoadModuleSettings(const char* configurationPath);

#endif // QUENLOW_MODULE_SETTINGS_MODULESETTINGS_H

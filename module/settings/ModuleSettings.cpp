// Reading of QUENLOW.INI: 40 reads through the host's INI reader, key by key, in a fixed
// order, each with the capacity of its field. Nothing read is trimmed or validated; the
// module has no defaults of its own.
#include "module/settings/ModuleSettings.h"

#include <cstdio>
#include <cstdlib>

#include "module/host/Host.h"

ModuleSettingsRecord ModuleSettings;

namespace {

// MsgArea and the flags are read into the scratch buffer with this capacity.
constexpr std::int16_t ValueCapacity = 5;

template <std::size_t Capacity> void ReadText(const char* path, const char* key, FixedText<Capacity>& field) {
    HostReadIniValue(path, key, field.destination(), static_cast<std::int16_t>(Capacity));
    field.seal();
}

// The scratch buffer is not cleared first: the value is whatever the read leaves in it.
void ReadValue(const char* path, const char* key, FixedText<80>& scratch) {
    HostReadIniValue(path, key, scratch.destination(), ValueCapacity);
    scratch.destination()[ValueCapacity - 1] = '\0';
}

std::uint8_t ReadFlag(const char* path, const char* key, FixedText<80>& scratch) {
    ReadValue(path, key, scratch);
    return scratch == "Yes" ? 1 : 0;
}

} // namespace

void LoadModuleSettings(const char* configurationPath) {
    FixedText<80> scratch; // the numbered key names, then the values of MsgArea and the flags

    for (std::size_t entry = 0; entry < NumberedKeyCount; ++entry) {
        const int number = static_cast<int>(entry) + 1;
        std::snprintf(scratch.destination(), scratch.capacity, "%s%i", MsgFileKeyPrefix, number);
        ReadText(configurationPath, scratch.c_str(), ModuleSettings.MsgFile[entry]);
        std::snprintf(scratch.destination(), scratch.capacity, "%s%i", LangDescKeyPrefix, number);
        ReadText(configurationPath, scratch.c_str(), ModuleSettings.LangDesc[entry]);
        std::snprintf(scratch.destination(), scratch.capacity, "%s%i", AllowDropKeyPrefix, number);
        ReadText(configurationPath, scratch.c_str(), ModuleSettings.AllowDrop[entry]);
    }

    ReadValue(configurationPath, "MsgArea", scratch);
    ModuleSettings.MsgArea = static_cast<std::int16_t>(std::strtol(scratch.c_str(), nullptr, 10));
    ReadText(configurationPath, "MsgFrom", ModuleSettings.MsgFrom);
    ReadText(configurationPath, "MsgSubject", ModuleSettings.MsgSubject);

    ModuleSettings.MsgPrivate = ReadFlag(configurationPath, "MsgPrivate", scratch);
    ModuleSettings.LogToPB = ReadFlag(configurationPath, "LogToPB", scratch);
    ModuleSettings.AddToTrashcan = ReadFlag(configurationPath, "AddToTrashcan", scratch);
    ModuleSettings.Expire = ReadFlag(configurationPath, "Expire", scratch);
    ModuleSettings.RunSDKFile = ReadFlag(configurationPath, "RunSDKFile", scratch);
    ReadText(configurationPath, "SDKDataLine", ModuleSettings.SDKDataLine);
    ModuleSettings.LocalHangUp = ReadFlag(configurationPath, "LocalHangUp", scratch);
}

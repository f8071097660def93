// The settings a fresh installation starts with, and writing them into the registry.
#include "tools/initial_settings.h"

#include "config/parameters.h"
#include "platform/sim_registry.h"
#include "wave/wave_format.h"

namespace tools {

// What a person who installs a cable wants from it: players and recorders that each pick
// their own rate, depth and channel count, with the cable converting between them. Left to the
// driver's own fallbacks, a cable admits only 192 kHz, 16-bit stereo (limits 192000..192000,
// 16..16, 2..2 under the mode that then pins every later stream to the first one's format), so
// a 44.1 kHz player and a 48 kHz recorder could never share it. Hence: the configured limits
// apply (mode 1) and they span what audio applications use. The rest keeps the driver's
// defaults, except that the capture side shows one connected line input instead of a
// microphone, a line input and an S/PDIF input of which only one is ever connected.
//
//   scope                    value name                    value
const InitialSetting kInitialSettings[] = {
    {SettingScope::Driver,    kNumCablesValue,              1},
    {SettingScope::EachCable, kMaxInstancesValue,           20},
    {SettingScope::EachCable, kMsPerInterruptValue,         7},
    {SettingScope::EachCable, kMinSampleRateValue,          8000},
    {SettingScope::EachCable, kMaxSampleRateValue,          192000},
    {SettingScope::EachCable, kMinBitsPerSampleValue,       8},
    {SettingScope::EachCable, kMaxBitsPerSampleValue,       32},
    {SettingScope::EachCable, kMinChannelsValue,            1},
    {SettingScope::EachCable, kMaxChannelsValue,            8},
    {SettingScope::EachCable, kFormatLimitingValue,         kLimitConfigured},
    {SettingScope::EachCable, kVolumeControlValue,          0},
    {SettingScope::EachCable, kSourceLineTypesValue,        0x2},  // line input
    {SettingScope::EachCable, kConnectedSourceLinesValue,   0x2},
    {SettingScope::EachCable, kClockCorrectionValue,        kNominalClockCorrection},
};
const ULONG kInitialSettingCount = sizeof kInitialSettings / sizeof kInitialSettings[0];

std::string ParametersKeyPath(const std::string& serviceName) {
    return "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + serviceName + "\\Parameters";
}

void WriteInitialDriverSettings(const std::string& parametersKey) {
    for (ULONG i = 0; i < kInitialSettingCount; ++i)
        if (kInitialSettings[i].scope == SettingScope::Driver)
            sim::RegistrySetDword(parametersKey, kInitialSettings[i].valueName, kInitialSettings[i].value);
}

void WriteInitialCableSettings(const std::string& parametersKey, ULONG cableNumber) {
    std::string key = parametersKey + "\\Cable " + std::to_string(cableNumber);
    for (ULONG i = 0; i < kInitialSettingCount; ++i)
        if (kInitialSettings[i].scope == SettingScope::EachCable)
            sim::RegistrySetDword(key, kInitialSettings[i].valueName, kInitialSettings[i].value);
}

}  // namespace tools

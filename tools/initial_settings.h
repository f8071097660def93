// The settings a fresh installation starts with: one table, which the command line writes into
// a new registry and which the installer's file is checked against.
#pragma once

#include <string>

#include "platform/nt_types.h"

namespace tools {

enum class SettingScope {
    Driver,     // in the Parameters key itself
    EachCable,  // in every "Cable <n>" subkey of it
};

struct InitialSetting {
    SettingScope scope;
    const char* valueName;  // the driver's registry value name (config/parameters.h)
    ULONG value;            // stored as REG_DWORD
};

extern const InitialSetting kInitialSettings[];
extern const ULONG kInitialSettingCount;

// The service's Parameters key the driver reads after the product key, for a service name.
std::string ParametersKeyPath(const std::string& serviceName);

// Writes the driver-wide rows into the Parameters key of the simulated registry.
void WriteInitialDriverSettings(const std::string& parametersKey);
// Writes the per-cable rows into "Cable <cableNumber>" under the Parameters key.
void WriteInitialCableSettings(const std::string& parametersKey, ULONG cableNumber);

}  // namespace tools

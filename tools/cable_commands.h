// The commands that read and change the driver's settings through its control channel: info,
// cables and set.
#pragma once

#include <string>
#include <vector>

#include "platform/nt_types.h"
#include "tools/driver_link.h"

namespace tools {

// registryPath: the file the settings live in, shown as a row; empty where the system keeps them.
void InfoCommand(DriverLink& link, const std::string& registryPath);
void CablesCommand(DriverLink& link);
// What puts stored settings in effect where the command line runs, for the messages that say a
// setting waits for it: each program defines its own.
std::string RestartHint();

// One change of a `set` command, read from the words before the driver boots.
struct SettingChange {
    enum class Kind { CableCount, MaxInstances, MsPerInterrupt, Rates, Bits, Channels, Limiting, Volume,
                      SourceLines, ConnectedLines, ClockCorrection };
    Kind kind;
    ULONG first = 0;   // the value, or the range's minimum
    ULONG second = 0;  // the range's maximum
    std::string text;  // as typed, for messages
};
struct SetRequest {
    ULONG cableNumber = 0;  // 0: the driver-wide form "set count N"
    std::vector<SettingChange> changes;
};
// "count N", or "CABLE SETTING VALUE [SETTING VALUE ...]". Throws UsageError.
SetRequest ParseSetWords(const std::vector<std::string>& words);
// The names `set` knows, with their values, for --help.
std::string SetSettingsHelp();

void SetCommand(DriverLink& link, const SetRequest& request);

}  // namespace tools

// The cable settings in the units a person types and reads: clock correction as a factor or a
// percentage, format limits as ranges, masks of source lines by name, switches as on and off.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/nt_types.h"

namespace tools {

// Input the command line cannot take: the message names the value and what was expected.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- reading: each throws UsageError with a one-line message ----

// A cable number as people count them: 1 for the first cable.
ULONG ParseCableNumber(const std::string& text);
// A whole number, decimal or 0x-hexadecimal, that fits 32 bits.
ULONG ParseUnsigned(const std::string& text, const std::string& what);
// "8000-96000" or one value "48000" (minimum = maximum); with allowKilo also "44.1k-96k".
std::pair<ULONG, ULONG> ParseRange(const std::string& text, const std::string& what, bool allowKilo);
// A 16.16 factor from "1.001", "0.999", "+0.1%", "-0.25%" (a change against the nominal rate),
// "100.1%" (the factor as a percentage) or a raw "0x10000". Rounded to the nearest 1/65536.
ULONG ParseClockCorrection(const std::string& text);
bool ParseOnOff(const std::string& text, const std::string& what);
// Names joined by ',' or '+': mic, line, spdif (bits 0, 1, 2); or the mask as a number.
ULONG ParseLineMask(const std::string& text, const std::string& what);
// any (0), limits (1), match (2), or the number.
ULONG ParseFormatLimiting(const std::string& text);

// ---- writing ----

std::string FormatRange(ULONG low, ULONG high);
// "1.001007 (+0.1007 %)".
std::string FormatClockCorrection(ULONG factor16_16);
// "mic+line+spdif"; bits beyond the three named ones as "0x.." after them.
std::string FormatLineMask(ULONG mask);
std::string FormatFormatLimiting(ULONG mode);

}  // namespace tools

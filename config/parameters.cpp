// Driver and cable parameters: validation, loading with write-back, and saving.
#include "config/parameters.h"

#include "config/registry_store.h"
#include "platform/kernel.h"

const CHAR kNumCablesValue[] = "Number of cables";
const CHAR kMaxInstancesValue[] = "Maximum instances";
const CHAR kMsPerInterruptValue[] = "Milliseconds per interrupt";
const CHAR kMinSampleRateValue[] = "Minimum sampling rate";
const CHAR kMaxSampleRateValue[] = "Maximum sampling rate";
const CHAR kMinBitsPerSampleValue[] = "Minimum bits per sample";
const CHAR kMaxBitsPerSampleValue[] = "Maximum bits per sample";
const CHAR kMinChannelsValue[] = "Minimum number of channels";
const CHAR kMaxChannelsValue[] = "Maximum number of channels";
const CHAR kFormatLimitingValue[] = "Stream format limiting";
const CHAR kVolumeControlValue[] = "Volume control";
const CHAR kSourceLineTypesValue[] = "Source line types mask";
const CHAR kConnectedSourceLinesValue[] = "Connected source lines mask";
const CHAR kClockCorrectionValue[] = "Clock correction";

namespace {

// "Cable 4294967296" and its terminator fit.
constexpr ULONG kCableKeyChars = 17;
struct CableKey {
    CHAR text[kCableKeyChars];
};

CableKey CableKeyName(ULONG cableIndex) {
    CableKey key;
    INT n = _snprintf(key.text, sizeof key.text, "Cable %u", cableIndex + 1);
    key.text[n < 0 || (ULONG)n >= sizeof key.text ? sizeof key.text - 1 : (ULONG)n] = 0;
    return key;
}

// A REG_DWORD into a value preset to 0. Another type reads as absent.
NTSTATUS ReadDword(const CHAR* subKeyName, const CHAR* valueName, ULONG* value) {
    *value = 0;
    ULONG length = sizeof *value;
    return ReadParameter(subKeyName, valueName, REG_DWORD, value, &length);
}

NTSTATUS WriteDword(const CHAR* subKeyName, const CHAR* valueName, ULONG value) {
    return WriteParameter(subKeyName, valueName, REG_DWORD, &value, sizeof value);
}

NTSTATUS InRange(ULONG value, ULONG lowest, ULONG highest) {
    return value >= lowest && value <= highest ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// One member of the format-limit set: its value name, its place in the set, and what it
// takes when the registry does not hold it at start-up.
struct FormatLimitValue {
    const CHAR* name;
    ULONG FormatLimitSet::*field;
    ULONG startupFallback;
};
// The order of loading and of saving.
const FormatLimitValue kFormatLimitValues[] = {
    {kMinSampleRateValue, &FormatLimitSet::minSampleRate, 192000},
    {kMaxSampleRateValue, &FormatLimitSet::maxSampleRate, 192000},
    {kMinBitsPerSampleValue, &FormatLimitSet::minBitsPerSample, 16},
    {kMaxBitsPerSampleValue, &FormatLimitSet::maxBitsPerSample, 16},
    {kMinChannelsValue, &FormatLimitSet::minChannels, 2},
    {kMaxChannelsValue, &FormatLimitSet::maxChannels, 2},
};

// Reads a value and hands it to a setter; writes back what the setter stored, on success only.
template <typename Setter>
VOID LoadOne(const CableKey& key, const CHAR* valueName, CableParams* params, Setter set) {
    ULONG value;
    if (!NT_SUCCESS(ReadDword(key.text, valueName, &value))) return;
    ULONG stored = 0;
    if (NT_SUCCESS(set(params, value, &stored))) WriteDword(key.text, valueName, stored);
}

}  // namespace

// ---- checks ----

NTSTATUS CheckMaxInstances(ULONG value) { return InRange(value, kMinInstancesLimit, kMaxInstancesLimit); }

NTSTATUS CheckMsPerInterrupt(ULONG value) { return InRange(value, kMinMsPerInterrupt, kMaxMsPerInterrupt); }

NTSTATUS CheckFormatLimits(const FormatLimitSet& l) {
    bool valid = l.minSampleRate >= kLowestSampleRate && l.maxSampleRate <= kHighestSampleRate &&
                 l.minSampleRate <= l.maxSampleRate && l.minBitsPerSample >= kFewestBits &&
                 l.maxBitsPerSample <= kMostBits && l.minBitsPerSample <= l.maxBitsPerSample &&
                 l.minChannels >= kFewestChannels && l.maxChannels <= kMostChannels &&
                 l.minChannels <= l.maxChannels;
    return valid ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CheckFormatLimiting(ULONG value) {
    // Taken as signed: 0xFFFFFFFF is -1, below the range (read unsigned it is far above it,
    // refused all the same).
    LONG mode = (LONG)value;
    return mode >= 0 && mode <= (LONG)kMaxFormatLimiting ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CheckVolumeControl(ULONG value) {
    UCHAR low = (UCHAR)value;
    return low <= 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CheckSourceLineTypes(ULONG mask) {
    return mask != 0 && (mask & ~kAllSourceLineTypesMask) == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CheckConnectedSourceLines(ULONG mask, ULONG sourceLineTypesMask) {
    return (mask & sourceLineTypesMask) != 0 && (mask & ~sourceLineTypesMask) == 0 ? STATUS_SUCCESS
                                                                                   : STATUS_INVALID_PARAMETER;
}

NTSTATUS CheckClockCorrection(ULONG factor16_16) {
    // Tenths of a percent to the nearest, then whole percent with halves upward; in 64 bits,
    // so that a factor near 2^32 cannot wrap into the range.
    ULONGLONG tenths = ((ULONGLONG)factor16_16 * 1000 + 32768) / 65536;
    ULONGLONG percent = (tenths + 5) / 10;
    return percent >= 90 && percent <= 110 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// ---- setters ----

NTSTATUS SetMsPerInterrupt(CableParams* params, ULONG value) {
    NTSTATUS status = CheckMsPerInterrupt(value);
    if (NT_SUCCESS(status)) params->msPerInterrupt = value;
    return status;
}

NTSTATUS SetFormatLimits(CableParams* params, const FormatLimitSet& limits) {
    NTSTATUS status = CheckFormatLimits(limits);
    if (NT_SUCCESS(status)) params->limits = limits;
    return status;
}

NTSTATUS SetFormatLimiting(CableParams* params, ULONG value) {
    NTSTATUS status = CheckFormatLimiting(value);
    if (NT_SUCCESS(status)) params->formatLimiting = value;
    return status;
}

NTSTATUS SetVolumeControl(CableParams* params, ULONG value) {
    NTSTATUS status = CheckVolumeControl(value);
    if (NT_SUCCESS(status)) params->volumeControl = (UCHAR)value;
    return status;
}

NTSTATUS SetSourceLineTypes(CableParams* params, ULONG mask) {
    NTSTATUS status = CheckSourceLineTypes(mask);
    if (NT_SUCCESS(status)) params->sourceLineTypesMask = mask;
    return status;
}

NTSTATUS SetConnectedSourceLines(CableParams* params, ULONG mask) {
    NTSTATUS status = CheckConnectedSourceLines(mask, params->sourceLineTypesMask);
    if (NT_SUCCESS(status)) params->connectedSourceLinesMask = mask;
    return status;
}

NTSTATUS SetClockCorrection(CableParams* params, ULONG factor16_16) {
    NTSTATUS status = CheckClockCorrection(factor16_16);
    if (NT_SUCCESS(status)) params->clockCorrection = factor16_16;
    return status;
}

ULONG ConnectedMaskInForce(ULONG connectedMask, ULONG sourceLineTypesMask) {
    ULONG inside = connectedMask & sourceLineTypesMask;
    if (inside != 0) return inside;
    return sourceLineTypesMask & (0u - sourceLineTypesMask);  // lowest set bit
}

// ---- registry ----

NTSTATUS LoadDriverParams(DriverParams* params) {
    PAGED_CODE();
    ULONG count;
    NTSTATUS status = ReadDword(nullptr, kNumCablesValue, &count);
    if (!NT_SUCCESS(status)) return status;
    // A count out of range is not an error at load: the driver still comes up with the default.
    if (NT_SUCCESS(InRange(count, kMinCables, kMaxCables))) {
        params->numCables = count;
        WriteDword(nullptr, kNumCablesValue, count);
    }
    return status;
}

NTSTATUS SaveCableCount(DriverParams* params, ULONG count) {
    PAGED_CODE();
    NTSTATUS status = InRange(count, kMinCables, kMaxCables);
    if (!NT_SUCCESS(status)) return status;
    status = WriteDword(nullptr, kNumCablesValue, count);
    if (NT_SUCCESS(status)) params->restartRequired = 1;
    return status;
}

VOID LoadCableParams(ULONG cableIndex, CableParams* params) {
    PAGED_CODE();
    const CableKey key = CableKeyName(cableIndex);

    LoadOne(key, kMaxInstancesValue, params, [](CableParams* p, ULONG v, ULONG* stored) {
        NTSTATUS status = CheckMaxInstances(v);
        if (NT_SUCCESS(status)) p->maxInstances = *stored = v;
        return status;
    });
    LoadOne(key, kMsPerInterruptValue, params, [](CableParams* p, ULONG v, ULONG* stored) {
        *stored = v;
        return SetMsPerInterrupt(p, v);
    });

    // Each member present is written back as read, before the set is judged as a whole.
    FormatLimitSet limits;
    for (const FormatLimitValue& member : kFormatLimitValues) {
        ULONG value;
        if (NT_SUCCESS(ReadDword(key.text, member.name, &value))) {
            limits.*member.field = value;
            WriteDword(key.text, member.name, value);
        } else {
            limits.*member.field = member.startupFallback;
        }
    }
    SetFormatLimits(params, limits);

    LoadOne(key, kFormatLimitingValue, params, [](CableParams* p, ULONG v, ULONG* stored) {
        *stored = v;
        return SetFormatLimiting(p, v);
    });
    LoadOne(key, kVolumeControlValue, params, [](CableParams* p, ULONG v, ULONG* stored) {
        *stored = v != 0 ? 1 : 0;  // any non-zero value switches it on
        return SetVolumeControl(p, *stored);
    });
    LoadOne(key, kSourceLineTypesValue, params, [](CableParams* p, ULONG v, ULONG* stored) {
        *stored = v;
        return SetSourceLineTypes(p, v);
    });
    // Judged against the types mask just loaded.
    LoadOne(key, kConnectedSourceLinesValue, params, [](CableParams* p, ULONG v, ULONG* stored) {
        *stored = v;
        return SetConnectedSourceLines(p, v);
    });
    LoadOne(key, kClockCorrectionValue, params, [](CableParams* p, ULONG v, ULONG* stored) {
        *stored = v;
        return SetClockCorrection(p, v);
    });

    // A types mask loaded without a matching connected mask (the default 2 with types 1, say)
    // would report a line connected that the filter does not have. The record takes the mask
    // in force; the registry is left as the user wrote it.
    params->connectedSourceLinesMask = ConnectedMaskInForce(params->connectedSourceLinesMask, params->sourceLineTypesMask);
}

NTSTATUS SaveCableParam(ULONG cableIndex, const CHAR* valueName, ULONG value) {
    PAGED_CODE();
    const CableKey key = CableKeyName(cableIndex);
    return WriteDword(key.text, valueName, value);
}

NTSTATUS SaveFormatLimits(ULONG cableIndex, const FormatLimitSet& limits) {
    PAGED_CODE();
    NTSTATUS result = STATUS_SUCCESS;
    for (const FormatLimitValue& member : kFormatLimitValues) {
        NTSTATUS status = SaveCableParam(cableIndex, member.name, limits.*member.field);
        if (NT_SUCCESS(result) && !NT_SUCCESS(status)) result = status;
    }
    return result;
}

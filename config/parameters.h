// Driver and cable parameters: the records, their registry value names, ranges and defaults,
// the validating setters, loading from the registry with write-back, and saving changes.
#pragma once

#include "platform/nt_types.h"
#include "wave/wave_format.h"

// ---- registry value names ----
// The driver-wide value sits in the key itself, the per-cable ones in "Cable <index + 1>".
extern const CHAR kNumCablesValue[];            // "Number of cables"
extern const CHAR kMaxInstancesValue[];         // "Maximum instances"
extern const CHAR kMsPerInterruptValue[];       // "Milliseconds per interrupt"
extern const CHAR kMinSampleRateValue[];        // "Minimum sampling rate"
extern const CHAR kMaxSampleRateValue[];        // "Maximum sampling rate"
extern const CHAR kMinBitsPerSampleValue[];     // "Minimum bits per sample"
extern const CHAR kMaxBitsPerSampleValue[];     // "Maximum bits per sample"
extern const CHAR kMinChannelsValue[];          // "Minimum number of channels"
extern const CHAR kMaxChannelsValue[];          // "Maximum number of channels"
extern const CHAR kFormatLimitingValue[];       // "Stream format limiting"
extern const CHAR kVolumeControlValue[];        // "Volume control"
extern const CHAR kSourceLineTypesValue[];      // "Source line types mask"
extern const CHAR kConnectedSourceLinesValue[]; // "Connected source lines mask"
extern const CHAR kClockCorrectionValue[];      // "Clock correction"

// ---- ranges ----
constexpr ULONG kMinCables = 1, kMaxCables = 256;
constexpr ULONG kMinInstancesLimit = 1, kMaxInstancesLimit = 100;
constexpr ULONG kMinMsPerInterrupt = 1, kMaxMsPerInterrupt = 20;
// The absolute format limits: rates in Hz, bits per sample, channels.
// The same bounds the engine admits formats within.
constexpr ULONG kLowestSampleRate = kMinRate, kHighestSampleRate = kMaxRate;
constexpr ULONG kFewestBits = kMinBits, kMostBits = kMaxBits;
constexpr ULONG kFewestChannels = kMinChannels, kMostChannels = kMaxChannels;
constexpr ULONG kMaxFormatLimiting = 2;
constexpr ULONG kAllSourceLineTypesMask = 0x7;  // bits 0..2
// 16.16 factors whose whole percent (from the nearest tenth, halves upward) is 90..110.
constexpr ULONG kLowestClockCorrection = 58622, kHighestClockCorrection = 72384;
constexpr ULONG kNominalClockCorrection = 0x10000;  // 1.0

// The six format limits travel, validate and store as one unit, never one by one.
struct FormatLimitSet {
    ULONG minSampleRate, maxSampleRate;        // Hz
    ULONG minBitsPerSample, maxBitsPerSample;  // container bits
    ULONG minChannels, maxChannels;
};

// The number of cables and the pending-restart flag, one per driver load.
struct DriverParams {
    ULONG numCables = 1;  // 1..256, fixed from load to unload
    // 1 once a stored change can only apply after a device restart or a reload; never cleared
    // within a load. Written only by control requests, under the control channel's mutex.
    UCHAR restartRequired = 0;
};

// One cable's thirteen parameters, each at the value a freshly created cable has. The
// registry overrides them when the cable starts; the control channel afterwards.
struct CableParams {
    ULONG maxInstances = 20;   // stream instances the wave filter admits, 1..100
    ULONG msPerInterrupt = 7;  // tick period in ms, 1..20
    FormatLimitSet limits = {kLowestSampleRate, kHighestSampleRate, kFewestBits,
                             kMostBits,         kFewestChannels,    kMostChannels};
    ULONG formatLimiting = 2;             // 0 none, 1 configured limits, 2 limits or the cable format
    UCHAR volumeControl = 0;              // 0 or 1
    ULONG sourceLineTypesMask = 7;        // 1..7
    ULONG connectedSourceLinesMask = 2;   // non-empty subset of the types mask (see LoadCableParams)
    ULONG clockCorrection = kNominalClockCorrection;  // 16.16 rate factor
};

// ---- checks: STATUS_SUCCESS or STATUS_INVALID_PARAMETER ----
NTSTATUS CheckMaxInstances(ULONG value);
NTSTATUS CheckMsPerInterrupt(ULONG value);
NTSTATUS CheckFormatLimits(const FormatLimitSet& limits);
NTSTATUS CheckFormatLimiting(ULONG value);      // taken as a signed 32-bit value
NTSTATUS CheckVolumeControl(ULONG value);       // only the low byte counts
NTSTATUS CheckSourceLineTypes(ULONG mask);
NTSTATUS CheckConnectedSourceLines(ULONG mask, ULONG sourceLineTypesMask);
NTSTATUS CheckClockCorrection(ULONG factor16_16);

// ---- setters on the record: on failure nothing is stored ----
NTSTATUS SetMsPerInterrupt(CableParams* params, ULONG value);
NTSTATUS SetFormatLimits(CableParams* params, const FormatLimitSet& limits);
NTSTATUS SetFormatLimiting(CableParams* params, ULONG value);
NTSTATUS SetVolumeControl(CableParams* params, ULONG value);  // stores the low byte
NTSTATUS SetSourceLineTypes(CableParams* params, ULONG mask);
NTSTATUS SetConnectedSourceLines(CableParams* params, ULONG mask);  // against the record's types
NTSTATUS SetClockCorrection(CableParams* params, ULONG factor16_16);

// The connected mask in force for a types mask: itself when it is a non-empty subset, else
// its bits inside the types mask, else the lowest type. A types mask of 0 gives 0.
ULONG ConnectedMaskInForce(ULONG connectedMask, ULONG sourceLineTypesMask);

// ---- registry ----
// All of these run at passive level with the registry store started.

// Reads "Number of cables". A value of 1..256 is taken and written back to both keys (that
// write's status ignored); any other value is ignored and nothing is written. Returns the
// read's status: STATUS_OBJECT_NAME_NOT_FOUND means absent (the default stays), any other
// failure is the caller's to judge.
NTSTATUS LoadDriverParams(DriverParams* params);

// Stores a new cable count for the next load: outside 1..256 STATUS_INVALID_PARAMETER with
// nothing written; otherwise the write's status, and restartRequired is raised only when it
// succeeded. The cables of this load are untouched.
NTSTATUS SaveCableCount(DriverParams* params, ULONG count);

// Loads one cable's set from the registry over `params` (which holds the cable's values at
// creation), in the fixed order, writing back every value that is present and accepted. The
// six format limits are written back as read, before they are validated together; a missing
// member takes its start-up fallback (192000, 192000, 16, 16, 2, 2). A value that is absent,
// of another registry type or rejected leaves the field as it was. Afterwards a connected mask
// that is not a non-empty subset of the types mask is replaced by ConnectedMaskInForce, in the
// record only: the registry keeps what the user stored. Never fails.
VOID LoadCableParams(ULONG cableIndex, CableParams* params);

// Writes one per-cable value as REG_DWORD under "Cable <index + 1>" in both keys; the status
// is the Parameters key's write.
NTSTATUS SaveCableParam(ULONG cableIndex, const CHAR* valueName, ULONG value);
// The six limits, in the order min rate, max rate, min bits, max bits, min channels, max
// channels; the status of the first failed write, or success.
NTSTATUS SaveFormatLimits(ULONG cableIndex, const FormatLimitSet& limits);

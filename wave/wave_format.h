// The canonical wave format (WAVEFORMATEXTENSIBLE, PCM) and the operations that build, parse and measure it.
#pragma once

#include "platform/ks.h"
#include "platform/ntstatus.h"

constexpr ULONG kMinRate = 200;
constexpr ULONG kMaxRate = 1000000;
constexpr ULONG kMinBits = 8;
constexpr ULONG kMaxBits = 32;
constexpr ULONG kMinChannels = 1;
constexpr ULONG kMaxChannels = 8;

// "Stream format limiting" modes.
constexpr ULONG kLimitFullRange = 0;
constexpr ULONG kLimitConfigured = 1;
constexpr ULONG kLimitCableFormat = 2;

// Rates in Hz, bits are valid bits per sample.
struct FormatLimits {
    ULONG minRate;
    ULONG maxRate;
    ULONG minBits;
    ULONG maxBits;
    ULONG minChannels;
    ULONG maxChannels;
};

// Turns a client's data format into the canonical record. The caller guarantees that
// `format` points at format->FormatSize readable bytes (at least the 4 of FormatSize);
// nothing past FormatSize is read. STATUS_INVALID_PARAMETER for anything malformed.
NTSTATUS ParseDataFormat(const KSDATAFORMAT* format, WAVEFORMATEXTENSIBLE* out);

// Completes a record whose first 18 bytes hold a plain WAVEFORMATEX.
VOID CompleteExtensible(WAVEFORMATEXTENSIBLE* record);

// containerBytes 0 means (bits + 7) / 8; channelMask 0xFFFFFFFF means the default mask.
VOID BuildWaveFormat(WAVEFORMATEXTENSIBLE* out, ULONG rate, ULONG bits, ULONG channels, ULONG containerBytes,
                     ULONG channelMask);

ULONG DefaultChannelMask(ULONG channels);

// Recomputes the fields a client sends that the others already determine, so that no
// stored format can disagree with itself: nAvgBytesPerSec from the rate and block size,
// cbSize of the extensible record, and a channel mask that names more speakers than there
// are channels (the default mask instead). nBlockAlign is not touched: a record whose block
// size disagrees with its channels and containers is refused, not repaired.
VOID NormaliseRedundantFields(WAVEFORMATEXTENSIBLE* format);

// The limits in force on a cable: the full range (mode 0), the configured limits (mode 1,
// and mode 2 while the cable has no format), or exactly the cable format (mode 2 with one).
// The caller holds the cable's mutex.
FormatLimits GetFormatLimits(ULONG formatLimiting, const FormatLimits& configured,
                             const WAVEFORMATEXTENSIBLE& cableFormat);

// Whole frames for `ms` milliseconds, rounded to nearest, at least one when ms is not 0.
ULONGLONG BytesForDuration(const WAVEFORMATEXTENSIBLE& format, ULONG ms);

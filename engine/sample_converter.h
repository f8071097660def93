// SampleConverter: sample size, channel count and rate conversion with per-channel gain, resumable in pieces.
#pragma once

#include "platform/ks.h"
#include "wave/wave_format.h"

// One channel's gain as an integer fraction; denominator > 0. 0/1 mutes, 1/1 is unity.
struct GainRatio {
    LONG numerator;
    LONG denominator;
};

// One source frame held as signed 32-bit left-justified working samples.
struct FrameSlot {
    const WAVEFORMATEXTENSIBLE* heldFormat;  // the converter's workFormat
    const WAVEFORMATEXTENSIBLE* readFormat;  // the converter's sourceFormat
    LONG samples[kMaxChannels];
    ULONG bytesPerSample;  // container bytes of one source sample
};

// The fields are public: the owner and the tests read the state that carries the signal
// position from one call to the next.
class SampleConverter {
public:
    SampleConverter();

    // False (and nothing changed) unless both formats are PCM extensible records within
    // 200..1,000,000 Hz, 8..32 bits and 1..8 channels.
    bool Configure(const WAVEFORMATEXTENSIBLE& source, const WAVEFORMATEXTENSIBLE& dest);
    void Reset();
    // Rate in Hz, already checked to lie in 200..1,000,000 by the caller.
    void SetSourceRate(ULONG rate);
    // A byte count in one side's format expressed in the other side's, frames rounded up.
    ULONG ConvertSize(ULONG byteCount, bool fromSource) const;
    // Converts whole source frames into whole destination frames until either runs out.
    // gains: 8 entries indexed by source channel, or null. vectorStateSaved: the caller has
    // bracketed this call with KeSaveFloatingPointState, so vector kernels may run.
    // Always returns true.
    bool Convert(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen, ULONG* consumed,
                 ULONG* produced, bool vectorStateSaved = false);

    WAVEFORMATEXTENSIBLE sourceFormat;
    WAVEFORMATEXTENSIBLE destFormat;
    WAVEFORMATEXTENSIBLE workFormat;
    FrameSlot current;  // source frame at or just before the output position ("A")
    FrameSlot next;     // the source frame after it ("B")
    UCHAR configured;
    ULONG phase;  // fractional output position, in 1/(destination rate) of a source frame
    UCHAR integerRatio;
    UCHAR identical;
    UCHAR currentLoaded;
    UCHAR nextLoaded;
    LONG skipBytes;  // source bytes still to pass over; negative: bytes already read ahead

private:
    void EvaluateRatio();
    void ConvertGeneral(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen,
                        ULONG* consumed, ULONG* produced);
};

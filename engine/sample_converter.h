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

// Constants the specialised kernels run on, derived from the two formats whenever the
// rates change. A kernel never looks at the formats themselves.
struct ConverterKernelConstants {
    ULONG channelsIn;    // Cs
    ULONG channelsOut;   // Cd
    ULONG blockIn;       // source nBlockAlign
    ULONG blockOut;      // destination nBlockAlign
    ULONG rateOut;       // D, Hz
    ULONG stepWhole;     // S / D: whole source frames per output frame
    ULONG stepFraction;  // S mod D, in 1/D of a source frame
    // Every phase the converter can reach from its present one is a multiple of this
    // (gcd of S, D and the phase when the rates were set): phase / unit over D / unit is
    // the same fraction with smaller terms.
    ULONG phaseUnit;
    // Truncating division of an interpolation sum by D as a multiply and shift; 0 when
    // the build has no 128-bit product and the kernels divide.
    ULONGLONG rateMagic;
    ULONG rateShift;
    // The step in phase units: D' = D / phaseUnit, and (S mod D) / phaseUnit.
    ULONG reducedRate;
    ULONG reducedFraction;
    // floor(u / D') for 0 <= u < 2^16 * D' as one 64-bit multiply and shift, for 16-bit
    // sources; 0 when D' is too large for the 16-bit kernels.
    ULONGLONG reducedMagic;
    ULONG reducedShift;
};

// One channel's gain prepared for the kernels: the ratio and, when an exact multiply and
// shift exists for its range, the reciprocal (magic 0: divide).
struct GainStep {
    LONG numerator;
    LONG denominator;
    ULONGLONG magic;
    ULONG shift;
};

struct KernelRun;
typedef void (*ConverterKernel)(KernelRun* run);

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

    // True when Configure or SetSourceRate chose a vector kernel for calls with or without
    // a gain table (for the tests of the processor feature check).
    bool HasVectorKernels() const { return vectorKernel != nullptr || vectorGainKernel != nullptr; }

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
    void SelectKernels();
    const GainStep* PrepareGains(const GainRatio* gains);
    void ConvertGeneral(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen,
                        ULONG* consumed, ULONG* produced, bool vectorStateSaved);
    ULONG RunKernels(const UCHAR* base, ULONG frames, UCHAR* out, ULONG room, const GainRatio* gains,
                     bool vectorStateSaved, ULONG* phaseInOut, ULONG* lastFrame, ULONG* nextFrame);

    // Kernel selection state; chosen by Configure and SetSourceRate. A null kernel leaves
    // the pair to the frame-by-frame loop.
    ConverterKernelConstants kernelConstants;
    ConverterKernel scalarKernel;
    // Vector kernels run only while the caller has saved the vector state; one for calls
    // without a gain table, one for calls with one.
    ConverterKernel vectorKernel;
    ConverterKernel vectorGainKernel;
    // Gain steps for the last gain table seen, rebuilt only when the table's values change.
    GainRatio gainKey[kMaxChannels];
    GainStep gainSteps[kMaxChannels];
    UCHAR gainStepsValid;
};

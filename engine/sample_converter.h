// SampleConverter: sample size, channel count and rate conversion with per-channel gain, resumable in pieces.
#pragma once

#include "engine/gain_ratio.h"
#include "platform/ks.h"
#include "wave/wave_format.h"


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

struct SampleConverterTestAccess;

class SampleConverter {
public:
    SampleConverter();

    // False (and nothing changed) unless both formats are PCM extensible records within
    // 200..1,000,000 Hz, 8..32 bits and 1..8 channels. A configured converter starts from a
    // fresh position: nothing held, phase 0, nothing to skip.
    bool Configure(const WAVEFORMATEXTENSIBLE& source, const WAVEFORMATEXTENSIBLE& dest);
    void Reset();
    // Rate in Hz, already checked to lie in 200..1,000,000 by the caller. On a converter that
    // was never configured only the rate is stored.
    void SetSourceRate(ULONG rate);
    // A byte count in one side's format expressed in the other side's, frames rounded up.
    ULONG ConvertSize(ULONG byteCount, bool fromSource) const;
    // Converts whole source frames into whole destination frames until either runs out.
    // gains: 8 entries indexed by source channel, or null. vectorStateSaved: the caller has
    // bracketed this call with KeSaveFloatingPointState, so vector kernels may run.
    void Convert(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen, ULONG* consumed,
                 ULONG* produced, bool vectorStateSaved = false);

    // What the owner and the tests may watch; only Configure, Reset, SetSourceRate and
    // Convert change it.
    bool Configured() const { return configured; }
    bool Identical() const { return identical; }
    bool IntegerRatio() const { return integerRatio; }
    const WAVEFORMATEXTENSIBLE& SourceFormat() const { return sourceFormat; }
    const WAVEFORMATEXTENSIBLE& DestFormat() const { return destFormat; }
    const WAVEFORMATEXTENSIBLE& WorkFormat() const { return workFormat; }
    const FrameSlot& Current() const { return current; }
    const FrameSlot& Next() const { return next; }
    bool CurrentLoaded() const { return currentLoaded; }
    bool NextLoaded() const { return nextLoaded; }
    ULONG Phase() const { return phase; }
    LONG SkipBytes() const { return skipBytes; }
    // True when Configure or SetSourceRate chose a vector kernel for calls with or without
    // a gain table (for the tests of the processor feature check).
    bool HasVectorKernels() const { return vectorKernel != nullptr || vectorGainKernel != nullptr; }

private:
    friend struct SampleConverterTestAccess;  // sets up held states no conversion leaves behind

    WAVEFORMATEXTENSIBLE sourceFormat;
    WAVEFORMATEXTENSIBLE destFormat;
    WAVEFORMATEXTENSIBLE workFormat;  // the held frames: source rate and channels, 32-bit
    FrameSlot current;  // source frame at or just before the output position ("A")
    FrameSlot next;     // the source frame after it ("B")
    bool configured;
    ULONG phase;  // fractional output position, in 1/(destination rate) of a source frame
    bool integerRatio;  // not identical, and the source rate a whole multiple of the destination's
    bool identical;     // same rate, container size and channel count
    bool currentLoaded;
    bool nextLoaded;
    LONG skipBytes;  // source bytes still to pass over; negative: bytes already read ahead

    void EvaluateRatio();
    void StepToNextFrame();
    // No frame held, nothing to skip, the position on a frame: the state of a fresh stream.
    bool HoldsNothing() const;
    void SelectKernels();
    const GainStep* PrepareGains(const GainRatio* gains);
    struct Walk;
    void PassOverSkipped(Walk& w) const;
    bool LoadFrame(Walk& w, bool intoNext);
    bool LoadFrames(Walk& w);
    const UCHAR* KernelStart(Walk& w, ULONG* baseIndex, bool* stop);
    bool RunKernelStretch(Walk& w, const UCHAR* base, ULONG baseIndex);
    void WriteOutputFrame(Walk& w);
    void AdvanceOutputPosition(Walk& w);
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
    bool gainStepsValid;
};

// SampleConverter: configuration, size mapping, and the frame-by-frame conversion loop that every faster kernel must match.
#include "engine/sample_converter.h"

#include "engine/sample_converter_kernels.h"
#include "platform/kernel.h"
#include "support/processor_features.h"

namespace {

using working_sample::ReadSample;
using working_sample::WriteSample;

// Both sides must be PCM extensible records inside the engine's limits, and a frame must be
// exactly one container per channel: the loop reads and skips whole nBlockAlign frames, so
// a record whose block size disagrees with its channels and container would walk off the
// caller's buffer. The stream validation already guarantees it; this only keeps a broken
// caller from turning into a memory fault at dispatch level.
bool FormatAcceptable(const WAVEFORMATEXTENSIBLE& format) {
    const WAVEFORMATEX& f = format.Format;
    if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return false;
    if (!IsEqualGUIDAligned(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return false;
    if (f.nSamplesPerSec < kMinRate || f.nSamplesPerSec > kMaxRate) return false;
    if (f.wBitsPerSample < kMinBits || f.wBitsPerSample > kMaxBits) return false;
    if (f.nChannels < kMinChannels || f.nChannels > kMaxChannels) return false;
    return f.nBlockAlign == f.nChannels * ((f.wBitsPerSample + 7u) / 8u);
}


ULONG Gcd(ULONG a, ULONG b) {
    while (b != 0) {
        ULONG t = a % b;
        a = b;
        b = t;
    }
    return a;
}

void ReadFrame(FrameSlot* slot, const UCHAR* p) {
    ULONG channels = slot->readFormat->Format.nChannels;
    ULONG bytes = slot->bytesPerSample;
    for (ULONG i = 0; i < channels; ++i, p += bytes) slot->samples[i] = ReadSample(p, bytes);
}

}  // namespace

SampleConverter::SampleConverter() {
    RtlZeroMemory(&sourceFormat, sizeof sourceFormat);
    RtlZeroMemory(&destFormat, sizeof destFormat);
    RtlZeroMemory(&workFormat, sizeof workFormat);
    current.heldFormat = &workFormat;
    current.readFormat = &sourceFormat;
    RtlZeroMemory(current.samples, sizeof current.samples);
    current.bytesPerSample = 0;
    next.heldFormat = &workFormat;
    next.readFormat = &sourceFormat;
    RtlZeroMemory(next.samples, sizeof next.samples);
    next.bytesPerSample = 0;
    RtlZeroMemory(&kernelConstants, sizeof kernelConstants);
    scalarKernel = nullptr;
    vectorKernel = nullptr;
    vectorGainKernel = nullptr;
    RtlZeroMemory(gainKey, sizeof gainKey);
    RtlZeroMemory(gainSteps, sizeof gainSteps);
    gainStepsValid = false;
    configured = false;
    phase = 0;
    integerRatio = false;
    identical = false;
    currentLoaded = false;
    nextLoaded = false;
    skipBytes = 0;
}

bool SampleConverter::Configure(const WAVEFORMATEXTENSIBLE& source, const WAVEFORMATEXTENSIBLE& dest) {
    if (!FormatAcceptable(source) || !FormatAcceptable(dest)) return false;
    sourceFormat = source;
    destFormat = dest;
    BuildWaveFormat(&workFormat, source.Format.nSamplesPerSec, 32, source.Format.nChannels, 4, 0xFFFFFFFF);
    current.bytesPerSample = next.bytesPerSample = (source.Format.wBitsPerSample + 7u) / 8u;
    // A fresh signal position: whatever an earlier configuration held (frames, a phase in
    // units of another rate, bytes to skip in frames of another size) means nothing for the
    // new formats, and a skip counted in the old frame size would walk off the new buffers.
    currentLoaded = false;
    nextLoaded = false;
    phase = 0;
    skipBytes = 0;
    gainStepsValid = false;  // the channel count may have changed
    EvaluateRatio();
    configured = true;
    return true;
}

void SampleConverter::Reset() {
    configured = false;
    sourceFormat.Format.wFormatTag = 0;
    destFormat.Format.wFormatTag = 0;
    currentLoaded = false;
    nextLoaded = false;
    phase = 0;
    skipBytes = 0;
    integerRatio = false;
    identical = false;
    scalarKernel = nullptr;
    vectorKernel = nullptr;
    vectorGainKernel = nullptr;
}

void SampleConverter::SetSourceRate(ULONG rate) {
    sourceFormat.Format.nSamplesPerSec = rate;
    sourceFormat.Format.nAvgBytesPerSec = rate * sourceFormat.Format.nBlockAlign;
    // A converter that never ran has no ratio to classify (and no destination rate to divide
    // by); Configure classifies it when the stream joins the data path.
    if (!configured) return;
    // The held frames and skipBytes stay: the signal goes on at the new rate from where it
    // stands, and a look-ahead frame already read is used, not dropped. A whole ratio takes
    // every (S / D)-th frame as it is, so its position must stand on a frame: a phase left
    // between two frames moves on to the later one. That shifts the signal by less than a
    // frame, forward, so no frame is repeated and time never runs backwards.
    if (phase != 0 && rate % destFormat.Format.nSamplesPerSec == 0) {
        phase = 0;
        StepToNextFrame();
    }
    EvaluateRatio();
}

// The position moves on by one source frame: the look-ahead becomes the current frame, or,
// with none held, the next frame is read from the source when it is needed.
void SampleConverter::StepToNextFrame() {
    if (nextLoaded) {
        for (ULONG i = 0; i < kMaxChannels; ++i) current.samples[i] = next.samples[i];
        nextLoaded = false;
    } else {
        currentLoaded = false;
    }
    skipBytes += (LONG)sourceFormat.Format.nBlockAlign;
}

// identical and integerRatio from the two formats. The held frames are not touched: a
// look-ahead frame read before the ratio became whole is still the next frame of the signal.
void SampleConverter::EvaluateRatio() {
    const WAVEFORMATEX& s = sourceFormat.Format;
    const WAVEFORMATEX& d = destFormat.Format;
    if (s.nSamplesPerSec == d.nSamplesPerSec && s.wBitsPerSample == d.wBitsPerSample && s.nChannels == d.nChannels) {
        identical = true;
        integerRatio = false;
    } else {
        identical = false;
        integerRatio = (s.nSamplesPerSec % d.nSamplesPerSec) == 0;
    }
    SelectKernels();
}

bool SampleConverter::HoldsNothing() const {
    return !currentLoaded && !nextLoaded && skipBytes == 0 && phase == 0;
}

void SampleConverter::SelectKernels() {
    const WAVEFORMATEX& s = sourceFormat.Format;
    const WAVEFORMATEX& d = destFormat.Format;
    ConverterKernelConstants& k = kernelConstants;
    k.channelsIn = s.nChannels;
    k.channelsOut = d.nChannels;
    k.blockIn = s.nBlockAlign;
    k.blockOut = d.nBlockAlign;
    k.rateOut = d.nSamplesPerSec;
    k.stepWhole = s.nSamplesPerSec / d.nSamplesPerSec;
    k.stepFraction = s.nSamplesPerSec % d.nSamplesPerSec;
    // After a rate change the phase keeps its residue modulo gcd(S, D) for good, so the
    // unit that divides every future phase includes the present one.
    k.phaseUnit = Gcd(Gcd(s.nSamplesPerSec, d.nSamplesPerSec), phase);
    PrepareRateDivision(&k);
    ULONG bytesIn = (s.wBitsPerSample + 7u) / 8u;
    ULONG bytesOut = (d.wBitsPerSample + 7u) / 8u;
    scalarKernel = SelectScalarKernel(k, bytesIn, bytesOut, integerRatio);
    vectorKernel = nullptr;
    vectorGainKernel = nullptr;
    // A processor without SSE4.1 (or a system that does not save its registers) keeps to the
    // scalar kernels; the vector kernels' own selection code is not even entered.
    if (scalarKernel != nullptr && (VectorFeatures() & kVectorSse41) != 0) {
        vectorKernel = SelectVectorKernel(k, bytesIn, bytesOut, integerRatio, false);
        vectorGainKernel = SelectVectorKernel(k, bytesIn, bytesOut, integerRatio, true);
    }
}

// Gain steps for a table, reusing the previous ones while the ratios stay the same (a
// table changes only when a volume does, far less often than once per tick).
const GainStep* SampleConverter::PrepareGains(const GainRatio* gains) {
    if (gains == nullptr) return nullptr;
    const ULONG channels = sourceFormat.Format.nChannels;
    bool same = gainStepsValid != false;
    for (ULONG i = 0; same && i < channels; ++i)
        same = gains[i].numerator == gainKey[i].numerator && gains[i].denominator == gainKey[i].denominator;
    if (!same) {
        for (ULONG i = 0; i < channels; ++i) {
            gainKey[i] = gains[i];
            gainSteps[i] = PrepareGainStep(gains[i]);
        }
        gainStepsValid = true;
    }
    return gainSteps;
}

// Runs the vector kernel (when allowed) and then the scalar one over a stretch that starts
// with the current frame at base and the phase given. Returns the output frames written;
// lastFrame is the source frame of the last of them, nextFrame and the phase the position
// they have advanced to.
ULONG SampleConverter::RunKernels(const UCHAR* base, ULONG frames, UCHAR* out, ULONG room, const GainRatio* gains,
                                  bool vectorStateSaved, ULONG* phaseInOut, ULONG* lastFrame, ULONG* nextFrame) {
    KernelRun run;
    run.base = base;
    run.frames = frames;
    run.out = out;
    run.room = room;
    run.gains = PrepareGains(gains);
    run.constants = &kernelConstants;
    run.frame = 0;
    run.phase = *phaseInOut;
    run.written = 0;
    run.lastFrame = 0;
    if (vectorStateSaved) {
        ConverterKernel vector = gains != nullptr ? vectorGainKernel : vectorKernel;
        if (vector != nullptr) vector(&run);
    }
    if (run.written < room) scalarKernel(&run);
    *phaseInOut = run.phase;
    *lastFrame = run.lastFrame;
    *nextFrame = run.frame;
    return run.written;
}

ULONG SampleConverter::ConvertSize(ULONG byteCount, bool fromSource) const {
    const WAVEFORMATEX& from = fromSource ? sourceFormat.Format : destFormat.Format;
    const WAVEFORMATEX& to = fromSource ? destFormat.Format : sourceFormat.Format;
    if (from.nBlockAlign == 0 || from.nSamplesPerSec == 0) return 0;  // unconfigured
    ULONGLONG frames = byteCount / from.nBlockAlign;
    ULONGLONG toFrames = (frames * to.nSamplesPerSec + from.nSamplesPerSec - 1) / from.nSamplesPerSec;
    return (ULONG)(toFrames * to.nBlockAlign);
}

void SampleConverter::Convert(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen,
                              ULONG* consumed, ULONG* produced, bool vectorStateSaved) {
    *consumed = 0;
    *produced = 0;
    if (!configured) return;
    ULONG used = 0;
    ULONG written = 0;
    // The plain copy knows nothing of held frames, a phase or bytes still to skip, so it
    // takes over only once the converter holds none of them (after a rate change back to
    // the cable's rate, or gains switched off, the general path first plays what is held).
    if (!(identical && gains == nullptr && HoldsNothing()))
        ConvertGeneral(src, srcLen, gains, dst, dstLen, &used, &written, vectorStateSaved);
    if (identical && gains == nullptr && HoldsNothing()) {
        ULONG n = srcLen - used < dstLen - written ? srcLen - used : dstLen - written;
        if (n != 0) RtlCopyMemory(dst + written, src + used, n);
        used += n;
        written += n;
    }
    *consumed = used;
    *produced = written;
}

// ---- The general path, one output frame per turn ----------------------------------------
//
// Output frame k stands at source position k * S / D: the current frame ("A") is the source
// frame at or just before it, the next ("B") the one after, the phase the fraction between
// them in units of 1 / D. Each turn passes over skipped source bytes, loads A and (unless the
// ratio is whole) B, forms the output frame, applies the gains, maps the channels, writes it
// and moves the position on by S / D. Once the frames the position stands between are known
// to lie in this call's buffer, a specialised kernel takes over the stretch it can do from the
// buffer directly and leaves the state exactly as the turns would have; the turns then finish
// the edge (held frames, a partial skip, the last look-ahead).

// The converter's position state and the two buffers' cursors, held in locals for one call:
// the record's flags share a word, and rereading one right after storing its neighbour would
// stall the store buffer on every frame.
struct SampleConverter::Walk {
    const UCHAR* src;  // start of this call's source
    const UCHAR* s;    // next source byte
    const UCHAR* sEnd;  // end of the whole source frames
    UCHAR* d;
    UCHAR* dEnd;
    // Frame indices of s and d in their buffers, kept beside the pointers so that a kernel's
    // limits need no division.
    ULONG sIndex;
    ULONG dIndex;
    ULONG srcFrames;
    ULONG dstFrames;
    // Where in this call's buffer the held frames were read; null for a frame held from an
    // earlier call.
    const UCHAR* currentAt;
    const UCHAR* nextAt;
    ULONG currentIndex;
    ULONG nextIndex;
    bool haveCurrent;
    bool haveNext;
    LONG skip;
    ULONG phase;
    // No look-ahead: a whole ratio, or identical formats playing out what they hold.
    bool whole;
    // Identical formats without gains reach the general path only while something is held;
    // they hand back to the plain copy as soon as nothing is.
    bool draining;
    const GainRatio* gains;
    bool vectorStateSaved;
};

// Step 1: source bytes still to be passed over.
void SampleConverter::PassOverSkipped(Walk& w) const {
    if (w.skip < 1) return;
    ULONG left = (ULONG)(w.sEnd - w.s);
    ULONG m = (ULONG)w.skip < left ? (ULONG)w.skip : left;
    w.s += m;
    w.sIndex = (ULONG)(w.s - w.src) / sourceFormat.Format.nBlockAlign;
    w.skip -= (LONG)m;
}

// Steps 2 and 3: reading a frame into a slot passes it in the source and counts it as read
// ahead; false when the source has run out.
bool SampleConverter::LoadFrame(Walk& w, bool intoNext) {
    if (w.s == w.sEnd) return false;
    const ULONG blockIn = sourceFormat.Format.nBlockAlign;
    ReadFrame(intoNext ? &next : &current, w.s);
    if (intoNext) {
        w.nextAt = w.s;
        w.nextIndex = w.sIndex;
        w.haveNext = true;
    } else {
        w.currentAt = w.s;
        w.currentIndex = w.sIndex;
        w.haveCurrent = true;
    }
    w.s += blockIn;
    ++w.sIndex;
    w.skip -= (LONG)blockIn;
    return true;
}

// Loads what the next output frame needs; false when the source ran out first.
bool SampleConverter::LoadFrames(Walk& w) {
    if (!w.haveCurrent && !LoadFrame(w, false)) return false;
    if (!w.whole && !w.haveNext && !LoadFrame(w, true)) return false;
    return true;
}

// Where a kernel could start: frame f of the buffer must be read exactly when the position
// needs it, which is what a kernel assumes. That holds when nothing is held and nothing is
// left to skip (the kernel reads the current frame itself), or right after the turn has read
// the frames the position stands between from this buffer. Any other state (frames held from
// an earlier call) is left to the turns. May load frames; *stop when the source ran out.
const UCHAR* SampleConverter::KernelStart(Walk& w, ULONG* baseIndex, bool* stop) {
    *stop = false;
    if (w.draining) return nullptr;  // a frame or two; the kernels were chosen for look-ahead
    const ULONG rateD = destFormat.Format.nSamplesPerSec;
    const ULONG blockIn = sourceFormat.Format.nBlockAlign;
    const LONG lb = (LONG)blockIn;
    if (!w.haveCurrent && !w.haveNext && w.skip == 0 && (w.whole || w.phase < rateD)) {
        *baseIndex = w.sIndex;
        return w.s;
    }
    if (!LoadFrames(w)) {
        *stop = true;
        return nullptr;
    }
    bool ready;
    if (w.whole) {
        ready = w.currentAt != nullptr && !w.haveNext && w.currentAt + blockIn == w.s && w.skip == -lb;
    } else {
        ready = w.currentAt != nullptr && w.nextAt == w.currentAt + blockIn && w.nextAt + blockIn == w.s &&
                w.skip == -2 * lb && w.phase < rateD;
    }
    if (!ready) return nullptr;
    *baseIndex = w.currentIndex;
    return w.currentAt;
}

// A kernel's stretch from base; false when it wrote nothing. The state is left as the turns
// would have left it: the last frame written and (unless whole) its look-ahead were read, and
// what is held after the last advance depends on how far that advance went.
bool SampleConverter::RunKernelStretch(Walk& w, const UCHAR* base, ULONG baseIndex) {
    const ULONG blockIn = sourceFormat.Format.nBlockAlign;
    const LONG lb = (LONG)blockIn;
    ULONG lastFrame = 0, nextFrame = 0;
    ULONG n = RunKernels(base, w.srcFrames - baseIndex, w.d, w.dstFrames - w.dIndex, w.gains, w.vectorStateSaved,
                         &w.phase, &lastFrame, &nextFrame);
    if (n == 0) return false;
    w.d += (SIZE_T)n * destFormat.Format.nBlockAlign;
    w.dIndex += n;
    if (w.whole) {
        w.s = base + (SIZE_T)(lastFrame + 1) * blockIn;
        w.sIndex = baseIndex + lastFrame + 1;
        w.skip = (LONG)(nextFrame - lastFrame - 1) * lb;
        w.haveCurrent = false;
    } else {
        ULONG j = nextFrame - lastFrame;
        w.s = base + (SIZE_T)(lastFrame + 2) * blockIn;
        w.sIndex = baseIndex + lastFrame + 2;
        w.skip = (LONG)j * lb - 2 * lb;
        if (j == 0) {
            ReadFrame(&current, base + (SIZE_T)lastFrame * blockIn);
            ReadFrame(&next, base + (SIZE_T)(lastFrame + 1) * blockIn);
        } else if (j == 1) {
            ReadFrame(&current, base + (SIZE_T)(lastFrame + 1) * blockIn);
        }
        w.haveCurrent = j <= 1;
        w.haveNext = j == 0;
    }
    w.currentAt = w.nextAt = nullptr;
    return true;
}

// Steps 4 to 7: the output frame from the held frames, gains, channel mapping, write-back.
void SampleConverter::WriteOutputFrame(Walk& w) {
    const ULONG rateD = destFormat.Format.nSamplesPerSec;
    const ULONG channelsIn = sourceFormat.Format.nChannels;
    const ULONG channelsOut = destFormat.Format.nChannels;
    const ULONG bytesOut = (destFormat.Format.wBitsPerSample + 7u) / 8u;
    LONG v[kMaxChannels];
    if (w.whole) {
        for (ULONG i = 0; i < channelsIn; ++i) v[i] = current.samples[i];
    } else {
        // |a * D + (b - a) * phase| <= 2^31 * D < 2^51: the straight line never leaves
        // [a, b], and the 64-bit difference b - a cannot wrap.
        for (ULONG i = 0; i < channelsIn; ++i) {
            LONGLONG a = current.samples[i];
            LONGLONG b = next.samples[i];
            v[i] = (LONG)((a * rateD + (b - a) * w.phase) / (LONGLONG)rateD);
        }
    }
    if (w.gains != nullptr) {
        for (ULONG i = 0; i < channelsIn; ++i) v[i] = ApplyGainRatio(v[i], w.gains[i], GainRounding::HalfDenominator);
    }
    converter_detail::MapChannels(v, channelsIn, channelsOut);
    for (ULONG i = 0; i < channelsOut; ++i, w.d += bytesOut) WriteSample(w.d, bytesOut, v[i]);
    ++w.dIndex;
}

// Step 8: the position moves on by S / D source frames. A look-ahead frame is the next frame
// of the signal whatever the ratio: after a step of one it becomes the current frame. (A
// whole ratio reads none itself, but one read before a rate change made the ratio whole is
// still held.)
void SampleConverter::AdvanceOutputPosition(Walk& w) {
    const ULONG rateD = destFormat.Format.nSamplesPerSec;
    w.phase += sourceFormat.Format.nSamplesPerSec;  // phase < D and S <= 1,000,000: no overflow
    if (w.phase < rateD) return;
    ULONG j = w.phase / rateD;
    w.phase %= rateD;
    bool lookAheadHeld = w.haveNext;
    w.haveNext = false;
    if (j == 1 && lookAheadHeld) {
        for (ULONG i = 0; i < sourceFormat.Format.nChannels; ++i) current.samples[i] = next.samples[i];
        w.currentAt = w.nextAt;
        w.currentIndex = w.nextIndex;
    } else {
        w.haveCurrent = false;
        w.currentAt = nullptr;
    }
    w.nextAt = nullptr;
    w.skip += (LONG)(j * sourceFormat.Format.nBlockAlign);
}

void SampleConverter::ConvertGeneral(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen,
                                     ULONG* consumed, ULONG* produced, bool vectorStateSaved) {
    const ULONG blockIn = sourceFormat.Format.nBlockAlign;
    const ULONG blockOut = destFormat.Format.nBlockAlign;
    Walk w;
    // Whole frames only: a partial frame at either end is left alone, so a caller that gets
    // the sizes wrong loses audio rather than memory.
    w.srcFrames = srcLen / blockIn;
    w.dstFrames = dstLen / blockOut;
    w.src = w.s = src;
    w.sEnd = src + (SIZE_T)w.srcFrames * blockIn;
    w.d = dst;
    w.dEnd = dst + (SIZE_T)w.dstFrames * blockOut;
    w.sIndex = w.dIndex = 0;
    w.currentAt = w.nextAt = nullptr;
    w.currentIndex = w.nextIndex = 0;
    w.haveCurrent = currentLoaded;
    w.haveNext = nextLoaded;
    w.skip = skipBytes;
    w.phase = phase;
    w.draining = identical && gains == nullptr;
    w.whole = integerRatio || w.draining;
    w.gains = gains;
    w.vectorStateSaved = vectorStateSaved;

    while (w.d < w.dEnd) {
        if (w.draining && !w.haveCurrent && !w.haveNext && w.skip == 0 && w.phase == 0) break;
        PassOverSkipped(w);
        ULONG baseIndex = 0;
        bool stop;
        const UCHAR* base = KernelStart(w, &baseIndex, &stop);
        if (stop) break;
        if (base != nullptr && scalarKernel != nullptr && RunKernelStretch(w, base, baseIndex)) continue;
        if (!LoadFrames(w)) break;  // nothing from a kernel: the turn reads what it still needs
        WriteOutputFrame(w);
        AdvanceOutputPosition(w);
    }
    currentLoaded = w.haveCurrent;
    nextLoaded = w.haveNext;
    skipBytes = w.skip;
    phase = w.phase;
    *consumed = (ULONG)(w.s - src);
    *produced = (ULONG)(w.d - dst);
}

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

LONG ApplyGain(LONG w, const GainRatio& gain) {
    // A denominator of 0 or less is outside the gain rule's range; a division by it would
    // trap at dispatch level, so such a channel is silenced instead.
    if (gain.denominator <= 0) return 0;
    // |w * numerator| < 2^62, and the half denominator is at most 2^30, so the sum cannot
    // overflow 64 bits. A ratio above 1 can push the quotient past the 32-bit range: it
    // saturates there rather than wrapping (a loud sample clips, it does not flip sign).
    LONGLONG x = (LONGLONG)w * gain.numerator + (LONGLONG)(ULONG)(gain.denominator / 2);
    LONGLONG q = x / gain.denominator;
    if (q > 0x7FFFFFFFLL) return 0x7FFFFFFF;
    if (q < -0x80000000LL) return (LONG)0x80000000;
    return (LONG)q;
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
    gainStepsValid = FALSE;
    configured = FALSE;
    phase = 0;
    integerRatio = FALSE;
    identical = FALSE;
    currentLoaded = FALSE;
    nextLoaded = FALSE;
    skipBytes = 0;
}

bool SampleConverter::Configure(const WAVEFORMATEXTENSIBLE& source, const WAVEFORMATEXTENSIBLE& dest) {
    if (!FormatAcceptable(source) || !FormatAcceptable(dest)) return false;
    sourceFormat = source;
    destFormat = dest;
    BuildWaveFormat(&workFormat, source.Format.nSamplesPerSec, 32, source.Format.nChannels, 4, 0xFFFFFFFF);
    current.bytesPerSample = next.bytesPerSample = (source.Format.wBitsPerSample + 7u) / 8u;
    currentLoaded = FALSE;
    nextLoaded = FALSE;
    gainStepsValid = FALSE;  // the channel count may have changed
    EvaluateRatio();
    // phase and skipBytes are already 0: a converter is configured only when new or reset.
    configured = TRUE;
    return true;
}

void SampleConverter::Reset() {
    configured = FALSE;
    sourceFormat.Format.wFormatTag = 0;
    destFormat.Format.wFormatTag = 0;
    currentLoaded = FALSE;
    nextLoaded = FALSE;
    phase = 0;
    skipBytes = 0;
    integerRatio = FALSE;
    identical = FALSE;
    scalarKernel = nullptr;
    vectorKernel = nullptr;
    vectorGainKernel = nullptr;
}

void SampleConverter::SetSourceRate(ULONG rate) {
    sourceFormat.Format.nSamplesPerSec = rate;
    sourceFormat.Format.nAvgBytesPerSec = rate * sourceFormat.Format.nBlockAlign;
    // The held frames, phase and skipBytes stay: the signal goes on at the new rate from
    // where it stands.
    EvaluateRatio();
}

// identical and integerRatio from the two formats; an integer ratio never looks ahead, so a
// frame held as look-ahead is dropped when the ratio becomes whole.
void SampleConverter::EvaluateRatio() {
    const WAVEFORMATEX& s = sourceFormat.Format;
    const WAVEFORMATEX& d = destFormat.Format;
    if (s.nSamplesPerSec == d.nSamplesPerSec && s.wBitsPerSample == d.wBitsPerSample && s.nChannels == d.nChannels) {
        identical = TRUE;
        integerRatio = FALSE;
    } else {
        identical = FALSE;
        integerRatio = (s.nSamplesPerSec % d.nSamplesPerSec) == 0;
        if (integerRatio) nextLoaded = FALSE;
    }
    SelectKernels();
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
    scalarKernel = SelectScalarKernel(k, bytesIn, bytesOut, integerRatio != FALSE);
    vectorKernel = nullptr;
    vectorGainKernel = nullptr;
    // A processor without SSE4.1 (or a system that does not save its registers) keeps to the
    // scalar kernels; the vector kernels' own selection code is not even entered.
    if (scalarKernel != nullptr && (VectorFeatures() & kVectorSse41) != 0) {
        vectorKernel = SelectVectorKernel(k, bytesIn, bytesOut, integerRatio != FALSE, false);
        vectorGainKernel = SelectVectorKernel(k, bytesIn, bytesOut, integerRatio != FALSE, true);
    }
}

// Gain steps for a table, reusing the previous ones while the ratios stay the same (a
// table changes only when a volume does, far less often than once per tick).
const GainStep* SampleConverter::PrepareGains(const GainRatio* gains) {
    if (gains == nullptr) return nullptr;
    const ULONG channels = sourceFormat.Format.nChannels;
    bool same = gainStepsValid != FALSE;
    for (ULONG i = 0; same && i < channels; ++i)
        same = gains[i].numerator == gainKey[i].numerator && gains[i].denominator == gainKey[i].denominator;
    if (!same) {
        for (ULONG i = 0; i < channels; ++i) {
            gainKey[i] = gains[i];
            gainSteps[i] = PrepareGainStep(gains[i]);
        }
        gainStepsValid = TRUE;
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

bool SampleConverter::Convert(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen,
                              ULONG* consumed, ULONG* produced, bool vectorStateSaved) {
    *consumed = 0;
    *produced = 0;
    if (!configured) return true;
    if (identical && gains == nullptr) {
        ULONG n = srcLen < dstLen ? srcLen : dstLen;
        if (n != 0) RtlCopyMemory(dst, src, n);
        *consumed = *produced = n;
        return true;
    }
    ULONG used = 0;
    ULONG written = 0;
    ConvertGeneral(src, srcLen, gains, dst, dstLen, &used, &written, vectorStateSaved);
    *consumed = used;
    *produced = written;
    return true;
}

// One output frame per turn, exactly as the conversion is defined. Once the frames the
// position stands between are known to lie in this call's buffer, a specialised kernel
// takes over the stretch it can do from the buffer directly and leaves the state exactly as
// these turns would have; the turns then finish the edge (held frames, a partial skip, the
// last look-ahead).
void SampleConverter::ConvertGeneral(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen,
                                     ULONG* consumed, ULONG* produced, bool vectorStateSaved) {
    const ULONG rateS = sourceFormat.Format.nSamplesPerSec;
    const ULONG rateD = destFormat.Format.nSamplesPerSec;
    const ULONG blockIn = sourceFormat.Format.nBlockAlign;
    const ULONG channelsIn = sourceFormat.Format.nChannels;
    const ULONG channelsOut = destFormat.Format.nChannels;
    const ULONG bytesOut = (destFormat.Format.wBitsPerSample + 7u) / 8u;
    const ULONG blockOut = channelsOut * bytesOut;

    // Whole frames only: a partial frame at either end is left alone, so a caller that gets
    // the sizes wrong loses audio rather than memory.
    const ULONG srcFrames = srcLen / blockIn;
    const ULONG dstFrames = dstLen / blockOut;
    const UCHAR* s = src;
    const UCHAR* const sEnd = src + (SIZE_T)srcFrames * blockIn;
    UCHAR* d = dst;
    UCHAR* const dEnd = dst + (SIZE_T)dstFrames * blockOut;
    // Frame indices of s and d in their buffers, kept beside the pointers so that a kernel's
    // limits need no division.
    ULONG sIndex = 0;
    ULONG dIndex = 0;
    // Where in this call's buffer the held frames were read; null for a frame held from an
    // earlier call.
    const UCHAR* currentAt = nullptr;
    const UCHAR* nextAt = nullptr;
    ULONG currentIndex = 0;
    ULONG nextIndex = 0;
    // The position state lives in locals for the loop: the byte flags share a word in the
    // record, and rereading one right after storing its neighbour stalls the store buffer.
    const bool whole = integerRatio != FALSE;
    bool haveCurrent = currentLoaded != FALSE;
    bool haveNext = nextLoaded != FALSE;
    LONG skip = skipBytes;
    ULONG ph = phase;
    const LONG lb = (LONG)blockIn;

    // Reading a frame into a slot passes it in the source and counts it as read ahead;
    // false when the source has run out.
    auto readCurrent = [&]() {
        if (s == sEnd) return false;
        ReadFrame(&current, s);
        currentAt = s;
        currentIndex = sIndex;
        s += blockIn;
        ++sIndex;
        skip -= lb;
        haveCurrent = true;
        return true;
    };
    auto readNext = [&]() {
        if (s == sEnd) return false;
        ReadFrame(&next, s);
        nextAt = s;
        nextIndex = sIndex;
        s += blockIn;
        ++sIndex;
        skip -= lb;
        haveNext = true;
        return true;
    };

    while (d < dEnd) {
        if (skip >= 1) {
            ULONG left = (ULONG)(sEnd - s);
            ULONG m = (ULONG)skip < left ? (ULONG)skip : left;
            s += m;
            sIndex = (ULONG)(s - src) / blockIn;
            skip -= (LONG)m;
        }
        // A kernel can take over once the frames the position stands between lie in this
        // buffer and skipBytes counts exactly the frames read ahead of the position: then
        // frame f of the buffer is read exactly when the position needs it, which is what a
        // kernel assumes. That holds here when nothing is held and nothing is left to skip
        // (the kernel reads the current frame itself), or further down right after the turn
        // has read the frames from this buffer. Any other state (frames held from an
        // earlier call, a look-ahead dropped by a rate change) is left to the turns.
        const UCHAR* base = nullptr;
        ULONG baseIndex = 0;
        if (!haveCurrent && !haveNext && skip == 0 && (whole || ph < rateD)) {
            base = s;
            baseIndex = sIndex;
        } else {
            if (!haveCurrent && !readCurrent()) break;
            if (!whole && !haveNext && !readNext()) break;
            bool ready;
            if (whole) {
                ready = currentAt != nullptr && currentAt + blockIn == s && skip == -lb;
            } else {
                ready = currentAt != nullptr && nextAt == currentAt + blockIn && nextAt + blockIn == s &&
                        skip == -2 * lb && ph < rateD;
            }
            if (ready) {
                base = currentAt;
                baseIndex = currentIndex;
            }
        }
        if (base != nullptr && scalarKernel != nullptr) {
            ULONG lastFrame = 0, nextFrame = 0;
            ULONG n = RunKernels(base, srcFrames - baseIndex, d, dstFrames - dIndex, gains, vectorStateSaved, &ph,
                                 &lastFrame, &nextFrame);
            if (n != 0) {
                d += (SIZE_T)n * blockOut;
                dIndex += n;
                if (whole) {
                    // The last frame written was read; the position moved S/D frames on.
                    s = base + (SIZE_T)(lastFrame + 1) * blockIn;
                    sIndex = baseIndex + lastFrame + 1;
                    skip = (LONG)(nextFrame - lastFrame - 1) * lb;
                    haveCurrent = false;
                } else {
                    // The last frame written and its look-ahead were read; what is held after
                    // the last advance depends on how far it went.
                    ULONG j = nextFrame - lastFrame;
                    s = base + (SIZE_T)(lastFrame + 2) * blockIn;
                    sIndex = baseIndex + lastFrame + 2;
                    skip = (LONG)j * lb - 2 * lb;
                    if (j == 0) {
                        ReadFrame(&current, base + (SIZE_T)lastFrame * blockIn);
                        ReadFrame(&next, base + (SIZE_T)(lastFrame + 1) * blockIn);
                    } else if (j == 1) {
                        ReadFrame(&current, base + (SIZE_T)(lastFrame + 1) * blockIn);
                    }
                    haveCurrent = j <= 1;
                    haveNext = j == 0;
                }
                currentAt = nextAt = nullptr;
                continue;
            }
        }
        // Nothing from a kernel: the turn reads what it still needs.
        if (!haveCurrent && !readCurrent()) break;
        if (!whole && !haveNext && !readNext()) break;

        LONG w[kMaxChannels];
        if (whole) {
            for (ULONG i = 0; i < channelsIn; ++i) w[i] = current.samples[i];
        } else {
            // |a * D + (b - a) * phase| <= 2^31 * D < 2^51: the straight line never leaves
            // [a, b], and the 64-bit difference b - a cannot wrap.
            for (ULONG i = 0; i < channelsIn; ++i) {
                LONGLONG a = current.samples[i];
                LONGLONG b = next.samples[i];
                w[i] = (LONG)((a * rateD + (b - a) * ph) / (LONGLONG)rateD);
            }
        }

        if (gains != nullptr) {
            for (ULONG i = 0; i < channelsIn; ++i) w[i] = ApplyGain(w[i], gains[i]);
        }

        if (channelsIn == channelsOut) {
        } else if (channelsIn == 2 && channelsOut == 4) {
            w[2] = w[0];
            w[3] = w[1];
        } else if (channelsIn == 2 && channelsOut == 1) {
            w[0] = (LONG)(((LONGLONG)w[0] + w[1]) / 2);
        } else if (channelsIn == 1 && channelsOut == 2) {
            w[1] = w[0];
        } else {
            LONGLONG sum = 0;
            for (ULONG i = 0; i < channelsIn; ++i) sum += w[i];
            LONG mean = (LONG)(sum / (LONGLONG)channelsIn);
            for (ULONG i = 0; i < channelsOut; ++i) w[i] = mean;
        }

        for (ULONG i = 0; i < channelsOut; ++i, d += bytesOut) WriteSample(d, bytesOut, w[i]);
        ++dIndex;

        ph += rateS;  // phase < D and S <= 1,000,000: no 32-bit overflow
        if (ph >= rateD) {
            ULONG j = ph / rateD;
            ph %= rateD;
            haveNext = false;
            if (j == 1 && !whole) {
                for (ULONG i = 0; i < channelsIn; ++i) current.samples[i] = next.samples[i];
                currentAt = nextAt;
                currentIndex = nextIndex;
            } else {
                haveCurrent = false;
                currentAt = nullptr;
            }
            nextAt = nullptr;
            skip += (LONG)(j * blockIn);
        }
    }
    currentLoaded = haveCurrent ? TRUE : FALSE;
    nextLoaded = haveNext ? TRUE : FALSE;
    skipBytes = skip;
    phase = ph;
    *consumed = (ULONG)(s - src);
    *produced = (ULONG)(d - dst);
}

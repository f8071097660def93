// SampleConverter: configuration, size mapping, and the frame-by-frame conversion loop that every faster kernel must match.
#include "engine/sample_converter.h"

#include "platform/kernel.h"

namespace {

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

// Widens one sample to the left-justified signed 32-bit working value. 8-bit PCM is unsigned
// with 0x80 as silence, so flipping the top bit makes it two's complement.
inline LONG ReadSample(const UCHAR* p, ULONG bytes) {
    switch (bytes) {
    case 1:
        return (LONG)((ULONG)(p[0] ^ 0x80u) << 24);
    case 2:
        return (LONG)(((ULONG)p[0] << 16) | ((ULONG)p[1] << 24));
    case 3:
        return (LONG)(((ULONG)p[0] << 8) | ((ULONG)p[1] << 16) | ((ULONG)p[2] << 24));
    default:
        return (LONG)((ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24));
    }
}

// Keeps the high bits of the working value: truncation, never rounding or dither.
inline void WriteSample(UCHAR* p, ULONG bytes, LONG w) {
    ULONG u = (ULONG)w;
    switch (bytes) {
    case 1:
        p[0] = (UCHAR)((u >> 24) ^ 0x80u);  // same byte as (w >> 24) + 0x80
        break;
    case 2:
        p[0] = (UCHAR)(u >> 16);
        p[1] = (UCHAR)(u >> 24);
        break;
    case 3:
        p[0] = (UCHAR)(u >> 8);
        p[1] = (UCHAR)(u >> 16);
        p[2] = (UCHAR)(u >> 24);
        break;
    default:
        p[0] = (UCHAR)u;
        p[1] = (UCHAR)(u >> 8);
        p[2] = (UCHAR)(u >> 16);
        p[3] = (UCHAR)(u >> 24);
        break;
    }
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
    UNREFERENCED_PARAMETER(vectorStateSaved);
    *consumed = 0;
    *produced = 0;
    if (!configured) return true;
    if (identical && gains == nullptr) {
        ULONG n = srcLen < dstLen ? srcLen : dstLen;
        RtlCopyMemory(dst, src, n);
        *consumed = *produced = n;
        return true;
    }
    ULONG used = 0;
    ULONG written = 0;
    ConvertGeneral(src, srcLen, gains, dst, dstLen, &used, &written);
    *consumed = used;
    *produced = written;
    return true;
}

// One output frame per turn, exactly as the conversion is defined; the specialised kernels
// are proven against this loop.
void SampleConverter::ConvertGeneral(const UCHAR* src, ULONG srcLen, const GainRatio* gains, UCHAR* dst, ULONG dstLen,
                                     ULONG* consumed, ULONG* produced) {
    const ULONG rateS = sourceFormat.Format.nSamplesPerSec;
    const ULONG rateD = destFormat.Format.nSamplesPerSec;
    const ULONG blockIn = sourceFormat.Format.nBlockAlign;
    const ULONG channelsIn = sourceFormat.Format.nChannels;
    const ULONG channelsOut = destFormat.Format.nChannels;
    const ULONG bytesOut = (destFormat.Format.wBitsPerSample + 7u) / 8u;
    const ULONG blockOut = channelsOut * bytesOut;

    // Whole frames only: a partial frame at either end is left alone, so a caller that gets
    // the sizes wrong loses audio rather than memory.
    const UCHAR* s = src;
    const UCHAR* const sEnd = src + (srcLen - srcLen % blockIn);
    UCHAR* d = dst;
    UCHAR* const dEnd = dst + (dstLen - dstLen % blockOut);

    while (d < dEnd) {
        if (skipBytes >= 1) {
            ULONG left = (ULONG)(sEnd - s);
            ULONG m = (ULONG)skipBytes < left ? (ULONG)skipBytes : left;
            s += m;
            skipBytes -= (LONG)m;
        }
        if (!currentLoaded) {
            if (s == sEnd) break;
            ReadFrame(&current, s);
            s += blockIn;
            skipBytes -= (LONG)blockIn;
            currentLoaded = TRUE;
        }
        if (!integerRatio && !nextLoaded) {
            if (s == sEnd) break;
            ReadFrame(&next, s);
            s += blockIn;
            skipBytes -= (LONG)blockIn;
            nextLoaded = TRUE;
        }

        LONG w[kMaxChannels];
        if (integerRatio) {
            for (ULONG i = 0; i < channelsIn; ++i) w[i] = current.samples[i];
        } else {
            // |a * D + (b - a) * phase| <= 2^31 * D < 2^51: the straight line never leaves
            // [a, b], and the 64-bit difference b - a cannot wrap.
            for (ULONG i = 0; i < channelsIn; ++i) {
                LONGLONG a = current.samples[i];
                LONGLONG b = next.samples[i];
                w[i] = (LONG)((a * rateD + (b - a) * phase) / (LONGLONG)rateD);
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

        phase += rateS;  // phase < D and S <= 1,000,000: no 32-bit overflow
        if (phase >= rateD) {
            ULONG j = phase / rateD;
            phase %= rateD;
            nextLoaded = FALSE;
            if (j == 1 && !integerRatio) {
                for (ULONG i = 0; i < channelsIn; ++i) current.samples[i] = next.samples[i];
            } else {
                currentLoaded = FALSE;
            }
            skipBytes += (LONG)(j * blockIn);
        }
    }
    *consumed = (ULONG)(s - src);
    *produced = (ULONG)(d - dst);
}

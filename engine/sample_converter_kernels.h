// Specialised conversion kernels: the run record they share, exact integer helpers, and kernel selection.
#pragma once

#include "engine/sample_converter.h"
#include "engine/working_sample.h"

// One stretch of output frames whose source frames all lie in the caller's buffer. Source
// frame 0 is `base`; output frame k of the stretch stands at source frame `frame` with
// phase `phase`, and needs that frame and, unless the ratio is whole, the one after it.
// A kernel writes as many frames as it can (both limits below), advancing the cursor
// exactly as the frame-by-frame loop advances its position; it may stop early and leave
// the rest to the next kernel, which continues from the same cursor.
struct KernelRun {
    const UCHAR* base;
    ULONG frames;  // whole source frames readable from base
    UCHAR* out;    // output frame 0 of the stretch
    ULONG room;    // output frames that fit at out
    const GainStep* gains;  // one per source channel, or null
    const ConverterKernelConstants* constants;
    // Cursor, in and out.
    ULONG frame;      // source frame of the next output frame
    ULONG phase;      // its phase, < D
    ULONG written;    // output frames written so far
    ULONG lastFrame;  // source frame of the last output frame written (written > 0)
};

// Kernels for a pair, or null when the frame-by-frame loop must do it.
// whole: the ratio is a whole number (no look-ahead, no interpolation).
ConverterKernel SelectScalarKernel(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut, bool whole);
// The vector kernel for runs without (withGains false) or with a gain table; null where
// none exists or the build has none. A vector kernel may decline a run (gains, phase or rate
// terms outside what it proves exact) by writing nothing.
ConverterKernel SelectVectorKernel(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut, bool whole,
                                   bool withGains);

// Fills in the reduced step and the multiply-and-shift reciprocals from the rate fields
// and phaseUnit.
void PrepareRateDivision(ConverterKernelConstants* k);

// Largest D' for which 16-bit interpolation works on the reduced sum N below (its weights
// fit signed 16 bits and |N| < 2^30).
constexpr ULONG kMaxReducedRate16 = 32767;
// The gain step for one ratio.
GainStep PrepareGainStep(const GainRatio& gain);

namespace converter_detail {

// The working-sample rule, shared with the mix bus and the cable gain.
using working_sample::LoadLe;
using working_sample::Narrow;
using working_sample::StoreLe;
using working_sample::Widen;

// trunc(x / D) for |x| <= 2^31 * D, the range of an interpolation sum. The reciprocal's
// shift is at least 64, so the quotient is the high half of one 64x64 product, shifted.
inline LONG DivideByRate(LONGLONG x, const ConverterKernelConstants& k) {
#if defined(__SIZEOF_INT128__)
    if (k.rateMagic != 0) {
        ULONGLONG sign = (ULONGLONG)(x >> 63);
        ULONGLONG magnitude = ((ULONGLONG)x ^ sign) - sign;
        ULONGLONG high = (ULONGLONG)(((unsigned __int128)magnitude * k.rateMagic) >> 64);
        ULONGLONG q = high >> (k.rateShift - 64);
        return (LONG)((q ^ sign) - sign);
    }
#endif
    return (LONG)(x / (LONGLONG)k.rateOut);
}

// (w * numerator + floor(denominator / 2)) / denominator, truncated and saturated to 32
// bits. A gain above 1 can carry a loud sample past the 32-bit range: it clips there
// instead of wrapping. A denominator of 0 or less (outside the gain rule) silences the
// channel rather than trapping.
inline LONG ApplyGainStep(LONG w, const GainStep& g) {
    const GainRatio ratio{g.numerator, g.denominator};
    if (g.denominator <= 0 || g.denominator == 1) return ApplyGainRatio(w, ratio, GainRounding::HalfDenominator);
#if defined(__SIZEOF_INT128__)
    if (g.magic != 0) {
        // The same division as the rule's, as a multiply and shift on the magnitude.
        LONGLONG x = GainDividend(w, ratio, GainRounding::HalfDenominator);
        ULONGLONG sign = (ULONGLONG)(x >> 63);
        ULONGLONG magnitude = ((ULONGLONG)x ^ sign) - sign;
        ULONGLONG high = (ULONGLONG)(((unsigned __int128)magnitude * g.magic) >> 64);
        ULONGLONG u = high >> (g.shift - 64);
        return SaturateToLong((LONGLONG)((u ^ sign) - sign));
    }
#endif
    return ApplyGainRatio(w, ratio, GainRounding::HalfDenominator);
}

// Channel mapping from cs to cd channels, in place.
inline void MapChannels(LONG* w, ULONG cs, ULONG cd) {
    if (cs == cd) return;
    if (cs == 2 && cd == 4) {
        w[2] = w[0];
        w[3] = w[1];
    } else if (cs == 2 && cd == 1) {
        w[0] = (LONG)(((LONGLONG)w[0] + w[1]) / 2);
    } else if (cs == 1 && cd == 2) {
        w[1] = w[0];
    } else {
        // The mean of 32-bit values always fits in 32 bits.
        LONGLONG sum = 0;
        for (ULONG i = 0; i < cs; ++i) sum += w[i];
        LONG mean = (LONG)(sum / (LONGLONG)cs);
        for (ULONG i = 0; i < cd; ++i) w[i] = mean;
    }
}

}  // namespace converter_detail

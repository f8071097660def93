// Specialised conversion kernels: the run record they share, exact integer helpers, and kernel selection.
#pragma once

#include "engine/sample_converter.h"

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

// Samples are little-endian in every format; on a little-endian build a container is
// loaded and stored whole, elsewhere byte by byte.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kLittleEndianHost = true;
#else
constexpr bool kLittleEndianHost = false;
#endif

inline ULONG LoadLe(const UCHAR* p, ULONG bytes) {
    if (kLittleEndianHost && bytes != 3) {
        if (bytes == 1) return p[0];
        if (bytes == 2) {
            USHORT v;
            __builtin_memcpy(&v, p, 2);
            return v;
        }
        ULONG v;
        __builtin_memcpy(&v, p, 4);
        return v;
    }
    ULONG v = 0;
    for (ULONG i = 0; i < bytes; ++i) v |= (ULONG)p[i] << (8 * i);
    return v;
}

inline void StoreLe(UCHAR* p, ULONG v, ULONG bytes) {
    if (kLittleEndianHost && bytes != 3) {
        if (bytes == 1) {
            p[0] = (UCHAR)v;
        } else if (bytes == 2) {
            USHORT h = (USHORT)v;
            __builtin_memcpy(p, &h, 2);
        } else {
            __builtin_memcpy(p, &v, 4);
        }
        return;
    }
    for (ULONG i = 0; i < bytes; ++i) p[i] = (UCHAR)(v >> (8 * i));
}

// Left-justified working value of one sample of Bytes container bytes.
template <ULONG Bytes>
inline LONG Widen(const UCHAR* p) {
    if constexpr (Bytes == 1) return (LONG)((ULONG)(p[0] ^ 0x80u) << 24);
    if constexpr (Bytes == 2) return (LONG)(LoadLe(p, 2) << 16);
    if constexpr (Bytes == 3) return (LONG)(((ULONG)p[0] << 8) | ((ULONG)p[1] << 16) | ((ULONG)p[2] << 24));
    if constexpr (Bytes == 4) return (LONG)LoadLe(p, 4);
}

// The high Bytes bytes of a working value (8-bit is offset binary).
template <ULONG Bytes>
inline void Narrow(UCHAR* p, LONG w) {
    ULONG u = (ULONG)w;
    if constexpr (Bytes == 1) p[0] = (UCHAR)((u >> 24) ^ 0x80u);
    if constexpr (Bytes == 2) StoreLe(p, u >> 16, 2);
    if constexpr (Bytes == 3) {
        p[0] = (UCHAR)(u >> 8);
        p[1] = (UCHAR)(u >> 16);
        p[2] = (UCHAR)(u >> 24);
    }
    if constexpr (Bytes == 4) StoreLe(p, u, 4);
}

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
    if (g.denominator <= 0) return 0;
    LONGLONG x = (LONGLONG)w * g.numerator + (LONGLONG)(ULONG)(g.denominator / 2);
    LONGLONG q;
    if (g.denominator == 1) {
        q = x;
    } else
#if defined(__SIZEOF_INT128__)
        if (g.magic != 0) {
        ULONGLONG sign = (ULONGLONG)(x >> 63);
        ULONGLONG magnitude = ((ULONGLONG)x ^ sign) - sign;
        ULONGLONG high = (ULONGLONG)(((unsigned __int128)magnitude * g.magic) >> 64);
        ULONGLONG u = high >> (g.shift - 64);
        q = (LONGLONG)((u ^ sign) - sign);
    } else
#endif
    {
        q = x / g.denominator;
    }
    if (q > 0x7FFFFFFFLL) return 0x7FFFFFFF;
    if (q < -0x80000000LL) return (LONG)0x80000000u;
    return (LONG)q;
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

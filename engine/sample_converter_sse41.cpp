// SSE4.1 conversion kernels for the common pairs; they run only inside the caller's vector-state bracket.
//
// Each kernel does the part of a run it can do in whole vector steps and leaves the rest of
// the run (the last few frames, or all of it when a condition below does not hold) to the
// scalar kernel, which continues from the same cursor. Every kernel here writes exactly the
// bytes the frame-by-frame loop would; the reasoning is at each kernel.
#include "engine/sample_converter_kernels.h"

#if defined(__SSE4_1__)

#include <smmintrin.h>

using namespace converter_detail;

namespace {

inline __m128i Load16(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load8(const UCHAR* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(UCHAR* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline long long Load64(const UCHAR* p) {
    long long v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

// ---- Interpolation, 16-bit stereo to 16-bit stereo, no gains --------------------------
//
// With a = s << 16 and b = t << 16 the loop computes w = trunc(X / D) with
//     X = a*D + (b - a)*phase = 2^16 * u * N,   u = phaseUnit, D' = D/u, p' = phase/u,
//     N = s*(D' - p') + t*p',
// so w = trunc(2^16 * N / D') and the 16-bit output is w >> 16 = floor(w / 2^16). For
// N >= 0 that is floor(N / D'). For N < 0, trunc rounds 2^16*N/D' up, by less than 1; when
// N/D' is not whole it lies at most 1/D' below the next integer m, so 2^16*N/D' lies at most
// 2^16/D' below 2^16*m, and with D' <= 2^16 its ceiling is still below 2^16*m: floor(N/D')
// again. So the output is floor(N / D').
//
// N comes exactly from one pmaddwd of (s, t) pairs with (D' - p', p') weights, which needs
// D' < 2^15. With |N| <= 2^15 * D' < 2^24 it converts to float exactly, and divps rounds
// N / D' correctly: half an ulp of a quotient below 2^16 is at most 2^-9, while a quotient
// that is not whole lies at least 1/D' from every integer, so for D' < 512 the rounding
// never reaches an integer and floor of the float quotient is floor(N / D').
constexpr ULONG kInterpMaxReducedRate = 511;

void InterpolateS16Stereo(KernelRun* run) {
    const ConverterKernelConstants& k = *run->constants;
    if (run->gains != nullptr) return;
    const ULONG unit = k.phaseUnit;
    if (unit == 0 || run->phase % unit != 0) return;  // phase set off the unit grid
    const ULONG rate = k.rateOut / unit;                // D'
    if (rate > kInterpMaxReducedRate) return;
    const ULONG fraction = k.stepFraction / unit;  // S mod D, in units
    const ULONG whole = k.stepWhole;

    // Output frame i of a group of four, relative to the first: i*fraction = carryI*D' + restI.
    ULONG rest[5], advance[5];
    for (ULONG i = 1; i <= 4; ++i) {
        ULONG total = i * fraction;
        rest[i] = total % rate;
        advance[i] = i * whole + total / rate;
    }

    const UCHAR* const base = run->base;
    const ULONG frames = run->frames;
    const ULONG room = run->room;
    ULONG frame = run->frame;
    ULONG p = run->phase / unit;
    ULONG written = run->written;
    ULONG lastFrame = run->lastFrame;
    UCHAR* out = run->out + (SIZE_T)written * 4;

    // Words of two loaded frame pairs (sL sR tL tR) regrouped as (sL tL sR tR).
    const __m128i pairUp = _mm_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
    const __m128 divisor = _mm_set1_ps((float)rate);

    while (written + 4 <= room) {
        ULONG f[5], ph[5];
        f[0] = frame;
        ph[0] = p;
        for (ULONG i = 1; i <= 4; ++i) {
            ULONG t = p + rest[i];
            ULONG carry = t >= rate ? 1 : 0;
            ph[i] = t - carry * rate;
            f[i] = frame + advance[i] + carry;
        }
        if (f[3] + 1 >= frames) break;  // the fourth frame's look-ahead is not in the buffer

        __m128i x01 = _mm_set_epi64x(Load64(base + (SIZE_T)f[1] * 4), Load64(base + (SIZE_T)f[0] * 4));
        __m128i x23 = _mm_set_epi64x(Load64(base + (SIZE_T)f[3] * 4), Load64(base + (SIZE_T)f[2] * 4));
        x01 = _mm_shuffle_epi8(x01, pairUp);
        x23 = _mm_shuffle_epi8(x23, pairUp);
        // Low word weighs the frame at the position, high word the one after it.
        int w0 = (int)((ph[0] << 16) | (rate - ph[0]));
        int w1 = (int)((ph[1] << 16) | (rate - ph[1]));
        int w2 = (int)((ph[2] << 16) | (rate - ph[2]));
        int w3 = (int)((ph[3] << 16) | (rate - ph[3]));
        __m128i n01 = _mm_madd_epi16(x01, _mm_setr_epi32(w0, w0, w1, w1));
        __m128i n23 = _mm_madd_epi16(x23, _mm_setr_epi32(w2, w2, w3, w3));
        __m128 q01 = _mm_floor_ps(_mm_div_ps(_mm_cvtepi32_ps(n01), divisor));
        __m128 q23 = _mm_floor_ps(_mm_div_ps(_mm_cvtepi32_ps(n23), divisor));
        // Every quotient lies between two 16-bit samples: the pack never saturates.
        Store16(out, _mm_packs_epi32(_mm_cvttps_epi32(q01), _mm_cvttps_epi32(q23)));
        out += 16;
        written += 4;
        lastFrame = f[3];
        frame = f[4];
        p = ph[4];
    }
    run->frame = frame;
    run->phase = p * unit;
    run->written = written;
    run->lastFrame = lastFrame;
}

}  // namespace

ConverterKernel SelectVectorKernel(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut, bool whole) {
    if (!whole && bytesIn == 2 && bytesOut == 2 && k.channelsIn == 2 && k.channelsOut == 2) return InterpolateS16Stereo;
    return nullptr;
}

#else

ConverterKernel SelectVectorKernel(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut, bool whole) {
    UNREFERENCED_PARAMETER(k);
    UNREFERENCED_PARAMETER(bytesIn);
    UNREFERENCED_PARAMETER(bytesOut);
    UNREFERENCED_PARAMETER(whole);
    return nullptr;
}

#endif

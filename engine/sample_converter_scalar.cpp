// Portable scalar conversion kernels, one per container pair, and the exact reciprocals they divide with.
#include "engine/sample_converter_kernels.h"

using namespace converter_detail;

namespace {

// Number of bits needed to hold n (0 for 0).
ULONG BitLength(ULONGLONG n) {
    ULONG bits = 0;
    while (n != 0) {
        ++bits;
        n >>= 1;
    }
    return bits;
}

#if defined(__SIZEOF_INT128__)
// Multiply-and-shift that gives floor(n / d) for every 0 <= n <= maxN, with a shift of at
// least 64 so that the quotient is the high half of one 64x64 product shifted right.
//
// Take any k >= bits(maxN) + ceil(log2 d) and m = ceil(2^k / d); write m*d = 2^k + e with
// 0 <= e < d <= 2^ceil(log2 d). For n = q*d + r (0 <= r < d):
//     n*m / 2^k = q + (r + n*e / 2^k) / d,
// and n*e <= maxN*e < 2^bits(maxN) * 2^ceil(log2 d) <= 2^k, so r + n*e/2^k < r + 1 <= d:
// the floor is exactly q. Refused when m would not fit 64 bits (then the kernels divide);
// with maxN < 2^63 the product n*m stays below 2^127.
bool ExactReciprocal(ULONGLONG maxN, ULONGLONG d, ULONGLONG* magic, ULONG* shift) {
    if (d < 2 || maxN >= (1ull << 63)) return false;
    ULONG k = BitLength(maxN) + BitLength(d - 1);  // BitLength(d - 1) = ceil(log2 d)
    if (k < 64) k = 64;
    if (k > 127) return false;
    unsigned __int128 m = (((unsigned __int128)1 << k) + d - 1) / d;
    if (m >> 64 != 0) return false;
    *magic = (ULONGLONG)m;
    *shift = k;
    return true;
}
#endif

// One output frame at a time from the caller's buffer, with the formats fixed at compile
// time. Fixed is the channel count when source and destination both have exactly that many
// (the common stereo case, fully unrolled), 0 for any other layout.
template <ULONG BytesIn, ULONG BytesOut, ULONG Fixed, bool Whole>
void ScalarRun(KernelRun* run) {
    // A local copy: the byte stores below may alias anything, and the constants would be
    // reloaded after each of them.
    const ConverterKernelConstants k = *run->constants;
    const ULONG cs = Fixed != 0 ? Fixed : k.channelsIn;
    const ULONG cd = Fixed != 0 ? Fixed : k.channelsOut;
    const ULONG blockIn = cs * BytesIn;
    const ULONG blockOut = cd * BytesOut;
    const ULONG lookAhead = Whole ? 0 : 1;
    const GainStep* gains = run->gains;
    const UCHAR* const base = run->base;
    const ULONG frames = run->frames;
    const ULONG room = run->room;
    ULONG frame = run->frame;
    ULONG phase = run->phase;
    ULONG written = run->written;
    ULONG lastFrame = run->lastFrame;
    UCHAR* out = run->out + (SIZE_T)written * blockOut;
    // With S a multiple of D the phase never moves; at phase 0 the line stands on the
    // current frame, (a*D + 0) / D = a, and no division is needed.
    const bool onFrames = k.stepFraction == 0 && phase == 0;
    while (written < room && frame + lookAhead < frames) {
        const UCHAR* a = base + (SIZE_T)frame * blockIn;
        LONG w[kMaxChannels] = {};  // a mapping to more channels fills the rest
        if (Whole || onFrames) {
            for (ULONG i = 0; i < cs; ++i) w[i] = Widen<BytesIn>(a + i * BytesIn);
        } else {
            const UCHAR* b = a + blockIn;
            for (ULONG i = 0; i < cs; ++i) {
                LONGLONG wa = Widen<BytesIn>(a + i * BytesIn);
                LONGLONG wb = Widen<BytesIn>(b + i * BytesIn);
                w[i] = DivideByRate(wa * k.rateOut + (wb - wa) * phase, k);
            }
        }
        if (gains != nullptr) {
            for (ULONG i = 0; i < cs; ++i) w[i] = ApplyGainStep(w[i], gains[i]);
        }
        if constexpr (Fixed == 0) MapChannels(w, cs, cd);
        for (ULONG i = 0; i < cd; ++i) Narrow<BytesOut>(out + i * BytesOut, w[i]);
        out += blockOut;
        lastFrame = frame;
        ++written;
        frame += k.stepWhole;
        phase += k.stepFraction;
        if (phase >= k.rateOut) {
            phase -= k.rateOut;
            ++frame;
        }
    }
    run->frame = frame;
    run->phase = phase;
    run->written = written;
    run->lastFrame = lastFrame;
}

// Interpolation from 16-bit to 16-bit samples with as many channels out as in and no
// gains. With a = s << 16, b = t << 16, u = phaseUnit, D' = D/u and p' = phase/u the loop's
//     w = trunc((a*D + (b - a)*phase) / D) = trunc(2^16 * N / D'),
//     N = s*(D' - p') + t*p',
// and the output is w >> 16 = floor(w / 2^16). For N >= 0 that is floor(N / D'). For N < 0,
// trunc rounds 2^16*N/D' up by less than 1; when N/D' is not whole it lies at least 1/D'
// below the next integer m, so 2^16*N/D' lies at least 2^16/D' >= 1 below 2^16*m and its
// ceiling is still below 2^16*m: floor(N / D') again. So each output sample is
// floor(N / D') = floor((N + 2^15*D') / D') - 2^15, one 64-bit multiply and shift, with no
// 32-bit working value at all. Runs that do not fit (gains, a phase off the unit grid, a D'
// too large) go to the general scalar kernel.
template <ULONG Fixed>
void ScalarInterpolateS16(KernelRun* run) {
    const ConverterKernelConstants k = *run->constants;
    if (run->gains != nullptr || k.reducedMagic == 0 || run->phase % k.phaseUnit != 0) {
        ScalarRun<2, 2, Fixed, false>(run);
        return;
    }
    const ULONG cs = Fixed != 0 ? Fixed : k.channelsIn;
    const ULONG block = cs * 2;
    const ULONG rate = k.reducedRate;
    const ULONG fraction = k.reducedFraction;
    const ULONGLONG magic = k.reducedMagic;
    const ULONG shift = k.reducedShift;
    const LONG offset = (LONG)(32768 * rate);  // makes every sum non-negative, below 2^31
    const UCHAR* const base = run->base;
    const ULONG frames = run->frames;
    const ULONG room = run->room;
    ULONG frame = run->frame;
    ULONG p = run->phase / k.phaseUnit;
    ULONG written = run->written;
    ULONG lastFrame = run->lastFrame;
    UCHAR* out = run->out + (SIZE_T)written * block;
    while (written < room && frame + 1 < frames) {
        const UCHAR* a = base + (SIZE_T)frame * block;
        const UCHAR* b = a + block;
        const LONG weightA = (LONG)(rate - p);
        const LONG weightB = (LONG)p;
        for (ULONG i = 0; i < cs; ++i) {
            LONG s = (SHORT)LoadLe(a + 2 * i, 2);
            LONG t = (SHORT)LoadLe(b + 2 * i, 2);
            ULONG u = (ULONG)(s * weightA + t * weightB + offset);
            ULONG q = (ULONG)(((ULONGLONG)u * magic) >> shift);
            StoreLe(out + 2 * i, q ^ 0x8000u, 2);  // q - 2^15 as a 16-bit value
        }
        out += block;
        lastFrame = frame;
        ++written;
        frame += k.stepWhole;
        p += fraction;
        if (p >= rate) {
            p -= rate;
            ++frame;
        }
    }
    run->frame = frame;
    run->phase = p * k.phaseUnit;
    run->written = written;
    run->lastFrame = lastFrame;
}

template <ULONG BytesIn, ULONG BytesOut, bool Whole>
ConverterKernel PickLayout(const ConverterKernelConstants& k) {
    if constexpr (BytesIn == 2 && BytesOut == 2 && !Whole) {
        if (k.channelsIn == k.channelsOut) {
            if (k.channelsIn == 2) return ScalarInterpolateS16<2>;
            return ScalarInterpolateS16<0>;
        }
    }
    if (k.channelsIn == 2 && k.channelsOut == 2) return ScalarRun<BytesIn, BytesOut, 2, Whole>;
    return ScalarRun<BytesIn, BytesOut, 0, Whole>;
}

template <ULONG BytesIn, bool Whole>
ConverterKernel PickOut(const ConverterKernelConstants& k, ULONG bytesOut) {
    switch (bytesOut) {
    case 1:
        return PickLayout<BytesIn, 1, Whole>(k);
    case 2:
        return PickLayout<BytesIn, 2, Whole>(k);
    case 3:
        return PickLayout<BytesIn, 3, Whole>(k);
    case 4:
        return PickLayout<BytesIn, 4, Whole>(k);
    }
    return nullptr;
}

template <bool Whole>
ConverterKernel PickIn(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut) {
    switch (bytesIn) {
    case 1:
        return PickOut<1, Whole>(k, bytesOut);
    case 2:
        return PickOut<2, Whole>(k, bytesOut);
    case 3:
        return PickOut<3, Whole>(k, bytesOut);
    case 4:
        return PickOut<4, Whole>(k, bytesOut);
    }
    return nullptr;
}

}  // namespace

ConverterKernel SelectScalarKernel(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut, bool whole) {
    return whole ? PickIn<true>(k, bytesIn, bytesOut) : PickIn<false>(k, bytesIn, bytesOut);
}

void PrepareRateDivision(ConverterKernelConstants* k) {
    k->reducedRate = k->rateOut / k->phaseUnit;
    k->reducedFraction = k->stepFraction / k->phaseUnit;
    k->reducedMagic = 0;
    k->reducedShift = 0;
    if (k->reducedRate <= kMaxReducedRate16) {
        // u < 2^16 * D' < 2^31 and bits(u) + ceil(log2 D') <= 46, so m < 2^32 + 1 and the
        // product u * m stays below 2^64: the same argument as ExactReciprocal, in 64 bits.
        ULONGLONG d = k->reducedRate;
        ULONG shift = BitLength((d << 16) - 1) + BitLength(d - 1);
        k->reducedMagic = ((1ull << shift) + d - 1) / d;
        k->reducedShift = shift;
    }
    k->rateMagic = 0;
    k->rateShift = 0;
#if defined(__SIZEOF_INT128__)
    // |a*D + (b - a)*phase| = |a*(D - phase) + b*phase| <= 2^31 * D: the line between two
    // 32-bit values never leaves their range. D <= 1,000,000 keeps this below 2^51.
    ULONGLONG maxN = (ULONGLONG)k->rateOut << 31;
    if (!ExactReciprocal(maxN, k->rateOut, &k->rateMagic, &k->rateShift)) k->rateMagic = 0;
#endif
}

GainStep PrepareGainStep(const GainRatio& gain) {
    GainStep step;
    step.numerator = gain.numerator;
    step.denominator = gain.denominator;
    step.magic = 0;
    step.shift = 0;
#if defined(__SIZEOF_INT128__)
    // |w * numerator + floor(denominator / 2)| <= 2^31 * |numerator| + floor(denominator / 2).
    // Beyond |numerator| = 2^30 the reciprocal would not fit 64 bits: such a channel divides.
    if (gain.denominator > 0) {
        ULONGLONG absNum = gain.numerator < 0 ? 0 - (ULONGLONG)(LONGLONG)gain.numerator : (ULONGLONG)gain.numerator;
        if (absNum <= (1ull << 30)) {
            ULONGLONG maxN = (absNum << 31) + (ULONG)(gain.denominator / 2);
            if (!ExactReciprocal(maxN, (ULONGLONG)gain.denominator, &step.magic, &step.shift)) step.magic = 0;
        }
    }
#endif
    return step;
}

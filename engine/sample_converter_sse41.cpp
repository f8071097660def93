// SSE4.1 conversion kernels for the common pairs; they run only inside the caller's vector-state bracket.
//
// Each kernel does the part of a run it can do in whole vector steps and leaves the rest of
// the run (the last few frames, or all of it when a condition below does not hold) to the
// scalar kernel, which continues from the same cursor. Every kernel here writes exactly the
// bytes the frame-by-frame loop would; the reasoning is at each kernel.
#include "engine/sample_converter_kernels.h"
#include "platform/kernel.h"

#if defined(__SSE4_1__)

#include <smmintrin.h>

using namespace converter_detail;

namespace {

inline __m128i Load16(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(UCHAR* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline long long Load64(const UCHAR* p) {
    long long v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

// ---- Interpolation, 16-bit stereo to 16-bit stereo, no gains --------------------------
//
// Each output sample is floor(N / D') with N = s*(D' - p') + t*p' (D' = D / phaseUnit,
// p' = phase / phaseUnit), exactly as the loop's trunc((a*D + (b - a)*phase) / D) >> 16;
// the argument is at the scalar 16-bit kernel.
//
// N comes exactly from one pmaddwd of (s, t) pairs with (D' - p', p') weights. With
// |N| <= 2^15 * D' < 2^24 it converts to float exactly, and divps rounds N / D' correctly:
// half an ulp of a quotient below 2^16 is at most 2^-9, while a quotient that is not whole
// lies at least 1/D' from every integer, so for D' < 512 the rounding never reaches an
// integer and floor of the float quotient is floor(N / D').
constexpr ULONG kInterpMaxReducedRate = 511;

void InterpolateS16Stereo(KernelRun* run) {
    const ConverterKernelConstants& k = *run->constants;
    if (run->gains != nullptr) return;
    const ULONG unit = k.phaseUnit;
    if (run->phase % unit != 0) return;  // phase set off the unit grid
    const ULONG rate = k.reducedRate;    // D'
    if (rate > kInterpMaxReducedRate) return;
    const ULONG fraction = k.reducedFraction;  // S mod D, in units
    const ULONG whole = k.stepWhole;

    // Output frame i of a group of four, relative to the first: its phase is p + rest[i]
    // less D' when that reaches D' (exactly when p >= threshold[i]), and its source frame
    // lies advance[i] frames on, one more in that case.
    ULONG rest[5], advance[5], threshold[5];
    for (ULONG i = 1; i <= 4; ++i) {
        ULONG total = i * fraction;
        rest[i] = total % rate;
        advance[i] = i * whole + total / rate;
        threshold[i] = rate - rest[i];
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
    const __m128i restV = _mm_setr_epi32(0, (int)rest[1], (int)rest[2], (int)rest[3]);
    const __m128i rateV = _mm_set1_epi32((int)rate);
    const __m128i rateLessOne = _mm_set1_epi32((int)rate - 1);

    while (written + 4 <= room) {
        const ULONG f1 = frame + advance[1] + (p >= threshold[1] ? 1 : 0);
        const ULONG f2 = frame + advance[2] + (p >= threshold[2] ? 1 : 0);
        const ULONG f3 = frame + advance[3] + (p >= threshold[3] ? 1 : 0);
        if (f3 + 1 >= frames) break;  // the fourth frame's look-ahead is not in the buffer

        // Phases of the four frames, then their weight pairs: (p << 16) + (D' - p) puts the
        // look-ahead weight in the high word and the current frame's in the low one.
        __m128i ph = _mm_add_epi32(_mm_set1_epi32((int)p), restV);
        ph = _mm_sub_epi32(ph, _mm_and_si128(_mm_cmpgt_epi32(ph, rateLessOne), rateV));
        __m128i weights = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(ph, 16), ph), rateV);

        __m128i x01 = _mm_set_epi64x(Load64(base + (SIZE_T)f1 * 4), Load64(base + (SIZE_T)frame * 4));
        __m128i x23 = _mm_set_epi64x(Load64(base + (SIZE_T)f3 * 4), Load64(base + (SIZE_T)f2 * 4));
        __m128i n01 = _mm_madd_epi16(_mm_shuffle_epi8(x01, pairUp), _mm_shuffle_epi32(weights, _MM_SHUFFLE(1, 1, 0, 0)));
        __m128i n23 = _mm_madd_epi16(_mm_shuffle_epi8(x23, pairUp), _mm_shuffle_epi32(weights, _MM_SHUFFLE(3, 3, 2, 2)));
        __m128 q01 = _mm_floor_ps(_mm_div_ps(_mm_cvtepi32_ps(n01), divisor));
        __m128 q23 = _mm_floor_ps(_mm_div_ps(_mm_cvtepi32_ps(n23), divisor));
        // Every quotient lies between two 16-bit samples: the pack never saturates.
        Store16(out, _mm_packs_epi32(_mm_cvttps_epi32(q01), _mm_cvttps_epi32(q23)));
        out += 16;
        written += 4;
        lastFrame = f3;
        const ULONG carry = p >= threshold[4] ? 1 : 0;
        frame += advance[4] + carry;
        p = p + rest[4] - carry * rate;
    }
    run->frame = frame;
    run->phase = p * unit;
    run->written = written;
    run->lastFrame = lastFrame;
}

// ---- Container changes as byte shuffles ---------------------------------------------------
//
// Without interpolation, gains or channel mapping an output sample is the high bytes of the
// left-justified input sample: widening puts the input bytes on top of zero bytes, narrowing
// keeps the input's top bytes, and 8-bit samples (offset binary) flip their top bit on the
// way in or out. Both are per-byte selections, which one pshufb does for a whole register.

// How one step turns input bytes into output bytes.
struct ShufflePlan {
    ULONG chunks;       // 16-byte shuffles (and stores) per step
    ULONG inStep;       // input bytes one step consumes
    ULONG outStep;      // output bytes one step completes
    ULONG loadExtent;   // input bytes a step may read, from its start
    ULONG storeExtent;  // output bytes a step may write, from its start (beyond outStep: rewritten later)
    ULONG loadOffset[4];
    UCHAR shuffle[4][16];  // 0x80: a zero byte
    UCHAR flip[4][16];     // xor after the shuffle (top bit of 8-bit samples)
    bool flips;
};

constexpr UCHAR kZeroByte = 0x80;

// Byte of the input sample that output byte b (0 = least significant) of a sample takes,
// relative to the input sample's first byte, or kZeroByte.
constexpr UCHAR SourceByte(ULONG bi, ULONG bo, ULONG b) {
    if (bo > bi) return b < bo - bi ? kZeroByte : (UCHAR)(b - (bo - bi));
    return (UCHAR)(b + (bi - bo));
}

constexpr UCHAR FlipByte(ULONG bi, ULONG bo, ULONG b) {
    return ((bi == 1) != (bo == 1)) && b == bo - 1 ? 0x80 : 0;
}

// Register plan: one 16-byte register holds G = 16 / bi whole samples at offset 0; they
// become G * bo output bytes in as many 16-byte chunks as needed.
constexpr ShufflePlan RegisterPlan(ULONG bi, ULONG bo) {
    ShufflePlan plan{};
    ULONG g = 16 / bi;
    plan.inStep = g * bi;
    plan.outStep = g * bo;
    plan.chunks = (plan.outStep + 15) / 16;
    plan.loadExtent = 16;
    plan.storeExtent = 16 * plan.chunks;
    for (ULONG c = 0; c < plan.chunks; ++c) {
        plan.loadOffset[c] = 0;
        for (ULONG j = 0; j < 16; ++j) {
            ULONG o = 16 * c + j;
            if (o >= plan.outStep) {
                plan.shuffle[c][j] = kZeroByte;
                continue;
            }
            ULONG sample = o / bo, b = o % bo;
            UCHAR from = SourceByte(bi, bo, b);
            plan.shuffle[c][j] = from == kZeroByte ? kZeroByte : (UCHAR)(sample * bi + from);
            plan.flip[c][j] = FlipByte(bi, bo, b);
            plan.flips = plan.flips || plan.flip[c][j] != 0;
        }
    }
    return plan;
}

// Memory plan for widening: a step is 16 samples; each of its bo full output chunks loads
// 16 input bytes that hold all the samples it needs (at most 16 / bo + 1 < 16 / bi), so
// every store is whole. The load starts at the chunk's first sample, or earlier where that
// keeps it inside the step's own input, so that a step reads no byte past its samples.
constexpr ShufflePlan MemoryPlan(ULONG bi, ULONG bo) {
    ShufflePlan plan{};
    plan.chunks = bo;
    plan.inStep = 16 * bi;
    plan.outStep = 16 * bo;
    plan.storeExtent = plan.outStep;
    plan.loadExtent = plan.inStep;
    for (ULONG c = 0; c < plan.chunks; ++c) {
        ULONG first = 16 * c / bo;
        ULONG offset = first * bi < plan.inStep - 16 ? first * bi : plan.inStep - 16;
        plan.loadOffset[c] = offset;
        for (ULONG j = 0; j < 16; ++j) {
            ULONG o = 16 * c + j;
            ULONG sample = o / bo, b = o % bo;
            UCHAR from = SourceByte(bi, bo, b);
            plan.shuffle[c][j] = from == kZeroByte ? kZeroByte : (UCHAR)(sample * bi - offset + from);
            plan.flip[c][j] = FlipByte(bi, bo, b);
            plan.flips = plan.flips || plan.flip[c][j] != 0;
        }
    }
    return plan;
}

// Every shuffle index stays inside its 16-byte load, and every load inside the bytes a step
// may read; checked for each plan at compile time.
constexpr bool PlanFits(const ShufflePlan& plan) {
    if (plan.chunks == 0 || plan.chunks > 4 || plan.outStep > plan.storeExtent) return false;
    for (ULONG c = 0; c < plan.chunks; ++c) {
        if (plan.loadOffset[c] + 16 > plan.loadExtent) return false;
        for (ULONG j = 0; j < 16; ++j)
            if (plan.shuffle[c][j] != kZeroByte && plan.shuffle[c][j] >= 16) return false;
    }
    return true;
}

template <ULONG Bi, ULONG Bo>
struct Plans {
    static constexpr ShufflePlan forRegister = RegisterPlan(Bi, Bo);
    static constexpr ShufflePlan forMemory = MemoryPlan(Bi, Bo);
    static_assert(PlanFits(forRegister), "register plan reads outside its register");
    static_assert(Bo <= Bi || PlanFits(forMemory), "memory plan reads outside its load");
};

inline __m128i PlanMask(const UCHAR (&bytes)[16]) { return Load16(bytes); }

// Whole steps of a plan whose reads stay inside inTotal bytes and whose writes stay inside
// outTotal bytes.
inline ULONG StepsThatFit(const ShufflePlan& plan, ULONG inTotal, ULONG outTotal) {
    if (inTotal < plan.loadExtent || outTotal < plan.storeExtent) return 0;
    ULONG byIn = (inTotal - plan.loadExtent) / plan.inStep + 1;
    ULONG byOut = (outTotal - plan.storeExtent) / plan.outStep + 1;
    return byIn < byOut ? byIn : byOut;
}

// One step of a register plan: the register's samples to `out`.
template <const ShufflePlan& Plan>
inline void ShuffleStore(__m128i reg, UCHAR* out) {
    for (ULONG c = 0; c < Plan.chunks; ++c) {
        __m128i y = _mm_shuffle_epi8(reg, PlanMask(Plan.shuffle[c]));
        if constexpr (Plan.flips) y = _mm_xor_si128(y, PlanMask(Plan.flip[c]));
        Store16(out + 16 * c, y);
    }
}

// Whole ratio 1 with as many channels out as in: frame k of the run is source frame k with
// every sample moved to the other container, so the run is one stream of samples.
template <ULONG Bi, ULONG Bo>
void ConvertContainers(KernelRun* run) {
    if (run->gains != nullptr) return;
    const ConverterKernelConstants& k = *run->constants;
    ULONG n = run->room - run->written;
    if (run->frames - run->frame < n) n = run->frames - run->frame;
    if (n == 0) return;
    const UCHAR* in = run->base + (SIZE_T)run->frame * k.blockIn;
    UCHAR* out = run->out + (SIZE_T)run->written * k.blockOut;
    const ULONG samples = n * k.channelsIn;
    const ULONG inTotal = samples * Bi;
    const ULONG outTotal = samples * Bo;
    ULONG done = 0;  // samples finished by whole steps
    if constexpr (Bi == Bo) {
        RtlCopyMemory(out, in, inTotal);  // same container, other valid bits: the bytes stand
        done = samples;
    } else {
        constexpr const ShufflePlan& plan = Bo > Bi ? Plans<Bi, Bo>::forMemory : Plans<Bi, Bo>::forRegister;
        const ULONG steps = StepsThatFit(plan, inTotal, outTotal);
        const UCHAR* ip = in;
        UCHAR* op = out;
        auto step = [&](const UCHAR* from, UCHAR* to) {
            for (ULONG c = 0; c < plan.chunks; ++c) {
                __m128i y = _mm_shuffle_epi8(Load16(from + plan.loadOffset[c]), PlanMask(plan.shuffle[c]));
                if constexpr (plan.flips) y = _mm_xor_si128(y, PlanMask(plan.flip[c]));
                Store16(to + 16 * c, y);
            }
        };
        // Two steps a turn: the loop's own counting is a good part of a step's work.
        for (ULONG i = 0; i + 2 <= steps; i += 2, ip += 2 * plan.inStep, op += 2 * plan.outStep) {
            step(ip, op);
            step(ip + plan.inStep, op + plan.outStep);
        }
        if (steps % 2 != 0) step(ip, op);
        done = steps * (plan.inStep / Bi);
    }
    for (ULONG i = done; i < samples; ++i) Narrow<Bo>(out + (SIZE_T)i * Bo, Widen<Bi>(in + (SIZE_T)i * Bi));
    run->frame += n;
    run->lastFrame = run->frame - 1;
    run->written += n;
}

// ---- Whole ratio 2, stereo ---------------------------------------------------------------
//
// Output frame k is source frame 2k: the even frames are gathered into one register and
// then moved to the other container as above. 32-bit to 16-bit, the common capture case,
// keeps the high halves with an arithmetic shift and a pack that cannot saturate.
template <ULONG Bi, ULONG Bo>
void DecimateStereoByTwo(KernelRun* run) {
    static_assert(Bi == 2 || Bi == 4, "gathers whole 4- or 8-byte stereo frames");
    if (run->gains != nullptr) return;
    const UCHAR* const base = run->base;
    const ULONG frames = run->frames;
    const ULONG room = run->room;
    ULONG frame = run->frame;
    ULONG written = run->written;
    UCHAR* out = run->out + (SIZE_T)written * 2 * Bo;
    constexpr const ShufflePlan& plan = Plans<Bi, Bo>::forRegister;
    // A shuffle store may run past the frames it completes; it may only do so over frames
    // this run is certain to write later (here or in the scalar kernel that continues it),
    // never past the last of them.
    ULONG possible = (frames - frame + 1) / 2;
    const ULONG limitBytes = (written + (room - written < possible ? room - written : possible)) * 2 * Bo;
    const ULONG limitOut = limitBytes - written * 2 * Bo;  // bytes this run still writes from out
    const UCHAR* in = base + (SIZE_T)frame * 2 * Bi;
    if constexpr (Bi == 4 && Bo == 2) {
        // Four output frames (16 bytes) from source frames f .. f+7 per step, two steps a turn.
        ULONG steps = (frames - frame) / 8;
        if (limitOut / 16 < steps) steps = limitOut / 16;
        for (ULONG i = 0; i + 2 <= steps; i += 2, in += 128, out += 32) {
            __m128i a = _mm_unpacklo_epi64(Load16(in), Load16(in + 16));
            __m128i b = _mm_unpacklo_epi64(Load16(in + 32), Load16(in + 48));
            __m128i c = _mm_unpacklo_epi64(Load16(in + 64), Load16(in + 80));
            __m128i d = _mm_unpacklo_epi64(Load16(in + 96), Load16(in + 112));
            Store16(out, _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)));
            Store16(out + 16, _mm_packs_epi32(_mm_srai_epi32(c, 16), _mm_srai_epi32(d, 16)));
        }
        if (steps % 2 != 0) {
            __m128i a = _mm_unpacklo_epi64(Load16(in), Load16(in + 16));
            __m128i b = _mm_unpacklo_epi64(Load16(in + 32), Load16(in + 48));
            Store16(out, _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)));
            in += 64;
            out += 16;
        }
        written += 4 * steps;
        frame += 8 * steps;
        // Two more output frames (8 bytes) from source frames f .. f+3, if they are there.
        if (frame + 4 <= frames && written + 2 <= room) {
            __m128i a = _mm_unpacklo_epi64(Load16(in), Load16(in + 16));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(_mm_srai_epi32(a, 16), a));
            written += 2;
            frame += 4;
        }
    } else if constexpr (Bi == 4) {
        // Two output frames from source frames f .. f+3 per step.
        ULONG steps = (frames - frame) / 4;
        ULONG byOut = limitOut < plan.storeExtent ? 0 : (limitOut - plan.storeExtent) / plan.outStep + 1;
        if (byOut < steps) steps = byOut;
        for (ULONG i = 0; i < steps; ++i, in += 32, out += plan.outStep)
            ShuffleStore<plan>(_mm_unpacklo_epi64(Load16(in), Load16(in + 16)), out);
        written += 2 * steps;
        frame += 4 * steps;
    } else {
        // Four output frames from source frames f .. f+7 (4 bytes each) per step.
        ULONG steps = (frames - frame) / 8;
        ULONG byOut = limitOut < plan.storeExtent ? 0 : (limitOut - plan.storeExtent) / plan.outStep + 1;
        if (byOut < steps) steps = byOut;
        for (ULONG i = 0; i < steps; ++i, in += 32, out += plan.outStep) {
            __m128 lo = _mm_castsi128_ps(Load16(in));
            __m128 hi = _mm_castsi128_ps(Load16(in + 16));
            ShuffleStore<plan>(_mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))), out);
        }
        written += 4 * steps;
        frame += 8 * steps;
    }
    if (written != run->written) {
        run->lastFrame = frame - 2;
        run->frame = frame;
        run->written = written;
    }
}

// ---- Gains on frames taken as they stand --------------------------------------------------
//
// With S = D and phase 0 (identical formats with a gain table, or a whole ratio of 1 between
// records that differ only in valid bits) every output frame is a source frame:
// w' = (w * num + floor(den / 2)) / den, truncated and saturated to 32 bits, per channel.
//
// In double precision: Y = w * num + h is exact (|Y| <= 2^31 * 2^19 + 2^30 < 2^51 with
// |num| <= 2^19), and so is Y + 0.5 * sign(Y). Multiplied by r = 1/den rounded, the result c
// differs from q+ = (Y +- 0.5) / den by at most |q+| * 2^-52 (two roundings). While the
// quotient q = Y / den is within 32 bits that is below 2^-21 < 0.5 / den (den < 2^20), and
// q+ lies 0.5/den past q away from zero, so c falls strictly between trunc(q) and the next
// integer away from zero: truncating c gives trunc(q). A quotient beyond the 32-bit range
// gives a c beyond the same limit, and clamping c to [-2^31, 2^31 - 1] before truncating
// gives the saturated value.
constexpr LONG kVectorGainMaxNumerator = 1 << 19;
constexpr LONG kVectorGainMaxDenominator = (1 << 20) - 1;

// Per pair of lanes (samples 2i and 2i+1 of an 8-sample block, channels (2i, 2i+1) mod Cs):
// numerator, half denominator and reciprocal as doubles.
struct GainLanes {
    __m128d numerator[4];
    __m128d half[4];
    __m128d reciprocal[4];
};

bool PrepareGainLanes(const GainStep* gains, ULONG channels, GainLanes* lanes) {
    for (ULONG i = 0; i < channels; ++i) {
        LONG num = gains[i].numerator, den = gains[i].denominator;
        if (den <= 0 || den > kVectorGainMaxDenominator) return false;
        if (num > kVectorGainMaxNumerator || num < -kVectorGainMaxNumerator) return false;
    }
    for (ULONG pair = 0; pair < 4; ++pair) {
        const GainStep& a = gains[(2 * pair) % channels];
        const GainStep& b = gains[(2 * pair + 1) % channels];
        lanes->numerator[pair] = _mm_setr_pd(a.numerator, b.numerator);
        lanes->half[pair] = _mm_setr_pd(a.denominator / 2, b.denominator / 2);
        lanes->reciprocal[pair] = _mm_setr_pd(1.0 / a.denominator, 1.0 / b.denominator);
    }
    return true;
}

// Two working values (low half of w) through their gains.
inline __m128i GainPair(__m128i w, const GainLanes& lanes, ULONG pair) {
    const __m128d signMask = _mm_set1_pd(-0.0);
    const __m128d halfOne = _mm_set1_pd(0.5);
    const __m128d top = _mm_set1_pd(2147483647.0);
    const __m128d bottom = _mm_set1_pd(-2147483648.0);
    __m128d y = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(w), lanes.numerator[pair]), lanes.half[pair]);
    y = _mm_add_pd(y, _mm_or_pd(_mm_and_pd(y, signMask), halfOne));
    __m128d c = _mm_mul_pd(y, lanes.reciprocal[pair]);
    c = _mm_max_pd(_mm_min_pd(c, top), bottom);
    return _mm_cvttpd_epi32(c);
}

// Four working values through the gains of lane pairs (first, first + 1).
inline __m128i GainQuad(__m128i w, const GainLanes& lanes, ULONG first) {
    __m128i lo = GainPair(w, lanes, first);
    __m128i hi = GainPair(_mm_unpackhi_epi64(w, w), lanes, first + 1);
    return _mm_unpacklo_epi64(lo, hi);
}

template <ULONG Bytes, bool Whole>
void GainFrames(KernelRun* run) {
    static_assert(Bytes == 2 || Bytes == 4, "16- and 32-bit containers");
    const ConverterKernelConstants& k = *run->constants;
    if (run->gains == nullptr || run->phase != 0) return;
    const ULONG channels = k.channelsIn;
    GainLanes lanes;
    if (!PrepareGainLanes(run->gains, channels, &lanes)) return;
    // Output frame k of the run is source frame frame + k; unless the ratio is whole it also
    // needs the frame after it.
    const ULONG lookAhead = Whole ? 0 : 1;
    if (run->frame + lookAhead >= run->frames) return;
    ULONG n = run->frames - lookAhead - run->frame;
    if (run->room - run->written < n) n = run->room - run->written;
    const ULONG blocks = n * channels / 8;  // 8 samples, a whole number of frames
    if (blocks == 0) return;
    const UCHAR* in = run->base + (SIZE_T)run->frame * channels * Bytes;
    UCHAR* out = run->out + (SIZE_T)run->written * channels * Bytes;
    for (ULONG i = 0; i < blocks; ++i, in += 8 * Bytes, out += 8 * Bytes) {
        __m128i w0, w1;
        if constexpr (Bytes == 2) {
            __m128i x = Load16(in);
            w0 = _mm_unpacklo_epi16(_mm_setzero_si128(), x);  // sample << 16
            w1 = _mm_unpackhi_epi16(_mm_setzero_si128(), x);
        } else {
            w0 = Load16(in);
            w1 = Load16(in + 16);
        }
        __m128i g0 = GainQuad(w0, lanes, 0);
        __m128i g1 = GainQuad(w1, lanes, 2);
        if constexpr (Bytes == 2) {
            Store16(out, _mm_packs_epi32(_mm_srai_epi32(g0, 16), _mm_srai_epi32(g1, 16)));
        } else {
            Store16(out, g0);
            Store16(out + 16, g1);
        }
    }
    const ULONG frames = blocks * 8 / channels;
    run->frame += frames;
    run->lastFrame = run->frame - 1;
    run->written += frames;
}

template <ULONG Bi>
ConverterKernel PickContainers(ULONG bytesOut) {
    switch (bytesOut) {
    case 1:
        return ConvertContainers<Bi, 1>;
    case 2:
        return ConvertContainers<Bi, 2>;
    case 3:
        return ConvertContainers<Bi, 3>;
    case 4:
        return ConvertContainers<Bi, 4>;
    }
    return nullptr;
}

template <ULONG Bi>
ConverterKernel PickDecimate(ULONG bytesOut) {
    switch (bytesOut) {
    case 1:
        return DecimateStereoByTwo<Bi, 1>;
    case 2:
        return DecimateStereoByTwo<Bi, 2>;
    case 3:
        return DecimateStereoByTwo<Bi, 3>;
    case 4:
        return DecimateStereoByTwo<Bi, 4>;
    }
    return nullptr;
}

}  // namespace

ConverterKernel SelectVectorKernel(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut, bool whole,
                                   bool withGains) {
    if (withGains) {
        ULONG c = k.channelsIn;
        bool channelsFit = c == k.channelsOut && (c == 1 || c == 2 || c == 4 || c == 8);
        if (!channelsFit || bytesIn != bytesOut || k.stepWhole != 1 || k.stepFraction != 0) return nullptr;
        if (bytesIn == 2) return whole ? GainFrames<2, true> : GainFrames<2, false>;
        if (bytesIn == 4) return whole ? GainFrames<4, true> : GainFrames<4, false>;
        return nullptr;
    }
    if (!whole) {
        if (bytesIn == 2 && bytesOut == 2 && k.channelsIn == 2 && k.channelsOut == 2) return InterpolateS16Stereo;
        return nullptr;
    }
    if (k.stepWhole == 1 && k.channelsIn == k.channelsOut) {
        switch (bytesIn) {
        case 1:
            return PickContainers<1>(bytesOut);
        case 2:
            return PickContainers<2>(bytesOut);
        case 3:
            return PickContainers<3>(bytesOut);
        case 4:
            return PickContainers<4>(bytesOut);
        }
    }
    if (k.stepWhole == 2 && k.channelsIn == 2 && k.channelsOut == 2) {
        if (bytesIn == 2) return PickDecimate<2>(bytesOut);
        if (bytesIn == 4) return PickDecimate<4>(bytesOut);
    }
    return nullptr;
}

#else

ConverterKernel SelectVectorKernel(const ConverterKernelConstants& k, ULONG bytesIn, ULONG bytesOut, bool whole,
                                   bool withGains) {
    UNREFERENCED_PARAMETER(withGains);
    UNREFERENCED_PARAMETER(k);
    UNREFERENCED_PARAMETER(bytesIn);
    UNREFERENCED_PARAMETER(bytesOut);
    UNREFERENCED_PARAMETER(whole);
    return nullptr;
}

#endif

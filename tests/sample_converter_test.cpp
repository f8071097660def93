// SampleConverter: exact output against a slow per-frame model, piecewise equivalence, and the edge cases of each step.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/sample_converter.h"
#include "platform/kernel.h"
#include "wave/wave_format.h"

// Puts the converter in a held state that no conversion leaves behind between two calls.
struct SampleConverterTestAccess {
    static void Hold(SampleConverter* c, LONG current, LONG next, LONG skipBytes) {
        c->current.samples[0] = current;
        c->next.samples[0] = next;
        c->currentLoaded = c->nextLoaded = true;
        c->phase = 0;
        c->skipBytes = skipBytes;
    }
};

namespace {

using Bytes = std::vector<UCHAR>;

constexpr UCHAR kMarker = 0xA5;
constexpr ULONG kGuardBytes = 64;

struct Side {
    ULONG rate;      // Hz
    ULONG bits;      // container bits: 8, 16, 24 or 32
    ULONG channels;  // 1..8
};

WAVEFORMATEXTENSIBLE MakeFormat(const Side& side) {
    WAVEFORMATEXTENSIBLE f;
    BuildWaveFormat(&f, side.rate, side.bits, side.channels, 0, 0xFFFFFFFF);
    return f;
}

ULONG BlockOf(const Side& side) { return side.channels * (side.bits / 8); }

// ---- The model: each output frame computed on its own from its position in the source ----

int32_t ModelWiden(const UCHAR* p, ULONG bytes) {
    uint32_t u = 0;
    switch (bytes) {
    case 1:
        u = (uint32_t)(p[0] ^ 0x80) << 24;
        break;
    case 2:
        u = (uint32_t)(int32_t)(int16_t)(p[0] | (p[1] << 8)) << 16;
        break;
    case 3:
        u = ((uint32_t)p[2] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[0] << 8);
        break;
    case 4:
        std::memcpy(&u, p, 4);
        break;
    }
    return (int32_t)u;
}

void ModelNarrow(int32_t w, ULONG bytes, Bytes* out) {
    switch (bytes) {
    case 1:
        out->push_back((UCHAR)((w >> 24) + 0x80));
        break;
    case 2: {
        int16_t v = (int16_t)(w >> 16);
        out->push_back((UCHAR)(v & 0xFF));
        out->push_back((UCHAR)((uint16_t)v >> 8));
        break;
    }
    case 3:
        out->push_back((UCHAR)(w >> 8));
        out->push_back((UCHAR)(w >> 16));
        out->push_back((UCHAR)(w >> 24));
        break;
    case 4:
        for (int i = 0; i < 4; ++i) out->push_back((UCHAR)((uint32_t)w >> (8 * i)));
        break;
    }
}

int32_t ModelGain(int32_t w, GainRatio g) {
    int64_t q = ((int64_t)w * g.numerator + (int64_t)(g.denominator / 2)) / g.denominator;
    if (q > INT32_MAX) return INT32_MAX;
    if (q < INT32_MIN) return INT32_MIN;
    return (int32_t)q;
}

void ModelMap(std::vector<int32_t>* w, ULONG cs, ULONG cd) {
    std::vector<int32_t>& v = *w;
    v.resize(8);
    if (cs == cd) return;
    if (cs == 2 && cd == 4) {
        v[2] = v[0];
        v[3] = v[1];
    } else if (cs == 2 && cd == 1) {
        v[0] = (int32_t)(((int64_t)v[0] + v[1]) / 2);
    } else if (cs == 1 && cd == 2) {
        v[1] = v[0];
    } else {
        int64_t sum = 0;
        for (ULONG i = 0; i < cs; ++i) sum += v[i];
        int32_t mean = (int32_t)(sum / (int64_t)cs);
        for (ULONG i = 0; i < cd; ++i) v[i] = mean;
    }
}

// The whole output that a signal of n source frames yields. Output frame k stands at source
// position k*S/D; it is written only once the frames it needs have been seen: frame
// floor(kS/D) for a whole ratio, that frame and the one after it otherwise. Identical formats
// without gains are a plain copy.
Bytes ModelConvert(const Side& in, const Side& out, const Bytes& src, const GainRatio* gains) {
    const ULONG bin = in.bits / 8, bout = out.bits / 8;
    const uint64_t n = src.size() / BlockOf(in);
    const uint64_t S = in.rate, D = out.rate;
    const bool identical = in.rate == out.rate && in.bits == out.bits && in.channels == out.channels;
    if (identical && gains == nullptr) return src;
    const bool whole = !identical && S % D == 0;

    auto sample = [&](uint64_t frame, ULONG ch) { return ModelWiden(&src[frame * BlockOf(in) + ch * bin], bin); };
    Bytes result;
    for (uint64_t k = 0;; ++k) {
        uint64_t left = k * S / D;
        uint64_t phase = k * S % D;
        if (whole ? left >= n : left + 1 >= n) break;
        std::vector<int32_t> w(in.channels);
        for (ULONG c = 0; c < in.channels; ++c) {
            int64_t a = sample(left, c);
            if (whole) {
                w[c] = (int32_t)a;
            } else {
                int64_t b = sample(left + 1, c);
                w[c] = (int32_t)((a * (int64_t)D + (b - a) * (int64_t)phase) / (int64_t)D);
            }
            if (gains) w[c] = ModelGain(w[c], gains[c]);
        }
        ModelMap(&w, in.channels, out.channels);
        for (ULONG c = 0; c < out.channels; ++c) ModelNarrow(w[c], bout, &result);
    }
    return result;
}

// ---- Driving the converter --------------------------------------------------------------

// A caller that brackets its vector use the way the stream transfer does, once per pass.
class VectorBracket {
public:
    explicit VectorBracket(bool on) : on_(on) {
        if (on_) {
            EXPECT_EQ(KeSaveFloatingPointState(&save_), STATUS_SUCCESS);
        }
    }
    ~VectorBracket() {
        if (on_) {
            EXPECT_EQ(KeRestoreFloatingPointState(&save_), STATUS_SUCCESS);
        }
    }

private:
    bool on_;
    KFLOATING_SAVE save_{};
};

// One call with a marker-filled destination; fails the test if a byte past `produced` moves
// or the counts are not whole frames inside the given lengths.
void CallConvert(SampleConverter* c, const UCHAR* src, ULONG srcLen, const GainRatio* gains, ULONG dstLen, bool vec,
                 Bytes* out, ULONG* consumed, ULONG* produced) {
    Bytes dst(dstLen + kGuardBytes, kMarker);
    const UCHAR none = 0;
    if (srcLen == 0) src = &none;  // an empty piece still comes with a valid pointer
    *consumed = *produced = 0xDEADBEEF;
    {
        VectorBracket bracket(vec);
        c->Convert(src, srcLen, gains, dst.data(), dstLen, consumed, produced, vec);
    }
    ASSERT_LE(*consumed, srcLen);
    ASSERT_LE(*produced, dstLen);
    ASSERT_EQ(*consumed % c->SourceFormat().Format.nBlockAlign, 0u);
    ASSERT_EQ(*produced % c->DestFormat().Format.nBlockAlign, 0u);
    for (size_t i = *produced; i < dst.size(); ++i) ASSERT_EQ(dst[i], kMarker) << "write past produced at " << i;
    out->insert(out->end(), dst.begin(), dst.begin() + *produced);
}

// The whole signal in one call with room to spare.
Bytes RunOnePiece(const Side& in, const Side& out, const Bytes& src, const GainRatio* gains, bool vec) {
    SampleConverter c;
    EXPECT_TRUE(c.Configure(MakeFormat(in), MakeFormat(out)));
    ULONG room = (ULONG)((src.size() / BlockOf(in) * out.rate / in.rate + 4) * BlockOf(out));
    Bytes result;
    ULONG consumed, produced;
    CallConvert(&c, src.data(), (ULONG)src.size(), gains, room, vec, &result, &consumed, &produced);
    EXPECT_EQ(consumed, src.size()) << "with room to spare every source frame is read or passed over";
    return result;
}

// The signal in random whole-frame pieces with random destination room per call; what a
// call leaves unconsumed is offered again at the start of the next piece.
Bytes RunPieces(const Side& in, const Side& out, const Bytes& src, const GainRatio* gains, bool vec, uint32_t seed) {
    SampleConverter c;
    EXPECT_TRUE(c.Configure(MakeFormat(in), MakeFormat(out)));
    std::mt19937 rng(seed);
    const ULONG bin = BlockOf(in), bout = BlockOf(out);
    const size_t frames = src.size() / bin;
    size_t pos = 0;
    Bytes result;
    for (int calls = 0; calls < 100000; ++calls) {
        size_t leftFrames = frames - pos / bin;
        ULONG pieceFrames = (ULONG)std::min<size_t>(leftFrames, rng() % 24);
        ULONG roomFrames = rng() % 20;
        ULONG consumed, produced;
        // Each piece in a buffer of its own exact size, so that a read past its end is an
        // address-sanitizer fault rather than a quiet look at the next piece.
        std::vector<UCHAR> piece(src.begin() + pos, src.begin() + pos + pieceFrames * bin);
        CallConvert(&c, piece.data(), pieceFrames * bin, gains, roomFrames * bout, vec, &result, &consumed,
                    &produced);
        if (testing::Test::HasFatalFailure()) return result;
        pos += consumed;
        if (pos == src.size()) break;
    }
    // Drain what the held frames can still give.
    for (;;) {
        ULONG consumed, produced;
        CallConvert(&c, src.data() + pos, 0, gains, 64 * bout, vec, &result, &consumed, &produced);
        if (produced == 0 || testing::Test::HasFatalFailure()) break;
    }
    return result;
}

std::string Describe(const Side& in, const Side& out, bool gains) {
    char text[128];
    std::snprintf(text, sizeof text, "%u Hz %u-bit x%u -> %u Hz %u-bit x%u%s", in.rate, in.bits, in.channels, out.rate,
                  out.bits, out.channels, gains ? " with gains" : "");
    return text;
}

// Index of the first differing byte, or -1.
long FirstDifference(const Bytes& a, const Bytes& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return (long)i;
    return a.size() == b.size() ? -1 : (long)n;
}

// Random samples, with runs of the extremes (0x00.., 0xFF.., 0x80.. and 0x7F.. in the top
// byte) so sign bits, wrap-around and saturation are all exercised.
Bytes MakeSignal(const Side& in, size_t frames, std::mt19937* rng) {
    const ULONG bytes = in.bits / 8;
    Bytes s(frames * BlockOf(in));
    for (size_t f = 0; f < frames; ++f) {
        int kind = (*rng)() % 6;
        for (ULONG c = 0; c < in.channels; ++c) {
            UCHAR* p = &s[(f * in.channels + c) * bytes];
            for (ULONG b = 0; b < bytes; ++b) p[b] = (UCHAR)(*rng)();
            UCHAR top = kind == 1 ? 0x7F : kind == 2 ? 0x80 : kind == 3 ? 0xFF : kind == 4 ? 0x00 : p[bytes - 1];
            if (bytes == 1 && kind >= 1 && kind <= 4) top ^= 0x80;  // 8-bit is offset binary
            if (kind >= 1 && kind <= 4) {
                for (ULONG b = 0; b + 1 < bytes; ++b) p[b] = (kind == 1 || kind == 3) ? 0xFF : 0x00;
                p[bytes - 1] = top;
            }
        }
    }
    return s;
}

const GainRatio kGainChoices[] = {
    {1, 1}, {0, 1}, {3, 4}, {5, 2}, {-1, 1}, {11585, 16384}, {0x7FFFFFFE, 0x7FFFFFFF}, {40000, 16384}, {1, 3}, {-7, 9},
};

// ---- Piecewise equivalence over every container, channel count and kind of rate pair ----

struct RatePair {
    const char* label;
    ULONG from;
    ULONG to;
};

const RatePair kRatePairs[] = {
    {"Up44100To48000", 44100, 48000},
    {"Down48000To44100", 48000, 44100},
    {"Equal48000", 48000, 48000},
    {"Whole96000To48000", 96000, 48000},
    {"Whole48000To16000", 48000, 16000},
    {"Up8000To48000", 8000, 48000},
    {"Down44100To16000", 44100, 16000},
    {"UpReducedRate511", 4000, 5110},   // D / gcd = 511: the largest the 16-bit vector interpolation takes
    {"UpReducedRate512", 1005, 2560},   // D / gcd = 512: one past it, left to the scalar kernel
    {"UpNearMillion", 999983, 1000000},
    {"DownNearMillion", 1000000, 999983},
};

void PrintTo(const RatePair& pair, std::ostream* os) { *os << pair.label; }

class PiecewiseEquivalence : public testing::TestWithParam<RatePair> {};

TEST_P(PiecewiseEquivalence, OnePieceAndRandomPiecesMatchTheModelForEveryFormatPair) {
    const RatePair pair = GetParam();
    const ULONG bitsList[] = {8, 16, 24, 32};
    const ULONG channelList[] = {1, 2, 4, 6, 8};
    std::mt19937 rng(pair.from * 7 + pair.to);
    for (ULONG bitsIn : bitsList)
        for (ULONG bitsOut : bitsList)
            for (ULONG chIn : channelList)
                for (ULONG chOut : channelList)
                    for (int withGains = 0; withGains < 2; ++withGains) {
                        Side in{pair.from, bitsIn, chIn}, out{pair.to, bitsOut, chOut};
                        GainRatio gains[kMaxChannels];
                        for (GainRatio& g : gains) g = kGainChoices[rng() % (sizeof kGainChoices / sizeof *kGainChoices)];
                        const GainRatio* table = withGains ? gains : nullptr;
                        size_t frames = 40 + rng() % 40;
                        Bytes src = MakeSignal(in, frames, &rng);
                        Bytes expected = ModelConvert(in, out, src, table);
                        uint32_t seed = rng();
                        for (int vec = 0; vec < 2; ++vec) {
                            SCOPED_TRACE(Describe(in, out, withGains) + (vec ? ", vector" : ", scalar"));
                            Bytes whole = RunOnePiece(in, out, src, table, vec);
                            ASSERT_FALSE(HasFatalFailure());
                            ASSERT_EQ(FirstDifference(whole, expected), -1)
                                << "one piece: " << whole.size() << " bytes, model " << expected.size();
                            Bytes pieces = RunPieces(in, out, src, table, vec, seed);
                            ASSERT_FALSE(HasFatalFailure());
                            ASSERT_EQ(FirstDifference(pieces, expected), -1)
                                << "pieces: " << pieces.size() << " bytes, model " << expected.size();
                        }
                    }
}

INSTANTIATE_TEST_SUITE_P(RatePairs, PiecewiseEquivalence, testing::ValuesIn(kRatePairs),
                         [](const testing::TestParamInfo<RatePair>& info) { return std::string(info.param.label); });

// Long runs of the common pairs in realistic chunks, so the specialised kernels' steady state
// (not only their entry and exit) is held against the model.
TEST(SampleConverter, LongSignalsInTickSizedChunksMatchTheModel) {
    struct Row {
        const char* label;
        Side in, out;
        bool gains;
    };
    const Row rows[] = {
        {"44.1k s16 stereo -> 48k s16 stereo", {44100, 16, 2}, {48000, 16, 2}, false},
        {"48k s16 stereo -> 48k s24 stereo", {48000, 16, 2}, {48000, 24, 2}, false},
        {"96k s32 stereo -> 48k s16 stereo", {96000, 32, 2}, {48000, 16, 2}, false},
        {"48k s16 stereo -> 44.1k s16 mono", {48000, 16, 2}, {44100, 16, 1}, false},
        {"48k s16 stereo identical, gains", {48000, 16, 2}, {48000, 16, 2}, true},
        {"44.1k s16 stereo -> 48k s16 stereo, gains", {44100, 16, 2}, {48000, 16, 2}, true},
        {"48k s24 stereo -> 44.1k s32 stereo", {48000, 24, 2}, {44100, 32, 2}, false},
        {"22.05k s16 mono -> 48k s16 stereo", {22050, 16, 1}, {48000, 16, 2}, false},
        {"48k s16 6ch -> 48k s16 stereo", {48000, 16, 6}, {48000, 16, 2}, false},
        {"48k s32 stereo -> 48k s16 stereo, gains", {48000, 32, 2}, {48000, 16, 2}, true},
    };
    std::mt19937 rng(1234);
    for (const Row& row : rows) {
        const GainRatio gains[kMaxChannels] = {{11585, 16384}, {5, 2}, {0, 1}, {1, 1}, {3, 4}, {1, 1}, {1, 1}, {1, 1}};
        const GainRatio* table = row.gains ? gains : nullptr;
        Bytes src = MakeSignal(row.in, 20000, &rng);
        Bytes expected = ModelConvert(row.in, row.out, src, table);
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(MakeFormat(row.in), MakeFormat(row.out)));
            const ULONG bin = BlockOf(row.in), bout = BlockOf(row.out);
            const ULONG chunkIn = row.in.rate / 50 * bin;  // 20 ms of source
            const ULONG room = (row.out.rate / 50 + 1) * bout;
            Bytes result;
            size_t pos = 0;
            while (pos < src.size()) {
                ULONG len = (ULONG)std::min<size_t>(chunkIn, src.size() - pos);
                ULONG consumed, produced;
                std::vector<UCHAR> chunk(src.begin() + pos, src.begin() + pos + len);
                CallConvert(&c, chunk.data(), len, table, room, vec, &result, &consumed, &produced);
                ASSERT_FALSE(HasFatalFailure());
                pos += consumed;
            }
            ASSERT_EQ(FirstDifference(result, expected), -1) << result.size() << " bytes, model " << expected.size();
        }
    }
}

// Every split of a short signal into two calls, with every room for the first call, each
// piece in a buffer of its exact size: the specialised kernels meet the ends of the source
// and the destination at every offset, and the address sanitizer sees any read or write
// past either.
TEST(SampleConverter, EverySplitAndRoomAtTheBufferEdgesMatchesTheModel) {
    struct Row {
        const char* label;
        Side in, out;
    };
    const Row rows[] = {
        {"interpolate s16 stereo", {44100, 16, 2}, {48000, 16, 2}},
        {"interpolate s16 stereo down", {48000, 16, 2}, {44100, 16, 2}},
        {"interpolate s16 six channels", {32000, 16, 6}, {48000, 16, 6}},
        {"widen s16 to s24 stereo", {48000, 16, 2}, {48000, 24, 2}},
        {"widen u8 to s32, three channels", {48000, 8, 3}, {48000, 32, 3}},
        {"narrow s24 to s16 stereo", {48000, 24, 2}, {48000, 16, 2}},
        {"narrow s32 to u8, five channels", {48000, 32, 5}, {48000, 8, 5}},
        {"halve s32 to s16 stereo", {96000, 32, 2}, {48000, 16, 2}},
        {"halve s32 to s24 stereo", {96000, 32, 2}, {48000, 24, 2}},
        {"halve s16 to s24 stereo", {96000, 16, 2}, {48000, 24, 2}},
        {"halve s16 to u8 stereo", {96000, 16, 2}, {48000, 8, 2}},
        {"third s16 stereo", {144000, 16, 2}, {48000, 16, 2}},
    };
    constexpr ULONG kFrames = 40;
    constexpr ULONG kMaxRoom = 24;
    std::mt19937 rng(99);
    for (const Row& row : rows) {
        const ULONG bin = BlockOf(row.in), bout = BlockOf(row.out);
        const Bytes src = MakeSignal(row.in, kFrames, &rng);
        const Bytes expected = ModelConvert(row.in, row.out, src, nullptr);
        for (int vec = 0; vec < 2; ++vec) {
            for (ULONG split = 0; split <= kFrames; ++split) {
                for (ULONG room = 0; room <= kMaxRoom; ++room) {
                    SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar") + ", split " +
                                 std::to_string(split) + ", room " + std::to_string(room));
                    SampleConverter c;
                    ASSERT_TRUE(c.Configure(MakeFormat(row.in), MakeFormat(row.out)));
                    Bytes result;
                    ULONG consumed, produced;
                    Bytes first(src.begin(), src.begin() + split * bin);
                    CallConvert(&c, first.data(), (ULONG)first.size(), nullptr, room * bout, vec, &result, &consumed,
                                &produced);
                    ASSERT_FALSE(HasFatalFailure());
                    Bytes rest(src.begin() + consumed, src.end());
                    CallConvert(&c, rest.data(), (ULONG)rest.size(), nullptr, (kFrames * 3 + 4) * bout, vec, &result,
                                &consumed, &produced);
                    ASSERT_FALSE(HasFatalFailure());
                    ASSERT_EQ(FirstDifference(result, expected), -1)
                        << result.size() << " bytes, model " << expected.size();
                }
            }
        }
    }
}

// Records whose containers match but whose wBitsPerSample differ (12 of 16, 20 of 24) are
// not identical: the ratio is whole (1), so every frame comes out at once, without the
// look-ahead identical formats take, as the same container bytes or through the gains.
TEST(SampleConverter, SameContainerWithOtherBitsIsAWholeRatioOfOne) {
    struct Row {
        const char* label;
        ULONG bytes, channels, bitsIn;
        bool gains;
    };
    const Row rows[] = {
        {"12 of 16 bits, stereo", 2, 2, 12, false},
        {"12 of 16 bits, stereo, gains", 2, 2, 12, true},
        {"20 of 24 bits, mono", 3, 1, 20, false},
        {"20 of 24 bits, stereo, gains", 3, 2, 20, true},
        {"25 of 32 bits, eight channels, gains", 4, 8, 25, true},
        {"31 of 32 bits, six channels, gains", 4, 6, 31, true},
    };
    const GainRatio gains[kMaxChannels] = {{11585, 16384}, {5, 2}, {0, 1}, {-7, 9}, {40000, 16384}, {1, 1}, {1, 3}, {3, 4}};
    std::mt19937 rng(5);
    for (const Row& row : rows) {
        Side side{48000, row.bytes * 8, row.channels};
        WAVEFORMATEXTENSIBLE in = MakeFormat(side), out = MakeFormat(side);
        in.Format.wBitsPerSample = (WORD)row.bitsIn;
        const GainRatio* table = row.gains ? gains : nullptr;
        const ULONG block = BlockOf(side);
        Bytes src = MakeSignal(side, 300, &rng);
        Bytes expected;
        for (size_t i = 0; i < src.size(); i += row.bytes) {
            int32_t w = ModelWiden(&src[i], row.bytes);
            if (table) w = ModelGain(w, table[(i / row.bytes) % row.channels]);
            ModelNarrow(w, row.bytes, &expected);
        }
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(in, out));
            EXPECT_TRUE(c.IntegerRatio());
            EXPECT_FALSE(c.Identical());
            Bytes result;
            size_t pos = 0;
            while (pos < src.size()) {
                ULONG frames = (ULONG)std::min<size_t>((src.size() - pos) / block, 1 + rng() % 40);
                Bytes piece(src.begin() + pos, src.begin() + pos + frames * block);
                ULONG consumed, produced;
                CallConvert(&c, piece.data(), (ULONG)piece.size(), table, (1 + rng() % 40) * block, vec, &result,
                            &consumed, &produced);
                ASSERT_FALSE(HasFatalFailure());
                pos += consumed;
            }
            ASSERT_EQ(FirstDifference(result, expected), -1) << result.size() << " bytes, model " << expected.size();
        }
    }
}

// ---- Edge cases of the individual steps -------------------------------------------------

Bytes Le32(std::initializer_list<int64_t> values) {
    Bytes b;
    for (int64_t v : values)
        for (int i = 0; i < 4; ++i) b.push_back((UCHAR)((uint64_t)v >> (8 * i)));
    return b;
}

struct Converted {
    Bytes out;
    ULONG consumed;
    ULONG produced;
};

Converted ConvertOnce(SampleConverter* c, const Bytes& src, ULONG dstLen, const GainRatio* gains = nullptr,
                      bool vec = false) {
    Converted r;
    CallConvert(c, src.data(), (ULONG)src.size(), gains, dstLen, vec, &r.out, &r.consumed, &r.produced);
    return r;
}

TEST(SampleConverter, UpsamplingTo48000AdvancesThePhaseBy44100PerFrame) {
    SampleConverter c;
    ASSERT_TRUE(c.Configure(MakeFormat({44100, 32, 1}), MakeFormat({48000, 32, 1})));
    // a0 = 1,000,000, a1 = 2,000,000, a2 = -3,000,000, a3 = 0.
    Converted r = ConvertOnce(&c, Le32({1000000, 2000000, -3000000, 0}), 3 * 4);
    // Frame 0 is source frame 0; frame 1 = a0 + (a1 - a0) * 44100 / 48000 = 1,918,750;
    // the phase wraps to 40,200: frame 2 = a1 + (a2 - a1) * 40200 / 48000 = -2,187,500.
    EXPECT_EQ(r.out, Le32({1000000, 1918750, -2187500}));
    EXPECT_EQ(r.produced, 12u);
    EXPECT_EQ(c.Phase(), 36300u) << "40,200 + 44,100 - 48,000 after frame 2";
}

TEST(SampleConverter, WholeRatioDecimationCarriesTheSkipIntoTheNextCall) {
    SampleConverter c;
    ASSERT_TRUE(c.Configure(MakeFormat({96000, 16, 2}), MakeFormat({48000, 16, 2})));
    // Frame i holds the 16-bit samples 0x1000 + i and 0x2000 + i.
    auto frames = [](std::initializer_list<int> indices) {
        Bytes b;
        for (int i : indices) b.insert(b.end(), {(UCHAR)i, 0x10, (UCHAR)i, 0x20});
        return b;
    };

    Converted r1 = ConvertOnce(&c, frames({0, 1, 2}), 100);
    EXPECT_EQ(r1.out, frames({0, 2}));
    EXPECT_EQ(r1.consumed, 12u);
    EXPECT_EQ(c.SkipBytes(), 4) << "frame 3 is still to be passed over";
    EXPECT_FALSE(c.CurrentLoaded());

    Converted r2 = ConvertOnce(&c, frames({3, 4, 5, 6}), 100);
    EXPECT_EQ(r2.out, frames({4, 6})) << "the first frame of the second call is passed over";
}

TEST(SampleConverter, WideningAtEqualRatesWritesEachFrameWithoutLookAhead) {
    SampleConverter c;
    ASSERT_TRUE(c.Configure(MakeFormat({48000, 16, 1}), MakeFormat({48000, 24, 1})));
    EXPECT_TRUE(c.IntegerRatio());
    EXPECT_FALSE(c.Identical());
    Converted r = ConvertOnce(&c, Bytes{0x34, 0x12}, 30);
    EXPECT_EQ(r.out, (Bytes{0x00, 0x34, 0x12}));
    EXPECT_EQ(r.consumed, 2u);
}

TEST(SampleConverter, IdenticalFormatsWithGainsTakeOneFrameOfLookAhead) {
    const GainRatio unity[kMaxChannels] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    for (int vec = 0; vec < 2; ++vec) {
        SCOPED_TRACE(vec ? "vector" : "scalar");
        SampleConverter c;
        ASSERT_TRUE(c.Configure(MakeFormat({48000, 16, 2}), MakeFormat({48000, 16, 2})));
        EXPECT_TRUE(c.Identical());
        Converted one = ConvertOnce(&c, Bytes{1, 2, 3, 4}, 40, unity, vec);
        EXPECT_EQ(one.produced, 0u) << "a single frame is held as look-ahead";
        EXPECT_EQ(one.consumed, 4u);
        Converted two = ConvertOnce(&c, Bytes{5, 6, 7, 8}, 40, unity, vec);
        EXPECT_EQ(two.out, (Bytes{1, 2, 3, 4})) << "the second frame releases the first";

        SampleConverter copy;
        ASSERT_TRUE(copy.Configure(MakeFormat({48000, 16, 2}), MakeFormat({48000, 16, 2})));
        Converted plain = ConvertOnce(&copy, Bytes{1, 2, 3, 4}, 40, nullptr, vec);
        EXPECT_EQ(plain.out, (Bytes{1, 2, 3, 4})) << "without gains it is a plain copy";
    }
}

TEST(SampleConverter, ExtremesSurviveWideningAndNarrowing) {
    struct Row {
        const char* label;
        Side in, out;
        Bytes src, expected;
    };
    const Row rows[] = {
        {"8-bit 0x00 widens to 0x80000000", {48000, 8, 1}, {48000, 32, 1}, {0x00}, {0x00, 0x00, 0x00, 0x80}},
        {"8-bit 0xFF widens to 0x7F000000", {48000, 8, 1}, {48000, 32, 1}, {0xFF}, {0x00, 0x00, 0x00, 0x7F}},
        {"0x7FFFFFFF narrows to 8-bit 0xFF", {48000, 32, 1}, {48000, 8, 1}, {0xFF, 0xFF, 0xFF, 0x7F}, {0xFF}},
        {"0x80000000 narrows to 8-bit 0x00", {48000, 32, 1}, {48000, 8, 1}, {0x00, 0x00, 0x00, 0x80}, {0x00}},
        {"0x7FFFFFFF narrows to 16-bit 0x7FFF", {48000, 32, 1}, {48000, 16, 1}, {0xFF, 0xFF, 0xFF, 0x7F}, {0xFF, 0x7F}},
        {"-1 narrows to 16-bit -1 (no rounding)", {48000, 32, 1}, {48000, 16, 1}, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}},
        {"24-bit packed bytes widen in order", {48000, 24, 1}, {48000, 32, 1}, {0x12, 0x34, 0x86}, {0x00, 0x12, 0x34, 0x86}},
        {"32-bit to 24-bit drops the low byte", {48000, 32, 1}, {48000, 24, 1}, {0xEF, 0xCD, 0xAB, 0x89}, {0xCD, 0xAB, 0x89}},
    };
    for (const Row& row : rows) {
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(MakeFormat(row.in), MakeFormat(row.out)));
            EXPECT_EQ(ConvertOnce(&c, row.src, 16, nullptr, vec).out, row.expected);
        }
    }
}

TEST(SampleConverter, ChannelMappingFollowsTheFixedRules) {
    struct Row {
        const char* label;
        ULONG channelsIn, channelsOut;
        std::initializer_list<int64_t> in, expected;
    };
    const Row rows[] = {
        {"stereo to mono of two maxima stays at the maximum", 2, 1, {0x7FFFFFFF, 0x7FFFFFFF}, {0x7FFFFFFF}},
        {"stereo to mono of -1 and 0 truncates toward zero", 2, 1, {-1, 0}, {0}},
        {"stereo to mono of two minima", 2, 1, {-0x80000000LL, -0x80000000LL}, {-0x80000000LL}},
        {"mono to stereo repeats", 1, 2, {-5}, {-5, -5}},
        {"stereo to quad repeats the front pair", 2, 4, {7, -9}, {7, -9, 7, -9}},
        {"six to two averages all six", 6, 2, {6, 12, -30, 0, 60, 0}, {8, 8}},
        {"six to two truncates toward zero", 6, 2, {-1, -1, -1, -1, -1, 0}, {0, 0}},
        {"four to two averages", 4, 2, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, {0x7FFFFFFF, 0x7FFFFFFF}},
        {"mono to quad fills all", 1, 4, {3}, {3, 3, 3, 3}},
        {"eight to one averages", 8, 1, {8, 8, 8, 8, 8, 8, 8, 9}, {8}},
    };
    for (const Row& row : rows) {
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(MakeFormat({48000, 32, row.channelsIn}), MakeFormat({48000, 32, row.channelsOut})));
            EXPECT_EQ(ConvertOnce(&c, Le32(row.in), 64, nullptr, vec).out, Le32(row.expected));
        }
    }
}

TEST(SampleConverter, InterpolationBetweenOppositeExtremesDoesNotWrap) {
    for (int vec = 0; vec < 2; ++vec) {
        SCOPED_TRACE(vec ? "vector" : "scalar");
        SampleConverter c;
        ASSERT_TRUE(c.Configure(MakeFormat({24000, 32, 1}), MakeFormat({48000, 32, 1})));
        // Output frame 1 lies at phase 24,000 = D / 2 between the two source frames.
        Converted r = ConvertOnce(&c, Le32({-0x80000000LL, 0x7FFF0000}), 8, nullptr, vec);
        EXPECT_EQ(r.out, Le32({-0x80000000LL, -0x8000}));
    }
}

TEST(SampleConverter, GainsRoundByHalfTheDenominatorMuteAndSaturate) {
    struct Row {
        const char* label;
        ULONG bits;
        GainRatio gain;
        int64_t in;
        Bytes expected;
    };
    const Row rows[] = {
        {"muted channel writes 0", 16, {0, 1}, 0x12345678, {0x00, 0x00}},
        {"muted 8-bit channel writes 0x80", 8, {0, 1}, 0x12345678, {0x80}},
        {"unity keeps the value", 32, {1, 1}, -0x12345678, Le32({-0x12345678})},
        {"one third rounds by half the denominator", 32, {1, 3}, 5, Le32({2})},
        {"one third of -5 truncates toward zero after adding 1", 32, {1, 3}, -5, Le32({-1})},
        {"above unity saturates high", 32, {5, 2}, 0x7FFF0000, Le32({0x7FFFFFFF})},
        {"above unity saturates low", 32, {5, 2}, -0x7FFF0000, Le32({-0x80000000LL})},
        {"inverting the minimum saturates", 32, {-1, 1}, -0x80000000LL, Le32({0x7FFFFFFF})},
        {"large terms keep 64-bit precision", 32, {0x7FFFFFFE, 0x7FFFFFFF}, 0x7FFFFFFF, Le32({0x7FFFFFFE})},
    };
    for (const Row& row : rows) {
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(MakeFormat({48000, 32, 1}), MakeFormat({48000, row.bits, 1})));
            const GainRatio gains[kMaxChannels] = {row.gain, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
            // A second frame in case the formats are identical and so look one frame ahead;
            // the room is one output frame.
            EXPECT_EQ(ConvertOnce(&c, Le32({row.in, 0}), row.bits / 8, gains, vec).out, row.expected);
        }
    }
}

// Quotients that are whole numbers where the product with a rounded reciprocal lands just
// below them (found by search): a gain step that multiplies by 1/den without its rounding
// guard truncates these one too low.
TEST(SampleConverter, GainsStayExactWhereARoundedReciprocalFallsShort) {
    struct Row {
        const char* label;
        GainRatio gain;
        int64_t in, expected;
    };
    const Row rows[] = {
        {"33/98 of 568,841,735", {33, 98}, 568841735, 191548748},
        {"81/49 of -645,618,084", {81, 49}, -645618084, -1067246220},
        {"58/161 of -320,949,543", {58, 161}, -320949543, -115621574},
    };
    for (const Row& row : rows) {
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(MakeFormat({48000, 32, 1}), MakeFormat({48000, 32, 1})));
            GainRatio gains[kMaxChannels];
            for (GainRatio& g : gains) g = row.gain;
            // Seventeen equal frames give sixteen (identical formats look one frame ahead).
            Bytes src;
            for (int i = 0; i < 17; ++i) {
                Bytes one = Le32({row.in});
                src.insert(src.end(), one.begin(), one.end());
            }
            Bytes expected;
            for (int i = 0; i < 16; ++i) {
                Bytes one = Le32({row.expected});
                expected.insert(expected.end(), one.begin(), one.end());
            }
            EXPECT_EQ(ConvertOnce(&c, src, 64 * 4, gains, vec).out, expected);
        }
    }
}

// Between two calls the converter never stands at phase 0 with both frames loaded (a whole
// step always drops the look-ahead), so the state is set up by hand.
TEST(SampleConverter, UpsamplingFromHeldFramesWritesWithoutSourceData) {
    for (int vec = 0; vec < 2; ++vec) {
        SCOPED_TRACE(vec ? "vector" : "scalar");
        SampleConverter c;
        ASSERT_TRUE(c.Configure(MakeFormat({8000, 32, 1}), MakeFormat({48000, 32, 1})));
        SampleConverterTestAccess::Hold(&c, 0, 48000, -8);
        Converted r = ConvertOnce(&c, Bytes{}, 10 * 4, nullptr, vec);
        EXPECT_EQ(r.out, Le32({0, 8000, 16000, 24000, 32000, 40000})) << "phases 0, 8,000 ... 40,000";
        EXPECT_EQ(r.consumed, 0u);
        EXPECT_EQ(c.Phase(), 0u);
        EXPECT_TRUE(c.CurrentLoaded());
        EXPECT_FALSE(c.NextLoaded());
        EXPECT_EQ(c.Current().samples[0], 48000) << "the look-ahead frame became the current one";
        EXPECT_EQ(c.SkipBytes(), -4);
    }
}

TEST(SampleConverter, EmptySourceWithNothingHeldProducesNothing) {
    for (int vec = 0; vec < 2; ++vec) {
        SCOPED_TRACE(vec ? "vector" : "scalar");
        SampleConverter c;
        ASSERT_TRUE(c.Configure(MakeFormat({44100, 16, 2}), MakeFormat({48000, 16, 2})));
        Converted r = ConvertOnce(&c, Bytes{}, 64, nullptr, vec);
        EXPECT_EQ(r.consumed, 0u);
        EXPECT_EQ(r.produced, 0u);
    }
}

TEST(SampleConverter, ZeroDestinationRoomReadsNothing) {
    SampleConverter c;
    ASSERT_TRUE(c.Configure(MakeFormat({44100, 16, 2}), MakeFormat({48000, 16, 2})));
    Converted r = ConvertOnce(&c, Bytes(40, 1), 0);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_FALSE(c.CurrentLoaded());
}

// ---- Configuration, size mapping, rate changes ------------------------------------------

TEST(SampleConverter, ConfigureRefusesFormatsOutsideTheLimitsAndChangesNothing) {
    struct Row {
        const char* label;
        void (*spoil)(WAVEFORMATEXTENSIBLE*);
    };
    const Row rows[] = {
        {"plain PCM tag", [](WAVEFORMATEXTENSIBLE* f) { f->Format.wFormatTag = WAVE_FORMAT_PCM; }},
        {"float subformat", [](WAVEFORMATEXTENSIBLE* f) { f->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; }},
        {"rate 199", [](WAVEFORMATEXTENSIBLE* f) { f->Format.nSamplesPerSec = 199; }},
        {"rate 1,000,001", [](WAVEFORMATEXTENSIBLE* f) { f->Format.nSamplesPerSec = 1000001; }},
        {"7 bits", [](WAVEFORMATEXTENSIBLE* f) { f->Format.wBitsPerSample = 7; }},
        {"33 bits", [](WAVEFORMATEXTENSIBLE* f) { f->Format.wBitsPerSample = 33; }},
        {"0 channels", [](WAVEFORMATEXTENSIBLE* f) { f->Format.nChannels = 0; }},
        {"9 channels", [](WAVEFORMATEXTENSIBLE* f) { f->Format.nChannels = 9; }},
        {"block size not channels times container", [](WAVEFORMATEXTENSIBLE* f) { f->Format.nBlockAlign = 3; }},
    };
    const WAVEFORMATEXTENSIBLE good = MakeFormat({48000, 16, 2});
    for (const Row& row : rows) {
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(std::string(row.label) + (side ? " in the destination" : " in the source"));
            WAVEFORMATEXTENSIBLE bad = good;
            row.spoil(&bad);
            SampleConverter c;
            EXPECT_FALSE(side ? c.Configure(good, bad) : c.Configure(bad, good));
            EXPECT_FALSE(c.Configured());
            EXPECT_EQ(c.SourceFormat().Format.wFormatTag, 0);
            EXPECT_EQ(c.DestFormat().Format.wFormatTag, 0);
        }
    }
    const WAVEFORMATEXTENSIBLE edges[] = {MakeFormat({200, 8, 1}), MakeFormat({1000000, 32, 8})};
    for (const WAVEFORMATEXTENSIBLE& f : edges) {
        SampleConverter c;
        EXPECT_TRUE(c.Configure(f, good)) << f.Format.nSamplesPerSec << " Hz is inside the limits";
    }
}

TEST(SampleConverter, ConfigureBuildsTheWorkFormatAndClassifiesTheRatio) {
    struct Row {
        const char* label;
        Side in, out;
        bool identical, integerRatio;
    };
    const Row rows[] = {
        {"same format", {48000, 16, 2}, {48000, 16, 2}, true, false},
        {"same rate, other size", {48000, 16, 2}, {48000, 24, 2}, false, true},
        {"double rate", {96000, 16, 2}, {48000, 16, 2}, false, true},
        {"not a whole ratio", {44100, 16, 2}, {48000, 16, 2}, false, false},
        {"half rate is not whole", {24000, 16, 2}, {48000, 16, 2}, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SampleConverter c;
        ASSERT_TRUE(c.Configure(MakeFormat(row.in), MakeFormat(row.out)));
        EXPECT_TRUE(c.Configured());
        EXPECT_EQ(c.Identical(), row.identical);
        EXPECT_EQ(c.IntegerRatio(), row.integerRatio);
        EXPECT_EQ(c.WorkFormat().Format.nSamplesPerSec, row.in.rate);
        EXPECT_EQ(c.WorkFormat().Format.nChannels, row.in.channels);
        EXPECT_EQ(c.WorkFormat().Format.wBitsPerSample, 32);
        EXPECT_EQ(c.WorkFormat().Samples.wValidBitsPerSample, 32);
        EXPECT_EQ(c.WorkFormat().dwChannelMask, DefaultChannelMask(row.in.channels));
        EXPECT_EQ(c.Current().bytesPerSample, row.in.bits / 8);
        EXPECT_EQ(c.Current().heldFormat, &c.WorkFormat());
        EXPECT_EQ(c.Next().readFormat, &c.SourceFormat());
    }
}

TEST(SampleConverter, ConvertSizeRoundsFramesUpInTheOtherFormat) {
    SampleConverter c;
    ASSERT_TRUE(c.Configure(MakeFormat({44100, 16, 2}), MakeFormat({48000, 24, 1})));
    EXPECT_EQ(c.ConvertSize(441 * 4, true), 480u * 3);
    EXPECT_EQ(c.ConvertSize(4, true), 2u * 3) << "one frame at 44.1 kHz needs two at 48 kHz";
    EXPECT_EQ(c.ConvertSize(7, true), 2u * 3) << "a partial frame is dropped first";
    EXPECT_EQ(c.ConvertSize(480 * 3, false), 441u * 4);
    EXPECT_EQ(c.ConvertSize(3, false), 1u * 4);
    EXPECT_EQ(c.ConvertSize(0, true), 0u);
}

TEST(SampleConverter, SetSourceRateReclassifiesAndKeepsTheSignalPosition) {
    SampleConverter c;
    ASSERT_TRUE(c.Configure(MakeFormat({44100, 16, 2}), MakeFormat({48000, 16, 2})));
    Converted r = ConvertOnce(&c, Bytes(3 * 4, 0x11), 1 * 4);
    ASSERT_EQ(r.produced, 4u);
    ASSERT_TRUE(c.CurrentLoaded() && c.NextLoaded());
    ASSERT_EQ(c.Phase(), 44100u);
    LONG skip = c.SkipBytes();

    c.SetSourceRate(96000);
    EXPECT_EQ(c.SourceFormat().Format.nAvgBytesPerSec, 96000u * 4);
    EXPECT_TRUE(c.IntegerRatio());
    EXPECT_FALSE(c.Identical());
    // A whole ratio stands on a frame: the phase between two frames moves on to the later
    // one, the look-ahead frame that was read becomes the current frame, not lost.
    EXPECT_EQ(c.Phase(), 0u);
    EXPECT_TRUE(c.CurrentLoaded());
    EXPECT_FALSE(c.NextLoaded());
    EXPECT_EQ(c.SkipBytes(), skip + 4);

    c.SetSourceRate(48000);
    EXPECT_TRUE(c.Identical());
    EXPECT_FALSE(c.IntegerRatio());

    c.SetSourceRate(47000);
    EXPECT_FALSE(c.Identical());
    EXPECT_FALSE(c.IntegerRatio());
    EXPECT_TRUE(c.CurrentLoaded()) << "a rate change alone never drops the current frame";
}

TEST(SampleConverter, ResetForgetsFormatsAndPosition) {
    SampleConverter c;
    ASSERT_TRUE(c.Configure(MakeFormat({44100, 16, 2}), MakeFormat({48000, 16, 2})));
    ConvertOnce(&c, Bytes(5 * 4, 0x22), 3 * 4);
    c.Reset();
    EXPECT_FALSE(c.Configured());
    EXPECT_EQ(c.SourceFormat().Format.wFormatTag, 0);
    EXPECT_EQ(c.DestFormat().Format.wFormatTag, 0);
    EXPECT_FALSE(c.CurrentLoaded());
    EXPECT_FALSE(c.NextLoaded());
    EXPECT_EQ(c.Phase(), 0u);
    EXPECT_EQ(c.SkipBytes(), 0);
    EXPECT_FALSE(c.IntegerRatio());
    EXPECT_FALSE(c.Identical());
    Converted r = ConvertOnce(&c, Bytes(4, 0x22), 16);
    EXPECT_EQ(r.produced, 0u) << "an unconfigured converter passes nothing";
    EXPECT_EQ(r.consumed, 0u);
}

TEST(SampleConverter, ConstructionLeavesTheConverterUnconfigured) {
    SampleConverter c;
    EXPECT_FALSE(c.Configured());
    EXPECT_EQ(c.SourceFormat().Format.wFormatTag, 0);
    EXPECT_EQ(c.DestFormat().Format.wFormatTag, 0);
    EXPECT_EQ(c.Current().heldFormat, &c.WorkFormat());
    EXPECT_EQ(c.Next().heldFormat, &c.WorkFormat());
    EXPECT_EQ(c.Current().readFormat, &c.SourceFormat());
    EXPECT_EQ(c.Next().readFormat, &c.SourceFormat());
    EXPECT_FALSE(c.CurrentLoaded() || c.NextLoaded() || c.IntegerRatio() || c.Identical());
    EXPECT_EQ(c.Phase(), 0u);
    EXPECT_EQ(c.SkipBytes(), 0);
}

}  // namespace

// ---- Faults a client could cause through the rate property or a format change ----------

TEST(SampleConverter, SetSourceRateOnAConverterThatNeverRanStoresTheRateOnly) {
    SampleConverter c;
    c.SetSourceRate(44100);  // no destination rate to divide by yet
    EXPECT_FALSE(c.Configured());
    EXPECT_EQ(c.SourceFormat().Format.nSamplesPerSec, 44100u);
    ASSERT_TRUE(c.Configure(MakeFormat({48000, 16, 2}), MakeFormat({48000, 16, 2})));
    EXPECT_TRUE(c.Identical()) << "Configure classifies from the formats it is given";
}

// A converter configured again (a stream that left the data path and joins with other
// formats) starts from a fresh position: no phase of the old rates, no skip counted in the
// old frame size. Random reconfigurations in the middle of signals, each checked against the
// model of a fresh conversion and a marker past the destination.
TEST(SampleConverter, ReconfiguringMidSignalStartsFromAFreshPosition) {
    const Side sides[] = {{44100, 16, 2}, {96000, 32, 1}, {48000, 24, 6}, {8000, 8, 1}, {192000, 16, 2}, {22050, 32, 8}};
    std::mt19937 rng(5);
    SampleConverter c;
    for (int round = 0; round < 60; ++round) {
        const Side& in = sides[rng() % 6];
        const Side& out = sides[rng() % 6];
        SCOPED_TRACE(Describe(in, out, false));
        ASSERT_TRUE(c.Configure(MakeFormat(in), MakeFormat(out)));
        Bytes src = MakeSignal(in, 40 + rng() % 40, &rng);
        // The first call converts the whole signal; compare with the model from frame 0.
        ULONG room = (ULONG)((src.size() / BlockOf(in) * out.rate / in.rate + 4) * BlockOf(out));
        Bytes got;
        ULONG consumed, produced;
        CallConvert(&c, src.data(), (ULONG)src.size(), nullptr, room, false, &got, &consumed, &produced);
        Bytes expected = ModelConvert(in, out, src, nullptr);
        ASSERT_EQ(FirstDifference(got, expected), -1);
        // Leave a partial position behind (held frames, a phase, bytes to skip).
        CallConvert(&c, src.data(), BlockOf(in) * (1 + rng() % 3), nullptr, BlockOf(out), false, &got, &consumed,
                    &produced);
    }
}

// A ramp that rises by one step per source frame shows every dropped frame (a jump of two
// steps where the rates are equal) and every frame replayed out of order (a step back).
TEST(SampleConverter, RateChangesAcrossTheCableRateNeitherDropNorRepeatAFrame) {
    const Side cable = {48000, 16, 2};
    struct Row {
        const char* label;
        std::vector<ULONG> rates;  // the source rate for each successive call
    };
    const Row rows[] = {
        {"cable rate, 44.1k, cable rate, 44.1k", {48000, 44100, 48000, 44100, 48000, 48000}},
        {"into a whole 2:1 ratio with a look-ahead held", {44100, 96000, 96000, 48000, 44100, 48000}},
        {"down and up around the cable rate", {47000, 48000, 49000, 48000, 8000, 48000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SampleConverter c;
        ASSERT_TRUE(c.Configure(MakeFormat({row.rates[0], 16, 2}), MakeFormat(cable)));
        const int kStep = 16;
        const ULONG frames = 3800;
        Bytes src;
        for (ULONG f = 0; f < frames; ++f)
            for (int ch = 0; ch < 2; ++ch) {
                int v = -30000 + (int)f * kStep;
                src.push_back((UCHAR)v);
                src.push_back((UCHAR)(v >> 8));
            }
        Bytes out;
        size_t pos = 0;
        for (size_t call = 0; call < row.rates.size(); ++call) {
            c.SetSourceRate(row.rates[call]);
            ULONG consumed, produced;
            // 7 ms of the cable per call, from whatever the converter has not consumed yet.
            CallConvert(&c, src.data() + pos, (ULONG)std::min<size_t>(src.size() - pos, 4000), nullptr, 336 * 4, false,
                        &out, &consumed, &produced);
            pos += consumed;
            ASSERT_EQ(produced, 336u * 4) << "call " << call << ": the source never runs short here";
            if (row.rates[call] == cable.rate) {
                // Back at the cable rate the converter has played what it held and stands on a
                // frame with nothing held, where the plain copy takes over.
                EXPECT_TRUE(!c.CurrentLoaded() && !c.NextLoaded() && c.Phase() == 0 && c.SkipBytes() == 0) << "call " << call;
            }
        }
        std::vector<int> values;
        for (size_t i = 0; i + 3 < out.size(); i += 4) values.push_back((int16_t)(out[i] | (out[i + 1] << 8)));
        for (size_t i = 1; i < values.size(); ++i) {
            int diff = values[i] - values[i - 1];
            ASSERT_GE(diff, 0) << "output frame " << i << " steps back: a stale frame replayed";
        }
        // Where the source runs at the cable rate, each output frame is the next source frame.
        size_t first = 0;
        for (size_t call = 0; call < row.rates.size(); ++call) {
            size_t count = 336;
            if (row.rates[call] == cable.rate && call > 0) {
                // After a frame or two of what was held, the frames follow one step apart.
                for (size_t i = first + 3; i < first + count; ++i)
                    ASSERT_EQ(values[i] - values[i - 1], kStep) << "call " << call << " frame " << i - first;
            }
            if (row.rates[call] == 2 * cable.rate && call > 0) {
                for (size_t i = first + 3; i < first + count; ++i)
                    ASSERT_EQ(values[i] - values[i - 1], 2 * kStep) << "call " << call << " frame " << i - first;
            }
            first += count;
        }
        // Across the changes no whole step is skipped anywhere: an interpolated frame lies
        // less than one source frame (for rates up to the cable's) past the one before it.
        for (size_t i = 1; i < values.size(); ++i) {
            size_t call = i / 336;
            if (row.rates[call] <= cable.rate && i % 336 != 0) {
                ASSERT_LE(values[i] - values[i - 1], kStep) << "call " << call << " frame " << i % 336;
            }
        }
    }
}

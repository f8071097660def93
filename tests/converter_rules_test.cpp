// Single rules of the sample converter that whole-signal comparisons do not reach, each held by a
// test that fails when that one rule is broken: a gain outside the rule silences its channel on
// every path, gains switched on and off lose and repeat no frame, a source rate change goes on
// from the signal position, a changed gain table takes effect at once, and a new configuration
// starts a fresh signal position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/sample_converter.h"
#include "platform/kernel.h"
#include "tests/support/audio_model.h"
#include "tests/support/cable_fixture.h"

using testsupport::Pcm;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMarker = 0xA5;
constexpr ULONG kGuardBytes = 64;

struct Side {
    ULONG rate;
    ULONG bits;  // container bits
    ULONG channels;
};

WAVEFORMATEXTENSIBLE Format(const Side& s) { return Pcm(s.rate, s.bits, s.channels); }
model::Layout LayoutOf(const Side& s) { return model::Layout{s.rate, s.bits / 8, s.channels}; }

std::string Describe(const Side& in, const Side& out) {
    return std::to_string(in.rate) + " Hz " + std::to_string(in.bits) + "-bit x" + std::to_string(in.channels) +
           " -> " + std::to_string(out.rate) + " Hz " + std::to_string(out.bits) + "-bit x" +
           std::to_string(out.channels);
}

struct Result {
    Bytes out;
    ULONG consumed;
    ULONG produced;
};

// One Convert call into a marker-filled destination of dstLen bytes, bracketed by the vector
// state save the stream transfer makes when vec is set. Fails the test when a byte past what
// was produced changes.
Result ConvertOnce(SampleConverter* c, const uint8_t* src, ULONG srcLen, const GainRatio* gains, ULONG dstLen,
                   bool vec) {
    Bytes dst(dstLen + kGuardBytes, kMarker);
    const uint8_t none = 0;
    Result r{{}, 0xDEADBEEF, 0xDEADBEEF};
    KFLOATING_SAVE save;
    if (vec) {
        EXPECT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    }
    c->Convert(srcLen ? src : &none, srcLen, gains, dst.data(), dstLen, &r.consumed, &r.produced, vec);
    if (vec) KeRestoreFloatingPointState(&save);
    EXPECT_LE(r.consumed, srcLen);
    EXPECT_LE(r.produced, dstLen);
    for (size_t i = std::min<size_t>(r.produced, dstLen); i < dst.size(); ++i) {
        if (dst[i] != kMarker) {
            ADD_FAILURE() << "write past what was produced at byte " << i;
            break;
        }
    }
    r.out.assign(dst.begin(), dst.begin() + std::min<size_t>(r.produced, dstLen));
    return r;
}

// The gain rule on one working value: (w * numerator + floor(denominator / 2)) / denominator,
// truncated toward zero and saturated.
int32_t Gain(int32_t w, const GainRatio& g) {
    int64_t q = ((int64_t)w * g.numerator + (int64_t)(g.denominator / 2)) / g.denominator;
    return (int32_t)std::clamp<int64_t>(q, INT32_MIN, INT32_MAX);
}

// Frames [first, last) of a signal in layout l, each sample through gains[channel] (or as it is).
Bytes FramesWithGains(const Bytes& signal, const model::Layout& l, size_t first, size_t last, const GainRatio* gains) {
    std::vector<int32_t> w = model::Widen(signal, l);
    std::vector<int32_t> part;
    for (size_t f = first; f < last; ++f)
        for (uint32_t c = 0; c < l.channels; ++c) {
            int32_t v = w[f * l.channels + c];
            part.push_back(gains ? Gain(v, gains[c]) : v);
        }
    return model::Narrow(part, l);
}

// ---- a gain outside the rule ----------------------------------------------------------------

TEST(ConverterRules, DenominatorOfZeroOrLessSilencesTheChannelOnEveryPathWithoutATrap) {
    const struct {
        const char* path;
        Side in, out;
    } rows[] = {
        {"identical 16-bit stereo (vector gain kernel)", {48000, 16, 2}, {48000, 16, 2}},
        {"identical 32-bit stereo (vector gain kernel)", {48000, 32, 2}, {48000, 32, 2}},
        {"identical 8-bit stereo, so silence is 0x80", {48000, 8, 2}, {48000, 8, 2}},
        {"widening 16 to 24 bits (whole ratio kernel)", {48000, 16, 2}, {48000, 24, 2}},
        {"halving 16-bit to 8-bit", {96000, 16, 2}, {48000, 8, 2}},
        {"interpolating 44.1 kHz to 48 kHz", {44100, 16, 2}, {48000, 16, 2}},
        {"interpolating 24-bit four channels down", {48000, 24, 4}, {32000, 32, 4}},
    };
    const GainRatio outside[] = {{0, 0}, {1, 0}, {1, -2}, {-5, -1}, {0x7FFFFFFF, 0}, {1, (LONG)0x80000000}};
    for (const auto& row : rows) {
        const model::Layout from = LayoutOf(row.in), to = LayoutOf(row.out);
        const Bytes signal = model::Ramp(from, 96, row.in.rate + row.out.bits);
        for (const GainRatio& bad : outside) {
            // Channel 0 takes the gain outside the rule; the others keep ordinary gains.
            GainRatio table[kMaxChannels], silenced[kMaxChannels];
            for (ULONG i = 0; i < kMaxChannels; ++i) table[i] = silenced[i] = GainRatio{3, 4};
            table[0] = bad;
            silenced[0] = GainRatio{0, 1};
            const Bytes expected = model::Convert(signal, from, to, silenced);
            for (int vec = 0; vec < 2; ++vec) {
                SCOPED_TRACE(testing::Message() << row.path << ", gain " << bad.numerator << "/" << bad.denominator
                                                << (vec ? ", vector" : ", scalar"));
                const ULONG room = (ULONG)(signal.size() / from.FrameBytes() * 3 * to.FrameBytes());
                SampleConverter whole;
                ASSERT_TRUE(whole.Configure(Format(row.in), Format(row.out)));
                EXPECT_EQ(ConvertOnce(&whole, signal.data(), (ULONG)signal.size(), table, room, vec).out, expected)
                    << "in one piece";
                // One frame a call: the frames held between calls and the edges of every call.
                SampleConverter pieces;
                ASSERT_TRUE(pieces.Configure(Format(row.in), Format(row.out)));
                Bytes got;
                for (size_t f = 0; f < signal.size() / from.FrameBytes(); ++f) {
                    Result r = ConvertOnce(&pieces, &signal[f * from.FrameBytes()], from.FrameBytes(), table, room, vec);
                    got.insert(got.end(), r.out.begin(), r.out.end());
                }
                EXPECT_EQ(got, expected) << "one frame a call";
                ASSERT_GT(expected.size(), 0u);
                EXPECT_EQ(expected[0], to.bytes == 1 ? 0x80 : 0x00);
            }
        }
    }
}

// ---- gains switched on and off with identical formats ---------------------------------------

struct Switch {
    ULONG frames;  // source frames offered to this call
    bool gains;
};

TEST(ConverterRules, GainsSwitchedOnAndOffWithIdenticalFormatsLoseAndRepeatNoFrame) {
    // With a gain table identical formats take the general path, which holds the last frame
    // read as the current one; without one they take the plain copy, but only once nothing is
    // held. So a call with gains writes every frame offered so far but the last, a call without
    // writes all of them, and each frame carries the gain of the call that writes it.
    const Side sides[] = {{48000, 16, 2}, {48000, 8, 1}, {44100, 24, 2}, {48000, 32, 8}, {22050, 16, 4}};
    const std::vector<Switch> pattern = {{5, true},  {5, false}, {1, true},  {0, false}, {7, true}, {3, true},
                                         {4, false}, {0, true},  {2, false}, {1, true},  {0, true}, {6, false},
                                         {40, true}, {1, false}, {0, false}, {33, true}, {9, false}};
    const GainRatio gains[kMaxChannels] = {{5, 8}, {3, 2}, {-1, 1}, {7, 9}, {1, 3}, {2, 1}, {11585, 16384}, {1, 1}};
    for (const Side& side : sides) {
        const model::Layout l = LayoutOf(side);
        ULONG total = 0;
        for (const Switch& s : pattern) total += s.frames;
        const Bytes signal = model::Ramp(l, total, side.bits + side.channels);
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(Describe(side, side) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(Format(side), Format(side)));
            size_t offered = 0, written = 0;
            for (size_t i = 0; i < pattern.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "call " << i);
                const Switch& s = pattern[i];
                const GainRatio* table = s.gains ? gains : nullptr;
                Result r = ConvertOnce(&c, signal.data() + offered * l.FrameBytes(), s.frames * l.FrameBytes(), table,
                                       (total + 2) * l.FrameBytes(), vec);
                ASSERT_EQ(r.consumed, s.frames * l.FrameBytes());
                offered += s.frames;
                const size_t upTo = s.gains ? std::max(written, offered == 0 ? 0 : offered - 1) : offered;
                ASSERT_EQ(r.out, FramesWithGains(signal, l, written, upTo, table));
                written = upTo;
            }
            EXPECT_EQ(written, total) << "the last call, without gains, has written every frame";
        }
    }
}

// ---- source rate changes --------------------------------------------------------------------

struct Segment {
    ULONG rate;     // source rate for this stretch
    ULONG outputs;  // output frames asked of it
};

// Output frame k of a stretch stands at source position p, counted in 1/D of a source frame; it
// is the straight line between frames floor(p / D) and the one after, at p mod D. Each output
// frame moves p on by the stretch's source rate. A change to a rate that is a whole multiple of
// D (D itself included) takes frames as they stand, so a position between two frames moves on
// to the later one.
std::vector<Bytes> ModelRateChanges(const Bytes& source, const model::Layout& in, const model::Layout& out,
                                    const std::vector<Segment>& segments, uint64_t* framesNeeded) {
    const int64_t D = out.rate;
    const std::vector<int32_t> x = model::Widen(source, in);
    const size_t available = x.size() / in.channels;
    std::vector<Bytes> result;
    uint64_t p = 0;
    *framesNeeded = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0 && segments[i].rate % D == 0 && p % D != 0) p = (p / D + 1) * D;
        std::vector<int32_t> w;
        for (ULONG k = 0; k < segments[i].outputs; ++k) {
            const uint64_t f = p / D, ph = p % D;
            *framesNeeded = std::max<uint64_t>(*framesNeeded, f + 2);
            for (uint32_t c = 0; c < in.channels; ++c) {
                if (f + 1 >= available) {
                    w.push_back(0);
                    continue;
                }
                const int64_t a = x[f * in.channels + c], b = x[(f + 1) * in.channels + c];
                w.push_back((int32_t)((a * D + (b - a) * (int64_t)ph) / D));
            }
            p += segments[i].rate;
        }
        result.push_back(model::Narrow(w, out));
    }
    return result;
}

TEST(ConverterRules, SourceRateChangeMidSignalGoesOnFromTheSignalPosition) {
    // Changes between interpolation, decimation and identical formats, with the position on a
    // frame and between two, with frames held and a frame still to pass over:
    //   44.1k (49) -> 96k (31): whole from between two frames, with the current frame held and
    //   no look-ahead (the last output moved the position past a frame), so one frame on
    //   96k (31) -> 48k (9): identical with a frame still to pass over
    //   48k -> 24k (40): after an even count the position is on a frame with the current frame held
    //   24k -> 96k (5): whole from on a frame: nothing moves
    //   96k -> 24k (41) -> 48k (6): identical from between two frames, the look-ahead played
    //   then 32k, 144k, 48k, 22.05k, 48k.
    const std::vector<Segment> segments = {{44100, 49}, {96000, 31}, {48000, 9},  {24000, 40}, {96000, 5},
                                           {24000, 41}, {48000, 6},  {32000, 33}, {144000, 5}, {48000, 12},
                                           {22050, 17}, {48000, 3}};
    const struct {
        const char* label;
        ULONG bitsIn, bitsOut, channels;
    } rows[] = {
        {"32-bit mono", 32, 32, 1},
        {"16-bit stereo (the 16-bit interpolation kernels)", 16, 16, 2},
        {"16-bit six channels", 16, 16, 6},
        {"16-bit to 24-bit stereo (never identical)", 16, 24, 2},
        {"8-bit mono", 8, 8, 1},
    };
    for (const auto& row : rows) {
        const Side in{segments[0].rate, row.bitsIn, row.channels}, out{48000, row.bitsOut, row.channels};
        const model::Layout lin = LayoutOf(in), lout = LayoutOf(out);
        uint64_t needed = 0;
        ModelRateChanges(Bytes(), lin, lout, segments, &needed);
        const Bytes signal = model::Ramp(lin, (uint32_t)needed + 8, row.channels * 7 + row.bitsIn);
        const std::vector<Bytes> expected = ModelRateChanges(signal, lin, lout, segments, &needed);
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(Format(in), Format(out)));
            size_t used = 0;
            for (size_t i = 0; i < segments.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "stretch " << i << " at " << segments[i].rate << " Hz");
                if (i > 0) c.SetSourceRate(segments[i].rate);
                Result r = ConvertOnce(&c, signal.data() + used, (ULONG)(signal.size() - used), nullptr,
                                       segments[i].outputs * lout.FrameBytes(), vec);
                ASSERT_EQ(r.out, expected[i]);
                used += r.consumed;
            }
        }
    }
}

TEST(ConverterRules, SourceRateSetBeforeConfigureIsOnlyRecorded) {
    SampleConverter c;
    c.SetSourceRate(44100);  // no destination rate yet: nothing to classify or divide by
    EXPECT_EQ(c.SourceFormat().Format.nSamplesPerSec, 44100u);
    EXPECT_FALSE(c.Configured());
    EXPECT_FALSE(c.Identical() || c.IntegerRatio());
    ASSERT_TRUE(c.Configure(Format({44100, 16, 2}), Format({48000, 16, 2})));
    const model::Layout from = LayoutOf({44100, 16, 2}), to = LayoutOf({48000, 16, 2});
    const Bytes signal = model::Ramp(from, 50, 3);
    EXPECT_EQ(ConvertOnce(&c, signal.data(), (ULONG)signal.size(), nullptr, 80 * 4, false).out,
              model::Convert(signal, from, to, nullptr));
}

// ---- a changed gain table -------------------------------------------------------------------

TEST(ConverterRules, ChangedGainTableTakesEffectAtTheNextCall) {
    // Whole ratios of one (no look-ahead): each call writes exactly the frames it is given, with
    // the table it is given. 12 valid bits in 16-bit containers make the formats unequal, so the
    // vector gain kernel serves that row.
    WAVEFORMATEXTENSIBLE twelve = Format({48000, 16, 2});
    twelve.Format.wBitsPerSample = 12;
    const struct {
        const char* label;
        WAVEFORMATEXTENSIBLE in;
        Side out;
    } formats[] = {
        {"16-bit to 32-bit stereo", Format({48000, 16, 2}), {48000, 32, 2}},
        {"12 of 16 bits to 16-bit stereo", twelve, {48000, 16, 2}},
        {"32-bit stereo to 16-bit stereo", Format({48000, 32, 2}), {48000, 16, 2}},
    };
    const GainRatio one{1, 1};
    const struct {
        const char* label;
        GainRatio a[2], b[2];
    } changes[] = {
        {"numerator only", {{3, 4}, one}, {{5, 4}, one}},
        {"denominator only", {{3, 4}, one}, {{3, 5}, one}},
        {"second channel only", {one, {2, 3}}, {one, {2, 7}}},
        {"sign only", {{3, 4}, one}, {{-3, 4}, one}},
    };
    for (const auto& format : formats) {
        const model::Layout lin{48000, (uint32_t)(format.in.Format.nBlockAlign / format.in.Format.nChannels), 2};
        const model::Layout lout = LayoutOf(format.out);
        const Bytes signal = model::Ramp(lin, 192, 17);
        const std::vector<int32_t> widened = model::Widen(signal, lin);
        for (const auto& change : changes) {
            GainRatio a[kMaxChannels], b[kMaxChannels];
            for (ULONG i = 0; i < kMaxChannels; ++i) a[i] = b[i] = one;
            a[0] = change.a[0], a[1] = change.a[1], b[0] = change.b[0], b[1] = change.b[1];
            const GainRatio* tables[3] = {a, b, a};
            for (int vec = 0; vec < 2; ++vec) {
                SCOPED_TRACE(std::string(format.label) + ", " + change.label + (vec ? ", vector" : ", scalar"));
                SampleConverter c;
                ASSERT_TRUE(c.Configure(format.in, Format(format.out)));
                for (size_t call = 0; call < 3; ++call) {
                    Result r = ConvertOnce(&c, &signal[call * 64 * lin.FrameBytes()], 64 * lin.FrameBytes(),
                                           tables[call], 64 * lout.FrameBytes(), vec);
                    // The call's frames, widened from the input layout, through its table.
                    std::vector<int32_t> w(widened.begin() + call * 64 * 2, widened.begin() + (call + 1) * 64 * 2);
                    for (size_t i = 0; i < w.size(); ++i) w[i] = Gain(w[i], tables[call][i % 2]);
                    EXPECT_EQ(r.out, model::Narrow(w, lout)) << "call " << call;
                }
            }
        }
    }
}

// ---- a new configuration --------------------------------------------------------------------

TEST(ConverterRules, ConfigureAgainStartsAFreshSignalPosition) {
    const struct {
        const char* label;
        Side in, out;
        ULONG framesIn, room;  // the first call, which leaves state behind
        bool gains;
    } before[] = {
        {"decimation with a frame still to pass over", {96000, 16, 2}, {48000, 16, 2}, 3, 8, false},
        {"interpolation holding two frames between them", {44100, 16, 2}, {48000, 16, 2}, 6, 2, false},
        {"identical with gains holding the look-ahead", {48000, 32, 1}, {48000, 32, 1}, 5, 40, true},
        {"upsampling holding frames at a phase", {8000, 24, 1}, {48000, 24, 1}, 2, 3, false},
    };
    const GainRatio unity[kMaxChannels] = {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    const Side afterIn{44100, 32, 1}, afterOut{22050, 16, 1};  // a whole ratio of 2, other frame sizes
    const model::Layout lin = LayoutOf(afterIn), lout = LayoutOf(afterOut);
    const Bytes fresh = model::Ramp(lin, 41, 23);
    const Bytes expected = model::Convert(fresh, lin, lout, nullptr);
    for (const auto& row : before) {
        for (int vec = 0; vec < 2; ++vec) {
            SCOPED_TRACE(std::string(row.label) + (vec ? ", vector" : ", scalar"));
            SampleConverter c;
            ASSERT_TRUE(c.Configure(Format(row.in), Format(row.out)));
            const model::Layout l = LayoutOf(row.in);
            const Bytes old = model::Ramp(l, row.framesIn, 29);
            ConvertOnce(&c, old.data(), (ULONG)old.size(), row.gains ? unity : nullptr,
                        row.room * LayoutOf(row.out).FrameBytes(), vec);
            ASSERT_TRUE(c.CurrentLoaded() || c.NextLoaded() || c.SkipBytes() != 0 || c.Phase() != 0)
                << "the first call must leave a signal position behind";
            ASSERT_TRUE(c.Configure(Format(afterIn), Format(afterOut)));
            EXPECT_EQ(ConvertOnce(&c, fresh.data(), (ULONG)fresh.size(), nullptr, 64 * lout.FrameBytes(), vec).out,
                      expected);
        }
    }
}

}  // namespace

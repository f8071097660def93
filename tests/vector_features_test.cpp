// Vector features: the probe's answer per system and processor, and the converter and mix keeping to scalar code without them.
#include <gtest/gtest.h>

#include <vector>

#include "engine/cable_bus.h"
#include "engine/mix_sse2.h"
#include "engine/sample_converter.h"
#include "platform/kernel.h"
#include "platform/sim.h"
#include "support/library.h"
#include "support/processor_features.h"
#include "tests/support/audio_model.h"
#include "wave/wave_format.h"

namespace {

using Bytes = std::vector<UCHAR>;

// The host's own answer, asked without the stand-in, for the rows whose result depends on it.
const bool kHostSse41 = __builtin_cpu_supports("sse4.1");

// Each test starts from a fresh image on an NT 6.0 system with every host feature visible,
// and leaves it so.
class VectorFeaturesTest : public testing::Test {
protected:
    // Resetting in both SetUp and TearDown keeps a hidden feature, a changed system version or a
    // cached probe answer from carrying over from one test into the next, whichever order they run
    // in.
    void SetUp() override { Fresh(); }
    void TearDown() override { Fresh(); }
    static void Fresh() {
        sim::ShowAllProcessorFeatures();
        // 0x0600 is the NT 6.0 version named above; rows that need another version set it
        // themselves.
        sim::SetSystemVersion(0x0600);
        // LibraryResetForImageLoad drops the cached probe answer, so the next VectorFeatures call
        // probes again under the settings just made.
        LibraryResetForImageLoad();
    }
};

// ---- The stand-in's answers --------------------------------------------------------------

TEST_F(VectorFeaturesTest, TheSystemAnswersOnlyForFeatureNumbersItKnows) {
    struct Row {
        const char* label;
        ULONG system;
        ULONG feature;
        ULONG hidden;  // a PF_* number hidden from the processor, or 0
        bool expected;
    };
    const Row rows[] = {
        {"NT 5.0 knows no SSE2 number", 0x0500, PF_XMMI64_INSTRUCTIONS_AVAILABLE, 0, false},
        {"NT 5.1 reports SSE2", 0x0501, PF_XMMI64_INSTRUCTIONS_AVAILABLE, 0, true},
        {"NT 6.0 reports SSE2", 0x0600, PF_XMMI64_INSTRUCTIONS_AVAILABLE, 0, true},
        {"NT 5.0 reports SSE", 0x0500, PF_XMMI_INSTRUCTIONS_AVAILABLE, 0, true},
        {"NT 5.2 knows no SSE3 number", 0x0502, PF_SSE3_INSTRUCTIONS_AVAILABLE, 0, false},
        {"no supported system knows the SSE4.1 number", 0x0600, PF_SSE4_1_INSTRUCTIONS_AVAILABLE, 0, false},
        {"a hidden SSE2 is absent", 0x0600, PF_XMMI64_INSTRUCTIONS_AVAILABLE, PF_XMMI64_INSTRUCTIONS_AVAILABLE, false},
        {"hiding SSE4.1 leaves SSE2", 0x0600, PF_XMMI64_INSTRUCTIONS_AVAILABLE, PF_SSE4_1_INSTRUCTIONS_AVAILABLE, true},
        {"an unknown number", 0x0600, 63, 0, false},
    };
    // Each row sets the version and shows every feature again before hiding at most one, so a
    // feature hidden by an earlier row cannot leak into a later one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        sim::SetSystemVersion(row.system);
        sim::ShowAllProcessorFeatures();
        if (row.hidden != 0) sim::HideProcessorFeature(row.hidden, true);
        // The expected flag is turned into TRUE or FALSE because the call returns a Windows
        // boolean, not a C++ bool.
        EXPECT_EQ(ExIsProcessorFeaturePresent(row.feature), row.expected ? TRUE : FALSE);
    }
}

TEST_F(VectorFeaturesTest, CpuidClearsTheBitOfAHiddenFeatureOnly) {
    int info[4];
    // Leaf 1 reports SSE2 in EDX bit 26 (info[3]) and SSE4.1 in ECX bit 19 (info[2]), so hiding
    // SSE4.1 must clear only the ECX bit.
    __cpuid(info, 1);
    EXPECT_NE(info[3] & (1 << 26), 0) << "every x86-64 processor has SSE2";
    // Before anything is hidden, the SSE4.1 bit must agree with the host's own answer read at
    // startup.
    EXPECT_EQ((info[2] & (1 << 19)) != 0, kHostSse41);
    sim::HideProcessorFeature(PF_SSE4_1_INSTRUCTIONS_AVAILABLE, true);
    __cpuid(info, 1);
    EXPECT_EQ(info[2] & (1 << 19), 0);
    EXPECT_NE(info[3] & (1 << 26), 0);
}

// ---- The driver's probe ------------------------------------------------------------------

TEST_F(VectorFeaturesTest, TheProbeTakesSse2FromTheSystemAndSse41FromTheProcessor) {
    struct Row {
        const char* label;
        ULONG system;
        ULONG hidden;  // a PF_* number, or 0
        ULONG expected;
    };
    // The SSE4.1 bit is expected only where the host processor really has it, so the rows hold on
    // hosts with and without it.
    const ULONG sse41 = kHostSse41 ? kVectorSse41 : 0;
    const Row rows[] = {
        {"NT 6.0, nothing hidden", 0x0600, 0, kVectorSse2 | sse41},
        {"NT 5.1, nothing hidden: SSE4.1 although the system has no number for it", 0x0501, 0, kVectorSse2 | sse41},
        {"NT 5.0 does not save SSE2 state as far as the driver can tell: nothing", 0x0500, 0, 0},
        {"SSE4.1 absent: SSE2 only", 0x0600, PF_SSE4_1_INSTRUCTIONS_AVAILABLE, kVectorSse2},
        {"SSE2 absent: nothing, not even SSE4.1", 0x0600, PF_XMMI64_INSTRUCTIONS_AVAILABLE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The probe answer is kept per image, so without this reset every row would see the first
        // row's answer.
        Fresh();
        sim::SetSystemVersion(row.system);
        if (row.hidden != 0) sim::HideProcessorFeature(row.hidden, true);
        // The rows show SSE2 read from the system (NT 5.0 gives nothing), SSE4.1 read from the
        // processor even on NT 5.1, and SSE4.1 dropped whenever SSE2 is missing.
        EXPECT_EQ(VectorFeatures(), row.expected);
    }
}

TEST_F(VectorFeaturesTest, LibraryStartProbesOnceAndTheAnswerHoldsUntilTheNextImage) {
    // Hiding SSE4.1 before LibraryStart and showing it again afterwards proves the answer is the
    // one probed at start, not one read on each call.
    sim::HideProcessorFeature(PF_SSE4_1_INSTRUCTIONS_AVAILABLE, true);
    ASSERT_TRUE(LibraryStart());
    sim::ShowAllProcessorFeatures();
    EXPECT_EQ(VectorFeatures(), kVectorSse2) << "the answer of the probe at start stands";
    LibraryExit();
    // After exit and a reset, the next call probes again with every feature visible.
    LibraryResetForImageLoad();
    EXPECT_EQ(VectorFeatures(), kVectorSse2 | (kHostSse41 ? kVectorSse41 : 0)) << "a fresh image probes again";
}

// ---- Converter and mix without the features ----------------------------------------------

WAVEFORMATEXTENSIBLE Format(const model::Layout& l) {
    // Container 0 lets BuildWaveFormat derive the container from the bits, and mask 0xFFFFFFFF
    // asks for the default channel mask, as the wave format tests show.
    WAVEFORMATEXTENSIBLE f;
    BuildWaveFormat(&f, l.rate, l.bytes * 8, l.channels, 0, 0xFFFFFFFF);
    return f;
}

// Converts the whole signal in one call inside a save bracket, so vector kernels may run if
// the converter chose any.
Bytes ConvertInBracket(SampleConverter* c, const Bytes& src, const model::Layout& to, const GainRatio* gains) {
    // Four times the input plus 64 bytes leaves room for the rows that grow the data (44.1k to
    // 48k, 16 to 24 bits), so one Convert call can take the whole signal.
    Bytes dst(src.size() * 4 + 64);
    ULONG consumed = 0, produced = 0;
    KFLOATING_SAVE save;
    // Convert runs between save and restore so that any vector kernel it chose runs with the
    // floating-point state saved.
    EXPECT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    c->Convert(src.data(), (ULONG)src.size(), gains, dst.data(), (ULONG)dst.size(), &consumed, &produced, true);
    KeRestoreFloatingPointState(&save);
    // A trailing partial frame is cut so the output compares frame by frame with the model: 3845
    // bytes produced in 4-byte frames keep 3844.
    dst.resize(produced - produced % to.FrameBytes());
    return dst;
}

TEST_F(VectorFeaturesTest, WithoutSse41NoVectorKernelIsChosenAndTheOutputIsTheSame) {
    struct Row {
        const char* label;
        model::Layout from, to;
        bool gains;
    };
    // Pairs that have a vector kernel when the processor has SSE4.1.
    const Row rows[] = {
        {"44.1k s16 stereo to 48k s16 stereo (interpolation)", {44100, 2, 2}, {48000, 2, 2}, false},
        {"48k s16 stereo to 48k s24 stereo (containers)", {48000, 2, 2}, {48000, 3, 2}, false},
        {"96k s32 stereo to 48k s16 stereo (decimation)", {96000, 4, 2}, {48000, 2, 2}, false},
        {"48k s16 stereo identical with gains", {48000, 2, 2}, {48000, 2, 2}, true},
    };
    // Only channels 0 and 1 get unequal numerator and denominator, and the two ratios differ, so
    // the gain row checks per-channel scaling.
    const GainRatio gains[kMaxChannels] = {{11585, 16384}, {3, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes src = model::Ramp(row.from, 960, 5);
        const GainRatio* g = row.gains ? gains : nullptr;
        // The expected bytes come from the reference model, so both converters must match it
        // exactly, not merely match each other.
        const Bytes expected = model::Convert(src, row.from, row.to, g);

        Fresh();
        SampleConverter withFeature;
        ASSERT_TRUE(withFeature.Configure(Format(row.from), Format(row.to)));
        // With every feature visible, the converter has vector kernels exactly when the host has
        // SSE4.1.
        EXPECT_EQ(withFeature.HasVectorKernels(), kHostSse41);
        EXPECT_EQ(ConvertInBracket(&withFeature, src, row.to, g), expected);

        Fresh();
        sim::HideProcessorFeature(PF_SSE4_1_INSTRUCTIONS_AVAILABLE, true);
        SampleConverter without;
        ASSERT_TRUE(without.Configure(Format(row.from), Format(row.to)));
        EXPECT_FALSE(without.HasVectorKernels());
        // Setting the source rate makes the converter choose its kernels again, and that choice
        // must still honour the hidden feature.
        without.SetSourceRate(row.from.rate);
        EXPECT_FALSE(without.HasVectorKernels()) << "a rate change chooses again, from the same answer";
        EXPECT_EQ(ConvertInBracket(&without, src, row.to, g), expected);
    }
}

TEST_F(VectorFeaturesTest, WithoutSse2ThePackedMixIsNotUsedAndTheMixStillSaturates) {
    // Without SSE2 the packed mix is refused even when the state is saved.
    sim::HideProcessorFeature(PF_XMMI64_INSTRUCTIONS_AVAILABLE, true);
    EXPECT_FALSE(PackedMixAllowed(true));
    Fresh();
    EXPECT_TRUE(PackedMixAllowed(true));
    EXPECT_FALSE(PackedMixAllowed(false)) << "never without the save bracket";

    // Hiding comes before the reset so that the next probe sees SSE2 missing instead of the answer
    // cached after Fresh.
    sim::HideProcessorFeature(PF_XMMI64_INSTRUCTIONS_AVAILABLE, true);
    LibraryResetForImageLoad();
    SpinLock lock;
    Mutex mutex;
    CableBus bus(&lock, &mutex);
    // cableSampleBytes 2 matches the 16-bit samples of the layout below.
    bus.cableSampleBytes = 2;
    // 9 stereo frames: two whole 16-byte steps and a tail, loud enough to saturate both ways.
    const model::Layout layout{48000, 2, 2};
    // 9 stereo 16-bit frames are 36 bytes: 32 for the two 16-byte steps and a 4-byte tail.
    Bytes dst = model::Ramp(layout, 9, 3);
    const Bytes src = model::Ramp(layout, 9, 4);
    Bytes expected = dst;
    // The model mix supplies the saturated sums that the scalar path must reproduce.
    model::MixInto(expected, src, 2);
    KFLOATING_SAVE save;
    ASSERT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    MixSaturating(&bus, dst.data(), src.data(), (ULONG)src.size(), true);
    KeRestoreFloatingPointState(&save);
    // Matching the model shows that the scalar path saturates in both directions, in the whole
    // steps and in the tail alike.
    EXPECT_EQ(dst, expected);
}

}  // namespace

// Stream transfer end to end on the virtual clock: what capture streams receive against an
// independent model of the cable, mapping boundaries, underrun and overrun, positions, the
// mapping queue, format changes while attached, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "tests/support/audio_model.h"
#include "tests/support/cable_fixture.h"
#include "tests/support/virtual_clock_test.h"

using namespace testsupport;

namespace {

using StreamTransfer = VirtualClockTest;

std::vector<uint8_t> Frame(const std::vector<uint8_t>& bytes, size_t frame, uint32_t frameBytes) {
    return std::vector<uint8_t>(bytes.begin() + frame * frameBytes, bytes.begin() + (frame + 1) * frameBytes);
}

bool IsSilentFrame(const std::vector<uint8_t>& bytes, size_t frame, uint32_t frameBytes) {
    for (uint32_t i = 0; i < frameBytes; ++i)
        if (bytes[frame * frameBytes + i] != 0) return false;
    return true;
}

std::vector<uint8_t> WithoutSilentFrames(const std::vector<uint8_t>& bytes, uint32_t frameBytes) {
    std::vector<uint8_t> out;
    for (size_t f = 0; f < bytes.size() / frameBytes; ++f)
        if (!IsSilentFrame(bytes, f, frameBytes)) {
            auto fr = Frame(bytes, f, frameBytes);
            out.insert(out.end(), fr.begin(), fr.end());
        }
    return out;
}

ULONG QueuedBytes(TestStream* s) {
    s->path.lock.Acquire();
    ULONG queued = s->path.queuedBytes;
    s->path.lock.Release();
    return queued;
}

void SubmitCapture(TestStream* s, ULONG bytes, ULONG bufferBytes) {
    for (ULONG done = 0; done < bytes; done += bufferBytes) s->port->SubmitBuffer(std::min(bufferBytes, bytes - done), 0xEE);
}

struct EndToEndRow {
    const char* label;
    sim::MappingCut renderA, renderB, capture;
};

// Two render streams of different formats and a capture stream of a third, on a cable limited
// to 48 kHz 16-bit stereo, with stream gains and an output line gain above and below 1.
TEST_F(StreamTransfer, CaptureReceivesTheModelOfTheCableWhateverTheMappingSizes) {
    const EndToEndRow rows[] = {
        {"fixed 1,001-byte mappings", sim::MappingCut::Fixed(1001), sim::MappingCut::Fixed(1001),
         sim::MappingCut::Fixed(1001)},
        {"random mappings", sim::MappingCut::Random(1, 3000, 11), sim::MappingCut::Random(1, 3000, 12),
         sim::MappingCut::Random(1, 4000, 13)},
    };
    for (const EndToEndRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        CableBus& bus = rig.bus();
        bus.minRate = bus.maxRate = 48000;
        bus.minBits = bus.maxBits = 16;
        bus.minChannels = bus.maxChannels = 2;
        bus.volumeControl = 1;
        const GainRatio lineGain[2] = {{3, 4}, LevelToRatio(3 * 65536)};
        SetLineVolume(&rig.outputLine(), 0, 0, lineGain[0]);
        SetLineVolume(&rig.outputLine(), 1, 3 * 65536, lineGain[1]);

        const WAVEFORMATEXTENSIBLE fa = Pcm(44100, 16, 2), fb = Pcm(48000, 24, 1), fc = Pcm(32000, 32, 2);
        TestStream* a = rig.Open(false, fa);
        TestStream* b = rig.Open(false, fb);
        TestStream* c = rig.Open(true, fc);
        ASSERT_TRUE(a && b && c);
        a->path.channelGain[0] = LevelToRatio(-6 * 65536);
        const model::Layout la = model::LayoutOf(fa), lb = model::LayoutOf(fb), lc = model::LayoutOf(fc);
        const std::vector<uint8_t> sa = model::Ramp(la, 22050, 1), sb = model::Ramp(lb, 24000, 2);
        a->port->SetMappingCut(row.renderA);
        b->port->SetMappingCut(row.renderB);
        c->port->SetMappingCut(row.capture);
        a->port->SubmitBuffer(sa.data(), (ULONG)sa.size());
        b->port->SubmitBuffer(sb.data(), (ULONG)sb.size());
        SubmitCapture(c, 32000 * 8, 12000);

        ASSERT_EQ(rig.SetState(a, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(b, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(c, KSSTATE_RUN), STATUS_SUCCESS);
        const model::Layout cable = model::LayoutOf(bus.cableFormat);
        ASSERT_EQ(cable.rate, 48000u);
        ASSERT_EQ(cable.bytes, 2u);
        ASSERT_EQ(cable.channels, 2u);

        for (int tick = 0; tick < 100; ++tick) sim::Advance(sim::Ms(7));

        // The model: each render stream converted to the cable format with its gains, mixed
        // with saturation in list order onto silence, the output line's gain, then converted to
        // the capture format.
        const ULONG cableFrames = 100 * 336;
        std::vector<uint8_t> mix(cableFrames * cable.FrameBytes(), 0);
        model::MixInto(mix, model::Convert(sa, la, cable, a->path.channelGain), cable.bytes);
        model::MixInto(mix, model::Convert(sb, lb, cable, b->path.channelGain), cable.bytes);
        model::ApplyCableGain(mix, cable, lineGain);
        const std::vector<uint8_t> expected = model::Convert(mix, cable, lc, nullptr);

        const std::vector<uint8_t> got = Captured(c);
        ASSERT_GE(got.size(), 32000u * 8 * 6 / 10) << "at least 600 ms must have reached the client";
        ASSERT_LE(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << "first difference at capture byte " << i;
        EXPECT_EQ(rig.Position(c), (ULONGLONG)cableFrames * 32000 / 48000 * lc.FrameBytes());
        EXPECT_EQ(rig.Position(a), (ULONGLONG)cableFrames * 44100 / 48000 * la.FrameBytes());
    }
}

TEST_F(StreamTransfer, OneByteRenderMappingsDeliverEveryFrameOnceAndInOrder) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    TestStream* render = rig.Open(false, f);
    TestStream* capture = rig.Open(true, f);
    const model::Layout l = model::LayoutOf(f);
    const std::vector<uint8_t> signal = model::Ramp(l, 400, 3);
    render->port->SetMappingCut(sim::MappingCut::Fixed(1));
    render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
    SubmitCapture(capture, 48000 * 4 * 2, 48000 * 4);
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    // One-byte mappings: every frame is gathered from four of them through the frame stage.
    for (int tick = 0; tick < 200; ++tick) sim::Advance(sim::Ms(7));
    std::vector<uint8_t> got = Captured(capture);
    ASSERT_GE(got.size(), signal.size());
    EXPECT_EQ(WithoutSilentFrames(got, 4), signal);
    EXPECT_EQ(render->port->Outstanding(), 0u);
    EXPECT_EQ(render->port->PendingBuffers(), 0u);
}

TEST_F(StreamTransfer, OneByteCaptureMappingsWriteWholeFramesInOrderAndLoseOnlyWhatDidNotFit) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    TestStream* render = rig.Open(false, f);
    TestStream* capture = rig.Open(true, f);
    const model::Layout l = model::LayoutOf(f);
    const std::vector<uint8_t> signal = model::Ramp(l, 48000, 4);
    render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
    capture->port->SetMappingCut(sim::MappingCut::Fixed(1));
    capture->port->SubmitBuffer(400, 0xEE);
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    for (int tick = 0; tick < 40; ++tick) sim::Advance(sim::Ms(7));
    std::vector<uint8_t> got = Captured(capture);
    ASSERT_EQ(got.size(), 400u);
    // Every captured frame is a whole render frame, later than the one before it.
    size_t next = 0;
    for (size_t f = 0; f < got.size() / 4; ++f) {
        auto frame = Frame(got, f, 4);
        while (next < signal.size() / 4 && Frame(signal, next, 4) != frame) ++next;
        ASSERT_LT(next, signal.size() / 4) << "captured frame " << f << " is torn, repeated or out of order";
        ++next;
    }
}

TEST_F(StreamTransfer, UnderrunningRenderStreamResumesWhereItStoppedLateNotLost) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE fr = Pcm(44100, 16, 2), fc = Pcm(48000, 16, 2);
    TestStream* capture = rig.Open(true, fc);
    TestStream* render = rig.Open(false, fr);
    const model::Layout lr = model::LayoutOf(fr), lc = model::LayoutOf(fc);
    const std::vector<uint8_t> first = model::Ramp(lr, 441, 5), second = model::Ramp(lr, 882, 6);
    render->port->SubmitBuffer(first.data(), (ULONG)first.size());
    SubmitCapture(capture, 48000 * 4, 336 * 4);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    for (int tick = 0; tick < 5; ++tick) sim::Advance(sim::Ms(7));  // 10 ms of audio, then nothing
    EXPECT_EQ(rig.Position(render), 5u * 336 * 44100 / 48000 * 4) << "the position moves through the underrun";
    render->port->SubmitBuffer(second.data(), (ULONG)second.size());
    for (int tick = 0; tick < 30; ++tick) sim::Advance(sim::Ms(7));

    std::vector<uint8_t> joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    const std::vector<uint8_t> expected = model::Convert(joined, lr, lc, nullptr);
    const std::vector<uint8_t> got = Captured(capture);
    // Silence fills the gap; around it the converted signal runs on as one piece, including
    // the look-ahead frame the converter held through the gap.
    ASSERT_GT(got.size(), expected.size());
    EXPECT_FALSE(IsSilentFrame(got, 0, 4));
    EXPECT_TRUE(IsSilentFrame(got, 500, 4)) << "the gap carries silence";
    EXPECT_EQ(WithoutSilentFrames(got, 4), expected);
}

// A stream holds at most sixteen mappings at a time, so a chunk that needs more of them (small
// client buffers, or a high byte rate, under a long tick period) must be fed by refills within
// the chunk. Both sides carry the cable format, so what the client records must be exactly
// what was played, with no gap of silence where the held mappings ran out.
TEST_F(StreamTransfer, ChunkNeedingMoreThanSixteenMappingsIsMovedWholeOnBothSides) {
    const struct {
        const char* label;
        WAVEFORMATEXTENSIBLE format;
        ULONG renderBufferBytes;
        ULONG captureBufferBytes;
    } rows[] = {
        // 20 ms chunks of 3,840 bytes; sixteen 1 ms buffers hold only 3,072 of them.
        {"render in 1 ms buffers", Pcm(48000, 16, 2), 192, 3840},
        {"capture in 1 ms buffers", Pcm(48000, 16, 2), 48000, 192},
        // 20 ms chunks of 122,880 bytes; sixteen 4,096-byte mappings hold only 65,536.
        {"8 channels of 32 bits at 192 kHz in page-sized mappings", Pcm(192000, 32, 8), 122880, 122880},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        rig.bus().msPerInterrupt = 20;
        TestStream* render = rig.Open(false, row.format);
        TestStream* capture = rig.Open(true, row.format);
        ASSERT_TRUE(render && capture);
        const model::Layout l = model::LayoutOf(row.format);
        const ULONG tickBytes = row.format.Format.nSamplesPerSec / 50 * l.FrameBytes();  // 20 ms
        const std::vector<uint8_t> signal = model::Ramp(l, row.format.Format.nSamplesPerSec / 50 * 8, 31);
        for (size_t at = 0; at < signal.size(); at += row.renderBufferBytes)
            render->port->SubmitBuffer(signal.data() + at, (ULONG)std::min<size_t>(row.renderBufferBytes, signal.size() - at));
        SubmitCapture(capture, 8 * tickBytes, row.captureBufferBytes);
        ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        for (ULONG tick = 1; tick <= 5; ++tick) sim::Advance(sim::Ms(20));

        const std::vector<uint8_t> got = Captured(capture);
        EXPECT_EQ(got.size(), 5u * tickBytes) << "the client got every byte the position counts";
        EXPECT_EQ(rig.Position(capture), 5u * tickBytes);
        size_t firstDifference = 0;
        while (firstDifference < got.size() && got[firstDifference] == signal[firstDifference]) ++firstDifference;
        EXPECT_EQ(firstDifference, got.size()) << "recorded audio departs from the played signal";
    }
}

TEST_F(StreamTransfer, ChunkIsSilenceWhereTheFirstRenderStreamRanOutAndTheOthersStillMixIn) {
    for (ULONG bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        sim::UseVirtualClock();
        CableRig rig;
        const WAVEFORMATEXTENSIBLE f = Pcm(48000, bits, 2);
        const model::Layout l = model::LayoutOf(f);
        TestStream* paused = rig.Open(false, f);  // first in the list, contributes nothing
        TestStream* shortOne = rig.Open(false, f);
        TestStream* longOne = rig.Open(false, f);
        TestStream* capture = rig.Open(true, f);
        const std::vector<uint8_t> a = model::Ramp(l, 100, 21), b = model::Ramp(l, 2000, 22);
        paused->port->SubmitBuffer(b.data(), (ULONG)b.size());
        shortOne->port->SubmitBuffer(a.data(), (ULONG)a.size());
        longOne->port->SubmitBuffer(b.data(), (ULONG)b.size());
        SubmitCapture(capture, 672 * l.FrameBytes(), 336 * l.FrameBytes());
        ASSERT_EQ(rig.SetState(paused, KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(shortOne, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(longOne, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        sim::Advance(sim::Ms(21));  // three ticks; the third writes the second's chunk

        std::vector<uint8_t> expected(672 * l.FrameBytes(), bits == 8 ? 0x80 : 0x00);
        model::MixInto(expected, a, l.bytes);
        model::MixInto(expected, std::vector<uint8_t>(b.begin(), b.begin() + expected.size()), l.bytes);
        EXPECT_EQ(Captured(capture), expected);
    }
}

TEST_F(StreamTransfer, OverrunningCaptureStreamLosesOnlyWhatDidNotFitAndWritesItsConvertedAudioFirst) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    TestStream* render = rig.Open(false, f);
    TestStream* capture = rig.Open(true, f);
    const std::vector<uint8_t> signal = model::Ramp(model::LayoutOf(f), 4800, 8);
    render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    // Three ticks without capture buffers: the first tick's audio is converted and waits; the
    // next two ticks' audio does not fit anywhere and is lost to this stream.
    for (int tick = 0; tick < 3; ++tick) sim::Advance(sim::Ms(7));
    EXPECT_EQ(rig.Position(capture), 3u * 336 * 4);
    capture->port->SubmitBuffer(2 * 336 * 4, 0xEE);
    sim::Advance(sim::Ms(14));  // the fourth tick's audio reaches the client with the fifth
    std::vector<uint8_t> got = Captured(capture);
    std::vector<uint8_t> expected(signal.begin(), signal.begin() + 336 * 4);
    expected.insert(expected.end(), signal.begin() + 3 * 336 * 4, signal.begin() + 4 * 336 * 4);
    EXPECT_EQ(got, expected);
}

TEST_F(StreamTransfer, PositionMovesInWholeStreamFramesOnTheCableClockCarryingTheFraction) {
    CableRig rig;
    TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
    rig.bus().cableFormat = Pcm(44100, 16, 2);
    s->path.lock.Acquire();
    AdvancePosition(&s->path, 1764);  // 441 cable frames
    EXPECT_EQ(s->path.position, 1920u);
    AdvancePosition(&s->path, 4);  // one cable frame: 1.088 stream frames
    EXPECT_EQ(s->path.position, 1924u);
    // The fraction is kept in stream frames times the cable rate: 48,000 - 44,100.
    EXPECT_EQ(s->path.positionAccumulator, 48000u - 44100u);
    s->path.lock.Release();
    rig.bus().cableFormat.Format.wFormatTag = 0;
}

TEST_F(StreamTransfer, PausedRenderStreamContributesNothingAndRunningWithoutDataCarriesSilence) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 8, 1);
    TestStream* render = rig.Open(false, f);
    TestStream* capture = rig.Open(true, f);
    const std::vector<uint8_t> signal = model::Ramp(model::LayoutOf(f), 4800, 9);
    render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
    SubmitCapture(capture, 336 * 4, 336);
    ASSERT_EQ(rig.SetState(render, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    for (int tick = 0; tick < 3; ++tick) sim::Advance(sim::Ms(7));
    EXPECT_EQ(rig.Position(render), 0u);
    EXPECT_EQ(render->port->Counters().mappingsLent, 0u);
    std::vector<uint8_t> got = Captured(capture);
    ASSERT_EQ(got.size(), 3u * 336) << "each tick's audio reaches the capture client in that tick";
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0x80)) << "an 8-bit cable with no running render is 0x80";
}

TEST_F(StreamTransfer, MuteOfTheOutputLineActsOnlyWithVolumeControl) {
    for (UCHAR volumeControl : {0, 1}) {
        SCOPED_TRACE(volumeControl);
        sim::UseVirtualClock();
        CableRig rig;
        rig.bus().volumeControl = volumeControl;
        SetLineMute(&rig.outputLine(), 0, 1);
        const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 1);
        TestStream* render = rig.Open(false, f);
        TestStream* capture = rig.Open(true, f);
        const std::vector<uint8_t> signal = model::Ramp(model::LayoutOf(f), 4800, 10);
        render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
        SubmitCapture(capture, 336 * 2, 336 * 2);
        rig.SetState(render, KSSTATE_RUN);
        rig.SetState(capture, KSSTATE_RUN);
        sim::Advance(sim::Ms(14));
        std::vector<uint8_t> got = Captured(capture);
        ASSERT_EQ(got.size(), 336u * 2);
        const std::vector<uint8_t> unmuted(signal.begin(), signal.begin() + 336 * 2);
        EXPECT_EQ(got, volumeControl ? std::vector<uint8_t>(got.size(), 0) : unmuted);
    }
}

TEST_F(StreamTransfer, RefillKeepsAtMostSixteenMappingsWhateverIsQueued) {
    CableRig rig;
    TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
    s->port->SetMappingCut(sim::MappingCut::Fixed(4));
    s->port->SubmitBuffer(4000, 0);
    RefillMappings(&s->path);
    EXPECT_EQ(s->port->Counters().mappingsLent, 16u);
    EXPECT_EQ(QueuedBytes(s), 64u);
    RefillMappings(&s->path);
    EXPECT_EQ(s->port->Counters().mappingsLent, 16u) << "the seventeenth mapping was requested";
}

TEST_F(StreamTransfer, FailingOnlyMappingRecordsHandsEachMappingBackAtOnce) {
    CableRig rig;
    TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
    s->port->SetMappingCut(sim::MappingCut::Fixed(100));
    s->port->SubmitBuffer(1000, 0);
    const ULONGLONG recordsTried = sim::PoolAttemptsOfKind("MappingRecord");

    sim::FailKind("MappingRecord", true);
    ASSERT_EQ(rig.SetState(s, KSSTATE_RUN), STATUS_SUCCESS) << "mix and work buffers are not refused";
    RefillMappings(&s->path);
    EXPECT_EQ(sim::PoolAttemptsOfKind("MappingRecord"), recordsTried + 1) << "one refusal ends the refill";
    EXPECT_EQ(s->path.mappings.Items().count, 0u);
    EXPECT_EQ(s->port->Outstanding(), 0u) << "a mapping without a record goes back at once";
    EXPECT_EQ(s->port->Counters().mappingsReturned, 1u);

    // Only the third record from now is refused: the stream keeps the two it got.
    sim::FailKind("MappingRecord", false);
    sim::FailNthOfKind("MappingRecord", 3);
    RefillMappings(&s->path);
    EXPECT_EQ(sim::PoolAttemptsOfKind("MappingRecord"), recordsTried + 4);
    EXPECT_EQ(s->path.mappings.Items().count, 2u);
    EXPECT_EQ(s->port->Outstanding(), 2u);
    EXPECT_EQ(QueuedBytes(s), 200u);
}

TEST_F(StreamTransfer, ZeroByteRenderMappingsDeliverEveryFrameOnceAndInOrder) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    TestStream* render = rig.Open(false, f);
    TestStream* capture = rig.Open(true, f);
    const model::Layout l = model::LayoutOf(f);
    const std::vector<uint8_t> signal = model::Ramp(l, 2000, 5);
    // An empty mapping before every second piece, and an empty client buffer in the middle.
    render->port->SetMappingCut(sim::MappingCut::Fixed(700).WithZeroByteMappings(2));
    render->port->SubmitBuffer(signal.data(), 4000);
    render->port->SubmitBuffer(nullptr, 0);
    render->port->SubmitBuffer(signal.data() + 4000, (ULONG)signal.size() - 4000);
    SubmitCapture(capture, 48000 * 4 * 4 / 10, 48000 * 4 / 20);  // 400 ms in buffers of 50 ms
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    for (int tick = 0; tick < 80; ++tick) sim::Advance(sim::Ms(7));
    ASSERT_EQ(capture->port->PendingBuffers(), 0u) << "the whole 400 ms came back to the client";
    EXPECT_EQ(WithoutSilentFrames(Captured(capture), 4), signal);
    // 4,000 bytes in pieces of 700 take an empty mapping before the 2nd, 4th and 6th piece,
    // the empty buffer lends one: seven for the two halves and the empty buffer.
    ULONG emptyLent = 0, emptyBack = 0;
    for (const sim::MappingLogEntry& e : render->port->MappingLog()) {
        if (e.byteCount != 0) continue;
        if (e.event == sim::MappingEvent::Lent) ++emptyLent;
        if (e.event == sim::MappingEvent::Returned) ++emptyBack;
    }
    EXPECT_EQ(emptyLent, 7u);
    EXPECT_EQ(emptyBack, 7u);
    EXPECT_EQ(render->port->Outstanding(), 0u) << "every empty mapping came back";
    EXPECT_EQ(render->port->PendingBuffers(), 0u);
    EXPECT_EQ(render->port->Completed().size(), 3u);
}

TEST_F(StreamTransfer, RefillStopsAtTheHighMarkOnceStarted) {
    CableRig rig;
    TestStream* s = rig.Open(false, Pcm(48000, 16, 2));  // marks 9,600 and 192,000 bytes
    s->port->SetMappingCut(sim::MappingCut::Fixed(50000));
    s->port->SubmitBuffer(500000, 0);
    RefillMappings(&s->path);
    EXPECT_EQ(QueuedBytes(s), 200000u) << "fills past the low mark up to the high mark";
    EXPECT_EQ(s->path.mappings.Items().count, 4u);
}

TEST_F(StreamTransfer, RevokedTagRangesMayWrap) {
    const struct {
        ULONG first, last;
        std::vector<ULONG> kept;
    } rows[] = {{5, 2, {3, 4}}, {2, 5, {0, 1, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, {16, 20, {}}};
    for (auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.first << ".." << row.last);
        sim::UseVirtualClock();
        CableRig rig;
        TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
        s->port->SetMappingCut(sim::MappingCut::Fixed(100));
        s->port->SubmitBuffer(1600, 0);
        RefillMappings(&s->path);
        ULONG revoked = 99;
        ASSERT_EQ(RevokeMappings(&s->path, row.first, row.last, &revoked), STATUS_SUCCESS);
        std::vector<ULONG> kept;
        for (ListNode* n = s->path.mappings.Items().head; n; n = n->next) kept.push_back(static_cast<MappingRecord*>(n)->tag);
        std::vector<ULONG> expectKept = row.kept;
        if (row.first == 16) expectKept = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        EXPECT_EQ(kept, expectKept);
        EXPECT_EQ(revoked, 16 - expectKept.size());
        EXPECT_EQ(QueuedBytes(s), 100 * expectKept.size());
        // The range was revoked behind the port's back; give it those mappings back so the
        // client's buffer can complete.
        for (ULONG tag = 0; tag < 16; ++tag)
            if (std::find(kept.begin(), kept.end(), tag) == kept.end()) s->port->ReleaseMapping((PVOID)(ULONG_PTR)tag);
    }
}

TEST_F(StreamTransfer, TeardownHandsBackEveryMappingStillHeldSoTheClientBufferCompletes) {
    // A refill can take a mapping just after the port's revoke looked; the port still waits
    // for it, so teardown must give it back rather than drop the record.
    CableRig rig;
    TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
    s->port->SetMappingCut(sim::MappingCut::Fixed(1000));
    s->port->SubmitBuffer(6000, 0x11);
    RefillMappings(&s->path);
    ASSERT_EQ(s->port->Outstanding(), 6u);
    ReturnAllMappings(&s->path);
    EXPECT_EQ(s->port->Outstanding(), 0u);
    EXPECT_EQ(QueuedBytes(s), 0u);
    auto done = s->port->Completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].outcome, sim::BufferOutcome::Completed);
}

TEST_F(StreamTransfer, FormatChangeWhilePausedKeepsTheStreamAttached) {
    CableRig rig;
    TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(s, KSSTATE_PAUSE), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE before = s->path.format;

    WAVEFORMATEXTENSIBLE bad = Pcm(48000, 16, 2);
    bad.Format.nBlockAlign = 3;
    rig.cable->mutex.Acquire();
    EXPECT_EQ(ChangeActiveFormat(&s->path, bad), STATUS_INVALID_PARAMETER);
    rig.cable->mutex.Release();
    EXPECT_EQ(std::memcmp(&s->path.format, &before, sizeof before), 0) << "the previous format is back";
    EXPECT_EQ(rig.bus().runningStreams, 1);
    EXPECT_NE(s->path.workBuffer, nullptr);

    rig.cable->mutex.Acquire();
    EXPECT_EQ(ChangeActiveFormat(&s->path, Pcm(22050, 8, 1)), STATUS_SUCCESS);
    rig.cable->mutex.Release();
    EXPECT_EQ(rig.bus().cableFormat.Format.nSamplesPerSec, 22050u) << "the only stream fixes the cable format anew";
    EXPECT_EQ(rig.bus().runningStreams, 1);
    EXPECT_EQ(rig.bus().mixBufferUsers, 1u);

    rig.SetState(s, KSSTATE_RUN);
    rig.cable->mutex.Acquire();
    EXPECT_EQ(ChangeActiveFormat(&s->path, Pcm(48000, 16, 2)), STATUS_INVALID_DEVICE_REQUEST);
    rig.cable->mutex.Release();
    EXPECT_EQ(s->path.format.Format.nSamplesPerSec, 22050u);
}

TEST_F(StreamTransfer, FormatChangeWhoseReattachFailsLeavesCountsBalancedOnTheWayDown) {
    CableRig rig;
    TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(s, KSSTATE_PAUSE), STATUS_SUCCESS);
    rig.cable->mutex.Acquire();
    sim::FailNthAllocation(1);  // the new mix buffer
    EXPECT_EQ(ChangeActiveFormat(&s->path, Pcm(44100, 16, 2)), STATUS_INSUFFICIENT_RESOURCES);
    rig.cable->mutex.Release();
    EXPECT_EQ(rig.bus().runningStreams, 0);
    EXPECT_EQ(rig.bus().mixBufferUsers, 0u);
    EXPECT_EQ(s->path.format.Format.nSamplesPerSec, 44100u);
    rig.SetState(s, KSSTATE_STOP);
    EXPECT_EQ(rig.bus().runningStreams, 0) << "the detach on the way down must find nothing to give back";
    EXPECT_EQ(rig.bus().mixBufferUsers, 0u);
    EXPECT_FALSE(sim::IsTimerSet(&rig.bus().tickTimer));
}

TEST_F(StreamTransfer, EveryAllocationFailureOfAttachAndRefillIsCleanAndBalanced) {
    // Attach of a first and a second stream (mix buffer, work buffers) and a refill (mapping
    // records): fail each allocation in turn until a run completes with none failed.
    for (ULONG n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        sim::UseVirtualClock();
        ULONGLONG injectedBefore = sim::PoolInjectedFailures();
        {
            CableRig rig;
            TestStream* a = rig.Open(false, Pcm(44100, 16, 2));
            TestStream* b = rig.Open(true, Pcm(32000, 24, 1));
            a->port->SetMappingCut(sim::MappingCut::Fixed(1000));
            a->port->SubmitBuffer(4000, 1);
            sim::FailNthAllocation(n);
            NTSTATUS sa = rig.SetState(a, KSSTATE_RUN);
            NTSTATUS sb = rig.SetState(b, KSSTATE_RUN);
            sim::Advance(sim::Ms(7));
            sim::ResetFaults();
            for (NTSTATUS st : {sa, sb}) EXPECT_TRUE(st == STATUS_SUCCESS || st == STATUS_INSUFFICIENT_RESOURCES);
            LONG attached = (NT_SUCCESS(sa) ? 1 : 0) + (NT_SUCCESS(sb) ? 1 : 0);
            EXPECT_EQ(rig.bus().runningStreams, attached);
            EXPECT_EQ(rig.bus().mixBufferUsers, (ULONG)attached);
            EXPECT_EQ(a->path.workBuffer != nullptr, NT_SUCCESS(sa));
            ULONG heldByStream = a->path.mappings.Items().count;
            EXPECT_EQ(a->port->Outstanding(), heldByStream) << "a mapping without a record must go back at once";
            if (NT_SUCCESS(sa) && NT_SUCCESS(sb)) {
                EXPECT_EQ(rig.Position(a), 309u * 4) << "the first stream made the cable 44.1 kHz";
            }
        }
        if (sim::PoolInjectedFailures() == injectedBefore) break;
        ASSERT_LT(n, 50u);
    }
}

}  // namespace

// ---- Faults a client or the timing of the path could cause -------------------------------

// The first stream's format becomes the cable format, and the cable clock paces every
// stream's position: a client's byte rate must neither crash the tick nor move an honest
// stream's position.
TEST_F(StreamTransfer, AClientsByteRateNeitherCrashesTheTickNorMovesAnotherStreamsPosition) {
    const struct {
        const char* label;
        ULONG avgBytesPerSec;
    } rows[] = {{"zero", 0}, {"twice the true rate", 2 * 192000}, {"one byte less", 192000 - 1}, {"the largest", 0xFFFFFFFF}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        WAVEFORMATEXTENSIBLE lying = Pcm(48000, 16, 2);
        lying.Format.nAvgBytesPerSec = row.avgBytesPerSec;
        lying.Format.cbSize = 0;
        lying.dwChannelMask = 0xFF;  // eight speakers for two channels
        TestStream* first = rig.Open(false, lying);
        TestStream* honest = rig.Open(true, Pcm(48000, 16, 2));
        ASSERT_TRUE(first && honest);
        ASSERT_EQ(rig.SetState(first, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(honest, KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(rig.bus().cableFormat.Format.nAvgBytesPerSec, 192000u);
        EXPECT_EQ(rig.bus().cableFormat.Format.cbSize, 22u);
        EXPECT_EQ(rig.bus().cableFormat.dwChannelMask, 3u);
        for (int tick = 0; tick < 10; ++tick) sim::Advance(sim::Ms(7));
        EXPECT_EQ(rig.Position(honest), 10u * 336 * 4);
        EXPECT_EQ(rig.Position(first), 10u * 336 * 4);
    }
}

// Attaching is what configures the converter; an attach of a stream that is attached already
// (a state step repeated) must not start its signal position over or count it twice.
TEST_F(StreamTransfer, AttachingAnAttachedStreamKeepsItsPositionAndCounts) {
    CableRig rig;
    rig.bus().minRate = rig.bus().maxRate = 48000;
    const WAVEFORMATEXTENSIBLE f = Pcm(44100, 16, 2);
    const std::vector<uint8_t> signal = model::Ramp(model::LayoutOf(f), 4410, 3);
    auto pair = rig.OpenRunningPair(f, signal, Pcm(48000, 16, 2), {});
    sim::Advance(sim::Ms(7));
    const ULONG phase = pair.render->path.converter.Phase();
    ASSERT_NE(phase, 0u) << "the converter stands between two frames";
    HoldDataPath(&rig.bus());
    EXPECT_EQ(AttachStream(&pair.render->path), STATUS_SUCCESS);
    ReleaseDataPath(&rig.bus());
    EXPECT_EQ(pair.render->path.converter.Phase(), phase);
    EXPECT_EQ(rig.bus().runningStreams, 2);
    EXPECT_EQ(rig.bus().mixBufferUsers, 2u);
}

// A client's buffer completes only once all its audio has been mixed, so a client that stops
// when its last buffer completes (the normal end of a stream) loses nothing: 960 frames at
// 336 frames a tick complete with the third tick, and the recorder has all of them.
TEST_F(StreamTransfer, RenderBufferCompletesOnlyOnceMixedAndAStopThenLosesNoTail) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    const std::vector<uint8_t> signal = model::Ramp(model::LayoutOf(f), 960, 4);
    auto pair = rig.OpenRunningPair(f, signal, f, {4 * 336 * 4});
    int ticks = 0;
    while (pair.render->port->Completed().empty() && ticks < 10) {
        sim::Advance(sim::Ms(7));
        ++ticks;
    }
    EXPECT_EQ(ticks, 3) << "the buffer completed before its audio was mixed";
    ASSERT_EQ(rig.SetState(pair.render, KSSTATE_STOP), STATUS_SUCCESS);
    sim::Advance(sim::Ms(7));
    const std::vector<uint8_t> got = Captured(pair.capture);
    ASSERT_EQ(got.size(), 4u * 336 * 4);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + signal.size()), signal);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + signal.size(), got.end()),
              std::vector<uint8_t>(got.size() - signal.size(), 0))
        << "silence after the end of the stream";
}

// What a tick moves reaches the capture client in that tick: after every tick the bytes in
// the client's completed buffers equal the position the stream reports (capture buffers of
// exactly one tick make every tick's delivery visible). Rate pairs without look-ahead.
TEST_F(StreamTransfer, CaptureHoldsExactlyItsPositionAfterEveryTick) {
    const struct {
        const char* label;
        WAVEFORMATEXTENSIBLE capture;
        ULONG bytesPerTick;
    } rows[] = {
        {"cable format", Pcm(48000, 16, 2), 336 * 4},
        {"half rate, mono", Pcm(24000, 16, 1), 168 * 2},
        {"24-bit containers", Pcm(48000, 24, 2), 336 * 6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        rig.bus().minRate = rig.bus().maxRate = 48000;
        const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
        const std::vector<uint8_t> signal = model::Ramp(model::LayoutOf(f), 4800, 5);
        auto pair = rig.OpenRunningPair(f, signal, row.capture, std::vector<ULONG>(12, row.bytesPerTick));
        for (ULONG tick = 1; tick <= 10; ++tick) {
            sim::Advance(sim::Ms(7));
            EXPECT_EQ(Captured(pair.capture).size(), tick * row.bytesPerTick) << "tick " << tick;
            EXPECT_EQ(rig.Position(pair.capture), tick * row.bytesPerTick) << "tick " << tick;
        }
    }
}

// The refill reads the marks under the stream lock on the port's thread while a format change
// writes them on another; the thread sanitizer build watches the pair.
TEST_F(StreamTransfer, FormatChangesOfAPausedStreamRaceNoRefill) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE a = Pcm(48000, 16, 2), b = Pcm(44100, 16, 1);
    TestStream* s = rig.Open(false, a);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(rig.SetState(s, KSSTATE_PAUSE), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::thread port([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            s->port->SubmitBuffer(64, 0);  // the port calls MappingAvailable
            s->port->RevokeOutstanding();
        }
    });
    for (int i = 0; i < 200; ++i) {
        rig.cable->mutex.Acquire();
        EXPECT_EQ(ChangeActiveFormat(&s->path, i % 2 ? a : b), STATUS_SUCCESS);
        rig.cable->mutex.Release();
    }
    stop = true;
    port.join();
}

// Single rules of the tick, the mix bus, the cable gain, the data-path hold and the stream
// transfer, each held by a test that fails when that one rule is broken: the clock read on
// every cycle, the fraction of a frame carried, the gap bound, the mix order under saturation,
// silence for a gain outside the rule, the hold through every owed cycle, the refill marks, a
// single-tag revoke, an empty mapping, conversion only of what a chunk needs, a staged frame
// that waits, a fresh stage on reattach, a capture overrun in a larger format, and refused
// format changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "tests/support/audio_model.h"
#include "tests/support/cable_fixture.h"
#include "tests/support/virtual_clock_test.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

using TickRules = VirtualClockTest;
using MixRules = VirtualClockTest;
using HoldRules = VirtualClockTest;
using TransferRules = VirtualClockTest;

// Frames a stream has been credited with; a capture stream's position follows the cable clock
// whether or not it has room, so it counts exactly what each cycle moved.
ULONGLONG Frames(CableRig& rig, TestStream* s) { return rig.Position(s) / s->path.format.Format.nBlockAlign; }

// The frames a cable of `rate` Hz owes after `elapsed100ns`, at `correction` (16.16), rounded to
// the nearest frame: floor(t * rate * c + 1/2) with t in seconds and c = correction / 65536.
ULONGLONG NearestFrames(ULONGLONG elapsed100ns, ULONGLONG rate, ULONGLONG correction) {
    const ULONGLONG unit = 10000000ull * 65536;  // 100 ns per second times the 16.16 unit
    return (2 * elapsed100ns * rate * correction + unit) / (2 * unit);
}

// Little-endian bytes of a signed sample (8-bit samples are given as the raw unsigned byte).
Bytes Encode(int64_t value, ULONG bytes) {
    Bytes out;
    for (ULONG i = 0; i < bytes; ++i) out.push_back((uint8_t)((uint64_t)value >> (8 * i)));
    return out;
}

Bytes RepeatSample(int64_t value, ULONG bytes, ULONG count) {
    Bytes one = Encode(value, bytes), out;
    for (ULONG i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// Waits (bounded, so that a broken rule fails instead of hanging) until some thread has spun
// `more` further times on a pause hint.
void WaitForSpins(ULONGLONG more) {
    const ULONGLONG target = sim::SpinWaitCount() + more;
    for (int i = 0; i < 2000000 && sim::SpinWaitCount() < target; ++i) std::this_thread::yield();
}

void SubmitCapture(TestStream* s, ULONG bytes, ULONG bufferBytes) {
    for (ULONG done = 0; done < bytes; done += bufferBytes) s->port->SubmitBuffer(std::min(bufferBytes, bytes - done), 0xEE);
}

// A port stream that lends mappings of the sizes it is given, in order, from one block of
// memory, and records the tags that come back.
class ScriptedPortStream final : public IPortWavePciStream {
public:
    explicit ScriptedPortStream(std::vector<ULONG> sizes) : sizes_(std::move(sizes)), memory_(4096, 0x5A) {}

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID tag, PPHYSICAL_ADDRESS physical, PVOID* virtualAddress,
                                          PULONG byteCount, PULONG flags) override {
        if (next_ == sizes_.size()) return STATUS_UNSUCCESSFUL;
        physical->QuadPart = 0x100000 + offset_;
        *virtualAddress = memory_.data() + offset_;
        *byteCount = sizes_[next_];
        *flags = 0;
        offset_ += sizes_[next_++];
        lent.push_back((ULONG)(ULONG_PTR)tag);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID tag) override {
        released.push_back((ULONG)(ULONG_PTR)tag);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE TerminatePacket() override { return STATUS_SUCCESS; }

    std::vector<ULONG> lent, released;

private:
    std::vector<ULONG> sizes_;
    std::vector<UCHAR> memory_;
    size_t next_ = 0;
    ULONG offset_ = 0;
};

// Tags of the mappings a stream holds, oldest first.
std::vector<ULONG> HeldTags(StreamPath& path) {
    std::vector<ULONG> tags;
    path.lock.Acquire();
    for (ListNode* n = path.mappings.Items().head; n; n = n->next) tags.push_back(static_cast<MappingRecord*>(n)->tag);
    path.lock.Release();
    return tags;
}

// The refill marks (low, high) and the bytes filled in the frame stage, read under the stream lock.
struct Marks {
    ULONG low, high;
};
Marks RefillMarks(StreamPath& path) {
    path.lock.Acquire();
    Marks marks{path.lowWater, path.highWater};
    path.lock.Release();
    return marks;
}
ULONG StageDone(StreamPath& path) {
    path.lock.Acquire();
    ULONG done = path.frameStageDone;
    path.lock.Release();
    return done;
}
ULONG QueuedBytes(StreamPath& path) {
    path.lock.Acquire();
    ULONG queued = path.queuedBytes;
    path.lock.Release();
    return queued;
}

bool IsSilentFrame(const Bytes& bytes, size_t frame, uint32_t frameBytes) {
    for (uint32_t i = 0; i < frameBytes; ++i)
        if (bytes[frame * frameBytes + i] != 0) return false;
    return true;
}

Bytes WithoutSilentFrames(const Bytes& bytes, uint32_t frameBytes) {
    Bytes out;
    for (size_t f = 0; f < bytes.size() / frameBytes; ++f)
        if (!IsSilentFrame(bytes, f, frameBytes))
            out.insert(out.end(), bytes.begin() + f * frameBytes, bytes.begin() + (f + 1) * frameBytes);
    return out;
}

NTSTATUS ChangeFormat(CableRig& rig, TestStream* s, const WAVEFORMATEXTENSIBLE& format) {
    rig.cable->mutex.Acquire();
    NTSTATUS status = ChangeActiveFormat(&s->path, format);
    rig.cable->mutex.Release();
    return status;
}

// ---- the tick's clock ------------------------------------------------------------------------

TEST_F(TickRules, ClockCorrectionIsReadOnEveryCycleNotOnceWhenTheTimerStarts) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_NE(capture, nullptr);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    // Each correction is set after the timer started, between two ticks of 7 ms; the frames of
    // each cycle are 336 times the correction, exactly (no carry builds up).
    const struct {
        ULONG correction;
        ULONGLONG frames;
    } cycles[] = {{0x10000, 336}, {0x12000, 378}, {0xE000, 294}, {0x18000, 504}, {0x10000, 336}, {0x8000, 168}};
    ULONGLONG before = 0;
    for (const auto& cycle : cycles) {
        SCOPED_TRACE(testing::Message() << "correction 0x" << std::hex << cycle.correction);
        SetClockCorrection(&rig.bus(), cycle.correction);
        sim::Advance(sim::Ms(7));
        EXPECT_EQ(Frames(rig, capture) - before, cycle.frames);
        before = Frames(rig, capture);
    }
}

TEST_F(TickRules, EveryCycleOfOneTickReadsTheCorrectionAgain) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    int notifies = 0;
    ULONGLONG framesAfterFirstCycle = 0;
    rig.port->SetNotifyHook([&](PSERVICEGROUP) {
        if (++notifies != 1) return;
        framesAfterFirstCycle = Frames(rig, capture);
        // Inside the first cycle: the correction changes, then the next expiry arrives on the
        // other processor, so the same DPC makes a second cycle.
        SetClockCorrection(&rig.bus(), 0x18000);
        sim::Advance(sim::Ms(7));
    });
    sim::Advance(sim::Ms(7));
    EXPECT_EQ(notifies, 2);
    EXPECT_EQ(framesAfterFirstCycle, 336u);
    EXPECT_EQ(Frames(rig, capture) - framesAfterFirstCycle, 504u) << "the second cycle moves 7 ms at 1.5";
}

struct CarryRow {
    const char* label;
    ULONG rate;
    ULONG msPerInterrupt;
    ULONG correction;
    ULONG cycles;
};

TEST_F(TickRules, FractionOfAFrameIsCarriedSoEveryRunKeepsTheRateWithinHalfAFrame) {
    const CarryRow rows[] = {
        {"44.1 kHz, 7 ms (308.7 a cycle)", 44100, 7, 0x10000, 25},
        {"200 Hz, 1 ms (0.2 a cycle)", 200, 1, 0x10000, 16},
        {"22,050 Hz, 3 ms (66.15 a cycle)", 22050, 3, 0x10000, 25},
        {"48 kHz x 0xFD71, 7 ms", 48000, 7, 0xFD71, 25},
        {"44.1 kHz x 1.1 (0x11999), 20 ms", 44100, 20, 0x11999, 12},
    };
    for (const CarryRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        rig.bus().msPerInterrupt = row.msPerInterrupt;
        SetClockCorrection(&rig.bus(), row.correction);
        TestStream* capture = rig.Open(true, Pcm(row.rate, 16, 2));
        ASSERT_NE(capture, nullptr);
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        for (ULONG k = 1; k <= row.cycles; ++k) {
            sim::Advance(sim::Ms(row.msPerInterrupt));
            ASSERT_EQ(Frames(rig, capture), NearestFrames(k * sim::Ms(row.msPerInterrupt), row.rate, row.correction))
                << "after cycle " << k;
        }
    }
}

TEST_F(TickRules, RestartedTimerStartsAFreshClockAndAFreshHalfFrame) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(44100, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    sim::Advance(sim::Ms(7));
    ASSERT_EQ(Frames(rig, capture), 309u) << "308.7 + 0.5: 0.2 of a frame is carried";
    rig.SetState(capture, KSSTATE_STOP);
    sim::Advance(sim::Ms(3));  // idle time is not audio
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    sim::Advance(sim::Ms(7));
    // From the restart: 7 ms (not the 10 ms since the last tick), from half a frame (not from
    // the 0.2 left over, which would give 308).
    EXPECT_EQ(Frames(rig, capture), 309u);
}

struct GapRow {
    const char* label;
    ULONGLONG gap100ns;  // time from the first tick to the late second one
    ULONGLONG frames;    // moved by the late tick
};

TEST_F(TickRules, GapOverOneSecondCountsAsOnePeriodFromAFreshHalfFrame) {
    // 44.1 kHz, 7 ms: the first tick moves 309 and carries 0.2 of a frame.
    const GapRow rows[] = {
        {"exactly one second late is still audio due", 10000000, 44100},             // 44,100.2
        {"one second and 100 ns is a gap: one period", 10000001, 309},               // 308.7 + 0.5
        {"a 100 ms late tick is moved in full", 1000000, 4410},                       // 4,410.2
        {"a gap of an hour is one period too", 36000000000ull, 309},
    };
    for (const GapRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        TestStream* capture = rig.Open(true, Pcm(44100, 16, 2));
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        sim::Advance(sim::Ms(7));
        ASSERT_EQ(Frames(rig, capture), 309u);
        sim::Stall(row.gap100ns);
        sim::Advance(0);
        ASSERT_EQ(rig.port->NotifyCount(), 2u);
        EXPECT_EQ(Frames(rig, capture) - 309, row.frames);
    }
}

TEST_F(TickRules, ClockCorrectionAboveTheLimitIsClampedNotMultipliedOut) {
    const struct {
        const char* label;
        ULONG correction;
        ULONGLONG frames;
    } rows[] = {
        {"0x3FFFF, the largest taken as it is", 0x3FFFF, NearestFrames(sim::Ms(7), 48000, 0x3FFFF)},
        {"0xFFFFFFFF counts as 0x3FFFF", 0xFFFFFFFF, NearestFrames(sim::Ms(7), 48000, 0x3FFFF)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        SetClockCorrection(&rig.bus(), row.correction);
        sim::Advance(sim::Ms(7));
        EXPECT_EQ(Frames(rig, capture), row.frames);
    }
}

// ---- the data-path hold ----------------------------------------------------------------------

TEST_F(HoldRules, HoldDataPathReturnsOnlyAfterTheLastOfSeveralOwedCycles) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    std::atomic<bool> held{false};
    std::atomic<bool> lastCycleEnding{false};
    std::thread control;
    int cycle = 0;
    rig.port->SetNotifyHook([&](PSERVICEGROUP) {
        ++cycle;
        if (cycle == 1) {
            // Two more expiries arrive on the other processor while this cycle runs: the body
            // owes two more cycles. The control thread starts only afterwards (a tick on the
            // other processor would wait for its lock, and this processor for that tick).
            sim::Advance(sim::Ms(14));
            EXPECT_EQ(sim::DpcRunCount(1), 2u);
            EXPECT_EQ(rig.bus().tickBusy, 3);
            control = std::thread([&] {
                HoldDataPath(&rig.bus());
                held = true;
                EXPECT_TRUE(lastCycleEnding.load()) << "the hold was granted while the tick still owed a cycle";
                ReleaseDataPath(&rig.bus());
            });
        }
        // In every cycle the control thread is still spinning, not holding.
        WaitForSpins(20);
        EXPECT_FALSE(held.load()) << "granted during cycle " << cycle;
        if (cycle == 3) lastCycleEnding = true;
    });
    sim::Advance(sim::Ms(7));
    if (control.joinable()) control.join();
    EXPECT_EQ(cycle, 3);
    EXPECT_TRUE(held.load());
    EXPECT_EQ(rig.bus().tickBusy, 0);
    EXPECT_EQ(Frames(rig, capture), 1008u) << "7 ms, then the 14 ms since, then nothing";
}

// ---- the mix ---------------------------------------------------------------------------------

struct OrderRow {
    const char* label;
    ULONG bits;  // container bits
    int64_t first, second, third;  // the streams' constant samples, in creation order
    int64_t expected;
    WORD declaredBits;  // wBitsPerSample when it is not the container's (0: it is)
};

TEST_F(MixRules, RenderStreamsMixHeadToTailSoTheSaturationOfLoudStreamsFollowsTheirOrder) {
    // Head to tail the first two saturate and the third pulls the maximum down; tail to head
    // the last two cancel and the first adds in unclipped:
    //   8-bit:  +0x70 +0x70 = +127 (0xFF), then -0x70: +0x0F, the byte 0x8F; reversed +0x70, 0xF0.
    //   16-bit: 0x7000 + 0x7000 = 0x7FFF, then - 0x7000: 0x0FFF; reversed 0x7000.
    //   24-bit: 0x700000 + 0x700000 = 0x7FFFFF, then - 0x700000: 0x0FFFFF; reversed 0x700000.
    //   32-bit: 0x70000000 + 0x70000000 = 0x7FFFFFFF, then - 0x70000000: 0x0FFFFFFF.
    //   16-bit, negative: -0x7000 - 0x7000 = -0x8000, then + 0x7000: -0x1000; reversed -0x7000.
    const OrderRow rows[] = {
        {"8-bit", 8, 0xF0, 0xF0, 0x10, 0x8F, 0},
        {"16-bit", 16, 0x7000, 0x7000, -0x7000, 0x0FFF, 0},
        {"16-bit negative", 16, -0x7000, -0x7000, 0x7000, -0x1000, 0},
        {"24-bit", 24, 0x700000, 0x700000, -0x700000, 0x0FFFFF, 0},
        {"32-bit", 32, 0x70000000, 0x70000000, -0x70000000, 0x0FFFFFFF, 0},
        // The cable's sample width is its block over its channels: 12 bits declared in 16-bit
        // containers still mix as 16-bit samples.
        {"12 bits declared in 16-bit containers", 16, 0x7000, 0x7000, -0x7000, 0x0FFF, 12},
    };
    for (const OrderRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        const ULONG bytes = row.bits / 8;
        WAVEFORMATEXTENSIBLE f = Pcm(48000, row.bits, 1);
        if (row.declaredBits != 0) f.Format.wBitsPerSample = f.Samples.wValidBitsPerSample = row.declaredBits;
        TestStream* streams[3] = {rig.Open(false, f), rig.Open(false, f), rig.Open(false, f)};
        TestStream* capture = rig.Open(true, f);
        ASSERT_TRUE(streams[0] && streams[1] && streams[2] && capture);
        const int64_t values[3] = {row.first, row.second, row.third};
        for (int i = 0; i < 3; ++i) {
            const Bytes signal = RepeatSample(values[i], bytes, 4800);
            streams[i]->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
        }
        capture->port->SubmitBuffer(2 * 336 * bytes, 0xEE);
        for (TestStream* s : streams) ASSERT_EQ(rig.SetState(s, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        sim::Advance(sim::Ms(14));
        EXPECT_EQ(Captured(capture), RepeatSample(row.expected, bytes, 2 * 336));
    }
}

// ---- the cable gain --------------------------------------------------------------------------

TEST(CableGainRules, DenominatorOfZeroOrLessSilencesTheChannelInsteadOfTrapping) {
    const GainRatio outside[] = {{0, 0}, {1, 0}, {1, -2}, {-3, -1}, {0x7FFFFFFF, 0}, {1, (LONG)0x80000000}};
    for (ULONG bytes = 1; bytes <= 4; ++bytes) {
        for (const GainRatio& bad : outside) {
            SCOPED_TRACE(testing::Message() << bytes << "-byte samples, gain " << bad.numerator << "/"
                                            << bad.denominator);
            // Channel 0 takes the gain outside the rule, channel 1 halves; a loud signal.
            const model::Layout layout{48000, bytes, 2};
            Bytes buffer = model::Ramp(layout, 40, bytes);
            const GainRatio table[8] = {bad, {1, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
            const GainRatio silenced[8] = {{0, 1}, {1, 2}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
            Bytes expected = buffer;
            model::ApplyCableGain(expected, layout, silenced);
            ApplyGainTable(buffer.data(), (ULONG)buffer.size(), Pcm(48000, 8 * bytes, 2), table);
            EXPECT_EQ(buffer, expected);
            EXPECT_EQ(buffer[0], bytes == 1 ? 0x80 : 0x00) << "the silence of the container";
        }
    }
}

TEST_F(MixRules, OutputLineGainWithADenominatorOfZeroSilencesItsChannelOfTheCable) {
    CableRig rig;
    rig.bus().volumeControl = 1;
    SetLineVolume(&rig.outputLine(), 0, 0, GainRatio{1, 0});
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 8, 2);
    const model::Layout l = model::LayoutOf(f);
    const Bytes signal = model::Ramp(l, 4800, 41);
    auto pair = rig.OpenRunningPair(f, signal, f, {336 * 2});
    sim::Advance(sim::Ms(7));
    const Bytes got = Captured(pair.capture);
    ASSERT_EQ(got.size(), 336u * 2);
    for (size_t frame = 0; frame < 336; ++frame) {
        ASSERT_EQ(got[2 * frame], 0x80) << "frame " << frame << ", the channel whose gain is 1/0";
        ASSERT_EQ(got[2 * frame + 1], signal[2 * frame + 1]) << "frame " << frame << ", the unity channel";
    }
}

// ---- the transfer ----------------------------------------------------------------------------

TEST_F(TransferRules, RefusedFormatChangeOfAStreamThatIsNotAttachedPutsThePreviousFormatBack) {
    WAVEFORMATEXTENSIBLE shortBlock = Pcm(48000, 16, 2);
    shortBlock.Format.nBlockAlign = 3;
    WAVEFORMATEXTENSIBLE floating = Pcm(48000, 32, 2);
    floating.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    const struct {
        const char* label;
        WAVEFORMATEXTENSIBLE format;
    } rows[] = {
        {"block one byte short", shortBlock},
        {"rate 199 Hz", Pcm(199, 16, 2)},
        {"float samples", floating},
        {"nine channels", Pcm(48000, 16, 9)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        TestStream* s = rig.Open(false, Pcm(44100, 24, 2));
        ASSERT_NE(s, nullptr);
        const WAVEFORMATEXTENSIBLE before = s->path.format;
        EXPECT_EQ(ChangeFormat(rig, s, row.format), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(std::memcmp(&s->path.format, &before, sizeof before), 0) << "the previous format is back";
        // The refill marks are the previous format's again: 50 ms and 1 s of 44.1 kHz 24-bit stereo.
        EXPECT_EQ(RefillMarks(s->path).low, 2205u * 6);
        EXPECT_EQ(RefillMarks(s->path).high, 44100u * 6);
        EXPECT_EQ(s->path.attached, 0);
        EXPECT_EQ(rig.bus().mixBufferUsers, 0u);
        EXPECT_EQ(rig.bus().runningStreams, 0);
        // And the stream runs with it.
        ASSERT_EQ(rig.SetState(s, KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(rig.bus().cableFormat.Format.nSamplesPerSec, 44100u);
        EXPECT_EQ(rig.bus().cableFormat.Format.wBitsPerSample, 24u);
    }
}

struct RefillRow {
    const char* label;
    ULONG cut;           // mapping size
    ULONG firstBytes;    // the first client buffer
    ULONG lentFirst;     // mappings taken by the first refill
    ULONG secondBytes;   // a second buffer, offered to a second refill
    ULONG lentAfter;     // mappings taken in all
};

TEST_F(TransferRules, RefillRunsOnlyBelowTheLowMarkOrShortOfFourMappingsAndStopsAtTheHighMark) {
    // 48 kHz 16-bit stereo: the low mark is 9,600 bytes (50 ms), the high mark 192,000 (1 s).
    const RefillRow rows[] = {
        {"four mappings holding exactly the low mark: no refill", 2400, 9600, 4, 24000, 4},
        {"four mappings one byte short of the low mark: refill", 2400, 9599, 4, 24000, 14},
        {"three mappings above the low mark: refill up to four and on", 4000, 12000, 3, 40000, 13},
        {"the refill stops once the high mark is reached", 64000, 320000, 3, 0, 3},
        {"three mappings at the high mark: no refill although short of four", 64000, 192000, 3, 64000, 3},
        {"one byte under the high mark: the refill takes one more", 64000, 191999, 3, 64000, 4},
    };
    for (const RefillRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
        ASSERT_EQ(RefillMarks(s->path).low, 9600u);
        ASSERT_EQ(RefillMarks(s->path).high, 192000u);
        s->port->SetMappingCut(sim::MappingCut::Fixed(row.cut));
        s->port->SubmitBuffer(row.firstBytes, 0x11);
        RefillMappings(&s->path);
        EXPECT_EQ(s->port->Counters().mappingsLent, row.lentFirst);
        if (row.secondBytes != 0) s->port->SubmitBuffer(row.secondBytes, 0x22);
        RefillMappings(&s->path);
        EXPECT_EQ(s->port->Counters().mappingsLent, row.lentAfter);
    }
}

TEST_F(TransferRules, RevokeOfARangeOfOneTagRevokesThatTagOnly) {
    CableRig rig;
    TestStream* s = rig.Open(false, Pcm(48000, 16, 2));
    s->port->SetMappingCut(sim::MappingCut::Fixed(100));
    s->port->SubmitBuffer(800, 0);
    RefillMappings(&s->path);
    ASSERT_EQ(s->path.mappings.Items().count, 8u);
    ULONG revoked = 99;
    ASSERT_EQ(RevokeMappings(&s->path, 3, 3, &revoked), STATUS_SUCCESS);
    EXPECT_EQ(revoked, 1u);
    EXPECT_EQ(HeldTags(s->path), (std::vector<ULONG>{0, 1, 2, 4, 5, 6, 7}));
    // Revoked behind the port's back: give it the mapping so the client's buffer can complete.
    s->port->ReleaseMapping((PVOID)(ULONG_PTR)3);
}

TEST_F(TransferRules, RenderStreamConvertsOnlyWhatTheChunkNeedsSoItsBufferCompletesWhenPlayed) {
    // A client buffer of 400 frames in one mapping: the first 7 ms tick plays 336 cable frames,
    // which need fewer than 400 of its frames, so the buffer must still be pending; the second
    // tick plays the rest and completes it.
    const struct {
        const char* label;
        ULONG rate;
    } rows[] = {{"stream in the cable format", 48000}, {"44.1 kHz stream on a 48 kHz cable", 44100}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        const WAVEFORMATEXTENSIBLE cable = Pcm(48000, 16, 2), stream = Pcm(row.rate, 16, 2);
        TestStream* capture = rig.Open(true, cable);
        TestStream* render = rig.Open(false, stream);
        const model::Layout lr = model::LayoutOf(stream), lc = model::LayoutOf(cable);
        const Bytes signal = model::Ramp(lr, 400, 5);
        render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
        capture->port->SubmitBuffer(2 * 336 * 4, 0xEE);
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);  // the first attach fixes the cable
        ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.bus().cableFormat.Format.nSamplesPerSec, 48000u);
        sim::Advance(sim::Ms(7));
        EXPECT_EQ(render->port->Completed().size(), 0u) << "the buffer completed before it was played";
        sim::Advance(sim::Ms(7));
        EXPECT_EQ(render->port->Completed().size(), 1u);
        // What was played is the model of the signal, then silence.
        Bytes expected = model::Convert(signal, lr, lc, nullptr);
        expected.resize(2 * 336 * 4, 0x00);
        EXPECT_EQ(Captured(capture), expected);
    }
}

TEST_F(TransferRules, RefusedFormatChangeWhoseOldFormatNoLongerFitsLeavesTheStreamDetachedWithoutAFormat) {
    // With the cable format as the limit, a stream admitted before the cable had a format can
    // find its own format refused once another stream fixed the cable: its previous format
    // cannot come back either.
    CableRig rig;
    rig.bus().formatLimiting = kLimitCableFormat;
    TestStream* late = rig.Open(false, Pcm(48000, 16, 2));
    TestStream* first = rig.Open(false, Pcm(44100, 16, 2));
    ASSERT_TRUE(late && first);
    ASSERT_EQ(rig.SetState(first, KSSTATE_PAUSE), STATUS_SUCCESS);  // the cable becomes 44.1 kHz
    ASSERT_EQ(rig.SetState(late, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(rig.bus().mixBufferUsers, 2u);

    EXPECT_EQ(ChangeFormat(rig, late, Pcm(32000, 16, 2)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(late->path.format.Format.wFormatTag, 0) << "neither the new nor the old format is the stream's";
    EXPECT_EQ(RefillMarks(late->path).low, 4096u) << "the marks of a stream without a format";
    EXPECT_EQ(RefillMarks(late->path).high, 0x8000u);
    EXPECT_EQ(late->path.attached, 0);
    EXPECT_EQ(rig.bus().runningStreams, 1);
    EXPECT_EQ(rig.bus().mixBufferUsers, 1u);

    // The way down finds nothing to give back, and the way up has nothing to attach with.
    rig.SetState(late, KSSTATE_STOP);
    EXPECT_EQ(rig.bus().runningStreams, 1);
    EXPECT_EQ(rig.bus().mixBufferUsers, 1u);
    EXPECT_EQ(rig.SetState(late, KSSTATE_PAUSE), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rig.bus().runningStreams, 1);
    EXPECT_EQ(rig.bus().mixBufferUsers, 1u);
    EXPECT_EQ(late->path.workBuffer, nullptr);
}

TEST_F(TransferRules, EmptyMappingGoesStraightBackInsteadOfStallingTheQueue) {
    CableRig rig;
    ScriptedPortStream port({8, 0, 8, 0, 0, 8});
    StreamPath path(&rig.bus(), &port, false);
    RefillMappings(&path);
    EXPECT_EQ(port.lent, (std::vector<ULONG>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(HeldTags(path), (std::vector<ULONG>{0, 2, 5}));
    EXPECT_EQ(QueuedBytes(path), 24u);
    ReleaseDoneMappings(&path);
    EXPECT_EQ(port.released, (std::vector<ULONG>{1, 3, 4}));
    ReturnAllMappings(&path);
    EXPECT_EQ(port.released, (std::vector<ULONG>{1, 3, 4, 0, 2, 5}));
}

struct StageRow {
    const char* label;
    ULONG renderRate, cableRate, captureRate;
    ULONG msPerInterrupt;
    ULONG cut;  // render mapping size; frames are 4 bytes
    ULONG frames;  // render frames played
    ULONG ticks;
    ULONG captureBuffer;  // bytes of each capture buffer
};

TEST_F(TransferRules, FrameStagedAcrossMappingsWaitsUntilTheConverterTakesIt) {
    // A render frame that straddles two mappings is gathered in the stage and converted from
    // there; when the converter still has output to write from the frames it holds, it takes
    // nothing from the stage, and the staged frame must wait for a later step or chunk.
    const StageRow rows[] = {
        // 8 kHz into 44.1 kHz: about 5.5 cable frames from each pair of source frames; every
        // second 18-byte mapping boundary lies inside a frame.
        {"8 kHz into a 44.1 kHz cable, 18-byte mappings", 8000, 44100, 44100, 7, 18, 800, 20, 4410 * 4},
        // 200 Hz into 1 MHz with 1 ms ticks: each pair of source frames gives 5,000 cable frames,
        // five chunks, all written from held frames; every second frame is staged (6-byte
        // mappings). The 200 Hz capture takes every 5,000th cable frame: the source itself.
        {"200 Hz into a 1 MHz cable, 6-byte mappings", 200, 1000000, 200, 1, 6, 40, 200, 8},
    };
    for (const StageRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        rig.bus().msPerInterrupt = row.msPerInterrupt;
        const WAVEFORMATEXTENSIBLE cable = Pcm(row.cableRate, 16, 2), stream = Pcm(row.renderRate, 16, 2),
                                   own = Pcm(row.captureRate, 16, 2);
        TestStream* render = rig.Open(false, stream);
        TestStream* capture = rig.Open(true, own);
        const model::Layout lr = model::LayoutOf(stream), lc = model::LayoutOf(cable), lo = model::LayoutOf(own);
        const Bytes signal = model::Ramp(lr, row.frames, 31);
        render->port->SetMappingCut(sim::MappingCut::Fixed(row.cut));
        render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
        const Bytes expected = model::Convert(model::Convert(signal, lr, lc, nullptr), lc, lo, nullptr);
        SubmitCapture(capture, (ULONG)expected.size() + row.captureBuffer, row.captureBuffer);
        // The first stream to attach fixes the cable format: one in the wanted cable format
        // attaches first and leaves once the other two have joined.
        TestStream* pilot = rig.Open(true, cable);
        ASSERT_EQ(rig.SetState(pilot, KSSTATE_ACQUIRE), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
        rig.Close(pilot);
        ASSERT_EQ(rig.bus().cableFormat.Format.nSamplesPerSec, row.cableRate);
        for (ULONG tick = 0; tick < row.ticks; ++tick) sim::Advance(sim::Ms(row.msPerInterrupt));
        const Bytes got = Captured(capture);
        ASSERT_GT(got.size(), expected.size());
        EXPECT_EQ(WithoutSilentFrames(got, 4), expected);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + expected.size()), expected) << "and without an underrun";
    }
}

TEST_F(TransferRules, ReattachedRenderStreamStartsWithAnEmptyFrameStage) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    TestStream* capture = rig.Open(true, f);
    TestStream* render = rig.Open(false, f);
    const model::Layout l = model::LayoutOf(f);
    // Six bytes: frame 0 and the first half of frame 1, which waits in the stage.
    const Bytes before = model::Ramp(l, 2, 51);
    render->port->SetMappingCut(sim::MappingCut::Fixed(6));
    render->port->SubmitBuffer(before.data(), 6);
    SubmitCapture(capture, 3 * 336 * 4, 336 * 4);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    sim::Advance(sim::Ms(7));
    ASSERT_EQ(StageDone(render->path), 2u);
    // Stopped and started again: the half frame belongs to audio the client has given up.
    rig.SetState(render, KSSTATE_STOP);
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    const Bytes after = model::Ramp(l, 4800, 52);
    render->port->SetMappingCut(sim::MappingCut::Fixed(4000));
    render->port->SubmitBuffer(after.data(), (ULONG)after.size());
    sim::Advance(sim::Ms(14));
    const Bytes got = Captured(capture);
    ASSERT_EQ(got.size(), 3u * 336 * 4);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes(before.begin(), before.begin() + 4));
    EXPECT_TRUE(WithoutSilentFrames(Bytes(got.begin() + 4, got.begin() + 336 * 4), 4).empty());
    EXPECT_EQ(Bytes(got.begin() + 336 * 4, got.end()), Bytes(after.begin(), after.begin() + 2 * 336 * 4))
        << "the new audio starts on a frame of its own";
}

TEST_F(TransferRules, OverrunningCaptureKeepsAWholeChunkConvertedIntoItsOwnLargerFormat) {
    // A 96 kHz 32-bit eight-channel capture stream on a 48 kHz 16-bit stereo cable: one chunk
    // converted is 16 times its cable bytes. With no buffer in the first two ticks, the first
    // chunk's conversion waits whole, the second is lost; the first buffer gets exactly the
    // first chunk.
    CableRig rig;
    const WAVEFORMATEXTENSIBLE cable = Pcm(48000, 16, 2), own = Pcm(96000, 32, 8);
    TestStream* render = rig.Open(false, cable);
    TestStream* capture = rig.Open(true, own);
    const model::Layout lc = model::LayoutOf(cable), lo = model::LayoutOf(own);
    const Bytes signal = model::Ramp(lc, 4800, 61);
    render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    sim::Advance(sim::Ms(14));
    const Bytes firstChunk = model::Convert(Bytes(signal.begin(), signal.begin() + 336 * 4), lc, lo, nullptr);
    ASSERT_EQ(firstChunk.size(), 670u * 32) << "336 frames doubled, less the one still waiting for its look-ahead";
    capture->port->SubmitBuffer((ULONG)firstChunk.size(), 0xEE);
    sim::Advance(sim::Ms(7));
    EXPECT_EQ(Captured(capture), firstChunk);
}

}  // namespace

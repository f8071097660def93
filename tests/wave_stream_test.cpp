// Wave streams as the audio stack drives them: pins opened with formats given every way, the
// state machine in every legal order, audio played and recorded through awkward mappings
// against an independent model, locks after refusals, streams coming and going beside a
// running one, allocation failures, time and framing, and the stream properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "support/pool.h"
#include "tests/support/audio_model.h"
#include "tests/support/cable_fixture.h"
#include "tests/support/virtual_clock_test.h"
#include "tests/support/wave_rig.h"
#include "wave/wave_properties.h"

using namespace testsupport;

namespace {

using WaveStreams = VirtualClockTest;

// Nothing a refused request took is still held: no spin lock, no mutex, passive level.
void ExpectLocksFree(const char* after) {
    // The trace labels any failure below with the step that came before the check, because this
    // helper is called after many different refused requests.
    SCOPED_TRACE(after);
    EXPECT_EQ(sim::HeldSpinLocks(), 0u);
    EXPECT_TRUE(sim::HeldMutexes().empty());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The count is read under the list's own guard, and the guard is released before returning, so
// callers hold no lock afterwards; many tests follow this with ExpectLocksFree, which would fail
// if it stayed held.
ULONG ListCount(LockedList& list) {
    list.Guard().Acquire();
    ULONG n = list.Items().count;
    list.Guard().Release();
    return n;
}

// Keeps, in order, only frames with at least one nonzero byte. Frames are taken whole from the
// start, and a trailing partial frame is dropped. Example: with 4-byte frames, {0,0,0,0, 1,0,0,0}
// gives {1,0,0,0}. All-zero frames in a recording therefore do not shift the comparison with the
// played signal.
std::vector<uint8_t> WithoutSilentFrames(const std::vector<uint8_t>& bytes, uint32_t frameBytes) {
    std::vector<uint8_t> out;
    for (size_t f = 0; f + frameBytes <= bytes.size(); f += frameBytes) {
        bool silent = true;
        for (uint32_t i = 0; i < frameBytes; ++i) silent = silent && bytes[f + i] == 0;
        if (!silent) out.insert(out.end(), bytes.begin() + f, bytes.begin() + f + frameBytes);
    }
    return out;
}

// Each step advances the simulated clock by ms milliseconds. With the default 7 ms, ten steps move
// a running 48 kHz, 16-bit stereo stream by 10 × 336 frames × 4 bytes = 13,440 bytes, since 48,000
// × 0.007 = 336.
void Ticks(int count, ULONG ms = 7) {
    for (int i = 0; i < count; ++i) sim::Advance(sim::Ms(ms));
}

// The status GetPosition returns is not checked, so the value reads 0 if the call leaves it
// unwritten.
ULONGLONG Position(WavePinHandle* pin) {
    ULONGLONG position = 0;
    pin->stream->GetPosition(&position);
    return position;
}

// NormalizePhysicalPosition converts bytes to 100 ns units in place, working on this copy.
// Example: 288,000 bytes of 48 kHz audio in 6-byte frames gives 10,000,000, one second.
LONGLONG Normalized(WavePinHandle* pin, LONGLONG bytes) {
    pin->stream->NormalizePhysicalPosition(&bytes);
    return bytes;
}

// The engine's balance: the timer runs and the mix buffer exists for exactly the attached streams.
void ExpectBalanced(WaveRig& rig, LONG attached) {
    // Four views must agree with the number of attached streams: the running-stream counter, the
    // mix buffer's user count, whether the mix buffer exists, and whether the tick timer is armed.
    EXPECT_EQ(rig.bus().runningStreams, attached);
    EXPECT_EQ(rig.bus().mixBufferUsers, (ULONG)attached);
    EXPECT_EQ(rig.bus().mixBuffer != nullptr, attached > 0);
    EXPECT_EQ(sim::IsTimerSet(&rig.bus().tickTimer), attached > 0);
}

// ---- Opening pins ----------------------------------------------------------------------------

TEST_F(WaveStreams, PinsOpenWithFormatsGivenEitherWayAndJoinTheirList) {
    // Each row picks a pin and whether DataFormat builds the extensible form, the DirectSound
    // form, or both. Every row uses 44.1 kHz, 16-bit stereo, so the stored format can be checked
    // against the same numbers each time.
    struct Row {
        const char* label;
        ULONG pin;
        bool extensible, dsound;
    } rows[] = {
        {"render, plain wave format (cbSize 0)", kWavePinRender, false, false},
        {"render, extensible (cbSize 22)", kWavePinRender, true, false},
        {"render, DirectSound, plain", kWavePinRender, false, true},
        {"render, DirectSound, extensible", kWavePinRender, true, true},
        {"capture, plain wave format (cbSize 0)", kWavePinCapture, false, false},
        {"capture, extensible (cbSize 22)", kWavePinCapture, true, false},
        {"capture, DirectSound, plain", kWavePinCapture, false, true},
        {"capture, DirectSound, extensible", kWavePinCapture, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh rig for each row makes the list counts and openStreamCount start at zero for
        // every combination.
        WaveRig rig;
        ASSERT_EQ(rig.initStatus, STATUS_SUCCESS);
        NTSTATUS status;
        WavePinHandle* pin = rig.Open(row.pin, DataFormat(44100, 16, 2, row.extensible, row.dsound), &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_NE(pin, nullptr);
        // Whatever form the format arrived in, the stream stores it as WAVE_FORMAT_EXTENSIBLE.
        // nBlockAlign 4 is 2 channels × 2 bytes.
        const WAVEFORMATEXTENSIBLE& f = pin->Object()->path.format;
        EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(f.Format.nChannels, 2);
        EXPECT_EQ(f.Format.nSamplesPerSec, 44100u);
        EXPECT_EQ(f.Format.nBlockAlign, 4);
        EXPECT_EQ(f.Samples.wValidBitsPerSample, 16);
        EXPECT_EQ(pin->Object()->path.isCapture, row.pin == kWavePinCapture);
        // Only the list for the pin's direction gains the stream; the other list stays empty.
        EXPECT_EQ(ListCount(rig.bus().captureStreams), row.pin == kWavePinCapture ? 1u : 0u);
        EXPECT_EQ(ListCount(rig.bus().renderStreams), row.pin == kWavePinRender ? 1u : 0u);
        EXPECT_EQ(rig.adapter->openStreamCount, 1);
        EXPECT_EQ(rig.State(pin), KSSTATE_STOP);
        EXPECT_EQ(Position(pin), 0u);
        // The stream's group is the miniport's, with a reference for the port; the DMA channel
        // is the miniport's, lent without one.
        EXPECT_EQ(pin->serviceGroup, rig.wave->serviceGroup);
        EXPECT_EQ(pin->dmaChannel, rig.wave->dmaChannel);
        // AddRef returns the new count, so subtracting one gives the count held before this probe;
        // the Release that follows restores it.
        LONG dmaReferences = (LONG)rig.wave->dmaChannel->AddRef() - 1;
        rig.wave->dmaChannel->Release();
        EXPECT_EQ(dmaReferences, 1) << "the miniport alone holds the DMA channel";
        // Closing undoes the open: openStreamCount and both lists return to zero.
        rig.Close(pin);
        EXPECT_EQ(rig.adapter->openStreamCount, 0);
        EXPECT_EQ(ListCount(rig.bus().renderStreams) + ListCount(rig.bus().captureStreams), 0u);
    }
}

TEST_F(WaveStreams, RefusedFormatsLeaveNoStreamTheLocksFreeAndTheNextPinOpens) {
    // The rows cover: channel counts of 0 and 9, a 199 Hz rate, a float subformat, DirectSound
    // with 9 channels, cbSize 5, and a header with no wave format after it. Each must give
    // STATUS_INVALID_PARAMETER.
    struct Row {
        const char* label;
        std::vector<UCHAR> format;
        bool direct = false;  // a format the port itself would refuse first
    } rows[] = {
        {"0 channels", DataFormat(48000, 16, 0, true)},
        {"9 channels", DataFormat(48000, 16, 9, true)},
        {"199 Hz", DataFormat(199, 16, 2, false)},
        {"IEEE float", [] {
             // The wave format starts after the 64-byte KSDATAFORMAT header, which is why the
             // patched offsets are 64 plus an offset inside the wave format.
             std::vector<UCHAR> f = DataFormat(48000, 32, 2, true);
             f[64 + 24] = 3;  // the subformat's first byte: IEEE float
             f[32] = 3;       // and the header's
             return f;
         }(),
         true},
        {"DirectSound with 9 channels", DataFormat(48000, 16, 9, true, true)},
        {"cbSize 5", [] {
             std::vector<UCHAR> f = DataFormat(48000, 16, 2, false);
             f[64 + 16] = 5;
             return f;
         }()},
        {"header only", [] {
             // The buffer is cut to the 64-byte header, and its first ULONG, FormatSize, is set to
             // 64, so the request carries no wave format at all.
             std::vector<UCHAR> f = DataFormat(48000, 16, 2, false);
             f.resize(64);
             f[0] = 64;
             return f;
         }()},
    };
    // One rig serves every row, so a refusal must leave the cable fit for the next row and for the
    // final open.
    WaveRig rig;
    // The log is cleared once, before the loop, so each row's empty check also proves that no
    // earlier row asked for the timer resolution or gave it back.
    sim::ClearTimerResolutionCalls();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        NTSTATUS status;
        // Rows marked direct go through OpenDirect and the others through Open. Either way the
        // result must be a null pin with STATUS_INVALID_PARAMETER.
        EXPECT_EQ(row.direct ? rig.OpenDirect(kWavePinRender, row.format, &status)
                             : rig.Open(kWavePinRender, row.format, &status),
                  nullptr);
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        ExpectLocksFree(row.label);
        EXPECT_EQ(ListCount(rig.bus().renderStreams), 0u);
        EXPECT_EQ(rig.adapter->openStreamCount, 0);
        EXPECT_TRUE(sim::TimerResolutionCalls().empty()) << "a refused stream neither asks nor gives back";
    }
    // After seven refusals the same cable still takes a valid stream and lets it reach ACQUIRE,
    // the first state that holds engine resources.
    WavePinHandle* next = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    ASSERT_NE(next, nullptr) << "the cable still takes a stream";
    EXPECT_EQ(rig.StepTo(next, KSSTATE_ACQUIRE), STATUS_SUCCESS);
}

TEST_F(WaveStreams, TheTimerResolutionIsGivenBackOnlyByTheStreamsThatAskedForIt) {
    // Two rigs on separate cables. Only the first opens valid streams; the second exists to refuse
    // one.
    WaveRig first(0), second(1);
    sim::ClearTimerResolutionCalls();
    WavePinHandle* a = first.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    ASSERT_NE(a, nullptr);
    // The first stream on the cable makes exactly one set call. Half of 7 ms is 3.5 ms, which
    // becomes 3 ms, that is 30,000 units of 100 ns.
    ASSERT_EQ(sim::TimerResolutionCalls().size(), 1u);
    EXPECT_EQ(sim::TimerResolutionCalls()[0].desiredTime100ns, 30000u) << "half of 7 ms, rounded down";
    EXPECT_TRUE(sim::TimerResolutionCalls()[0].set);
    WavePinHandle* b = first.Open(kWavePinCapture, DataFormat(48000, 16, 2, true));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sim::TimerResolutionCalls().size(), 1u) << "the second stream asks for nothing";

    // A stream refused on the idle second cable must not cancel what the first cable holds.
    NTSTATUS status;
    EXPECT_EQ(second.Open(kWavePinRender, DataFormat(48000, 16, 0, true), &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::TimerResolutionCalls().size(), 1u);
    // After the refusal on the second cable, the resolution in force is still the first cable's
    // 30,000.
    EXPECT_EQ(sim::TimerResolution(), 30000u);

    // Closing one of the two streams makes no call. Closing the last one makes a single clear call
    // (set false), so the one set is matched by exactly one clear.
    first.Close(a);
    EXPECT_EQ(sim::TimerResolutionCalls().size(), 1u) << "one stream of the cable is left";
    first.Close(b);
    ASSERT_EQ(sim::TimerResolutionCalls().size(), 2u);
    EXPECT_FALSE(sim::TimerResolutionCalls()[1].set);
}

// Each cable's filter enforces its own instance limit, whichever cable was initialised last.
TEST_F(WaveStreams, EachCableEnforcesItsOwnInstanceLimit) {
    // Both construction orders are run. If a limit were kept in state shared between cables and
    // set by whichever cable initialised last, one cable would report the other's limit in one of
    // the orders.
    for (bool fewFirst : {true, false}) {
        SCOPED_TRACE(fewFirst ? "the cable with 2 initialised first" : "the cable with 3 initialised first");
        WaveRig* few = nullptr;
        WaveRig* many = nullptr;
        if (fewFirst) {
            few = new WaveRig(0, 2);
            many = new WaveRig(1, 3);
        } else {
            many = new WaveRig(1, 3);
            few = new WaveRig(0, 2);
        }
        for (WaveRig* rig : {few, many}) {
            // Only the capture and render pins carry the limit. Every other pin reports 0 for both
            // maximum counts, and no pin has a minimum.
            PPCFILTER_DESCRIPTOR filter;
            ASSERT_EQ(rig->wave->GetDescription(&filter), STATUS_SUCCESS);
            ULONG limit = rig == few ? 2 : 3;
            for (ULONG pin = 0; pin < kWavePinCount; ++pin) {
                bool streaming = pin == kWavePinCapture || pin == kWavePinRender;
                EXPECT_EQ(filter->Pins[pin].MaxGlobalInstanceCount, streaming ? limit : 0u);
                EXPECT_EQ(filter->Pins[pin].MaxFilterInstanceCount, streaming ? limit : 0u);
                EXPECT_EQ(filter->Pins[pin].MinFilterInstanceCount, 0u);
            }
            ULONG opened = 0;
            while (rig->Open(kWavePinRender, DataFormat(48000, 16, 2, true)) != nullptr && opened < 10) ++opened;
            EXPECT_EQ(opened, limit);
        }
        // The rigs are deleted only after both have been checked, so each cable stays initialised
        // while the other is tested.
        delete few;
        delete many;
    }
}

// ---- The state machine -----------------------------------------------------------------------

// After every step the engine's counts match the attach flag, and whatever came before, the
// stream goes up to RUN again and plays.
void ExpectRunsAgain(WaveRig& rig, WavePinHandle* render, WavePinHandle* capture) {
    // Both streams are stepped to PAUSE before anything is submitted, because clients submit only
    // once their pins are paused.
    ASSERT_EQ(rig.StepTo(render, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(rig.StepTo(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    const model::Layout l{48000, 2, 2};
    // 4,800 frames of ramp at 48 kHz, 16-bit stereo is 19,200 bytes. The capture side gets ten
    // 1,344-byte buffers, each 336 frames × 4 bytes, one 7 ms tick's worth, with 0xEE given as the
    // fill.
    const std::vector<uint8_t> signal = model::Ramp(l, 4800, 7);
    render->portStream->SubmitBuffer(signal.data(), (ULONG)signal.size());
    for (int i = 0; i < 10; ++i) capture->portStream->SubmitBuffer(336 * 4, 0xEE);
    ASSERT_EQ(rig.StepTo(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.StepTo(capture, KSSTATE_RUN), STATUS_SUCCESS);
    // Position is read before the ticks, so the check needs only growth, whatever the stream held
    // before.
    ULONGLONG before = Position(render);
    Ticks(10);
    EXPECT_GT(Position(render), before) << "the stream runs again";
    // Ten ticks fill the ten capture buffers, 13,440 bytes. With all-zero frames dropped, they
    // must equal the first 13,440 bytes of the signal.
    EXPECT_EQ(WithoutSilentFrames(CapturedBytes(capture), 4),
              std::vector<uint8_t>(signal.begin(), signal.begin() + 10 * 336 * 4))
        << "its audio reaches the recorder";
}

// The audio stack steps one state at a time, up and down, in any order.
TEST_F(WaveStreams, StatesInEveryLegalOrderEndAbleToRun) {
    // Each row lists target states that rig.StepTo applies in order to the render stream. The
    // capture stream is opened alongside only so ExpectRunsAgain can check recorded audio
    // afterwards.
    struct Row {
        const char* label;
        std::vector<KSSTATE> targets;
    } rows[] = {
        {"up and back down", {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}},
        {"run, pause, acquire, pause, run again",
         {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}},
        {"acquire and stop twice", {KSSTATE_ACQUIRE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_STOP, KSSTATE_ACQUIRE}},
        {"pause and acquire back and forth",
         {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_RUN,
          KSSTATE_PAUSE, KSSTATE_ACQUIRE}},
        {"a repeated state changes nothing", {KSSTATE_ACQUIRE, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_PAUSE}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        WaveRig rig;
        WavePinHandle* capture = rig.Open(kWavePinCapture, DataFormat(48000, 16, 2, true));
        WavePinHandle* render = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
        ASSERT_TRUE(capture && render);
        // The capture stream stays in STOP for the whole row, so the balance expected after each
        // step comes from the render stream alone: 1 or 0.
        for (size_t i = 0; i < row.targets.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            EXPECT_EQ(rig.StepTo(render, row.targets[i]), STATUS_SUCCESS);
            EXPECT_EQ(rig.State(render), row.targets[i]);
            ExpectLocksFree("a state step");
            // ACQUIRE, PAUSE and RUN hold the engine resources; STOP holds none.
            EXPECT_EQ(render->Object()->path.attached, row.targets[i] != KSSTATE_STOP);
            ExpectBalanced(rig, row.targets[i] != KSSTATE_STOP ? 1 : 0);
            // One tick between steps lets the timer fire with the stream in each state.
            Ticks(1);
        }
        ExpectRunsAgain(rig, render, capture);
        // Once both streams are closed nothing is attached, so the timer must be disarmed and the
        // mix buffer freed.
        rig.Close(capture);
        rig.Close(render);
        ExpectBalanced(rig, 0);
    }
}

// Transitions the audio stack never makes (it does not skip states), made straight on the
// stream: they leave nothing unbalanced, and the stream still runs after stepping normally.
TEST_F(WaveStreams, StatesSkippedStraightOnTheStreamStrandNothing) {
    // Steps go straight to stream->SetState, without the rig's stepping. results holds the
    // expected status of each call, 0 being STATUS_SUCCESS. attachedAtEnd is the attach flag once
    // all steps are done.
    struct Row {
        const char* label;
        std::vector<KSSTATE> steps;
        std::vector<NTSTATUS> results;
        bool attachedAtEnd;
    } rows[] = {
        {"run straight after creation is refused", {KSSTATE_RUN}, {STATUS_INSUFFICIENT_RESOURCES}, false},
        {"pause straight from stop holds nothing and cannot run", {KSSTATE_PAUSE, KSSTATE_RUN},
         {0, STATUS_INSUFFICIENT_RESOURCES}, false},
        {"then acquire takes what it lacks", {KSSTATE_PAUSE, KSSTATE_ACQUIRE}, {0, 0}, true},
        {"stop straight from run", {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_STOP}, {0, 0, 0, 0}, false},
        {"acquire straight from run keeps what it holds", {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_ACQUIRE},
         {0, 0, 0, 0}, true},
        {"run straight from acquire", {KSSTATE_ACQUIRE, KSSTATE_RUN}, {0, 0}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        WaveRig rig;
        WavePinHandle* capture = rig.Open(kWavePinCapture, DataFormat(48000, 16, 2, true));
        WavePinHandle* render = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
        ASSERT_TRUE(capture && render);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            // A refused step, such as RUN with nothing attached, returns
            // STATUS_INSUFFICIENT_RESOURCES, and the loop continues to check that it left no lock
            // held.
            EXPECT_EQ(render->stream->SetState(row.steps[i]), row.results[i]);
            ExpectLocksFree("a state step");
            Ticks(1);
        }
        EXPECT_EQ(render->Object()->path.attached, row.attachedAtEnd);
        ExpectBalanced(rig, row.attachedAtEnd ? 1 : 0);
        // Back where the port thinks the pin is, then up the normal way.
        ASSERT_EQ(render->stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        ExpectBalanced(rig, 0);
        ExpectRunsAgain(rig, render, capture);
    }
}

TEST_F(WaveStreams, UndefinedStatesAreRefusedAndChangeNothing) {
    WaveRig rig;
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    // KSSTATE runs from STOP (0) to RUN (3), so 4 and 5 are just past it, and 0x7FFFFFFF and
    // 0xFFFFFFFF are the top of the signed and unsigned 32-bit ranges.
    for (ULONG value : {4u, 5u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE("state value " + std::to_string(value));
        // The port refuses these itself; the stream does too when called straight.
        EXPECT_EQ(rig.StepTo(pin, (KSSTATE)value), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(pin->stream->SetState((KSSTATE)value), STATUS_INVALID_PARAMETER);
        // After each refusal the stream is still in PAUSE and still holds its single attachment.
        EXPECT_EQ(rig.State(pin), KSSTATE_PAUSE);
        ExpectBalanced(rig, 1);
        ExpectLocksFree("an undefined state");
    }
}

TEST_F(WaveStreams, APausedStreamsPositionStandsAndStopReturnsItToZero) {
    WaveRig rig;
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    // StepTo climbs from STOP to RUN. Ten ticks then give 10 × 336 frames × 4 bytes = 13,440
    // bytes.
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_RUN), STATUS_SUCCESS);
    Ticks(10);
    EXPECT_EQ(Position(pin), 10u * 336 * 4);
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    ULONGLONG paused = Position(pin);
    Ticks(10);
    // Reading the position twice shows that asking does not move a paused stream.
    EXPECT_EQ(Position(pin), paused);
    EXPECT_EQ(Position(pin), paused);
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_STOP), STATUS_SUCCESS);
    // STOP resets the position to zero, and zero bytes normalise to zero time.
    EXPECT_EQ(Position(pin), 0u);
    EXPECT_EQ(Normalized(pin, 0), 0);
}

// ---- Play and record -------------------------------------------------------------------------

TEST_F(WaveStreams, RecordedBytesEqualTheModelWhateverTheMappingSizes) {
    // Each row has a format for each pin and a MappingCut for each port stream, setting the sizes
    // the submitted buffers are handed out in: fixed, random with empty mappings mixed in, or odd
    // sizes that split frames.
    struct Row {
        const char* label;
        std::vector<UCHAR> renderFormat, captureFormat;
        sim::MappingCut renderCut, captureCut;
    } rows[] = {
        {"44.1 kHz stereo into a 48 kHz mono recorder, 1,001-byte mappings",
         DataFormat(44100, 16, 2, false), DataFormat(48000, 16, 1, true), sim::MappingCut::Fixed(1001),
         sim::MappingCut::Fixed(1001)},
        {"24-bit DirectSound into 8-bit, random mappings with empty ones", DataFormat(48000, 24, 2, true, true),
         DataFormat(32000, 8, 2, false, true), sim::MappingCut::Random(1, 3000, 21).WithZeroByteMappings(3),
         sim::MappingCut::Random(1, 2500, 22).WithZeroByteMappings(5)},
        {"odd sizes that split frames both ways", DataFormat(48000, 16, 2, true), DataFormat(48000, 16, 2, false),
         sim::MappingCut::Fixed(131), sim::MappingCut::Fixed(97)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        WaveRig rig;
        WavePinHandle* render = rig.Open(kWavePinRender, row.renderFormat);
        WavePinHandle* capture = rig.Open(kWavePinCapture, row.captureFormat);
        ASSERT_TRUE(render && capture);
        // LayoutOf reads the rate, channels and sample size from the formats the streams stored,
        // so the model works from what was accepted rather than what was asked for.
        const model::Layout lr = model::LayoutOf(render->Object()->path.format);
        const model::Layout lc = model::LayoutOf(capture->Object()->path.format);
        // Half a second of ramp in the render layout, for example 22,050 frames at 44.1 kHz, with
        // seed 9.
        const std::vector<uint8_t> signal = model::Ramp(lr, lr.rate / 2, 9);
        // The render stream is attached first, so the cable takes its format. Clients submit
        // once their pins are paused.
        ASSERT_EQ(rig.StepTo(render, KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(rig.StepTo(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
        render->portStream->SetMappingCut(row.renderCut);
        capture->portStream->SetMappingCut(row.captureCut);
        render->portStream->SubmitBuffer(signal.data(), (ULONG)signal.size());
        // Eight capture buffers of an eighth of a second each give one second of recording space,
        // more than the half-second signal once converted.
        for (int i = 0; i < 8; ++i) capture->portStream->SubmitBuffer(lc.rate * lc.FrameBytes() / 8, 0xEE);
        ASSERT_EQ(rig.StepTo(render, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.StepTo(capture, KSSTATE_RUN), STATUS_SUCCESS);
        // The cable format is read only after both streams run, since it is set by the first
        // attached stream, the render one.
        const model::Layout cable = model::LayoutOf(rig.bus().cableFormat);
        // 100 ticks of 7 ms is 700 ms, longer than the 500 ms signal.
        Ticks(100);

        // The model takes the same two hops as the audio, render layout to cable layout and then
        // cable layout to capture layout, with no gains (nullptr).
        const std::vector<uint8_t> expected = model::Convert(model::Convert(signal, lr, cable, nullptr), cable, lc, nullptr);
        const std::vector<uint8_t> got = CapturedBytes(capture);
        // At least 90% of the model's bytes must have been recorded, and every byte the two have
        // in common must match exactly. The first mismatch stops the loop and reports its index.
        ASSERT_GE(got.size(), expected.size() * 9 / 10);
        const size_t n = std::min(got.size(), expected.size());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], expected[i]) << "first difference at capture byte " << i;
        // Once everything has played, the render port has no mappings out and no buffers pending.
        EXPECT_EQ(render->portStream->Outstanding(), 0u);
        EXPECT_EQ(render->portStream->PendingBuffers(), 0u) << "every played buffer completed";
    }
}

// A render stream plays on unbroken while others open, start, stop and close around it; the
// tick's walk of the lists, the timer and the mix buffer stay right throughout.
TEST_F(WaveStreams, StreamsComeAndGoWhileAnotherRunsWithoutABreakInItsAudio) {
    WaveRig rig;
    WavePinHandle* render = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    WavePinHandle* capture = rig.Open(kWavePinCapture, DataFormat(48000, 16, 2, true));
    ASSERT_TRUE(render && capture);
    const model::Layout l{48000, 2, 2};
    // One second of 48 kHz stereo is 192,000 bytes. The capture side gets ten 19,200-byte buffers
    // of 100 ms each, the same total.
    const std::vector<uint8_t> signal = model::Ramp(l, 48000, 11);
    ASSERT_EQ(rig.StepTo(render, KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(rig.StepTo(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
    // 777 bytes is 194 frames of 4 bytes plus one byte, so mappings keep splitting frames while
    // visitors come and go.
    render->portStream->SetMappingCut(sim::MappingCut::Fixed(777));
    render->portStream->SubmitBuffer(signal.data(), (ULONG)signal.size());
    for (int i = 0; i < 10; ++i) capture->portStream->SubmitBuffer(19200, 0xEE);
    ASSERT_EQ(rig.StepTo(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.StepTo(capture, KSSTATE_RUN), STATUS_SUCCESS);

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Silent visitors: a render stream with no buffers adds nothing to the mix, a capture
        // stream takes its own copy.
        WavePinHandle* visitor = rig.Open(round % 2 ? kWavePinCapture : kWavePinRender,
                                          DataFormat(round % 3 ? 48000 : 44100, 16, 2, round % 2 == 0));
        ASSERT_NE(visitor, nullptr);
        Ticks(1);
        // Rounds 3, 7 and 11 stop the visitor at ACQUIRE, and the others take it to RUN. Either
        // way it is attached, so three streams count.
        ASSERT_EQ(rig.StepTo(visitor, round % 4 == 3 ? KSSTATE_ACQUIRE : KSSTATE_RUN), STATUS_SUCCESS);
        ExpectBalanced(rig, 3);
        Ticks(2);
        // Rounds 0, 6 and 9 go from RUN to PAUSE, and round 3 from ACQUIRE to PAUSE. Across the
        // rounds, visitors are closed from PAUSE, ACQUIRE and RUN.
        if (round % 3 == 0) {
            EXPECT_EQ(rig.StepTo(visitor, KSSTATE_PAUSE), STATUS_SUCCESS);
        }
        Ticks(1);
        rig.Close(visitor);
        // After each close the counts return to the two long-lived streams, and each list holds
        // only its own stream.
        ExpectBalanced(rig, 2);
        EXPECT_EQ(ListCount(rig.bus().renderStreams), 1u);
        EXPECT_EQ(ListCount(rig.bus().captureStreams), 1u);
    }
    // After 50 more ticks, the recording must cover at least half the signal and match it byte for
    // byte from its start, so the rounds caused no gap or shift.
    Ticks(50);
    const std::vector<uint8_t> got = CapturedBytes(capture);
    ASSERT_GE(got.size(), signal.size() / 2);
    for (size_t i = 0; i < std::min(got.size(), signal.size()); ++i)
        ASSERT_EQ(got[i], signal[i]) << "first difference at capture byte " << i;
}

// A new stream joins its list only with the data path held: while a tick is inside its body
// (it walks the lists without their locks) the join waits.
TEST_F(WaveStreams, ANewStreamJoinsItsListOnlyOnceNoTickIsInsideItsBody) {
    WaveRig rig;
    InterlockedExchange(&rig.bus().tickBusy, 1);  // a tick in its body on another processor
    // The baseline lets the main thread tell when the opener has started spin-waiting.
    ULONGLONG spinsBefore = sim::SpinWaitCount();
    std::atomic<bool> opened{false};
    std::thread client([&] {
        EXPECT_NE(rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true)), nullptr);
        opened = true;
    });
    while (!opened && sim::SpinWaitCount() == spinsBefore) std::this_thread::yield();
    EXPECT_FALSE(opened) << "the stream joined while a tick was walking the lists";
    EXPECT_EQ(ListCount(rig.bus().renderStreams), 0u);
    // Clearing the flag ends the opener's spin. join waits for it, and only then must the list
    // hold the stream.
    InterlockedExchange(&rig.bus().tickBusy, 0);  // the tick's last cycle ends
    client.join();
    EXPECT_EQ(ListCount(rig.bus().renderStreams), 1u);
}

// ---- Formats after creation ------------------------------------------------------------------

TEST_F(WaveStreams, SetFormatIsRefusedWhileRunningAndKeepsTheStreamAttachedInPause) {
    WaveRig rig;
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    // In RUN, a format change is refused with STATUS_INVALID_DEVICE_REQUEST and the stream keeps
    // 48 kHz.
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<UCHAR> other = DataFormat(44100, 16, 2, true);
    EXPECT_EQ(rig.SetFormat(pin, other), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(pin->Object()->path.format.Format.nSamplesPerSec, 48000u);
    ExpectLocksFree("SetFormat while running");

    ASSERT_EQ(rig.StepTo(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    // In PAUSE, malformed formats get STATUS_INVALID_PARAMETER and leave both the format and the
    // attachment as they were.
    std::vector<UCHAR> refused = DataFormat(48000, 16, 2, false);
    refused[64 + 16] = 5;  // cbSize 5
    EXPECT_EQ(rig.SetFormat(pin, refused), STATUS_INVALID_PARAMETER);
    ExpectLocksFree("a refused SetFormat");
    std::vector<UCHAR> tooMany = DataFormat(48000, 16, 9, true);
    EXPECT_EQ(rig.SetFormat(pin, tooMany), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pin->Object()->path.format.Format.nChannels, 2) << "the previous format is in force";
    EXPECT_TRUE(pin->Object()->path.attached);
    ExpectBalanced(rig, 1);

    // A valid format in PAUSE takes effect without detaching, and the stream can then go to RUN at
    // 44.1 kHz.
    EXPECT_EQ(rig.SetFormat(pin, other), STATUS_SUCCESS);
    EXPECT_EQ(pin->Object()->path.format.Format.nSamplesPerSec, 44100u);
    EXPECT_TRUE(pin->Object()->path.attached);
    ExpectBalanced(rig, 1);
    EXPECT_EQ(rig.StepTo(pin, KSSTATE_RUN), STATUS_SUCCESS);
}

// A stream that reached PAUSE straight from STOP was never attached; a format change must not
// detach it (that would take a second stream's share of the timer and the mix buffer).
TEST_F(WaveStreams, SetFormatOnAStreamThatWasNeverAttachedLeavesTheCountsAlone) {
    WaveRig rig;
    WavePinHandle* other = rig.Open(kWavePinCapture, DataFormat(48000, 16, 2, true));
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    ASSERT_TRUE(other && pin);
    // The other stream takes the cable's only attachment, so the balance must stay at 1
    // throughout. A wrong detach of pin would drop it to 0.
    ASSERT_EQ(rig.StepTo(other, KSSTATE_RUN), STATUS_SUCCESS);
    // Straight from STOP to PAUSE, as no port would step: the stream holds nothing.
    ASSERT_EQ(pin->stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ExpectBalanced(rig, 1);
    std::vector<UCHAR> f = DataFormat(48000, 16, 2, false);
    EXPECT_EQ(rig.SetFormat(pin, f), STATUS_SUCCESS);
    EXPECT_FALSE(pin->Object()->path.attached);
    ExpectBalanced(rig, 1);
    // Three ticks confirm that the engine keeps serving the other stream after the format change.
    Ticks(3);
    EXPECT_GT(Position(other), 0u) << "the other stream keeps running";
    ASSERT_EQ(pin->stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ExpectBalanced(rig, 1);
}

// ---- Time and framing ------------------------------------------------------------------------

TEST_F(WaveStreams, NormalizedTimeIsExactAndDoesNotJumpWhenTheRateChanges) {
    WaveRig rig;
    // 24-bit stereo is 6 bytes per frame, so at 48 kHz one second is 288,000 bytes.
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 24, 2, true));
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(Normalized(pin, 288000), 10000000) << "one second of 6-byte frames is one second";
    EXPECT_EQ(Normalized(pin, 2880000), 100000000);
    // Ten seconds of audio, then the rate changes under the stream.
    Ticks(10000 / 7);
    ULONGLONG tenSeconds = Position(pin);
    LONGLONG before = Normalized(pin, (LONGLONG)tenSeconds);
    EXPECT_EQ(before, BytesToTime100ns(tenSeconds, 6, 48000));
    // The new rate is set on the rate converter node while the stream runs.
    PropertyReply r = rig.Property(pin, kWaveNodeRateConverter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE,
                                   KSPROPERTY_TYPE_SET, {}, 4, Ulong(44100));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Normalized(pin, (LONGLONG)tenSeconds), before) << "the same position is the same time";
    // From there on, bytes count at the new rate.
    EXPECT_EQ(Normalized(pin, (LONGLONG)tenSeconds + 6 * 44100), before + 10000000);
    Ticks(100);
    ULONGLONG later = Position(pin);
    // After 100 more ticks, the time is the time at the change plus the bytes since then, counted
    // at 44.1 kHz.
    EXPECT_EQ(Normalized(pin, (LONGLONG)later), before + BytesToTime100ns(later - tenSeconds, 6, 44100));
    // Stop starts the count afresh.
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_STOP), STATUS_SUCCESS);
    // After STOP the earlier base is gone, so 264,600 bytes is one second from zero at the rate
    // now set.
    EXPECT_EQ(Normalized(pin, 6 * 44100), 10000000);
}

TEST_F(WaveStreams, AllocatorFramingAsksFor8Frames15MsLong) {
    struct Row {
        ULONG rate, bits, channels;
        ULONG frameSize;
    } rows[] = {{44100, 16, 2, 2648}, {48000, 24, 2, 4320}, {8000, 8, 1, 120}, {1000000, 32, 8, 480000}};
    WaveRig rig;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz");
        WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(row.rate, row.bits, row.channels, true));
        ASSERT_NE(pin, nullptr);
        KSALLOCATOR_FRAMING framing;
        // The 0xA5 fill shows which fields the call leaves unwritten; Reserved must still read
        // 0xA5A5A5A5 afterwards.
        std::memset(&framing, 0xA5, sizeof framing);
        EXPECT_EQ(pin->stream->GetAllocatorFraming(&framing), STATUS_SUCCESS);
        EXPECT_EQ(framing.RequirementsFlags, 0x80000002u);
        EXPECT_EQ(framing.PoolType, NonPagedPool);
        EXPECT_EQ(framing.Frames, 8u);
        EXPECT_EQ(framing.FrameSize, row.frameSize);
        EXPECT_EQ(framing.FileAlignment, 3u);
        EXPECT_EQ(framing.Reserved, 0xA5A5A5A5u) << "the caller's word is left alone";
        // Each pin is closed before the next row, so open pins do not pile up on the shared rig.
        rig.Close(pin);
    }
}

// ---- Stream properties -----------------------------------------------------------------------

TEST_F(WaveStreams, SamplingRateSetFollowsWhatTheStreamHas) {
    WaveRig rig;
    WavePinHandle* render = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    WavePinHandle* capture = rig.Open(kWavePinCapture, DataFormat(48000, 16, 2, true));
    ASSERT_TRUE(render && capture);
    // set addresses the DAC node and get the rate converter node; both reach the same stream rate.
    auto set = [&](WavePinHandle* pin, ULONG rate) {
        return rig.Property(pin, kWaveNodeDac, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, KSPROPERTY_TYPE_SET,
                            {}, 4, Ulong(rate));
    };
    auto get = [&](WavePinHandle* pin) {
        return rig.Property(pin, kWaveNodeRateConverter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE,
                            KSPROPERTY_TYPE_GET, {}, 4);
    };

    // Never ran: only the format changes; the next attach configures the converter from it.
    ASSERT_EQ(set(render, 32000).status, STATUS_SUCCESS);
    EXPECT_EQ(render->Object()->path.format.Format.nSamplesPerSec, 32000u);
    EXPECT_EQ(render->Object()->path.format.Format.nAvgBytesPerSec, 128000u);
    EXPECT_FALSE(render->Object()->path.converter.Configured());
    PropertyReply g = get(render);
    EXPECT_EQ(g.status, STATUS_SUCCESS);
    EXPECT_EQ(g.valueSize, 4u);
    EXPECT_EQ(AsUlong(g.value), 32000u);

    // Running: the converter takes the new source rate.
    ASSERT_EQ(rig.StepTo(render, KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(render->Object()->path.converter.SourceFormat().Format.nSamplesPerSec, 32000u);
    Ticks(3);
    // While running, a set updates both the converter's source rate and the average byte rate,
    // 44,100 × 4 = 176,400.
    ASSERT_EQ(set(render, 44100).status, STATUS_SUCCESS);
    EXPECT_EQ(render->Object()->path.converter.SourceFormat().Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(render->Object()->path.format.Format.nAvgBytesPerSec, 44100u * 4);
    Ticks(3);

    // A capture stream's converter reads the cable: its rate is not the stream's to change.
    ASSERT_EQ(rig.StepTo(capture, KSSTATE_RUN), STATUS_SUCCESS);
    // A capture stream refuses the set and keeps its 48 kHz format.
    EXPECT_EQ(set(capture, 44100).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(capture->Object()->path.format.Format.nSamplesPerSec, 48000u);
    ExpectLocksFree("a refused rate on a capture stream");

    // A null pin addresses the filter. valueSize is the buffer offered and replySize the size the
    // reply reports. A size query with no buffer gets STATUS_BUFFER_OVERFLOW and is told 4 bytes
    // are needed.
    struct Row {
        const char* label;
        WavePinHandle* pin;
        ULONG verb, valueSize, value;
        NTSTATUS status;
        ULONG replySize;
    } rows[] = {
        {"199 Hz", render, KSPROPERTY_TYPE_SET, 4, 199, STATUS_INVALID_PARAMETER, 0},
        {"1,000,001 Hz", render, KSPROPERTY_TYPE_SET, 4, 1000001, STATUS_INVALID_PARAMETER, 0},
        {"size query", render, KSPROPERTY_TYPE_GET, 0, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"too small", render, KSPROPERTY_TYPE_GET, 3, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"the filter has no rate", nullptr, KSPROPERTY_TYPE_GET, 4, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"nor can one be set on it", nullptr, KSPROPERTY_TYPE_SET, 4, 48000, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"basic support", render, KSPROPERTY_TYPE_BASICSUPPORT, 40, 0, STATUS_SUCCESS, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PropertyReply r = rig.Property(row.pin, kWaveNodeDac, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, row.verb,
                                       {}, row.valueSize, Ulong(row.value));
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.valueSize, row.replySize);
        ExpectLocksFree(row.label);
    }
    // None of the rows changed the 44.1 kHz set on the render stream earlier.
    EXPECT_EQ(render->Object()->path.format.Format.nSamplesPerSec, 44100u);
}

TEST_F(WaveStreams, VolumeLevelOnStreamsAndFilter) {
    WaveRig rig;
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    ASSERT_NE(pin, nullptr);
    // volume builds an instance naming a channel, where -1 addresses every channel as the first
    // set shows. It passes the level, a LONG, cast to ULONG.
    auto volume = [&](WavePinHandle* p, ULONG verb, LONG channel, ULONG valueSize, LONG value = 0) {
        return rig.Property(p, kWaveNodeMasterVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb,
                            ChannelInstance(channel), valueSize, Ulong((ULONG)value));
    };
    // Levels are in units of 1/65,536 dB, so this is -6 dB. All eight channels store it along with
    // the gain ratio LevelToRatio gives for it.
    ASSERT_EQ(volume(pin, KSPROPERTY_TYPE_SET, -1, 4, -6 * 65536).status, STATUS_SUCCESS);
    for (ULONG c = 0; c < 8; ++c) {
        EXPECT_EQ(pin->Object()->path.channelLevel[c], -6 * 65536);
        EXPECT_EQ(pin->Object()->path.channelGain[c].numerator, LevelToRatio(-6 * 65536).numerator);
    }
    // Only channel 3 moves to -1 dB; channel 2 still reads -6 dB.
    ASSERT_EQ(volume(pin, KSPROPERTY_TYPE_SET, 3, 4, -65536).status, STATUS_SUCCESS);
    PropertyReply g = volume(pin, KSPROPERTY_TYPE_GET, 3, 4);
    EXPECT_EQ(g.status, STATUS_SUCCESS);
    EXPECT_EQ((LONG)AsUlong(g.value), -65536);
    EXPECT_EQ((LONG)AsUlong(volume(pin, KSPROPERTY_TYPE_GET, 2, 4).value), -6 * 65536);

    // The filter's level is its own and reaches no stream.
    ASSERT_EQ(volume(nullptr, KSPROPERTY_TYPE_SET, 0, 4, -12 * 65536).status, STATUS_SUCCESS);
    EXPECT_EQ((LONG)AsUlong(volume(nullptr, KSPROPERTY_TYPE_GET, 0, 4).value), -12 * 65536);
    EXPECT_EQ(pin->Object()->path.channelLevel[0], -6 * 65536);

    // Stream channels are indexed 0 to 7, so 8 and -2 are refused. -1 is accepted for a set but
    // refused for a get, on the stream and on the filter alike.
    struct Row {
        const char* label;
        bool onStream;
        ULONG verb;
        LONG channel;
        ULONG valueSize;
        NTSTATUS status;
    } rows[] = {
        {"channel 8", true, KSPROPERTY_TYPE_SET, 8, 4, STATUS_INVALID_PARAMETER},
        {"channel -2", true, KSPROPERTY_TYPE_SET, -2, 4, STATUS_INVALID_PARAMETER},
        {"get of every channel", true, KSPROPERTY_TYPE_GET, -1, 4, STATUS_INVALID_PARAMETER},
        {"get of channel 8", true, KSPROPERTY_TYPE_GET, 8, 4, STATUS_INVALID_PARAMETER},
        {"filter: get of every channel", false, KSPROPERTY_TYPE_GET, -1, 4, STATUS_INVALID_PARAMETER},
        {"filter: channel 9", false, KSPROPERTY_TYPE_SET, 9, 4, STATUS_INVALID_PARAMETER},
        {"size query", true, KSPROPERTY_TYPE_GET, 0, 0, STATUS_BUFFER_OVERFLOW},
        {"too small", true, KSPROPERTY_TYPE_SET, 0, 2, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row passes 65,536 (+1 dB), so a refused request that still wrote a level would show
        // in the channel 0 check after the loop.
        EXPECT_EQ(volume(row.onStream ? pin : nullptr, row.verb, row.channel, row.valueSize, 65536).status, row.status);
        ExpectLocksFree(row.label);
    }
    EXPECT_EQ(pin->Object()->path.channelLevel[0], -6 * 65536) << "no refused request changed a level";
    // An instance too short to hold a channel.
    PropertyReply shortInstance = rig.Property(pin, kWaveNodeStreamVolume, KSPROPSETID_Audio,
                                               KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, {0, 0}, 4);
    EXPECT_EQ(shortInstance.status, STATUS_INVALID_PARAMETER);
    // Basic support fills the 72 bytes offered and reports that size.
    PropertyReply support = rig.Property(pin, kWaveNodeStreamVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                         KSPROPERTY_TYPE_BASICSUPPORT, {}, 72);
    EXPECT_EQ(support.status, STATUS_SUCCESS);
    EXPECT_EQ(support.valueSize, 72u);
}

// A level set on one cable's wave filter is that filter's: another cable's filter, and a cable
// made afterwards, still read the level they started with (0 dB) or were given themselves.
TEST_F(WaveStreams, FilterVolumeLevelIsEachCablesOwn) {
    // Cables 0 and 1, each with its own wave filter.
    WaveRig first(0);
    WaveRig second(1);
    auto set = [](WaveRig& rig, LONG level) {
        return rig.Property(nullptr, kWaveNodeMasterVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                            KSPROPERTY_TYPE_SET, ChannelInstance(0), 4, Ulong((ULONG)level))
            .status;
    };
    auto get = [](WaveRig& rig) {
        PropertyReply r = rig.Property(nullptr, kWaveNodeMasterVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                                       KSPROPERTY_TYPE_GET, ChannelInstance(0), 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return (LONG)AsUlong(r.value);
    };
    struct Row {
        const char* label;
        WaveRig* target;  // the filter the level is set on
        LONG level;
        LONG firstReads, secondReads;  // both filters' levels afterwards
    } rows[] = {
        {"-12 dB on cable 1 leaves cable 2 at 0 dB", &first, -12 * 65536, -12 * 65536, 0},
        {"-3 dB on cable 2 leaves cable 1 at -12 dB", &second, -3 * 65536, -12 * 65536, -3 * 65536},
        {"0 dB back on cable 1", &first, 0, 0, -3 * 65536},
    };
    // Rows run in order and build on each other: the second row still expects the first cable at
    // the -12 dB set in the first row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_EQ(set(*row.target, row.level), STATUS_SUCCESS);
        EXPECT_EQ(get(first), row.firstReads);
        EXPECT_EQ(get(second), row.secondReads);
    }
    // A third cable is made after the other two changed their levels.
    WaveRig later(2);
    EXPECT_EQ(get(later), 0) << "a new cable's filter starts at 0 dB";
}

TEST_F(WaveStreams, StreamGainsChangeTheRecordedAudioOnlyWithVolumeControlOn) {
    for (bool volumeControl : {false, true}) {
        SCOPED_TRACE(volumeControl ? "volume control on" : "volume control off");
        WaveRig rig;
        // The bus flag is set before any stream opens, so both streams are created and attached
        // with it in force.
        rig.bus().volumeControl = volumeControl;
        WavePinHandle* render = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
        WavePinHandle* capture = rig.Open(kWavePinCapture, DataFormat(48000, 16, 2, true));
        ASSERT_TRUE(render && capture);
        // Only channel 1 of the render stream's volume node is set, to -6 dB.
        ASSERT_EQ(rig.Property(render, kWaveNodeStreamVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                               KSPROPERTY_TYPE_SET, ChannelInstance(1), 4, Ulong((ULONG)(-6 * 65536)))
                      .status,
                  STATUS_SUCCESS);
        const model::Layout l{48000, 2, 2};
        const std::vector<uint8_t> signal = model::Ramp(l, 4800, 13);
        ASSERT_EQ(rig.StepTo(render, KSSTATE_PAUSE), STATUS_SUCCESS);
        ASSERT_EQ(rig.StepTo(capture, KSSTATE_PAUSE), STATUS_SUCCESS);
        render->portStream->SubmitBuffer(signal.data(), (ULONG)signal.size());
        // One capture buffer the size of the signal: 19,200 bytes, 100 ms. Twenty ticks, 140 ms,
        // are enough to fill it.
        capture->portStream->SubmitBuffer((ULONG)signal.size(), 0xEE);
        ASSERT_EQ(rig.StepTo(render, KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(rig.StepTo(capture, KSSTATE_RUN), STATUS_SUCCESS);
        Ticks(20);
        // The gains mirror the set: unity on every channel except channel 1.
        GainRatio gains[8] = {{1, 1}, LevelToRatio(-6 * 65536), {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
        const std::vector<uint8_t> expected = volumeControl ? model::Convert(signal, l, l, gains) : signal;
        // The model leaves out the last frame when it applies gains (it never reads past the
        // signal); everything before must match.
        const std::vector<uint8_t> got = CapturedBytes(capture);
        // The recording must be exactly as long as the signal. The model's output may be up to one
        // frame (4 bytes) shorter, so the comparison runs over the model's length.
        ASSERT_EQ(got.size(), signal.size());
        ASSERT_GE(expected.size(), signal.size() - 4);
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "first difference at byte " << i;
    }
}

TEST_F(WaveStreams, ChannelConfigurationIsStoredOnSetOnly) {
    WaveRig rig;
    // A new filter starts with the stereo configuration.
    EXPECT_EQ(rig.wave->channelConfig, (ULONG)KSAUDIO_SPEAKER_STEREO);
    PropertyReply r = rig.Property(nullptr, kWaveNodeDac, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                                   KSPROPERTY_TYPE_SET, {}, 4, Ulong(KSAUDIO_SPEAKER_5POINT1));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(rig.wave->channelConfig, (ULONG)KSAUDIO_SPEAKER_5POINT1);
    // The configuration cannot be read back, and a set with a 2-byte value is refused as too
    // small.
    EXPECT_EQ(rig.Property(nullptr, kWaveNodeDac, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                           KSPROPERTY_TYPE_GET, {}, 4)
                  .status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(rig.Property(nullptr, kWaveNodeMasterVolume, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG,
                           KSPROPERTY_TYPE_SET, {}, 2, Ulong(3))
                  .status,
              STATUS_BUFFER_TOO_SMALL);
    ExpectLocksFree("a short channel configuration");
}

// ---- Mappings and teardown -------------------------------------------------------------------

// The port revokes its mappings before it lets a stream go; one that does not (or a refill
// that took a mapping just after the revoke looked) must still get every mapping back, or its
// client's buffer never completes. Made straight through NewStream, since the port stand-in
// always revokes first.
TEST_F(WaveStreams, MappingsStillHeldWhenAStreamGoesAreHandedBackToThePort) {
    WaveRig rig;
    sim::PortStream* port = sim::PortStream::Create();
    std::vector<UCHAR> format = DataFormat(48000, 16, 2, true);
    PMINIPORTWAVEPCISTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(rig.wave->NewStream(&stream, nullptr, NonPagedPool, port, kWavePinRender, FALSE,
                                  reinterpret_cast<PKSDATAFORMAT>(format.data()), &dma, &group),
              STATUS_SUCCESS);
    // The port is attached, then the stream climbs ACQUIRE and PAUSE before the buffer is
    // submitted and goes to RUN after, the order a client follows.
    port->Attach(stream);
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
    // 48,000 bytes in 1,000-byte mappings is 48 mappings, more than two ticks consume, so some are
    // still held.
    std::vector<UCHAR> audio(48000, 0x11);
    port->SetMappingCut(sim::MappingCut::Fixed(1000));
    port->SubmitBuffer(audio.data(), (ULONG)audio.size());
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Ticks(2);
    ASSERT_GT(port->Outstanding(), 0u) << "the stream holds mappings";
    // The stream is detached and released while it holds mappings. Afterwards, every mapping lent
    // must have been returned.
    port->Detach();
    stream->Release();
    EXPECT_EQ(port->Outstanding(), 0u) << "every mapping came back through ReleaseMapping";
    EXPECT_EQ(port->Counters().mappingsReturned, port->Counters().mappingsLent);
    // This releases the service group reference NewStream handed out, then cancels the client's
    // buffer and frees the port.
    group->Release();
    port->RevokeOutstanding();  // the client's buffer is cancelled now
    port->Release();
}

// Every allocation NewStream makes is failed in turn until it succeeds; each failure is clean.
TEST_F(WaveStreams, EveryAllocationFailureInNewStreamIsClean) {
    WaveRig rig;
    ULONG failures = 0;
    // n counts up from 1, and each pass fails only the nth allocation. The first n at which Open
    // succeeds ends the loop, and 50 caps it.
    for (ULONG n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        ULONG live = sim::PoolLiveBlocks();
        sim::ClearTimerResolutionCalls();
        // Injection is armed only around the open, and the injected-failure count is read before
        // disarming. The checks that follow therefore run with allocations working.
        sim::FailNthAllocation(n);
        NTSTATUS status;
        WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true), &status);
        ULONGLONG injected = sim::PoolInjectedFailures();
        sim::FailNthAllocation(0);
        if (pin != nullptr) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        ++failures;
        EXPECT_GT(injected, 0u);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        // A failed open leaves no live block, no list entry, no open count and no timer-resolution
        // request.
        EXPECT_EQ(sim::PoolLiveBlocks(), live);
        EXPECT_EQ(ListCount(rig.bus().renderStreams), 0u);
        EXPECT_EQ(rig.adapter->openStreamCount, 0);
        EXPECT_TRUE(sim::TimerResolutionCalls().empty());
        ExpectLocksFree("a failed NewStream");
        ASSERT_LT(n, 50u);
    }
    EXPECT_GE(failures, 1u);
}

// Every allocation of the attach path (the cable's mix buffer, the stream's work buffer) fails
// in turn; the stream stays stopped, holds nothing, and the counts stay balanced.
TEST_F(WaveStreams, EveryAllocationFailureOnTheAttachPathIsClean) {
    // Two cases: an idle cable, and a cable whose capture stream already runs and so already holds
    // the mix buffer.
    for (bool anotherAttached : {false, true}) {
        SCOPED_TRACE(anotherAttached ? "a second stream on a running cable" : "the cable's first stream");
        WaveRig rig;
        WavePinHandle* first = rig.Open(kWavePinCapture, DataFormat(44100, 16, 2, true));
        WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
        ASSERT_TRUE(first && pin);
        if (anotherAttached) {
            ASSERT_EQ(rig.StepTo(first, KSSTATE_RUN), STATUS_SUCCESS);
        }
        ULONG failures = 0;
        for (ULONG n = 1;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            ULONG live = sim::PoolLiveBlocks();
            sim::FailNthAllocation(n);
            // Stepping to ACQUIRE is what attaches, so every allocation on the attach path is made
            // by this call.
            NTSTATUS status = rig.StepTo(pin, KSSTATE_ACQUIRE);
            sim::FailNthAllocation(0);
            if (NT_SUCCESS(status)) break;
            ++failures;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(rig.State(pin), KSSTATE_STOP);
            EXPECT_FALSE(pin->Object()->path.attached);
            EXPECT_EQ(sim::PoolLiveBlocks(), live);
            ExpectBalanced(rig, anotherAttached ? 1 : 0);
            ExpectLocksFree("a failed attach");
            ASSERT_LT(n, 50u);
        }
        EXPECT_EQ(failures, anotherAttached ? 1u : 2u) << "the work buffer, and the mix buffer of the first";
        // After the successful attach, the render stream adds one to the balance.
        ExpectBalanced(rig, anotherAttached ? 2 : 1);
        EXPECT_EQ(rig.StepTo(pin, KSSTATE_RUN), STATUS_SUCCESS);
    }
}

TEST_F(WaveStreams, EveryAllocationFailureInInitIsCleanAndTheMiniportStillGoes) {
    ULONG failures = 0;
    for (ULONG n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of Init fails");
        ULONG live = sim::PoolLiveBlocks();
        bool initialised;
        {
            // Injection is off while the rig is built uninitialised, so only Init's own
            // allocations are counted.
            sim::FailNthAllocation(0);
            WaveRig rig(0, kDefaultMaxInstances, /*initialise=*/false);
            sim::FailNthAllocation(n);
            NTSTATUS status = rig.Initialise();
            sim::FailNthAllocation(0);
            initialised = NT_SUCCESS(status);
            if (!initialised) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            }
            ExpectLocksFree("Init");
        }
        // The live-block count is checked after the rig's scope ends, so teardown must return
        // everything, whether Init failed or succeeded.
        EXPECT_EQ(sim::PoolLiveBlocks(), live);
        if (initialised) break;
        ++failures;
        ASSERT_LT(n, 50u);
    }
    // The port's own block, then the service group and the DMA channel the miniport makes.
    EXPECT_GE(failures, 3u);
}

// ---- Memory the tick touches -----------------------------------------------------------------

TEST_F(WaveStreams, AStreamIsNonPagedEvenWhenThePortAllowsPagedPool) {
    WaveRig rig;
    // The serial mark makes the report list only blocks allocated after this point, that is, by
    // the open below.
    ULONGLONG mark = sim::PoolSerial();
    // The port now tells new streams that paged pool is allowed.
    sim::SetNewStreamPoolType(rig.port, PagedPool);
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    ASSERT_NE(pin, nullptr);
    std::string blocks = sim::PoolLeakReport(mark);
    // The report must show nonpaged blocks, no paged block, and a block of kind WaveStream.
    EXPECT_NE(blocks.find("nonpaged, allocation #"), std::string::npos) << blocks;
    EXPECT_EQ(blocks.find(" paged,"), std::string::npos) << blocks;
    EXPECT_NE(blocks.find("kind WaveStream"), std::string::npos) << blocks;
    // And it runs at dispatch level, where a paged block would stop the test.
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_RUN), STATUS_SUCCESS);
    Ticks(5);
    // Five ticks at 48 kHz, 16-bit stereo is 5 × 1,344 = 6,720 bytes.
    EXPECT_EQ(Position(pin), 5u * 336 * 4);
}

// What the rule protects against: the same stream in paged memory stops the test as soon as
// the state machine touches it under the cable's spin lock.
TEST(WaveStreamsDeathTest, APagedStreamWouldBeTouchedAtDispatchLevel) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the first touch is an atomic on the stream's lock, and the thread sanitizer cannot take a fault inside one";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the first touch is an atomic on the stream's lock, and the thread sanitizer cannot take a fault inside one";
#endif
#endif
    // This plain TEST has no VirtualClockTest fixture, so it switches to the virtual clock itself.
    // The threadsafe style runs the death statement in a freshly started process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim::UseVirtualClock();
    // A WaveStream is built in a paged block with placement new and joined to the cable under the
    // cable mutex. SetState(ACQUIRE) must then end the process with a message matching the
    // pattern.
    EXPECT_DEATH(
        {
            WaveRig rig;
            sim::PortStream* port = sim::PortStream::Create();
            void* block = PoolAlloc(sizeof(WaveStream), AllocPaged, PoolKind::WaveStream);
            auto* stream = new (block) WaveStream(nullptr, rig.wave, port, false);
            rig.bus().cableMutex->Acquire();
            SetStreamFormat(&stream->path, Pcm(48000, 16, 2));
            stream->JoinCable();
            rig.bus().cableMutex->Release();
            stream->SetState(KSSTATE_ACQUIRE);
        },
        "paged pool block .*kind WaveStream.*touched while paged out");
}

}  // namespace

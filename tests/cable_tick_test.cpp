// The tick on the virtual clock: frames per cycle from elapsed time and clock correction, late
// ticks cut into chunks, overlapping ticks on two processors, the data-path hold, the timer's
// life and the timer-resolution request.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "tests/support/audio_model.h"
#include "tests/support/cable_fixture.h"
#include "tests/support/virtual_clock_test.h"

using namespace testsupport;

namespace {

using Tick = VirtualClockTest;

// Frames a capture stream in the cable's own format has been credited with; its position
// follows the cable clock whether or not it has room.
ULONGLONG Frames(CableRig& rig, TestStream* s) { return rig.Position(s) / s->path.format.Format.nBlockAlign; }

struct TimingRow {
    const char* label;
    ULONG rate;
    ULONG clockCorrection;
    ULONGLONG cycle100ns;  // time from the timer start to the (possibly late) first tick
    ULONGLONG frames;
};

TEST_F(Tick, FramesPerCycleFollowElapsedTimeAndClockCorrectionRoundedToNearest) {
    const TimingRow rows[] = {
        {"48 kHz, 7.0000 ms", 48000, 0x10000, 70000, 336},
        {"48 kHz, 7.0100 ms (336.48)", 48000, 0x10000, 70100, 336},
        {"48 kHz, 7.0105 ms (336.504)", 48000, 0x10000, 70105, 337},
        {"44.1 kHz, 7 ms (308.7)", 44100, 0x10000, 70000, 309},
        {"48 kHz x 1.03125, 7 ms (346.5)", 48000, 0x10800, 70000, 347},
        {"48 kHz x 0xFD71, 7 ms", 48000, 0xFD71, 70000, 333},
        {"48 kHz, 100 ms late tick", 48000, 0x10000, 1000000, 4800},
    };
    for (const TimingRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        SetClockCorrection(&rig.bus(), row.clockCorrection);
        TestStream* capture = rig.Open(true, Pcm(row.rate, 16, 2));
        ASSERT_NE(capture, nullptr);
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        // The first expiry is due one period (7 ms) after the start; a longer cycle is a late tick.
        if (row.cycle100ns > sim::Ms(7)) sim::Stall(row.cycle100ns);
        sim::Advance(row.cycle100ns > sim::Ms(7) ? 0 : row.cycle100ns);
        EXPECT_EQ(rig.port->NotifyCount(), 1u);
        EXPECT_EQ(Frames(rig, capture), row.frames);
    }
}

TEST_F(Tick, NoTickBeforeOnePeriodAndOneCycleWhenThePeriodEnds) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    sim::Advance(sim::Ms(7) - 1);
    EXPECT_EQ(rig.port->NotifyCount(), 0u);
    EXPECT_EQ(Frames(rig, capture), 0u);
    sim::Advance(1);
    EXPECT_EQ(rig.port->NotifyCount(), 1u);
    EXPECT_EQ(Frames(rig, capture), 336u);
    sim::Advance(sim::Ms(70));
    EXPECT_EQ(rig.port->NotifyCount(), 11u);
    EXPECT_EQ(Frames(rig, capture), 11u * 336u);
}

TEST_F(Tick, LateTickIsMovedInChunksOfTheMixBufferWithNothingLostOrRepeated) {
    CableRig rig;
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    TestStream* render = rig.Open(false, f);
    TestStream* capture = rig.Open(true, f);
    const model::Layout l = model::LayoutOf(f);
    const std::vector<uint8_t> signal = model::Ramp(l, 4800, 7);
    render->port->SetMappingCut(sim::MappingCut::Fixed(4000));
    render->port->SubmitBuffer(signal.data(), (ULONG)signal.size());
    capture->port->SetMappingCut(sim::MappingCut::Fixed(4000));
    capture->port->SubmitBuffer((ULONG)signal.size(), 0xEE);
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.bus().mixBufferSize, 960u * 4);  // 20 ms: the 100 ms tick takes five chunks

    sim::Stall(sim::Ms(100));
    sim::Advance(0);
    EXPECT_EQ(rig.port->NotifyCount(), 1u);
    EXPECT_EQ(Frames(rig, capture), 4800u);
    EXPECT_EQ(Frames(rig, render), 4800u);
    // Every chunk, the last one included, reaches the client in the tick that moved it.
    auto done = capture->port->Completed();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, signal);
}

TEST_F(Tick, OverlappingTickOnTheOtherProcessorBecomesOneMoreCycleOfOnlyTheNewTime) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    int notifies = 0;
    ULONGLONG framesAtFirstNotify = 0;
    rig.port->SetNotifyHook([&](PSERVICEGROUP) {
        if (++notifies != 1) return;
        framesAtFirstNotify = Frames(rig, capture);
        // Inside the first cycle's body: the next expiry queues the DPC again and it runs on
        // processor 1, where it only counts itself in.
        sim::Advance(sim::Ms(3));
        EXPECT_EQ(sim::DpcRunCount(1), 1u);
        EXPECT_EQ(Frames(rig, capture), framesAtFirstNotify) << "the second processor must not run the body";
    });
    sim::Stall(sim::Ms(11));  // first tick 4 ms late, at 11 ms; the next expiry is due at 14 ms
    sim::Advance(0);
    EXPECT_EQ(framesAtFirstNotify, 528u);  // 11 ms
    EXPECT_EQ(notifies, 2);               // exactly one extra cycle
    EXPECT_EQ(Frames(rig, capture), 528u + 144u) << "the extra cycle moves the 3 ms since the first read the clock";
    EXPECT_EQ(rig.bus().tickBusy, 0);
}

TEST_F(Tick, HoldDataPathReturnsOnlyAfterTheTickInsideItsBodyHasFinished) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    std::atomic<bool> held{false};
    std::atomic<bool> tickEnded{false};
    std::thread control;
    rig.port->SetNotifyHook([&](PSERVICEGROUP) {
        ULONGLONG spinsBefore = sim::SpinWaitCount();
        control = std::thread([&] {
            HoldDataPath(&rig.bus());
            held = true;
            EXPECT_TRUE(tickEnded.load()) << "the hold was granted while a tick was in its body";
            ReleaseDataPath(&rig.bus());
        });
        // Wait until the control thread spins on the busy count (bounded, so a broken hold
        // fails instead of hanging).
        for (int i = 0; i < 2000000 && sim::SpinWaitCount() < spinsBefore + 10; ++i) std::this_thread::yield();
        EXPECT_FALSE(held.load());
        tickEnded = true;
    });
    sim::Advance(sim::Ms(7));
    control.join();
    EXPECT_TRUE(held.load());
}

TEST_F(Tick, TimerRunsExactlyWhileAStreamIsAttached) {
    CableRig rig;
    TestStream* a = rig.Open(true, Pcm(48000, 16, 2));
    TestStream* b = rig.Open(false, Pcm(48000, 16, 2));
    EXPECT_FALSE(sim::IsTimerSet(&rig.bus().tickTimer)) << "an open but stopped stream runs no timer";
    ASSERT_EQ(rig.SetState(a, KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(b, KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(rig.bus().runningStreams, 2);
    EXPECT_TRUE(sim::IsTimerSet(&rig.bus().tickTimer));
    rig.SetState(a, KSSTATE_STOP);
    EXPECT_TRUE(sim::IsTimerSet(&rig.bus().tickTimer));
    rig.SetState(b, KSSTATE_STOP);
    EXPECT_FALSE(sim::IsTimerSet(&rig.bus().tickTimer));
    EXPECT_EQ(rig.bus().runningStreams, 0);
    EXPECT_EQ(rig.bus().mixBufferUsers, 0u);
    EXPECT_EQ(rig.bus().cableFormat.Format.wFormatTag, 0);
}

TEST_F(Tick, TickQueuedBeforeTheLastDetachOnlyNotifies) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    sim::Stall(sim::Ms(7));
    // The expiry is overdue but has not run; the stream leaves, then the late tick arrives.
    ASSERT_EQ(KeInsertQueueDpc(&rig.bus().tickDpc, nullptr, nullptr), TRUE);
    rig.SetState(capture, KSSTATE_STOP);
    sim::Advance(0);
    EXPECT_EQ(rig.port->NotifyCount(), 1u);
    EXPECT_EQ(rig.Position(capture), 0u);
}

TEST_F(Tick, TimerResolutionFollowsTheExistenceOfStreams) {
    const struct {
        ULONG msPerInterrupt;
        ULONG resolution;
    } rows[] = {{1, 10000}, {2, 10000}, {7, 30000}, {20, 100000}};
    for (auto row : rows) {
        SCOPED_TRACE(row.msPerInterrupt);
        sim::ClearTimerResolutionCalls();
        CableRig rig;
        rig.bus().msPerInterrupt = row.msPerInterrupt;
        TestStream* a = rig.Open(false, Pcm(48000, 16, 2));
        TestStream* b = rig.Open(true, Pcm(48000, 16, 2));
        auto calls = sim::TimerResolutionCalls();
        ASSERT_EQ(calls.size(), 1u) << "only the first stream asks";
        EXPECT_EQ(calls[0].desiredTime100ns, row.resolution);
        EXPECT_TRUE(calls[0].set);
        rig.Close(a);
        EXPECT_EQ(sim::TimerResolutionCalls().size(), 1u) << "closing one of two gives nothing back";
        rig.Close(b);
        calls = sim::TimerResolutionCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].desiredTime100ns, 0u);
        EXPECT_FALSE(calls[1].set);
    }
}

TEST_F(Tick, TimerPeriodComesFromMsPerInterruptAtStart) {
    CableRig rig;
    rig.bus().msPerInterrupt = 20;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    rig.bus().msPerInterrupt = 1;  // takes effect at the next start only
    sim::Advance(sim::Ms(19));
    EXPECT_EQ(rig.port->NotifyCount(), 0u);
    sim::Advance(sim::Ms(1));
    EXPECT_EQ(rig.port->NotifyCount(), 1u);
    EXPECT_EQ(Frames(rig, capture), 960u);
}

}  // namespace

// ---- The cable's rate over long runs -----------------------------------------------------

// Over any run the cable moves its nominal rate times its correction, within one frame,
// whatever the tick period: the fraction of a frame a tick cannot move is carried, not lost.
// Rounding each tick on its own would run a 44.1 kHz cable with 7 ms ticks at 44,142.9 Hz and
// leave a 200 Hz cable with 1 or 2 ms ticks standing still.
TEST_F(Tick, OverLongRunsTheCableMovesItsRateTimesItsCorrectionWithinOneFrame) {
    const struct {
        const char* label;
        ULONG rate;
        ULONG msPerInterrupt;
        ULONG clockCorrection;
    } rows[] = {
        {"44.1 kHz, 7 ms", 44100, 7, 0x10000},
        {"200 Hz, 1 ms", 200, 1, 0x10000},
        {"200 Hz, 2 ms", 200, 2, 0x10000},
        {"200 Hz, 3 ms", 200, 3, 0x10000},
        {"48 kHz x 0xFD71, 7 ms", 48000, 7, 0xFD71},
        {"11.025 kHz x 1.1, 20 ms", 11025, 20, 0x11999},
        {"1 MHz x 0.9, 1 ms", 1000000, 1, 0xE666},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        rig.bus().msPerInterrupt = row.msPerInterrupt;
        SetClockCorrection(&rig.bus(), row.clockCorrection);
        TestStream* capture = rig.Open(true, Pcm(row.rate, 16, 1));
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        const ULONG ticks = 2000;
        for (ULONG t = 1; t <= ticks; ++t) {
            sim::Advance(sim::Ms(row.msPerInterrupt));
            if (t % 250 != 0) continue;
            // Exact frames after t ticks: rate * correction / 65536 * t * period.
            const double exact = (double)row.rate * row.clockCorrection / 65536.0 * t * row.msPerInterrupt / 1000.0;
            const double moved = (double)Frames(rig, capture);
            ASSERT_LE(std::abs(moved - exact), 1.0) << "after " << t << " ticks";
        }
    }
}

// The carry starts afresh with every start of the timer, so the first tick after a start
// rounds to the nearest frame whatever the previous run left: 308.7 frames are 309.
TEST_F(Tick, TheCarriedFractionStartsAfreshWhenTheTimerStarts) {
    CableRig rig;
    TestStream* capture = rig.Open(true, Pcm(44100, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    sim::Advance(sim::Ms(7));
    ASSERT_EQ(Frames(rig, capture), 309u);  // 0.2 of a frame behind the clock is carried
    ASSERT_EQ(rig.SetState(capture, KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    sim::Advance(sim::Ms(7));
    EXPECT_EQ(Frames(rig, capture), 309u) << "308.7 + the old run's carry would round down";
}

// Interrupt time runs on through sleep and debugger breaks. A gap above one second is not
// audio that was due: the tick moves one ordinary period and the clock goes on from there,
// instead of hours of chunks at dispatch level. One second itself is still a late tick.
TEST_F(Tick, AGapAboveOneSecondMovesOnePeriodAndTheClockGoesOnFromThere) {
    const struct {
        const char* label;
        ULONGLONG gap100ns;
        ULONGLONG framesOfTheLateTick;
    } rows[] = {
        {"one second: a late tick", sim::Ms(1000), 48000},
        {"just over a second", sim::Ms(1000) + 1, 336},
        {"two hours asleep", sim::Ms(2ull * 3600 * 1000), 336},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableRig rig;
        TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
        ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
        sim::Stall(row.gap100ns);
        sim::Advance(0);
        EXPECT_EQ(rig.port->NotifyCount(), 1u);
        EXPECT_EQ(Frames(rig, capture), row.framesOfTheLateTick);
        // From there the cable runs on the clock as before: the frames of the following ticks
        // are the time since the late one, rounded to the nearest frame.
        const ULONGLONG lateTickTime = rig.bus().lastTickTime;
        sim::Advance(sim::Ms(100));
        const ULONGLONG since = rig.bus().lastTickTime - lateTickTime;
        ASSERT_GE(since, sim::Ms(93));
        EXPECT_EQ(Frames(rig, capture), row.framesOfTheLateTick + (since * 48000 + 5000000) / 10000000);
    }
}

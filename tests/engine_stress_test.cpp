// The engine on the real clock: both DPC processors ticking while a control thread opens,
// attaches, detaches, re-formats and closes streams, revokes mappings and feeds buffers.
// Run under ThreadSanitizer in CI; the harness fails the test on any verifier report or leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "platform/sim_clock.h"
#include "tests/support/cable_fixture.h"

using namespace testsupport;

namespace {

// A single control thread makes random calls for two seconds while the simulated DPCs tick on
// their own, and a poller thread reads the interrupt time.
TEST(EngineStress, ControlPathsRaceTheTicksOnBothProcessorsWithoutHarm) {
    // The real clock makes the ticks run concurrently with this thread. The virtual clock is
    // restored at the end so later tests are unaffected.
    sim::UseRealClock();
    {
        CableRig rig;
        rig.bus().msPerInterrupt = 1;
        const WAVEFORMATEXTENSIBLE formats[] = {Pcm(48000, 16, 2), Pcm(44100, 16, 2), Pcm(32000, 24, 1),
                                                Pcm(96000, 32, 2), Pcm(8000, 8, 1), Pcm(48000, 16, 6)};
        // The fixed seed repeats the same sequence of actions, though not the same thread
        // interleaving.
        std::mt19937 random(20261213);
        auto pick = [&](size_t n) { return (size_t)(random() % n); };
        std::vector<TestStream*> open;
        std::atomic<bool> stop{false};
        // A second reader of positions, as the audio stack polls them.
        std::thread poller([&] {
            while (!stop.load()) {
                ULONGLONG sum = 0;
                for (int i = 0; i < 100; ++i) sum += KeQueryInterruptTime();
                (void)sum;
                std::this_thread::yield();
            }
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        ULONG operations = 0;
        while (std::chrono::steady_clock::now() < end) {
            ++operations;
            size_t action = pick(8);
            // With fewer than two streams open, the loop always opens one. Every other action
            // therefore finds s non-null, even after case 7 closes a stream.
            if (open.size() < 2) action = 0;
            TestStream* s = open.empty() ? nullptr : open[pick(open.size())];
            switch (action) {
                case 0:
                    // At most eight streams stay open; a null result from Open is dropped.
                    if (open.size() < 8)
                        if (TestStream* n = rig.Open(pick(2) == 0, formats[pick(6)])) open.push_back(n);
                    break;
                case 1: {
                    static const KSSTATE states[] = {KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN};
                    rig.SetState(s, states[pick(4)]);
                    break;
                }
                case 2:
                    // ChangeActiveFormat is called while holding the cable's mutex.
                    rig.cable->mutex.Acquire();
                    ChangeActiveFormat(&s->path, formats[pick(6)]);
                    rig.cable->mutex.Release();
                    break;
                case 3:
                case 4: {
                    s->port->SetMappingCut(pick(2) ? sim::MappingCut::Random(1, 3000, random())
                                                   : sim::MappingCut::Fixed(1 + (ULONG)pick(2000)));
                    std::vector<UCHAR> data(500 + pick(20000), (UCHAR)random());
                    s->port->SubmitBuffer(data.data(), (ULONG)data.size());
                    break;
                }
                case 5:
                    s->port->RevokeOutstanding();
                    break;
                case 6:
                    // The correction is drawn from 0xE4FE up to, but not including, 0x11AC0.
                    SetClockCorrection(&rig.bus(), 0xE4FE + (ULONG)pick(0x11AC0 - 0xE4FE));
                    break;
                case 7:
                    rig.Close(s);
                    open.erase(std::find(open.begin(), open.end(), s));
                    break;
            }
            // Picks again because case 7 may have just closed s, so the position is read only from
            // a stream that is still open.
            s = open.empty() ? nullptr : open[pick(open.size())];
            if (s) rig.Position(s);
            if (pick(4) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The poller is stopped and joined before the checks and before the rig is destroyed.
        stop = true;
        poller.join();
        EXPECT_GT(operations, 100u);
        EXPECT_GT(sim::DpcRunCount(0) + sim::DpcRunCount(1), 100u) << "the ticks must have run meanwhile";
        for (TestStream* s : open) rig.Close(s);
        // After every remaining stream is closed, neither the running-stream count nor the mix
        // buffer's user count may be left above zero.
        EXPECT_EQ(rig.bus().runningStreams, 0);
        EXPECT_EQ(rig.bus().mixBufferUsers, 0u);
    }
    sim::UseVirtualClock();
}

}  // namespace

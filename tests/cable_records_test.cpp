// The records every per-cable path reaches: the topology line (fresh state, look-up by line
// type, the tick's lock-free read of a consistent gain), the adapter, the cable and the
// reference-counted base they and the miniports are built on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "driver/adapter.h"
#include "driver/cable.h"
#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "support/pool.h"
#include "tests/support/cable_fixture.h"
#include "tests/support/probe_double.h"
#include "topology/topology_line.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

using namespace testsupport;

namespace {

bool Same(const GainRatio& a, const GainRatio& b) { return a.numerator == b.numerator && a.denominator == b.denominator; }

// ---- TopologyLine --------------------------------------------------------------------------

TEST(TopologyLine, FreshOutputLineIsUnityUnmutedAtZeroDecibels) {
    TopologyMiniport* topology = PoolNew<TopologyMiniport>(nullptr, 0u, nullptr, nullptr);
    ASSERT_NE(topology, nullptr);
    ASSERT_EQ(topology->AllocateLines(1), STATUS_SUCCESS);
    ASSERT_EQ(topology->lineCount, 1u);
    const TopologyLine& line = topology->lines[0];
    EXPECT_EQ(line.lineType, (ULONG)kLineOutput);
    EXPECT_STREQ(line.lineName, "LineOut");
    EXPECT_TRUE(IsEqualGUIDAligned(line.nameGuid, GUID_NULL));
    for (ULONG i = 0; i < 8; ++i) {
        SCOPED_TRACE("channel " + std::to_string(i));
        EXPECT_EQ(line.level[i], 0);
        EXPECT_EQ(line.ratio[i].numerator, 1);
        EXPECT_EQ(line.ratio[i].denominator, 1);
        EXPECT_EQ(line.mute[i], 0);
        GainRatio ratio{-7, -7};
        UCHAR mute = 0xEE;
        ReadLineGain(&line, i, &ratio, &mute);
        EXPECT_TRUE(Same(ratio, GainRatio{1, 1}));
        EXPECT_EQ(mute, 0);
    }
    topology->NonDelegatingRelease();
}

TEST(TopologyLine, AllocateLinesReplacesTheArrayAndKeepsItOnFailure) {
    TopologyMiniport* topology = PoolNew<TopologyMiniport>(nullptr, 0u, nullptr, nullptr);
    ASSERT_NE(topology, nullptr);
    ASSERT_EQ(topology->AllocateLines(4), STATUS_SUCCESS);
    TopologyLine* four = topology->lines;
    EXPECT_EQ(topology->lineCount, 4u);
    // Entries past the output line come zeroed, for the filter description to fill in.
    EXPECT_EQ(four[3].lineType, 0u);
    EXPECT_EQ(four[3].lineName, nullptr);

    sim::FailNthAllocation(1);
    EXPECT_EQ(topology->AllocateLines(2), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(topology->lines, four);
    EXPECT_EQ(topology->lineCount, 4u);

    ASSERT_EQ(topology->AllocateLines(2), STATUS_SUCCESS);  // the old array is freed
    EXPECT_EQ(topology->lineCount, 2u);
    EXPECT_STREQ(topology->lines[0].lineName, "LineOut");

    // No array without its output line: zero lines are refused and nothing changes.
    TopologyLine* two = topology->lines;
    EXPECT_EQ(topology->AllocateLines(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(topology->lines, two);
    EXPECT_EQ(topology->lineCount, 2u);
    topology->NonDelegatingRelease();
}

// The tick reads the output line through the mix bus; a new line array reaches the bus before
// the old one is freed, so a running tick never reads freed lines (the sanitizer build
// reports the read otherwise).
TEST(TopologyLine, ANewLineArrayReachesTheMixBusBeforeTheOldOneIsFreed) {
    sim::UseVirtualClock();
    CableRig rig;
    rig.bus().volumeControl = 1;
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(rig.topology->AllocateLines(3), STATUS_SUCCESS);
    EXPECT_EQ(rig.bus().lines, rig.topology->lines);
    EXPECT_EQ(rig.bus().lineCount, 3u);
    sim::Advance(sim::Ms(7));
    EXPECT_EQ(rig.Position(capture), 336u * 4);
}

struct FindRow {
    const char* label;
    ULONG count;     // lines searched, from the front of {output, mic, line in, mic}
    ULONG lineType;
    int expected;    // entry index, or -1 for none
};

TEST(TopologyLine, FindLineReturnsTheFirstEntryOfTheTypeWithinTheCount) {
    TopologyLine lines[4];
    std::memset(lines, 0, sizeof lines);
    InitTopologyLine(&lines[0], kLineOutput, 0, 0, 1, "LineOut");
    InitTopologyLine(&lines[1], kLineMicrophone, 2, 2, 3, "MicIn");
    InitTopologyLine(&lines[2], kLineInput, 3, 4, 5, "LineIn");
    InitTopologyLine(&lines[3], kLineMicrophone, 4, 6, 7, "MicIn");
    const FindRow rows[] = {
        {"output line is entry 0", 4, kLineOutput, 0},
        {"output line on a one-line topology", 1, kLineOutput, 0},
        {"first of two microphone lines", 4, kLineMicrophone, 1},
        {"line input", 4, kLineInput, 2},
        {"no S/PDIF line", 4, kLineSpdifInput, -1},
        {"S/PDIF on a one-line topology", 1, kLineSpdifInput, -1},
        {"an entry past the count is not searched", 1, kLineMicrophone, -1},
    };
    for (const FindRow& row : rows) {
        SCOPED_TRACE(row.label);
        TopologyLine* found = FindLine(lines, row.count, row.lineType);
        EXPECT_EQ(found, row.expected < 0 ? nullptr : &lines[row.expected]);
    }
}

TEST(TopologyLine, VolumeAndMuteWrittenUnderTheCableLockReadBackPerChannel) {
    CableRig rig;
    TopologyLine& line = rig.outputLine();
    rig.cable->spinLock.Acquire();
    SetLineVolume(&line, 2, -393216, GainRatio{16384, 32720});
    SetLineMute(&line, 5, 1);
    SetLineVolume(&line, 7, (LONG)0x80000000, GainRatio{0, 1});
    rig.cable->spinLock.Release();

    for (ULONG i = 0; i < 8; ++i) {
        SCOPED_TRACE("channel " + std::to_string(i));
        GainRatio ratio;
        UCHAR mute;
        ReadLineGain(&line, i, &ratio, &mute);
        GainRatio expectedRatio = i == 2 ? GainRatio{16384, 32720} : i == 7 ? GainRatio{0, 1} : GainRatio{1, 1};
        LONG expectedLevel = i == 2 ? -393216 : i == 7 ? (LONG)0x80000000 : 0;
        EXPECT_TRUE(Same(ratio, expectedRatio)) << ratio.numerator << "/" << ratio.denominator;
        EXPECT_EQ(mute, i == 5 ? 1 : 0);
        EXPECT_EQ(line.level[i], expectedLevel);
    }

    rig.cable->spinLock.Acquire();
    SetLineMute(&line, 5, 0);
    rig.cable->spinLock.Release();
    GainRatio ratio;
    UCHAR mute;
    ReadLineGain(&line, 5, &ratio, &mute);
    EXPECT_EQ(mute, 0);
}

TEST(TopologyLine, TickReadOnAnotherProcessorNeverSeesHalfAWrittenRatio) {
    CableRig rig;
    TopologyLine& line = rig.outputLine();
    // A torn read of these would be 1/1666303410 or 16384/1.
    const GainRatio loud{1, 1}, quiet{16384, 1666303410};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (ULONG i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            bool odd = (i & 1) != 0;
            rig.cable->spinLock.Acquire();
            SetLineVolume(&line, 0, odd ? -2147483647 : 0, odd ? quiet : loud);
            SetLineMute(&line, 0, odd ? 1 : 0);
            rig.cable->spinLock.Release();
        }
    });

    // Read until the writer has changed the ratio under us often enough; a mixed pair ends it.
    ULONG changes = 0, torn = 0;
    GainRatio previous = loud;
    while (changes < 500 && torn == 0) {
        GainRatio ratio;
        UCHAR mute;
        ReadLineGain(&line, 0, &ratio, &mute);
        if (!Same(ratio, loud) && !Same(ratio, quiet)) {
            ++torn;
            ADD_FAILURE() << "mixed ratio " << ratio.numerator << "/" << ratio.denominator;
        }
        EXPECT_LE(mute, 1);
        if (!Same(ratio, previous)) ++changes;
        previous = ratio;
    }
    stop.store(true, std::memory_order_relaxed);
    writer.join();
}

// ---- Adapter -------------------------------------------------------------------------------

TEST(Adapter, ConstructedWithOneReferenceAtFullPowerAndNothingInIt) {
    ULONG blocks = sim::PoolLiveBlocks();
    Adapter* adapter = PoolNew<Adapter>(nullptr);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->ReferenceCount(), 1);
    ASSERT_NE(adapter->OuterUnknown(), nullptr);
    adapter->OuterUnknown()->AddRef();
    EXPECT_EQ(adapter->ReferenceCount(), 2) << "without an outer unknown the adapter answers for itself";
    adapter->OuterUnknown()->Release();
    EXPECT_EQ(adapter->deviceObject, nullptr);
    EXPECT_EQ(adapter->resourceList, nullptr);
    EXPECT_EQ(adapter->powerState, PowerDeviceD0);
    EXPECT_EQ(adapter->cables.Items().count, 0u);
    EXPECT_EQ(adapter->cables.Items().head, nullptr);
    EXPECT_EQ(adapter->openStreamCount, 0);
    adapter->NonDelegatingRelease();
    EXPECT_EQ(sim::PoolLiveBlocks(), blocks);
}

// ---- Cable ---------------------------------------------------------------------------------

TEST(Cable, HoldsAnAdapterReferenceForItsLifeAndStartsWithoutMiniports) {
    Adapter* adapter = PoolNew<Adapter>(nullptr);
    ASSERT_NE(adapter, nullptr);
    Cable* cable = PoolNew<Cable>(5u, adapter);
    ASSERT_NE(cable, nullptr);
    EXPECT_EQ(adapter->ReferenceCount(), 2);
    EXPECT_EQ(cable->adapter, adapter);
    EXPECT_EQ(cable->index, 5u);
    EXPECT_EQ(cable->maxInstances, 20u);
    EXPECT_EQ(cable->wave, nullptr);
    EXPECT_EQ(cable->topology, nullptr);
    EXPECT_EQ(cable->prev, nullptr);
    EXPECT_EQ(cable->next, nullptr);
    cable->mutex.Acquire();
    cable->spinLock.Acquire();
    cable->spinLock.Release();
    cable->mutex.Release();

    // Destroyed before it started: only the adapter reference goes.
    PoolDelete(cable);
    EXPECT_EQ(adapter->ReferenceCount(), 1);
    adapter->NonDelegatingRelease();
}

TEST(Cable, MiniportsThatOutliveTheCableLoseTheirBackPointer) {
    Adapter* adapter = PoolNew<Adapter>(nullptr);
    ASSERT_NE(adapter, nullptr);
    Cable* cable = PoolNew<Cable>(0u, adapter);
    ASSERT_NE(cable, nullptr);
    WaveMiniport* wave = PoolNew<WaveMiniport>(nullptr, &cable->spinLock, &cable->mutex, cable->index);
    TopologyMiniport* topology = PoolNew<TopologyMiniport>(cable, 0u, &cable->spinLock, &cable->mutex);
    ASSERT_NE(wave, nullptr);
    ASSERT_NE(topology, nullptr);
    cable->wave = wave, wave->cable = cable;
    cable->topology = topology, topology->cable = cable;
    // Their ports still hold them.
    wave->NonDelegatingAddRef();
    topology->NonDelegatingAddRef();

    PoolDelete(cable);
    EXPECT_EQ(wave->cable, nullptr);
    EXPECT_EQ(topology->cable, nullptr);
    EXPECT_EQ(wave->ReferenceCount(), 1);
    EXPECT_EQ(topology->ReferenceCount(), 1);
    EXPECT_EQ(adapter->ReferenceCount(), 1);
    wave->NonDelegatingRelease();
    topology->NonDelegatingRelease();
    adapter->NonDelegatingRelease();
}

// A wave miniport whose port still holds it outlives its cable; it must then answer every
// call without touching the cable's freed locks or the topology's lines: no stream admitted
// or attached, no tick moving audio, streams of before still closing cleanly.
TEST(Cable, AWaveMiniportThatOutlivesItsCableTouchesNothingOfIt) {
    sim::UseVirtualClock();
    auto rig = std::make_unique<CableRig>();
    CableBus* bus = &rig->bus();
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    TestStream* before = rig->Open(false, f);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(rig->SetState(before, KSSTATE_PAUSE), STATUS_SUCCESS);
    WaveMiniport* wave = rig->wave;
    TopologyMiniport* topology = rig->topology;
    wave->NonDelegatingAddRef();  // its port still holds it
    topology->NonDelegatingAddRef();

    PoolDelete(rig->cable);
    rig->cable = nullptr;
    EXPECT_EQ(bus->lines, nullptr);
    EXPECT_FALSE(sim::IsTimerSet(&bus->tickTimer)) << "no tick runs for a cable that is gone";

    // Every path that takes the cable's locks now takes the record's own.
    HoldDataPath(bus);
    ReleaseDataPath(bus);
    {
        TestStream late(bus, false);
        bus->cableMutex->Acquire();
        EXPECT_EQ(SetStreamFormat(&late.path, f), STATUS_INVALID_DEVICE_STATE);
        bus->cableMutex->Release();
    }
    // The stream of before can neither start again nor take a new format, and still closes.
    bus->cableMutex->Acquire();
    EXPECT_FALSE(NT_SUCCESS(ChangeActiveFormat(&before->path, Pcm(44100, 16, 2))));
    HoldDataPath(bus);
    DetachStream(&before->path);
    before->path.state = KSSTATE_STOP;
    ReleaseDataPath(bus);
    bus->cableMutex->Release();
    EXPECT_EQ(bus->runningStreams, 0);
    EXPECT_EQ(bus->mixBuffer, nullptr);
    before->port->RevokeOutstanding();
    ReleaseStreamSlot(bus, &before->path);
    ReturnAllMappings(&before->path);
    TickDpc(&bus->tickDpc, bus, nullptr, nullptr);  // a tick that was already on its way
    EXPECT_EQ(rig->port->NotifyCount(), 1u);

    // The topology that outlives the cable may still replace its lines; the bus no longer
    // reads them.
    ASSERT_EQ(topology->AllocateLines(2), STATUS_SUCCESS);
    EXPECT_EQ(bus->lines, nullptr);
    for (auto& s : rig->streams) s.reset();
    rig->streams.clear();
    rig->wave = nullptr;
    rig->topology = nullptr;
    wave->NonDelegatingRelease();
    topology->NonDelegatingRelease();
}

TEST(Cable, MiniportsHeldOnlyByTheCableGoWithIt) {
    ULONG blocks = sim::PoolLiveBlocks();
    Adapter* adapter = PoolNew<Adapter>(nullptr);
    ASSERT_NE(adapter, nullptr);
    Cable* cable = PoolNew<Cable>(0u, adapter);
    ASSERT_NE(cable, nullptr);
    cable->wave = PoolNew<WaveMiniport>(nullptr, &cable->spinLock, &cable->mutex, cable->index);
    cable->topology = PoolNew<TopologyMiniport>(cable, 0u, &cable->spinLock, &cable->mutex);
    ASSERT_NE(cable->wave, nullptr);
    ASSERT_NE(cable->topology, nullptr);
    ASSERT_EQ(cable->topology->AllocateLines(1), STATUS_SUCCESS);
    cable->wave->cable = cable;
    cable->topology->cable = cable;
    PoolDelete(cable);
    EXPECT_EQ(sim::PoolLiveBlocks(), blocks + 1);  // the adapter alone
    adapter->NonDelegatingRelease();
    EXPECT_EQ(sim::PoolLiveBlocks(), blocks);
}

// ---- Reference-counted base ----------------------------------------------------------------

TEST(Unknown, QueryInterfaceAnswersOnlyIUnknownWithAReferenceAdded) {
    int destroyed = 0;
    LONG countInDestructor = 0;
    Probe* probe = PoolNew<Probe>(nullptr, &destroyed, &countInDestructor);
    ASSERT_NE(probe, nullptr);

    struct QueryRow {
        const char* label;
        const GUID* id;
        NTSTATUS status;
        bool answered;
    };
    const QueryRow rows[] = {
        {"IID_IUnknown", &IID_IUnknown, STATUS_SUCCESS, true},
        {"IID_IPortWavePci", &IID_IPortWavePci, STATUS_INVALID_PARAMETER, false},
        {"IID_IServiceGroup", &IID_IServiceGroup, STATUS_INVALID_PARAMETER, false},
        {"GUID_NULL", &GUID_NULL, STATUS_INVALID_PARAMETER, false},
    };
    for (const QueryRow& row : rows) {
        SCOPED_TRACE(row.label);
        LONG before = probe->ReferenceCount();
        PVOID object = reinterpret_cast<PVOID>(0x1234);  // overwritten either way
        EXPECT_EQ(probe->NonDelegatingQueryInterface(*row.id, &object), row.status);
        if (row.answered) {
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(probe->ReferenceCount(), before + 1);
            static_cast<PUNKNOWN>(object)->Release();  // the answer is an IUnknown of the object
            EXPECT_EQ(probe->ReferenceCount(), before);
        } else {
            EXPECT_EQ(object, nullptr);
            EXPECT_EQ(probe->ReferenceCount(), before);
        }
    }

    EXPECT_EQ(destroyed, 0);
    probe->NonDelegatingRelease();
    EXPECT_EQ(destroyed, 1);
}

TEST(Unknown, LastReleaseDestroysOnceWithTheCountSetBackToOne) {
    ULONG blocks = sim::PoolLiveBlocks();
    int destroyed = 0;
    LONG countInDestructor = -1;
    Probe* probe = PoolNew<Probe>(nullptr, &destroyed, &countInDestructor);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->ReferenceCount(), 1);
    probe->NonDelegatingAddRef();
    probe->NonDelegatingAddRef();
    EXPECT_EQ(probe->ReferenceCount(), 3);
    probe->NonDelegatingRelease();
    probe->NonDelegatingRelease();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(sim::PoolLiveBlocks(), blocks + 1);
    probe->NonDelegatingRelease();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(countInDestructor, 1);
    EXPECT_EQ(sim::PoolLiveBlocks(), blocks);
}

// Without an outer unknown the object answers its IUnknown calls itself: a primary interface
// that forwards to OuterUnknown() reaches the object's own count.
TEST(Unknown, WithoutAnOuterUnknownTheObjectAnswersForItself) {
    int destroyed = 0;
    LONG countInDestructor = 0;
    Probe* probe = PoolNew<Probe>(nullptr, &destroyed, &countInDestructor);
    ASSERT_NE(probe, nullptr);
    PUNKNOWN outer = probe->OuterUnknown();
    ASSERT_NE(outer, nullptr);
    PVOID object = nullptr;
    EXPECT_EQ(outer->QueryInterface(IID_IUnknown, &object), STATUS_SUCCESS);
    EXPECT_EQ(probe->ReferenceCount(), 2);
    outer->Release();
    EXPECT_EQ(probe->ReferenceCount(), 1);
    outer->AddRef();
    EXPECT_EQ(probe->ReferenceCount(), 2);
    outer->Release();
    EXPECT_EQ(destroyed, 0);
    probe->NonDelegatingRelease();
    EXPECT_EQ(destroyed, 1);
}

// An aggregating object that only counts.
class CountingOuter final : public IUnknown {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++count; }
    ULONG STDMETHODCALLTYPE Release() override { return (ULONG)--count; }
    LONG count = 1;
};

TEST(Unknown, AnAggregatedObjectKeepsItsOuterUnknown) {
    int destroyed = 0;
    LONG countInDestructor = 0;
    CountingOuter outer;
    Probe* inner = PoolNew<Probe>(&outer, &destroyed, &countInDestructor);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->OuterUnknown(), static_cast<PUNKNOWN>(&outer));
    // Counting through the outer unknown counts the outer object, not the inner one.
    inner->OuterUnknown()->AddRef();
    EXPECT_EQ(outer.count, 2);
    EXPECT_EQ(inner->ReferenceCount(), 1);
    inner->OuterUnknown()->Release();
    EXPECT_EQ(outer.count, 1);
    // The inner object's own count still governs its life.
    inner->NonDelegatingRelease();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace

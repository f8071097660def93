// A cable assembled from its records for engine tests: adapter, cable, wave and topology
// miniports, the stand-in port and service group, and streams driven the way the wave
// stream object drives them (open, state steps, close).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/adapter.h"
#include "driver/cable.h"
#include "engine/stream_transfer.h"
#include "platform/port_class.h"
#include "platform/port_stream.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

namespace testsupport {

// One stream of the cable: the engine record plus the miniport-stream face the port calls.
class TestStream final : public IMiniportWavePciStream {
public:
    TestStream(CableBus* bus, bool capture);
    ~TestStream();

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONGLONG position) override;
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PKSALLOCATOR_FRAMING) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG revoked) override;
    VOID STDMETHODCALLTYPE MappingAvailable() override;
    VOID STDMETHODCALLTYPE Service() override {}

    sim::PortStream* port;  // the port's side, counted
    StreamPath path;
};

class CableRig {
public:
    // Virtual clock unless told otherwise. The cable starts with full-range limits in mode 0
    // unless the test changes bus() before the first stream.
    CableRig();
    ~CableRig();

    CableBus& bus() { return wave->bus; }
    TopologyLine& outputLine() { return topology->lines[0]; }

    // NewStream's part: admit the format, ask for timer resolution for the first stream, join
    // the list. Returns null (and nothing changed) when the format is refused.
    TestStream* Open(bool capture, const WAVEFORMATEXTENSIBLE& format, NTSTATUS* status = nullptr);
    // SetState's part: stop <-> acquire attaches and detaches; the state changes with the data
    // path held. Returns the attach status.
    NTSTATUS SetState(TestStream* stream, KSSTATE state);
    // Client stop and stream destruction: revoke, leave the list, free what is left.
    void Close(TestStream* stream);
    ULONGLONG Position(TestStream* stream);

    // The common shape of a data-path test: a render and a capture stream opened with their
    // formats, each lent the client buffers given (the render one the bytes to play, the
    // capture one empty buffers of the sizes given), both set running. Fails the calling test
    // through a verifier report when a stream is refused.
    struct Pair {
        TestStream* render;
        TestStream* capture;
    };
    Pair OpenRunningPair(const WAVEFORMATEXTENSIBLE& renderFormat, const std::vector<uint8_t>& play,
                         const WAVEFORMATEXTENSIBLE& captureFormat, const std::vector<ULONG>& captureBuffers);

    Adapter* adapter;
    Cable* cable;
    WaveMiniport* wave;
    TopologyMiniport* topology;
    sim::WavePciPort* port;
    sim::ServiceGroup* group;
    std::vector<std::unique_ptr<TestStream>> streams;
};

// Bytes the client got back in completed capture buffers, in buffer order.
std::vector<uint8_t> Captured(TestStream* s);

// A canonical PCM format.
WAVEFORMATEXTENSIBLE Pcm(ULONG rate, ULONG bits, ULONG channels, ULONG containerBytes = 0);

}  // namespace testsupport

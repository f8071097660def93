// A cable assembled from its records for engine tests.
#include "tests/support/cable_fixture.h"

#include <map>

#include "platform/sim_clock.h"
#include "platform/verifier.h"
#include "support/pool.h"

namespace testsupport {

TestStream::TestStream(CableBus* bus, bool capture)
    : port(sim::PortStream::Create()), path(bus, port, capture) {
    // Attaching routes the port's calls to this stream's GetPosition, RevokeMappings and
    // MappingAvailable.
    port->Attach(this);
}

TestStream::~TestStream() {
    // Detach comes before Release, so the port no longer calls a stream being destroyed.
    port->Detach();
    port->Release();
}

NTSTATUS TestStream::GetPosition(PULONGLONG position) {
    // Position is read under the path's lock, the same lock SetState holds when it zeroes
    // position.
    path.lock.Acquire();
    *position = path.position;
    path.lock.Release();
    return STATUS_SUCCESS;
}

NTSTATUS TestStream::RevokeMappings(PVOID firstTag, PVOID lastTag, PULONG revoked) {
    // Tags arrive as pointer-sized values and are narrowed back to ULONG for the engine.
    return ::RevokeMappings(&path, (ULONG)(ULONG_PTR)firstTag, (ULONG)(ULONG_PTR)lastTag, revoked);
}

VOID TestStream::MappingAvailable() { ::MappingAvailable(&path); }

// Records are built in dependency order: the cable takes the adapter, the miniports take the
// cable's locks and index, then the back links are filled in.
CableRig::CableRig() {
    adapter = PoolNew<Adapter>(nullptr);
    cable = PoolNew<Cable>(0, adapter);
    wave = PoolNew<WaveMiniport>(nullptr, &cable->spinLock, &cable->mutex, cable->index);
    topology = PoolNew<TopologyMiniport>(cable, cable->index, &cable->spinLock, &cable->mutex);
    cable->wave = wave;
    cable->topology = topology;
    wave->cable = cable;
    topology->cable = cable;
    // A constructor cannot return a status, so a failed allocation is reported through the
    // verifier.
    if (!NT_SUCCESS(topology->AllocateLines(1))) sim::VerifierFailure("test rig: no pool for the topology line");
    port = sim::WavePciPort::Create();
    group = sim::ServiceGroup::Create();
    bus().port = port;
    bus().serviceGroup = group;
    cable->LinkMiniports();
    bus().formatLimiting = kLimitFullRange;
}

CableRig::~CableRig() {
    // Open streams are closed before the cable is deleted. Null entries are streams Close has
    // already reset.
    for (auto& s : streams)
        if (s) Close(s.get());
    streams.clear();
    PoolDelete(cable);  // drops the miniports (the wave one cancels and flushes its timer)
    adapter->NonDelegatingRelease();
    group->Release();
    port->Release();
}

TestStream* CableRig::Open(bool capture, const WAVEFORMATEXTENSIBLE& format, NTSTATUS* status) {
    auto stream = std::make_unique<TestStream>(&bus(), capture);
    // Format admission, the timer request and joining the list run under the cable mutex. On
    // refusal only the format step runs, and the unique_ptr destroys the stream on return.
    cable->mutex.Acquire();
    NTSTATUS s = SetStreamFormat(&stream->path, format);
    if (NT_SUCCESS(s)) {
        RequestTimerResolution(&bus());
        JoinStreamList(&bus(), &stream->path);
        InterlockedIncrement(&adapter->openStreamCount);
    }
    cable->mutex.Release();
    if (status) *status = s;
    if (!NT_SUCCESS(s)) return nullptr;
    streams.push_back(std::move(stream));
    return streams.back().get();
}

NTSTATUS CableRig::SetState(TestStream* stream, KSSTATE state) {
    StreamPath& p = stream->path;
    NTSTATUS status = STATUS_SUCCESS;
    cable->mutex.Acquire();
    HoldDataPath(&bus());
    // Only transitions across stop attach or detach; pause to run changes the state alone. A
    // failed attach leaves the state as it was.
    if (p.state == KSSTATE_STOP && state != KSSTATE_STOP) status = AttachStream(&p);
    if (p.state != KSSTATE_STOP && state == KSSTATE_STOP) DetachStream(&p);
    if (NT_SUCCESS(status)) {
        p.lock.Acquire();
        p.state = state;
        // Stopping resets both the position and its accumulator.
        if (state == KSSTATE_STOP) p.position = p.positionAccumulator = 0;
        p.lock.Release();
    }
    ReleaseDataPath(&bus());
    cable->mutex.Release();
    return status;
}

void CableRig::Close(TestStream* stream) {
    // Stopping first detaches the stream before its mappings are revoked and its slot released.
    if (stream->path.state != KSSTATE_STOP) SetState(stream, KSSTATE_STOP);
    stream->port->RevokeOutstanding();
    ReleaseStreamSlot(&bus(), &stream->path);
    ReturnAllMappings(&stream->path);
    InterlockedDecrement(&adapter->openStreamCount);
    // The entry is reset rather than erased, so the destructor's loop over streams stays valid
    // while it calls Close.
    for (auto& s : streams)
        if (s.get() == stream) s.reset();
}

CableRig::Pair CableRig::OpenRunningPair(const WAVEFORMATEXTENSIBLE& renderFormat, const std::vector<uint8_t>& play,
                                         const WAVEFORMATEXTENSIBLE& captureFormat,
                                         const std::vector<ULONG>& captureBuffers) {
    // Both streams are opened before the check; a refused one is null.
    Pair pair{Open(false, renderFormat), Open(true, captureFormat)};
    if (pair.render == nullptr || pair.capture == nullptr) {
        sim::VerifierFailure("test rig: a stream of the pair was refused");
        return pair;
    }
    if (!play.empty()) pair.render->port->SubmitBuffer(play.data(), (ULONG)play.size());
    for (ULONG bytes : captureBuffers) pair.capture->port->SubmitBuffer(bytes, 0xEE);
    // Render starts first. Because of short-circuiting, capture is not started when render fails.
    if (!NT_SUCCESS(SetState(pair.render, KSSTATE_RUN)) || !NT_SUCCESS(SetState(pair.capture, KSSTATE_RUN)))
        sim::VerifierFailure("test rig: a stream of the pair did not start");
    return pair;
}

std::vector<uint8_t> Captured(TestStream* s) {
    // Buffers are keyed by id, so output follows id order rather than completion order, and a
    // repeated id keeps its last data.
    std::map<ULONG, std::vector<UCHAR>> byId;
    for (auto& b : s->port->Completed()) byId[b.id] = b.data;
    std::vector<uint8_t> out;
    for (auto& [id, data] : byId) out.insert(out.end(), data.begin(), data.end());
    return out;
}

ULONGLONG CableRig::Position(TestStream* stream) {
    ULONGLONG position;
    stream->GetPosition(&position);
    return position;
}

WAVEFORMATEXTENSIBLE Pcm(ULONG rate, ULONG bits, ULONG channels, ULONG containerBytes) {
    WAVEFORMATEXTENSIBLE f;
    BuildWaveFormat(&f, rate, bits, channels, containerBytes, 0xFFFFFFFF);
    return f;
}

}  // namespace testsupport

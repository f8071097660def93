// WaveStream: format, state machine, position and time, framing, mappings and stream properties.
#include "wave/wave_stream.h"

#include "support/pool.h"
#include "wave/wave_miniport.h"

namespace {

constexpr ULONGLONG kUnitsPerSecond = 10000000;  // 100 ns units
constexpr LONGLONG kLongLongMax = 0x7FFFFFFFFFFFFFFFll;

// The allocator framing the port is asked for: 8 frames of 15 ms each.
constexpr ULONG kFramingFrames = 8;
constexpr ULONG kFramingMs = 15;

}  // namespace

LONGLONG BytesToTime100ns(ULONGLONG bytes, ULONG blockAlign, ULONG rate) {
    // Whole seconds first, then the rest of a second with the one rounding, so that the product
    // with 10^7 is only ever taken of less than one second of bytes. blockAlign is at most
    // 65535 and rate at most kMaxRate, so bytesPerSecond * 10^7 stays below 2^63.
    ULONGLONG bytesPerSecond = (ULONGLONG)blockAlign * rate;
    if (bytesPerSecond == 0) return 0;
    ULONGLONG seconds = bytes / bytesPerSecond;
    ULONGLONG rest = bytes % bytesPerSecond;
    ULONGLONG fraction = (rest * kUnitsPerSecond + bytesPerSecond / 2) / bytesPerSecond;  // 0..10^7
    if (seconds > ((ULONGLONG)kLongLongMax - fraction) / kUnitsPerSecond) return kLongLongMax;
    return (LONGLONG)(seconds * kUnitsPerSecond + fraction);
}

WaveStream::WaveStream(PUNKNOWN outer, WaveMiniport* miniportIn, PPORTWAVEPCISTREAM portStream, bool capture)
    : Unknown(outer),
      miniport(miniportIn),
      adapter(miniportIn->adapter),
      openStreamCount(miniportIn->openStreamCount),
      joined(false),
      path(&miniportIn->bus, portStream, capture),
      timeBaseBytes(0),
      timeBase100ns(0) {
    miniport->AddRef();
    portStream->AddRef();
    if (adapter) adapter->AddRef();
    if (openStreamCount) InterlockedIncrement(openStreamCount);
}

WaveStream::~WaveStream() {
    PAGED_CODE();
    // Stopping from any state gives back everything the stream holds in the engine; the steps
    // in between would add nothing (and going down must not depend on an attach succeeding).
    SetState(KSSTATE_STOP);
    if (openStreamCount) InterlockedDecrement(openStreamCount);
    if (joined) ReleaseStreamSlot(&miniport->bus, &path);
    // Off the list, no tick can reach the stream. The port revokes before it lets a stream go,
    // but a mapping taken by a refill after the revoke (or used and not yet handed back) would
    // keep its client's buffer from ever completing: every record goes back.
    ReturnAllMappings(&path);
    path.portStream->Release();
    miniport->Release();
    if (adapter) adapter->Release();
}

NTSTATUS WaveStream::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUIDAligned(interfaceId, IID_IMiniportWavePciStream)) {
        *object = static_cast<PMINIPORTWAVEPCISTREAM>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return Unknown::NonDelegatingQueryInterface(interfaceId, object);
}

WaveStream* WaveStreamOfTarget(PUNKNOWN target) {
    if (target == nullptr) return nullptr;
    PMINIPORTWAVEPCISTREAM stream;
    if (!NT_SUCCESS(target->QueryInterface(IID_IMiniportWavePciStream, reinterpret_cast<PVOID*>(&stream)))) return nullptr;
    stream->Release();  // the port's reference keeps it
    return static_cast<WaveStream*>(stream);
}

VOID WaveStream::JoinCable() {
    RequestTimerResolution(&miniport->bus);
    JoinStreamList(&miniport->bus, &path);
    joined = true;
}

// ---- format ----

NTSTATUS WaveStream::SetFormat(PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    CableBus* bus = &miniport->bus;
    if (bus->cableGone) return STATUS_DEVICE_NOT_READY;
    WAVEFORMATEXTENSIBLE format;
    bus->cableMutex->Acquire();
    NTSTATUS status = ParseDataFormat(DataFormat, &format);
    if (NT_SUCCESS(status)) {
        TimeMark mark = MarkTimeBefore();
        // Whether the stream leaves the data path for the change is the engine's attach flag,
        // not the state: a stream that reached PAUSE straight from STOP was never attached.
        status = ChangeActiveFormat(&path, format);
        RebaseTimeAfter(mark);
    }
    bus->cableMutex->Release();
    return status;
}

// ---- state machine ----

NTSTATUS WaveStream::SetState(KSSTATE State) {
    PAGED_CODE();
    // Anything else is not a state; nothing is touched for it.
    if ((ULONG)State > (ULONG)KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    CableBus* bus = &miniport->bus;
    bus->cableMutex->Acquire();
    HoldDataPath(bus);
    path.lock.Acquire();
    NTSTATUS status = ChangeState(State);
    path.lock.Release();
    ReleaseDataPath(bus);
    bus->cableMutex->Release();
    return status;
}

// The engine resources (cable format, mix buffer, converter, work buffer, timer) are held from
// ACQUIRE up, and the stream holds them exactly while the engine's attach flag is set, so every
// attach meets exactly one detach whatever order the states come in:
//   - STOP gives them back from any state;
//   - ACQUIRE takes them when the stream lacks them, from any state; it never gives them back,
//     so RUN -> PAUSE -> ACQUIRE -> PAUSE -> RUN runs again on what it held;
//   - PAUSE changes nothing but the state (so PAUSE straight from STOP holds nothing);
//   - RUN needs them and a format, and takes nothing itself.
NTSTATUS WaveStream::ChangeState(KSSTATE newState) {
    KSSTATE current = path.state;
    if (newState == current) return STATUS_SUCCESS;
    if (miniport->CableGone() && newState > current) return STATUS_DEVICE_NOT_READY;
    switch (newState) {
        case KSSTATE_STOP:
            DetachStream(&path);  // nothing to give back when it is not attached
            path.position = path.positionAccumulator = 0;
            path.frameStageFill = path.frameStageDone = 0;
            path.workLength = path.workOffset = 0;
            timeBaseBytes = 0;
            timeBase100ns = 0;
            break;
        case KSSTATE_ACQUIRE:
            if (!path.attached) {
                NTSTATUS status = AttachStream(&path);
                // From STOP the stream stays stopped and holds nothing. Coming down it goes to
                // ACQUIRE all the same: a step down must not fail (closing a pin depends on it),
                // and a stream still without its resources says so when asked to run.
                if (!NT_SUCCESS(status) && current == KSSTATE_STOP) return status;
            }
            break;
        case KSSTATE_PAUSE:
            break;
        case KSSTATE_RUN:
            if (path.format.Format.wFormatTag == 0 || !path.attached) return STATUS_INSUFFICIENT_RESOURCES;
            break;
    }
    path.state = newState;
    return STATUS_SUCCESS;
}

// ---- position and time ----

NTSTATUS WaveStream::GetPosition(PULONGLONG Position) {
    path.lock.Acquire();
    *Position = path.position;
    path.lock.Release();
    return STATUS_SUCCESS;
}

LONGLONG WaveStream::PositionToTime(LONGLONG bytes) {
    const WAVEFORMATEX& format = path.format.Format;
    if (path.format.Format.wFormatTag == 0) return timeBase100ns;  // no format: the time stands
    LONGLONG base = (LONGLONG)timeBaseBytes;
    if (bytes >= base) {
        LONGLONG after = BytesToTime100ns((ULONGLONG)(bytes - base), format.nBlockAlign, format.nSamplesPerSec);
        return after > kLongLongMax - timeBase100ns ? kLongLongMax : timeBase100ns + after;
    }
    // A position from before the last change of rate: counted back at the rate in force now.
    return timeBase100ns - BytesToTime100ns((ULONGLONG)(base - bytes), format.nBlockAlign, format.nSamplesPerSec);
}

NTSTATUS WaveStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    path.lock.Acquire();
    *PhysicalPosition = PositionToTime(*PhysicalPosition);
    path.lock.Release();
    return STATUS_SUCCESS;
}

WaveStream::TimeMark WaveStream::MarkTimeBefore() {
    path.lock.Acquire();
    TimeMark mark{path.format.Format.nBlockAlign, path.format.Format.nSamplesPerSec, path.position,
                  PositionToTime((LONGLONG)path.position)};
    if (path.format.Format.wFormatTag == 0) mark.blockAlign = mark.rate = 0;
    path.lock.Release();
    return mark;
}

VOID WaveStream::RebaseTimeAfter(const TimeMark& mark) {
    path.lock.Acquire();
    const WAVEFORMATEX& now = path.format.Format;
    bool moved = now.wFormatTag != 0 && (now.nBlockAlign != mark.blockAlign || now.nSamplesPerSec != mark.rate);
    // Only a real change moves the base: each move rounds the time once more.
    if (moved) {
        timeBaseBytes = mark.bytes;
        timeBase100ns = mark.time100ns;
    }
    path.lock.Release();
}

NTSTATUS WaveStream::GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) {
    const WAVEFORMATEX& format = path.format.Format;
    AllocatorFraming->RequirementsFlags =
        KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
    AllocatorFraming->PoolType = NonPagedPool;
    AllocatorFraming->Frames = kFramingFrames;
    // 15 ms of whole frames, to the nearest frame. A rate is at most kMaxRate, so the product
    // stays within 32 bits.
    AllocatorFraming->FrameSize = format.nBlockAlign * ((format.nSamplesPerSec * kFramingMs + 500) / 1000);
    AllocatorFraming->FileAlignment = FILE_LONG_ALIGNMENT;
    return STATUS_SUCCESS;
}

// ---- mappings ----

NTSTATUS WaveStream::RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) {
    return ::RevokeMappings(&path, (ULONG)(ULONG_PTR)FirstTag, (ULONG)(ULONG_PTR)LastTag, MappingsRevoked);
}

VOID WaveStream::MappingAvailable() { ::MappingAvailable(&path); }

VOID WaveStream::Service() {}

// ---- properties ----

NTSTATUS WaveStream::GetSamplingRate(PULONG rate) {
    if (path.format.Format.wFormatTag == 0) return STATUS_INVALID_DEVICE_REQUEST;
    *rate = path.format.Format.nSamplesPerSec;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::SetSamplingRate(ULONG rate) {
    if (path.format.Format.wFormatTag == 0) return STATUS_INVALID_DEVICE_REQUEST;
    // A capture stream's converter takes the cable as its source: the cable's rate is not the
    // stream's to change.
    if (path.isCapture) return STATUS_INVALID_DEVICE_REQUEST;
    TimeMark mark = MarkTimeBefore();
    path.lock.Acquire();
    path.format.Format.nSamplesPerSec = rate;
    path.format.Format.nAvgBytesPerSec = rate * path.format.Format.nBlockAlign;
    path.lock.Release();
    // A converter exists only while the stream is attached; one that never ran has no state to
    // change, and its next attach configures it from the format just changed.
    if (path.converter.Configured()) path.converter.SetSourceRate(rate);
    RebaseTimeAfter(mark);
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetChannelLevel(LONG channel, PLONG level) {
    if (channel < 0 || channel >= (LONG)kMaxChannels) return STATUS_INVALID_PARAMETER;
    *level = path.channelLevel[channel];
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::SetChannelLevel(LONG channel, LONG level) {
    if (channel != -1 && (channel < 0 || channel >= (LONG)kMaxChannels)) return STATUS_INVALID_PARAMETER;
    GainRatio ratio = LevelToRatio(level);
    for (ULONG i = 0; i < kMaxChannels; ++i) {
        if (channel != -1 && (ULONG)channel != i) continue;
        path.channelLevel[i] = level;
        path.channelGain[i] = ratio;
    }
    return STATUS_SUCCESS;
}

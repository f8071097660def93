// Property handlers of the topology filter: volume, mute and jack description.
#include "topology/topology_properties.h"

#include "topology/topology_miniport.h"

namespace {

// Channel -1 addresses all eight channels, and only a set can address them all at once.
constexpr LONG kAllChannels = -1;

struct JackReply {
    KSMULTIPLE_ITEM header;
    KSJACK_DESCRIPTION jack;
};
static_assert(sizeof(JackReply) == 36, "one-jack reply is 36 bytes");

bool HasVerb(PPCPROPERTY_REQUEST request, ULONG verb) { return (request->Verb & verb) != 0; }

// The caller's buffers carry no alignment promise, so values go in and out by copy.
LONG ReadInstanceLong(PPCPROPERTY_REQUEST request) {
    LONG value;
    RtlCopyMemory(&value, request->Instance, sizeof value);
    return value;
}

LONG ReadValueLong(PPCPROPERTY_REQUEST request) {
    LONG value;
    RtlCopyMemory(&value, request->Value, sizeof value);
    return value;
}

VOID Answer(PPCPROPERTY_REQUEST request, const VOID* reply, ULONG bytes) {
    RtlCopyMemory(request->Value, reply, bytes);
    request->ValueSize = bytes;
}

// A channel a GET may read: 0..7. A SET may also name all of them.
bool ChannelAllowed(LONG channel, bool set) {
    if (channel == kAllChannels) return set;
    return channel >= 0 && channel < (LONG)kMaxChannels;
}

// The first line whose volume or mute node is `node`, or null.
TopologyLine* LineOfNode(TopologyMiniport* miniport, ULONG node) {
    for (ULONG i = 0; i < miniport->lineCount; ++i) {
        TopologyLine* line = &miniport->lines[i];
        if (line->volumeNode == node || line->muteNode == node) return line;
    }
    return nullptr;
}

// The lines' controls change only with the cable spin lock held. Once the mix bus reads the
// output line, the whole data path is held (the tick is outside its body), so one pass of
// the tick applies one set of gains to every channel. Returns the bus it held, for the
// release, so a bus linked in between cannot unbalance the pair.
CableBus* HoldLineControls(TopologyMiniport* miniport) NO_THREAD_SAFETY_ANALYSIS {
    CableBus* bus = miniport->linkedBus;
    if (bus != nullptr) HoldDataPath(bus);
    else miniport->cableLock->Acquire();
    return bus;
}

VOID ReleaseLineControls(TopologyMiniport* miniport, CableBus* heldBus) NO_THREAD_SAFETY_ANALYSIS {
    if (heldBus != nullptr) ReleaseDataPath(heldBus);
    else miniport->cableLock->Release();
}

// The checks every node property with a channel makes before anything is locked, in the
// order the caller sees them: basic support was answered already, then the buffers (with
// the size query), then the node, then the channel. *line on success.
NTSTATUS CheckChannelRequest(PPCPROPERTY_REQUEST request, TopologyMiniport* miniport, TopologyLine** line) {
    NTSTATUS status = ValidatePropertyBuffers(request, sizeof(LONG), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    *line = LineOfNode(miniport, request->Node);
    if (*line == nullptr) return STATUS_INVALID_PARAMETER;
    if (!HasVerb(request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
    if (!ChannelAllowed(ReadInstanceLong(request), !HasVerb(request, KSPROPERTY_TYPE_GET)))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

bool IsLineConnected(TopologyMiniport* miniport, const TopologyLine* line) {
    if (line->lineType < kLineMicrophone || line->lineType > kLineSpdifInput) return true;
    miniport->cableMutex->Acquire();
    ULONG connected = miniport->connectedSourceLinesMask;
    miniport->cableMutex->Release();
    return (connected & (1u << (line->lineType - 1))) != 0;
}

}  // namespace

NTSTATUS NTAPI VolumeLevelHandler(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    TopologyMiniport* miniport = TopologyMiniport::FromMajorTarget(request->MajorTarget);
    if (miniport->cable == nullptr) return STATUS_DEVICE_NOT_READY;
    if (HasVerb(request, KSPROPERTY_TYPE_BASICSUPPORT)) return BasicSupportVolume(request);
    TopologyLine* line = nullptr;
    NTSTATUS status = CheckChannelRequest(request, miniport, &line);
    if (!NT_SUCCESS(status)) return status;
    LONG channel = ReadInstanceLong(request);

    if (HasVerb(request, KSPROPERTY_TYPE_GET)) {
        CableBus* held = HoldLineControls(miniport);
        LONG level = line->level[channel];
        ReleaseLineControls(miniport, held);
        Answer(request, &level, sizeof level);
        return STATUS_SUCCESS;
    }
    // The ratio is worked out before the lock: it takes up to a thousand multiplications.
    LONG level = ReadValueLong(request);
    GainRatio ratio = LevelToRatio(level);
    ULONG first = channel == kAllChannels ? 0 : (ULONG)channel;
    ULONG end = channel == kAllChannels ? kMaxChannels : first + 1;
    CableBus* held = HoldLineControls(miniport);
    for (ULONG c = first; c < end; ++c) SetLineVolume(line, c, level, ratio);
    ReleaseLineControls(miniport, held);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI MuteHandler(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    TopologyMiniport* miniport = TopologyMiniport::FromMajorTarget(request->MajorTarget);
    if (miniport->cable == nullptr) return STATUS_DEVICE_NOT_READY;
    if (HasVerb(request, KSPROPERTY_TYPE_BASICSUPPORT)) return BasicSupportSimple(request, VT_BOOL);
    TopologyLine* line = nullptr;
    NTSTATUS status = CheckChannelRequest(request, miniport, &line);
    if (!NT_SUCCESS(status)) return status;
    LONG channel = ReadInstanceLong(request);

    if (HasVerb(request, KSPROPERTY_TYPE_GET)) {
        CableBus* held = HoldLineControls(miniport);
        ULONG mute = line->mute[channel];
        ReleaseLineControls(miniport, held);
        Answer(request, &mute, sizeof mute);
        return STATUS_SUCCESS;
    }
    UCHAR mute = ReadValueLong(request) != 0 ? 1 : 0;
    ULONG first = channel == kAllChannels ? 0 : (ULONG)channel;
    ULONG end = channel == kAllChannels ? kMaxChannels : first + 1;
    CableBus* held = HoldLineControls(miniport);
    for (ULONG c = first; c < end; ++c) SetLineMute(line, c, mute);
    ReleaseLineControls(miniport, held);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI JackDescriptionHandler(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    TopologyMiniport* miniport = TopologyMiniport::FromMajorTarget(request->MajorTarget);
    if (miniport->cable == nullptr) return STATUS_DEVICE_NOT_READY;
    if (HasVerb(request, KSPROPERTY_TYPE_BASICSUPPORT)) return BasicSupportSimple(request, VT_BOOL);
    NTSTATUS status = ValidatePropertyBuffers(request, sizeof(ULONG), sizeof(JackReply));
    if (!NT_SUCCESS(status)) return status;
    ULONG pinId = (ULONG)ReadInstanceLong(request);
    if (pinId >= miniport->pinCount) return STATUS_INVALID_PARAMETER;
    // The bridge pins belong to no line and have no jack.
    const TopologyLine* line = nullptr;
    for (ULONG i = 0; i < miniport->lineCount && line == nullptr; ++i)
        if (miniport->lines[i].pin == pinId) line = &miniport->lines[i];
    if (line == nullptr) return STATUS_INVALID_PARAMETER;
    // The item takes no SET; whatever else reaches us is answered without a value.
    if (!HasVerb(request, KSPROPERTY_TYPE_GET)) return STATUS_SUCCESS;

    JackReply reply;
    RtlZeroMemory(&reply, sizeof reply);
    reply.header.Size = sizeof reply;
    reply.header.Count = 1;
    reply.jack.ChannelMapping = 0;
    reply.jack.Color = 0;
    reply.jack.ConnectionType = eConnTypeUnknown;
    reply.jack.GeoLocation = eGeoLocFront;
    reply.jack.GenLocation = eGenLocInternal;
    reply.jack.PortConnection = ePortConnIntegratedDevice;
    reply.jack.IsConnected = IsLineConnected(miniport, line) ? 1 : 0;
    Answer(request, &reply, sizeof reply);
    return STATUS_SUCCESS;
}

// Property handlers of the topology filter: buffer rules, basic support, volume, mute, jack, CPU resources.
#include "topology/topology_properties.h"

#include "topology/topology_miniport.h"

namespace {

// Volume levels are 16.16 fixed-point dB; we advertise -100 dB .. 0 dB in 1 dB steps (a set
// outside that range is still stored as given).
constexpr LONG kVolumeMinimum = (LONG)0xFF9C0000;  // -100 dB
constexpr LONG kVolumeMaximum = 0;                 // 0 dB
constexpr ULONG kVolumeStep = 0x00010000;          // 1 dB

// Channel -1 addresses all eight channels, and only a set can address them all at once.
constexpr LONG kAllChannels = -1;

constexpr ULONG kValueBytes = sizeof(ULONG);
constexpr ULONG kDescriptionBytes = sizeof(KSPROPERTY_DESCRIPTION);

struct VolumeBasicSupport {
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_MEMBERSHEADER members;
    KSPROPERTY_STEPPING_LONG range;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40 && sizeof(VolumeBasicSupport) == 72, "volume basic support is 72 bytes");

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

KSPROPERTY_DESCRIPTION Description(PPCPROPERTY_REQUEST request, ULONG descriptionSize, ULONG variantType,
                                   ULONG membersLists) {
    KSPROPERTY_DESCRIPTION d;
    RtlZeroMemory(&d, sizeof d);
    d.AccessFlags = request->PropertyItem->Flags;
    d.DescriptionSize = descriptionSize;
    d.PropTypeSet.Set = KSPROPTYPESETID_General;
    d.PropTypeSet.Id = variantType;
    d.PropTypeSet.Flags = 0;
    d.MembersListCount = membersLists;
    d.Reserved = 0;
    return d;
}

// A buffer of 4 to 39 bytes gets the access flags alone, as the audio stack's probes expect.
NTSTATUS AnswerAccessFlagsOnly(PPCPROPERTY_REQUEST request) {
    ULONG flags = request->PropertyItem->Flags;
    Answer(request, &flags, sizeof flags);
    return STATUS_SUCCESS;
}

NTSTATUS BasicSupportVolume(PPCPROPERTY_REQUEST request) {
    ULONG v = request->ValueSize;
    if (v == 0) {
        request->ValueSize = sizeof(VolumeBasicSupport);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (v < kValueBytes) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (v < kDescriptionBytes) return AnswerAccessFlagsOnly(request);

    VolumeBasicSupport reply;
    RtlZeroMemory(&reply, sizeof reply);
    // DescriptionSize tells the caller how much there is even when it made room for less.
    reply.description = Description(request, sizeof(VolumeBasicSupport), VT_I4, 1);
    reply.members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    reply.members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    reply.members.MembersCount = 1;
    reply.members.Flags = 0;
    reply.range.SteppingDelta = kVolumeStep;
    reply.range.Reserved = 0;
    reply.range.Bounds.SignedMinimum = kVolumeMinimum;
    reply.range.Bounds.SignedMaximum = kVolumeMaximum;
    Answer(request, &reply, v < sizeof reply ? kDescriptionBytes : (ULONG)sizeof reply);
    return STATUS_SUCCESS;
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

NTSTATUS ValidatePropertyBuffers(PPCPROPERTY_REQUEST request, ULONG minInstance, ULONG minValue) {
    if (minInstance != 0 && request->InstanceSize < minInstance) return STATUS_INVALID_PARAMETER;
    if (request->ValueSize == 0) {
        request->ValueSize = minValue;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < minValue) return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

NTSTATUS BasicSupportSimple(PPCPROPERTY_REQUEST request, ULONG variantType) {
    ULONG v = request->ValueSize;
    if (v == 0) {
        request->ValueSize = kDescriptionBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (v < kValueBytes) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (v < kDescriptionBytes) return AnswerAccessFlagsOnly(request);
    KSPROPERTY_DESCRIPTION reply = Description(request, kDescriptionBytes, variantType, 0);
    Answer(request, &reply, sizeof reply);
    return STATUS_SUCCESS;
}

NTSTATUS CpuResourcesHandler(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    if (HasVerb(request, KSPROPERTY_TYPE_BASICSUPPORT)) return BasicSupportSimple(request, VT_UI4);
    NTSTATUS status = ValidatePropertyBuffers(request, 0, kValueBytes);
    if (!NT_SUCCESS(status)) return status;
    ULONG resources = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    Answer(request, &resources, sizeof resources);
    return STATUS_SUCCESS;
}

NTSTATUS NotImplementedHandler(PPCPROPERTY_REQUEST) {
    PAGED_CODE();
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS VolumeLevelHandler(PPCPROPERTY_REQUEST request) {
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

NTSTATUS MuteHandler(PPCPROPERTY_REQUEST request) {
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

NTSTATUS JackDescriptionHandler(PPCPROPERTY_REQUEST request) {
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

// The topology miniport double.
#include "platform/verifier.h"
#include "tests/support/port_class_doubles.h"

namespace testsupport {
namespace {

// Filter-level properties; every item here and in the two node tables below goes to
// RecordingHandler, which logs the request and answers it.
const PCPROPERTY_ITEM kFilterItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     RecordingHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     RecordingHandler},
};
const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, RecordingHandler},
};
const PCPROPERTY_ITEM kMuteItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, RecordingHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterItems);
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeAutomation, kVolumeItems);
DEFINE_PCAUTOMATION_TABLE_PROP(kMuteAutomation, kMuteItems);

}  // namespace

TopologyMiniportDouble* TopologyMiniportDouble::Create() { return new TopologyMiniportDouble(); }

// The count starts at 1, the reference that Create's caller owns.
TopologyMiniportDouble::TopologyMiniportDouble() : analogRange{}, references_(1) {
    analogRange.FormatSize = sizeof(KSDATARANGE);
    analogRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    analogRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    analogRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    // One analog range is shared by all three pins, so each pin's DataRanges points at the same
    // one-entry array.
    ranges[0] = &analogRange;
    const GUID* categories[kPinCount] = {&KSCATEGORY_AUDIO, &KSCATEGORY_AUDIO, &KSNODETYPE_SPEAKER};
    const KSPIN_DATAFLOW flows[kPinCount] = {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_OUT};
    for (ULONG i = 0; i < kPinCount; ++i) {
        pins[i] = PCPIN_DESCRIPTOR{};
        pins[i].KsPinDescriptor.DataRangesCount = 1;
        pins[i].KsPinDescriptor.DataRanges = ranges;
        pins[i].KsPinDescriptor.DataFlow = flows[i];
        pins[i].KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
        pins[i].KsPinDescriptor.Category = categories[i];
    }
    nodes[kVolumeNode] = {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME};
    nodes[kMuteNode] = {0, &kMuteAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE};
    // The connections run from the bridge input pin to volume, from volume to mute, and from mute
    // to the line-out pin; a node takes input on its pin 1 and gives output on its pin 0, and
    // PCFILTER_NODE marks an end that is a filter pin.
    connections[0] = {PCFILTER_NODE, kBridgeInPin, kVolumeNode, 1};
    connections[1] = {kVolumeNode, 0, kMuteNode, 1};
    connections[2] = {kMuteNode, 0, PCFILTER_NODE, kLineOutPin};
    // In order: version 0, the filter automation table, the pin descriptor size, count and array,
    // the node size, count and array, the connection count and array, and no categories.
    description = {0,
                   &kFilterAutomation,
                   sizeof(PCPIN_DESCRIPTOR),
                   kPinCount,
                   pins,
                   sizeof(PCNODE_DESCRIPTOR),
                   kNodeCount,
                   nodes,
                   kConnectionCount,
                   connections,
                   0,
                   nullptr};
}

TopologyMiniportDouble::~TopologyMiniportDouble() {
    // Drops the port reference that Init took.
    if (port != nullptr) port->Release();
}

NTSTATUS TopologyMiniportDouble::QueryInterface(REFIID interfaceId, PVOID* object) {
    // The recorder is a member, so it is handed out without a reference and lives as long as the
    // double does.
    if (IsEqualGUID(interfaceId, IID_TestPropertyRecorder)) {
        *object = &recorder;
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IMiniport) ||
        IsEqualGUID(interfaceId, IID_IMiniportTopology)) {
        *object = static_cast<IMiniportTopology*>(this);
        // Each interface answer takes a reference for the caller.
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG TopologyMiniportDouble::AddRef() { return (ULONG)++references_; }

ULONG TopologyMiniportDouble::Release() {
    LONG left = --references_;
    // A count below zero is reported to the verifier, and the object is not deleted a second time;
    // only reaching exactly zero deletes.
    if (left < 0) sim::VerifierFailure("topology miniport double released more often than referenced");
    if (left == 0) delete this;
    return (ULONG)left;
}

// The description is a member, so the pointer stays valid while the double lives.
NTSTATUS TopologyMiniportDouble::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    *Description = &description;
    return STATUS_SUCCESS;
}

NTSTATUS TopologyMiniportDouble::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    // Only counted; the topology double offers no format intersection.
    ++intersectionCalls;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS TopologyMiniportDouble::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY Port) {
    ++initCalls;
    port = Port;
    // The port reference is taken even when refuseInit makes Init fail, and the destructor
    // releases it.
    port->AddRef();
    return refuseInit;
}

}  // namespace testsupport

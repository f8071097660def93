// TopologyMiniport: creation, the description Init builds from the source lines, endpoint names, teardown.
#include "topology/topology_miniport.h"

#include "config/parameters.h"
#include "support/library.h"
#include "support/pool.h"
#include "topology/endpoint_names.h"
#include "topology/topology_miniport_table.h"

namespace {

// Endpoint names exist from NT 6.0 on; earlier systems name pins by category.
constexpr ULONG kFirstNamingSystem = 0x0600;

ULONG CountBits(ULONG mask) {
    ULONG bits = 0;
    for (; mask != 0; mask &= mask - 1) ++bits;
    return bits;
}

template <typename T>
T* AllocateArray(ULONG count, PoolKind kind) {
    return static_cast<T*>(PoolAlloc(sizeof(T) * count, 0, kind));
}

}  // namespace

TopologyMiniport::TopologyMiniport(Cable* cableIn, ULONG cableIndexIn, SpinLock* cableLockIn, Mutex* cableMutexIn)
    : Unknown(nullptr),
      cable(cableIn),
      cableIndex(cableIndexIn),
      cableLock(cableLockIn),
      cableMutex(cableMutexIn),
      linkedBus(nullptr),
      sourceLineTypesMask(kDefaultSourceLineTypes),
      sourceLineCount(0),
      connectedSourceLinesMask(kDefaultConnectedSourceLines),
      lines(nullptr),
      lineCount(0),
      nodes(nullptr),
      nodeCount(0),
      pins(nullptr),
      pinCount(0),
      connections(nullptr),
      connectionCount(0) {
    RtlZeroMemory(&filterDescriptor, sizeof filterDescriptor);
    FormatSubdeviceName(subdeviceName, "topo", cableIndex);
}

TopologyMiniport::~TopologyMiniport() {
    PAGED_CODE();
    // The port and the cable have let go, so no request and no tick reaches the lines now;
    // a linked bus is pointed away all the same before the array goes.
    if (linkedBus) LinkTopologyLines(linkedBus, nullptr, 0);
    // A failed deletion leaves an entry naming a line that no longer exists; the next Init
    // for the same cable number rewrites it, so it is not worth failing anything for.
    for (ULONG i = 0; i < lineCount; ++i)
        if (!IsEqualGUIDAligned(lines[i].nameGuid, GUID_NULL)) DeleteEndpointName(lines[i].nameGuid);
    PoolFree(lines);
    PoolFree(connections);
    PoolFree(pins);
    PoolFree(nodes);
    lines = nullptr;
    connections = nullptr;
    pins = nullptr;
    nodes = nullptr;
    lineCount = connectionCount = pinCount = nodeCount = 0;
}

NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(interfaceId, IID_IMiniportTopology)) {
        *object = static_cast<IMiniportTopology*>(this);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS TopologyMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &filterDescriptor;
    return STATUS_SUCCESS;
}

NTSTATUS TopologyMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    // Without its cable the filter leads nowhere; no format is worth proposing.
    if (cable == nullptr) return STATUS_DEVICE_NOT_READY;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS TopologyMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) {
    PAGED_CODE();
    if (cable == nullptr) return STATUS_DEVICE_NOT_READY;
    // The port calls Init once; a second description would leave the port holding the first.
    if (nodes != nullptr || pins != nullptr || connections != nullptr) return STATUS_INVALID_DEVICE_STATE;

    ULONG sourceLines = CountBits(sourceLineTypesMask);
    NTSTATUS status = AllocateDescription(sourceLines);
    if (!NT_SUCCESS(status)) return status;
    sourceLineCount = sourceLines;

    // Every line starts at 0 dB, ratio 1/1, unmuted (InitTopologyLine); nothing persists them.
    InitTopologyLine(&lines[0], kLineOutput, kTopologyPinLineOut, kTopologyNodeMasterVolume, kTopologyNodeMasterMute,
                     kTopologyLineTypeTable[kLineOutput].lineName);
    status = NameLine(&lines[0], kLineOutput);
    if (!NT_SUCCESS(status)) return status;
    if (!IsEqualGUIDAligned(lines[0].nameGuid, GUID_NULL)) {
        // A named output line shows as a line connector under its own name instead of as
        // speakers called master volume.
        pins[kTopologyPinLineOut].KsPinDescriptor.Category = kTopologyLineTypeTable[kLineOutput].pinCategory;
        pins[kTopologyPinLineOut].KsPinDescriptor.Name = &lines[0].nameGuid;
    }

    // Source line j takes the j-th set bit of the mask, lowest first: bit b is line type b + 1.
    ULONG bit = 0;
    for (ULONG j = 1; j <= sourceLines; ++j, ++bit) {
        while ((sourceLineTypesMask & (1u << bit)) == 0) ++bit;
        ULONG row = bit + 1;
        InitTopologyLine(&lines[j], row, SourceLinePin(j), SourceLineVolumeNode(j), SourceLineMuteNode(j),
                         kTopologyLineTypeTable[row].lineName);
        status = NameLine(&lines[j], row);
        if (!NT_SUCCESS(status)) return status;
        AddSourceLine(j, row);
    }

    FillFilterDescriptor();
    return STATUS_SUCCESS;
}

// Each array is kept (with its count) as soon as it exists, so the destructor frees exactly
// what was made whichever allocation failed.
NTSTATUS TopologyMiniport::AllocateDescription(ULONG sourceLines) {
    nodes = AllocateArray<PCNODE_DESCRIPTOR>(TopologyNodeCount(sourceLines), PoolKind::TopologyNodes);
    if (nodes == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    nodeCount = TopologyNodeCount(sourceLines);
    RtlCopyMemory(nodes, kFixedTopologyNodes, sizeof(PCNODE_DESCRIPTOR) * kTopologyFixedNodes);

    pins = AllocateArray<PCPIN_DESCRIPTOR>(TopologyPinCount(sourceLines), PoolKind::TopologyPins);
    if (pins == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    pinCount = TopologyPinCount(sourceLines);
    RtlCopyMemory(pins, kFixedTopologyPins, sizeof(PCPIN_DESCRIPTOR) * kTopologyFixedPins);

    connections = AllocateArray<PCCONNECTION_DESCRIPTOR>(TopologyConnectionCount(sourceLines),
                                                         PoolKind::TopologyConnections);
    if (connections == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    connectionCount = TopologyConnectionCount(sourceLines);
    RtlCopyMemory(connections, kFixedTopologyConnections, sizeof(PCCONNECTION_DESCRIPTOR) * kTopologyFixedConnections);

    return AllocateLines(sourceLines + 1);
}

// From NT 6.0 on: the line's endpoint name GUID and its registry entry. nameGuid is set only
// once the entry is complete, so the destructor deletes exactly the entries that exist (a
// registration that fails has removed its own key). Below NT 6.0 nameGuid stays GUID_NULL.
NTSTATUS TopologyMiniport::NameLine(TopologyLine* line, ULONG lineTypeRow) {
    if (osVersion < kFirstNamingSystem) return STATUS_SUCCESS;
    const TopologyLineTypeInfo& type = kTopologyLineTypeTable[lineTypeRow];
    GUID guid = NameGuidFor(type.nameCode + cableIndex);
    CHAR text[kEndpointTextMaxChars + 1];
    NTSTATUS status = FormatEndpointText(text, type.textBase, cableIndex + 1);
    if (NT_SUCCESS(status)) status = RegisterEndpointName(guid, text);
    if (NT_SUCCESS(status)) line->nameGuid = guid;
    return status;
}

VOID TopologyMiniport::AddSourceLine(ULONG j, ULONG lineTypeRow) {
    const TopologyLineTypeInfo& type = kTopologyLineTypeTable[lineTypeRow];
    ULONG volumeNode = SourceLineVolumeNode(j);
    ULONG muteNode = SourceLineMuteNode(j);
    nodes[volumeNode] = PCNODE_DESCRIPTOR{0, &VolumeNodeAutomation, &KSNODETYPE_VOLUME, type.volumeName};
    nodes[muteNode] = PCNODE_DESCRIPTOR{0, &MuteNodeAutomation, &KSNODETYPE_MUTE, type.muteName};

    // Like the fixed pins, but flowing in, with the line type's category and the line's own
    // name (GUID_NULL below NT 6.0, which the system reads as no name).
    PCPIN_DESCRIPTOR& pin = pins[SourceLinePin(j)];
    RtlZeroMemory(&pin, sizeof pin);
    pin.AutomationTable = &CommonPinAutomation;
    pin.KsPinDescriptor.DataRangesCount = kAnalogDataRangeCount;
    pin.KsPinDescriptor.DataRanges = kAnalogDataRanges;
    pin.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
    pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    pin.KsPinDescriptor.Category = type.pinCategory;
    pin.KsPinDescriptor.Name = &lines[j].nameGuid;

    PCCONNECTION_DESCRIPTOR* c = &connections[SourceLineFirstConnection(j)];
    c[0] = PCCONNECTION_DESCRIPTOR{PCFILTER_NODE, SourceLinePin(j), volumeNode, 1};
    c[1] = PCCONNECTION_DESCRIPTOR{volumeNode, 0, muteNode, 1};
    c[2] = PCCONNECTION_DESCRIPTOR{muteNode, 0, kTopologyNodeSum, SumInputOf(j)};
}

VOID TopologyMiniport::FillFilterDescriptor() {
    RtlZeroMemory(&filterDescriptor, sizeof filterDescriptor);
    filterDescriptor.Version = 0;
    filterDescriptor.AutomationTable = &FilterAutomation;
    filterDescriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
    filterDescriptor.PinCount = pinCount;
    filterDescriptor.Pins = pins;
    filterDescriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    filterDescriptor.NodeCount = nodeCount;
    filterDescriptor.Nodes = nodes;
    filterDescriptor.ConnectionCount = connectionCount;
    filterDescriptor.Connections = connections;
    filterDescriptor.CategoryCount = 0;
    filterDescriptor.Categories = nullptr;
}

NTSTATUS TopologyMiniport::SetSourceLineTypes(ULONG mask) {
    NTSTATUS status = CheckSourceLineTypes(mask);
    if (!NT_SUCCESS(status)) return status;
    sourceLineTypesMask = mask;
    return STATUS_SUCCESS;
}

NTSTATUS TopologyMiniport::SetConnectedSourceLines(ULONG mask) {
    PAGED_CODE();
    if (cable == nullptr) return STATUS_DEVICE_NOT_READY;
    cableMutex->Acquire();
    NTSTATUS status = CheckConnectedSourceLines(mask, sourceLineTypesMask);
    if (NT_SUCCESS(status)) connectedSourceLinesMask = mask;
    cableMutex->Release();
    return status;
}

NTSTATUS TopologyMiniport::AllocateLines(ULONG count) {
    PAGED_CODE();
    // Every topology has its output line; an empty array would have nowhere to put it.
    if (count == 0) return STATUS_INVALID_PARAMETER;
    auto* fresh = static_cast<TopologyLine*>(PoolAlloc(sizeof(TopologyLine) * count, AllocZeroed, PoolKind::TopologyLines));
    if (fresh == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    InitTopologyLine(&fresh[0], kLineOutput, 0, 0, 0, "LineOut");
    if (linkedBus) LinkTopologyLines(linkedBus, fresh, count);
    PoolFree(lines);
    lines = fresh;
    lineCount = count;
    return STATUS_SUCCESS;
}

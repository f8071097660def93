// TopologyMiniport: a cable's topology miniport, owner of the cable's line records.
#include "topology/topology_miniport.h"

#include "support/pool.h"

TopologyMiniport::TopologyMiniport(PUNKNOWN outer)
    : Unknown(outer), cable(nullptr), linkedBus(nullptr), lines(nullptr), lineCount(0) {}

TopologyMiniport::~TopologyMiniport() {
    if (linkedBus) LinkTopologyLines(linkedBus, nullptr, 0);
    PoolFree(lines);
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

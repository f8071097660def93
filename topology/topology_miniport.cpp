// TopologyMiniport: a cable's topology miniport, owner of the cable's line records.
#include "topology/topology_miniport.h"

#include "support/pool.h"

TopologyMiniport::TopologyMiniport(PUNKNOWN outer) : Unknown(outer), cable(nullptr), lines(nullptr), lineCount(0) {}

TopologyMiniport::~TopologyMiniport() { PoolFree(lines); }

NTSTATUS TopologyMiniport::AllocateLines(ULONG count) {
    auto* fresh = static_cast<TopologyLine*>(PoolAlloc(sizeof(TopologyLine) * count, AllocZeroed, PoolKind::TopologyLines));
    if (fresh == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PoolFree(lines);
    lines = fresh;
    lineCount = count;
    InitTopologyLine(&lines[0], kLineOutput, 0, 0, 0, "LineOut");
    return STATUS_SUCCESS;
}

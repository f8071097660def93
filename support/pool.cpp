// PoolAlloc / PoolFree: tagged pool blocks for the whole driver, each named by its kind.
#include "support/pool.h"

#include "platform/allocation_kind.h"

// Maps each kind to the name that fault injection matches; Unnamed, and any value outside the
// enum, give null.
PCSTR PoolKindName(PoolKind kind) {
    switch (kind) {
        case PoolKind::Unnamed: return nullptr;
        case PoolKind::ExitList: return "ExitList";
        case PoolKind::ExitEntry: return "ExitEntry";
        case PoolKind::RoutineName: return "RoutineName";
        case PoolKind::MixBuffer: return "MixBuffer";
        case PoolKind::WorkBuffer: return "WorkBuffer";
        case PoolKind::MappingRecord: return "MappingRecord";
        case PoolKind::TopologyNodes: return "TopologyNodes";
        case PoolKind::TopologyPins: return "TopologyPins";
        case PoolKind::TopologyConnections: return "TopologyConnections";
        case PoolKind::TopologyLines: return "TopologyLines";
        case PoolKind::WaveStream: return "WaveStream";
        case PoolKind::ControlClient: return "ControlClient";
    }
    return nullptr;
}

PVOID PoolAlloc(SIZE_T size, ULONG flags, PoolKind kind) {
    // Only AllocPaged chooses paged pool; AllocZeroed does not affect the pool type and is applied
    // after the allocation.
    POOL_TYPE type = (flags & AllocPaged) ? PagedPool : NonPagedPool;
    PlatformNoteAllocationKind(PoolKindName(kind));
    PVOID block = ExAllocatePoolWithTag(type, size, kPoolTag);
    // Only a block the pool gave is zeroed; a null is returned as it came.
    if (block != nullptr && (flags & AllocZeroed)) RtlZeroMemory(block, size);
    return block;
}

VOID PoolFree(PVOID block) {
    if (block != nullptr) ExFreePool(block);
}

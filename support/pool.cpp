// PoolAlloc / PoolFree: tagged pool blocks for the whole driver.
#include "support/pool.h"

PVOID PoolAlloc(SIZE_T size, ULONG flags) {
    POOL_TYPE type = (flags & AllocPaged) ? PagedPool : NonPagedPool;
    PVOID block = ExAllocatePoolWithTag(type, size, kPoolTag);
    if (block != nullptr && (flags & AllocZeroed)) RtlZeroMemory(block, size);
    return block;
}

VOID PoolFree(PVOID block) {
    if (block != nullptr) ExFreePool(block);
}

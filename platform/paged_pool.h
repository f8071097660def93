// Paged pool of the verifying stand-in (private to the stand-in): every paged block in pages of
// its own that are made inaccessible whenever a processor raises to dispatch level, as a driver
// verifier's forced IRQL checking trims pageable memory, so that a touch at dispatch level
// stops the test instead of working by luck.
#pragma once

#include "platform/nt_types.h"

namespace sim::detail {

// A block of `size` bytes (at least 1) at the end of fresh pages, 16-byte aligned, followed by
// a guard page, filled with 0xCD. `kind` must be a string of static storage (or null). Null
// when the host has no memory.
//
// While a processor is below dispatch level a touch of a trimmed block pages it back in and
// goes on. At dispatch level or above it stops the test: the report names the block's tag,
// kind, size and allocation number, and the process aborts (a bug check on the target). A
// touch of the guard page past the end stops the test at any level.
PVOID AllocatePagedBlock(SIZE_T size, ULONG tag, const char* kind, ULONGLONG serial);
// Unmaps the block's pages: any later touch faults like a wild pointer. Never touches the
// block's bytes, so it may run at any IRQL.
void FreePagedBlock(PVOID block);

// Makes every paged block inaccessible. Called by the kernel whenever a thread raises its IRQL
// from below dispatch level to dispatch level or above. Costs one atomic exchange when no
// block was paged in since the last trim.
void TrimPagedPool();

// The calling thread's IRQL, read without any initialisation (the fault handler reads it).
KIRQL IrqlForFaultHandler();

}  // namespace sim::detail

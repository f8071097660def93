// Controls of the stand-in that tests and the host use: pool accounting and fault injection,
// the simulated system version, exported routines, lock, mutex, wait and floating-point
// bookkeeping.
#pragma once

#include <string>
#include <vector>

#include "platform/nt_types.h"

namespace sim {

// ---- Pool ---------------------------------------------------------------------------------

// Every allocation gets a serial number; a leak is a live block whose serial is at or after a mark.
ULONGLONG PoolSerial();
ULONG PoolLiveBlocks();
ULONG PoolLiveBlocksSince(ULONGLONG serialMark);
SIZE_T PoolLiveBytes();
ULONG PoolLiveBlocksForTag(ULONG tag);
SIZE_T PoolLiveBytesForTag(ULONG tag);
// One line per live block allocated since the mark: tag, size, pool type, serial, and the kind
// when the block has one.
std::string PoolLeakReport(ULONGLONG serialMark);

// On by default: fresh blocks are filled with 0xCD, freed ones with 0xDD, a freed block must
// hold no set timer or queued DPC, every block is accounted, double and foreign frees are told
// apart, and paged blocks live in pages of their own that every raise to dispatch level pages
// out (a touch below dispatch level pages them back in; at or above it, or past a block's end,
// the test stops with a report naming the block's tag and kind). Off (benchmarks only), the
// pool is light: no patterns, no accounting, no fault injection, no paging; a bad free is
// still caught by a header check. The checks of the IRQL, of zero-byte requests and of tag 0
// apply either way. Switch only while no block is live.
void SetPoolVerification(bool on);
// Times a touch below dispatch level brought a paged-out block back (demand paging).
ULONGLONG PagedPoolPageIns();

// Fault injection. FailNthAllocation(1) fails the next allocation, (2) the one after, and so
// on; 0 cancels. FailAllAllocations fails every allocation until turned off. FailTag fails
// every allocation with that tag. ResetFaults clears all three.
void FailNthAllocation(ULONG n);
void FailAllAllocations(bool on);
void FailTag(ULONG tag, bool on);
// By kind: what the support library said the allocation is for (PlatformNoteAllocationKind),
// compared by content. FailKind fails every allocation of the kind; FailNthOfKind(kind, 1)
// the next one of it, (2) the one after, and so on (0 cancels). ResetFaults clears these too.
void FailKind(const char* kind, bool on);
void FailNthOfKind(const char* kind, ULONG n);
void ResetFaults();
// Allocations attempted (successful or failed) since the process started, in all and of a kind.
ULONGLONG PoolAttempts();
ULONGLONG PoolAttemptsOfKind(const char* kind);
ULONG PoolLiveBlocksOfKind(const char* kind);
// Allocations refused by fault injection since the process started.
ULONGLONG PoolInjectedFailures();

// ---- IRQL and locks -----------------------------------------------------------------------

// Spin locks the calling thread holds right now.
ULONG HeldSpinLocks();
// Times any thread executed the pause hint in a spin-wait loop.
ULONGLONG SpinWaitCount();

// ---- Mutexes and waits --------------------------------------------------------------------

struct HeldMutex {
    const void* mutex;    // the KMUTEX
    ULONG ownerThreadId;  // KTHREAD::Id of the owner
};
// Mutexes owned right now by any thread, in no particular order.
std::vector<HeldMutex> HeldMutexes();
// Forgets them (their memory may be gone: a test that ended holding one is reported once).
void ForgetHeldMutexes();
// Threads blocked inside KeWaitForSingleObject right now; a test waits for a waiter to be
// blocked before it moves the virtual clock past the waiter's time-out.
ULONG BlockedWaiters();

// ---- System version and exports -----------------------------------------------------------

// 0x0500, 0x0501, 0x0502 or 0x0600; the WDM version probe answers for this system.
void SetSystemVersion(ULONG ntVersion);
ULONG SystemVersion();
// Routines MmGetSystemRoutineAddress finds. ExportRoutine with null removes the name.
void ExportRoutine(const char* name, void* address);
void ResetExports();

// ---- Floating-point state -----------------------------------------------------------------

// Save/restore pairs currently open on the calling thread.
ULONG OpenFloatingSaves();
// Forgets the calling thread's open saves (a test that ended with one open is reported once).
void ForgetFloatingSaves();
// Saves made on the calling thread.
ULONGLONG FloatingSaveCount();
void FailFloatingSave(bool on);

}  // namespace sim

namespace sim {

// ---- Processor features -------------------------------------------------------------------

// Makes the simulated processor lack one of the PF_* vector sets (SSE, SSE2, SSE3, SSE4.1)
// that the host has: ExIsProcessorFeaturePresent answers FALSE for it and __cpuid clears its
// bit. A feature the host lacks cannot be added. ShowAllProcessorFeatures undoes every hide.
void HideProcessorFeature(ULONG processorFeature, bool hidden);
void ShowAllProcessorFeatures();

}  // namespace sim

// Kernel services of the stand-in: IRQL and threads, spin locks, mutexes, interlocked
// operations, pool, version probe, routine look-up, floating-point state and power states.
#pragma once

#include <atomic>
#include <cstring>

#include "platform/ntstatus.h"
#include "platform/nt_types.h"
#include "platform/strings.h"

// ---- Threads and IRQL ---------------------------------------------------------------------

// One per host thread that runs driver code; the address is the identity the driver sees.
typedef struct _KTHREAD {
    ULONG Id;
} KTHREAD, *PKTHREAD;

PKTHREAD KeGetCurrentThread();
KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
VOID KeLowerIrql(KIRQL newIrql);

// Cache-line prefetch hint, under the name the kernel headers give it on x86 and x64.
#define PF_TEMPORAL_LEVEL_1 0
#define PreFetchCacheLine(level, address) __builtin_prefetch((const void*)(address), 0, 3)

// The processor's pause hint, used by spin-wait loops.
VOID YieldProcessor();

// Code that may page (and so must run below dispatch level) says so on entry.
VOID PagedCodeCheck(const char* function);
#define PAGED_CODE() PagedCodeCheck(__func__)

// ---- Spin locks ---------------------------------------------------------------------------

// Holds the owning thread's address while taken, 0 while free.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

// While a thread holds any spin lock its IRQL stays at dispatch level: a release (or a
// KeLowerIrql) below it with another lock still held is a verifier failure, and the last
// release may go no lower than where the first of the locks was taken. So locks may be given
// back in any order with their saved IRQLs swapped, as hand-over-hand release does.
VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock);
VOID KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);

// ---- Dispatcher objects -------------------------------------------------------------------

enum { MutantObject = 2, EventObject = 0 };

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    LONG SignalState;
} DISPATCHER_HEADER;

typedef struct _KMUTEX {
    DISPATCHER_HEADER Header;
    std::atomic<PKTHREAD> OwnerThread;
    LONG RecursionCount;
    ULONG Level;
} KMUTEX, *PKMUTEX, KMUTANT, *PKMUTANT;

typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
typedef enum _MODE { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE;

VOID KeInitializeMutex(PKMUTEX mutex, ULONG level);
// Mutexes only. timeout null: waits for as long as it takes, below dispatch level only. *timeout
// zero: takes the mutex if it is free (or the caller's) and otherwise returns STATUS_TIMEOUT at
// once; the one wait allowed at dispatch level. *timeout negative: waits at most that many
// 100 ns units of interrupt time, then returns STATUS_TIMEOUT; on the virtual clock that time
// passes only when a test advances it. An absolute time-out (positive) is refused: the
// stand-in keeps no system time.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);

// ---- Interlocked operations ---------------------------------------------------------------

inline LONG InterlockedIncrement(LONG volatile* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// A plain 32-bit read that another processor may be writing (aligned 32-bit reads are atomic
// on the target; this tells the compiler and the race detector the same).
inline LONG ReadLongAcquire(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline ULONG ReadULongNoFence(ULONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteULongNoFence(ULONG volatile* target, ULONG value) { __atomic_store_n(target, value, __ATOMIC_RELAXED); }
inline LONG ReadLongNoFence(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteLongNoFence(LONG volatile* target, LONG value) { __atomic_store_n(target, value, __ATOMIC_RELAXED); }
inline UCHAR ReadUCharNoFence(UCHAR const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteUCharNoFence(UCHAR volatile* target, UCHAR value) { __atomic_store_n(target, value, __ATOMIC_RELAXED); }

// ---- Pool ---------------------------------------------------------------------------------

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

// Zero bytes, paged pool above APC level (allocated or freed), any pool above dispatch level
// and tag 0 are verifier failures. Paged blocks are paged out whenever a thread raises to
// dispatch level; see sim::SetPoolVerification.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag);
VOID ExFreePool(PVOID block);
VOID ExFreePoolWithTag(PVOID block, ULONG tag);

#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)

// ---- System version and routine look-up ---------------------------------------------------

BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion);
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING systemRoutineName);

// ---- Floating-point state -----------------------------------------------------------------

// The kernel does not save vector registers across a DPC; code that uses them brackets the
// use with these two calls. Saves nest: each restore closes the innermost open save of its
// thread, at the IRQL that save was made at, and a save inside another is never made at a
// lower IRQL than the one around it.
typedef struct _KFLOATING_SAVE {
    ULONG Saved;
} KFLOATING_SAVE, *PKFLOATING_SAVE;

NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE floatSave);
NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE floatSave);

// ---- Power ----------------------------------------------------------------------------------

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
} DEVICE_POWER_STATE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
} SYSTEM_POWER_STATE;

// A system or a device power state; which one the context says.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;
static_assert(sizeof(POWER_STATE) == 4, "POWER_STATE is 4 bytes");

// ---- Pointer-sized interlocked operations, plain reads and writes, barriers ----------------

// The kernel's names for what the driver would otherwise write as compiler built-ins, so that
// the same sources build against the real kit. The *NoFence forms are single, untorn accesses
// with no ordering; Acquire and Release order against later and earlier accesses; the barrier
// orders everything on both sides.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID ReadPointerNoFence(PVOID const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WritePointerNoFence(PVOID volatile* target, PVOID value) {
    __atomic_store_n(target, value, __ATOMIC_RELAXED);
}
inline PVOID ReadPointerAcquire(PVOID const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline VOID WritePointerRelease(PVOID volatile* target, PVOID value) {
    __atomic_store_n(target, value, __ATOMIC_RELEASE);
}
inline LONG ReadNoFence(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteNoFence(LONG volatile* target, LONG value) { __atomic_store_n(target, value, __ATOMIC_RELAXED); }
inline LONG ReadAcquire(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline VOID WriteRelease(LONG volatile* target, LONG value) { __atomic_store_n(target, value, __ATOMIC_RELEASE); }
// Neither the compiler nor the processor moves a memory access across it (a locked exchange
// on the target).
inline VOID KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- Processor features ---------------------------------------------------------------------

// Feature numbers of ExIsProcessorFeaturePresent (the public values).
#define PF_MMX_INSTRUCTIONS_AVAILABLE 3
#define PF_XMMI_INSTRUCTIONS_AVAILABLE 6     // SSE
#define PF_XMMI64_INSTRUCTIONS_AVAILABLE 10  // SSE2
#define PF_SSE3_INSTRUCTIONS_AVAILABLE 13
#define PF_SSE4_1_INSTRUCTIONS_AVAILABLE 37

// TRUE when the processor has the feature and the running system knows it and, for the
// vector sets, saves their registers with a thread's floating-point state. A system answers
// FALSE for a feature number newer than itself: NT 5.0 knows no SSE2 (10), systems before
// NT 6.0 no SSE3 (13), and none of the systems this driver runs on knows SSE4.1 (37), which
// only later systems added. Any IRQL.
BOOLEAN ExIsProcessorFeaturePresent(ULONG processorFeature);

// The processor identification instruction, under the kit's intrinsic name: cpuInfo receives
// EAX, EBX, ECX and EDX of leaf `function`. It tells what the processor has, not what the
// system saves; a set the system does not save must not be used even when this reports it.
VOID __cpuid(int cpuInfo[4], int function);

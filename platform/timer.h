// Kernel time services of the stand-in: interrupt time, timers, deferred procedure calls and
// the system timer resolution, with the kernel's names and call shapes.
#pragma once

#include "platform/kernel.h"
#include "platform/nt_types.h"

// ---- Interrupt time -----------------------------------------------------------------------

// Time since boot in 100 ns units; never goes backwards. On the virtual clock it moves only
// when a test advances it.
ULONGLONG KeQueryInterruptTime();

// ---- Deferred procedure calls -------------------------------------------------------------

enum { DpcObject = 0x13 };

struct _KDPC;
typedef VOID (*PKDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                   PVOID SystemArgument2);

// Whether a DPC is queued or running is kept by the stand-in beside the record, never in it:
// the record lives in driver memory that may already be garbage when the stand-in looks.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
} KDPC, *PKDPC;

VOID KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Queues the DPC on the DPC queue; FALSE when it is already queued (the arguments of the
// first insertion stand). A DPC leaves the queue when its routine starts, so it can be queued
// again, and run on another processor, while that routine is still running.
BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// Takes the DPC off the queue if it is there (TRUE), without running it; a run that has
// already started is not affected (FALSE, as for a DPC that was never queued). Any IRQL.
BOOLEAN KeRemoveQueueDpc(PKDPC Dpc);
// Returns once every DPC queued before the call has finished running. Passive level only.
VOID KeFlushQueuedDpcs();

// The simulated processor the caller runs on: 0 or 1 inside a DPC, 0 elsewhere.
ULONG KeGetCurrentProcessorNumber();

// ---- Timers -------------------------------------------------------------------------------

enum { TimerNotificationObject = 8, TimerSynchronizationObject = 9 };

typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

// Whether a timer is set is kept by the stand-in beside the record, like a DPC's queue state.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;  // Type: TimerNotificationObject or TimerSynchronizationObject
    ULONGLONG DueTime;         // interrupt time (100 ns) of the next expiry, while set
    PKDPC Dpc;
    LONG Period;  // milliseconds between expiries; 0 for a one-shot timer
} KTIMER, *PKTIMER;

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime < 0: relative to now, in 100 ns units; DueTime >= 0: absolute interrupt time.
// PeriodMs 0 makes a one-shot timer. Returns TRUE when the timer was already set (it is then
// set again from scratch).
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG PeriodMs, PKDPC Dpc);
// Returns whether the timer was set. A DPC that an expiry already queued stays queued.
BOOLEAN KeCancelTimer(PKTIMER Timer);

// ---- System timer resolution --------------------------------------------------------------

// DesiredTime in 100 ns units. SetResolution TRUE requests it, FALSE withdraws this driver's
// request. Returns the resolution in force afterwards.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

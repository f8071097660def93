// Controls of the stand-in's clocks that tests and the host use: choosing the virtual or the
// real clock, moving virtual time, and looking at timers, DPCs and resolution requests.
#pragma once

#include <vector>

#include "platform/nt_types.h"
#include "platform/timer.h"

namespace sim {

constexpr ULONG kProcessorCount = 2;

// Interrupt time right after UseVirtualClock: 500 s, beyond 32 bits so that code which keeps
// interrupt times in 32-bit variables goes wrong at once.
constexpr ULONGLONG kVirtualClockStart100ns = 5'000'000'000ULL;

// Resolution in force when nobody has asked for a finer one, and the finest one granted.
constexpr ULONG kDefaultTimerResolution100ns = 156'250;
constexpr ULONG kFinestTimerResolution100ns = 10'000;

constexpr ULONGLONG Ms(ULONGLONG milliseconds) { return milliseconds * 10'000; }

// ---- Choosing the clock -------------------------------------------------------------------
// Both clocks drive the same timers and DPC queue; switching drops every set timer and every
// queued DPC, clears the DPC run counts and the resolution requests, and waits for running
// DPCs to end. Passive level only, never from inside a DPC.

// The default. Interrupt time restarts at kVirtualClockStart100ns and moves only through
// Advance and Stall; DPCs run on the thread that advances (processor 0) or, for an advance
// made from inside a DPC on processor 0, on a second host thread (processor 1).
void UseVirtualClock();
// Interrupt time from the host's monotonic clock; a timer thread queues expired timers' DPCs
// and two DPC threads (processors 0 and 1) run them. Stopped by UseVirtualClock or at exit.
// Calling it while the real clock already runs changes nothing.
void UseRealClock();
bool IsVirtualClock();

// ---- Moving virtual time ------------------------------------------------------------------

// Moves interrupt time forward by duration100ns. Each timer that falls due fires at its due
// instant (timers due at the same instant in the order they were set); interrupt time reads
// that instant while the DPCs it queued run. A periodic timer due several times fires each
// time. DPCs queued before the call run first, at the current instant.
// Called at passive level, the caller is processor 0 and runs the DPCs itself. Called from a
// DPC on processor 0 (or with the IRQL raised), the DPCs run on processor 1 and Advance
// returns once they have. Called from a DPC on processor 1, the DPCs stay queued and
// processor 1 runs them when its current routine returns. A DPC sent to processor 1 that
// needs a spin lock the advancing caller holds would spin for ever: advance without locks.
// One thread at a time drives the virtual clock.
void Advance(ULONGLONG duration100ns);
// Moves interrupt time forward without firing anything, as if the processors were busy. The
// next Advance (Advance(0) will do) fires each overdue timer once, late; a periodic timer's
// next expiry stays on its period grid, at the first grid instant after the late one.
void Stall(ULONGLONG duration100ns);
// The interrupt time on either clock (same as KeQueryInterruptTime).
ULONGLONG Now();

// ---- Looking at timers and DPCs -----------------------------------------------------------

ULONG SetTimerCount();
bool IsTimerSet(PKTIMER timer);
bool IsDpcQueued(PKDPC dpc);
ULONG QueuedDpcCount();
// DPC routines running right now, on any processor.
ULONG RunningDpcCount();
// DPC routines started on the processor since the clock was last chosen.
ULONGLONG DpcRunCount(ULONG processor);

// ---- Timer resolution requests ------------------------------------------------------------

struct TimerResolutionCall {
    ULONG desiredTime100ns;
    bool set;
};
// Every ExSetTimerResolution call since the last clear, oldest first.
std::vector<TimerResolutionCall> TimerResolutionCalls();
void ClearTimerResolutionCalls();
// The resolution in force (100 ns units).
ULONG TimerResolution();

namespace detail {

// Called by the pool before it frees [block, block + size): a timer still set or a DPC still
// queued or running inside the block is a verifier failure. The stand-in forgets such a timer
// or queued DPC so that it never touches the freed memory itself.
void CheckFreedRange(const void* block, SIZE_T size);

}  // namespace detail
}  // namespace sim

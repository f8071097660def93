// Timers, DPCs and the timer resolution: the kernel calls and the shared machine under them,
// checked like a driver verifier would (DPC exit state, flushing at raised IRQL, freeing
// memory that holds a set timer or a queued DPC).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sim.h"
#include "platform/timer_engine.h"
#include "platform/verifier.h"

namespace sim::detail {
namespace {

// Each thread keeps its own processor number, starting at 0. dpcDepth counts DPC routines running
// on this thread, nested ones included, and InsideDpc reads it.
thread_local ULONG thisProcessor = 0;
thread_local ULONG dpcDepth = 0;

// Runs one DPC routine the way the kernel does: at dispatch level, then checks that the
// routine left the processor as it found it. Never touches the KDPC after the call, since
// the routine may legitimately have queued it elsewhere.
void InvokeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context, PVOID argument1, PVOID argument2) {
    // The routine is called with the engine lock released by RunNextDpc. The open floating-point
    // saves are counted before the call so that only saves the routine left open are reported.
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    ULONG floatSavesBefore = OpenFloatingSaves();
    ++dpcDepth;
    routine(dpc, context, argument1, argument2);
    --dpcDepth;
    KIRQL irql = KeGetCurrentIrql();
    if (irql != DISPATCH_LEVEL)
        VerifierFailure("DPC %p (routine %p) returned at IRQL %u instead of dispatch level", (void*)dpc,
                        reinterpret_cast<void*>(routine), irql);
    if (HeldSpinLocks() != 0)
        VerifierFailure("DPC %p (routine %p) returned holding %u spin locks", (void*)dpc,
                        reinterpret_cast<void*>(routine), HeldSpinLocks());
    if (OpenFloatingSaves() != floatSavesBefore)
        VerifierFailure("DPC %p (routine %p) returned with a floating-point save still open", (void*)dpc,
                        reinterpret_cast<void*>(routine));
    // The caller's level is restored only when the current level is not below it, so a routine
    // that dropped below that level stays there after the failure has been reported.
    if (irql >= oldIrql) RestoreIrqlAfterDpc(oldIrql);
}

// The range is half-open, so an object that starts exactly at end, just past a freed block, is not
// counted as inside it.
bool InRange(const void* p, uintptr_t begin, uintptr_t end) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= begin && a < end;
}

}  // namespace

ULONG CurrentProcessor() { return thisProcessor; }
void SetCurrentProcessor(ULONG processor) { thisProcessor = processor; }
bool InsideDpc() { return dpcDepth != 0; }

TimerEngine& TimerEngine::Get() {
    // Never destroyed: clock threads may still be looking at it while the process exits,
    // until StopClockThreads has joined them.
    static TimerEngine* engine = [] {
        // The static initializer runs once even with racing callers, so StopClockThreads is
        // registered with atexit exactly once.
        auto* e = new TimerEngine;
        std::atexit(StopClockThreads);
        return e;
    }();
    return *engine;
}

void TimerEngine::SetTimerLocked(PKTIMER timer, ULONGLONG due100ns) {
    // Each due time is paired with a fresh serial, so timers due at the same instant expire in the
    // order they were set and keys never collide. Callers remove any earlier entry first;
    // otherwise setTimers would drop the old key while timersByDue kept it.
    TimerKey key{due100ns, ++lastSerial};
    timersByDue[key] = timer;
    setTimers[timer] = key;
    timer->DueTime = due100ns;
}

// Removes the timer from both maps but leaves SignalState and any DPC an expiry already queued
// untouched.
bool TimerEngine::CancelTimerLocked(PKTIMER timer) {
    auto it = setTimers.find(timer);
    if (it == setTimers.end()) return false;
    timersByDue.erase(it->second);
    setTimers.erase(it);
    return true;
}

bool TimerEngine::NextDueLocked(ULONGLONG* due100ns) {
    if (timersByDue.empty()) return false;
    *due100ns = timersByDue.begin()->first.first;
    return true;
}

// Pops timers in due order while they are due, signals each, re-sets periodic ones and queues
// their DPCs. Returns whether any expired.
bool TimerEngine::ExpireDueTimersLocked(ULONGLONG now100ns) {
    bool any = false;
    while (!timersByDue.empty() && timersByDue.begin()->first.first <= now100ns) {
        auto first = timersByDue.begin();
        ULONGLONG due = first->first.first;
        PKTIMER timer = first->second;
        timersByDue.erase(first);
        setTimers.erase(timer);
        timer->Header.SignalState = 1;
        if (timer->Period > 0) {
            // A late expiry stands for all the periods it missed: the next one is the first
            // instant of the original grid after now, not one period after the late firing.
            ULONGLONG period = (ULONGLONG)timer->Period * 10'000;
            // Period is in milliseconds, so it is multiplied by 10,000 to get 100 ns units. With a
            // 10 ms period (100,000), a due time of 1,000,000 and now at 1,250,000: 250,000 /
            // 100,000 + 1 = 3, so the next due time is 1,300,000. The result always lies after
            // now, so this loop never expires the same timer twice.
            SetTimerLocked(timer, due + ((now100ns - due) / period + 1) * period);
        }
        // Like the kernel, the DPC gets the expiry's time, low part then high part.
        if (timer->Dpc)
            InsertDpcLocked(timer->Dpc, (PVOID)(ULONG_PTR)(ULONG)due, (PVOID)(ULONG_PTR)(ULONG)(due >> 32));
        any = true;
    }
    return any;
}

bool TimerEngine::InsertDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2) {
    // A DPC already queued is refused and keeps the arguments of its first insertion. The queue is
    // keyed by a serial from the same counter as timers, so DPCs run in insertion order.
    // queuedSerial maps a KDPC back to its key so it can be removed.
    if (queuedSerial.count(dpc) != 0) return false;
    ULONGLONG serial = ++lastSerial;
    queue[serial] = dpc;
    queuedSerial[dpc] = serial;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    return true;
}

bool TimerEngine::PendingUpToLocked(ULONGLONG serial) {
    // The queue's first key is its smallest serial. Running DPCs are checked separately because a
    // DPC leaves the queue as soon as its routine starts.
    if (!queue.empty() && queue.begin()->first <= serial) return true;
    for (const RunningDpc& r : running)
        if (r.serial <= serial) return true;
    return false;
}

// Drops set timers and queued DPCs. Running entries and lastSerial are kept.
void TimerEngine::ForgetAllLocked() {
    timersByDue.clear();
    setTimers.clear();
    queue.clear();
    queuedSerial.clear();
}

// The routine and arguments are copied out of the KDPC while the lock is held, because once it is
// released the routine may reinitialize or requeue it. The routine is then called without the
// lock, which its own calls such as KeInsertQueueDpc take. Returns false when no DPC with serial
// up to limit is queued.
bool TimerEngine::RunNextDpc(ULONG processor, ULONGLONG limit) {
    PKDPC dpc;
    PKDEFERRED_ROUTINE routine;
    PVOID context, argument1, argument2;
    ULONGLONG serial;
    {
        EngineGuard guard(lock);
        auto first = queue.begin();
        if (first == queue.end() || first->first > limit) return false;
        serial = first->first;
        dpc = first->second;
        queue.erase(first);
        queuedSerial.erase(dpc);
        routine = dpc->DeferredRoutine;
        context = dpc->DeferredContext;
        argument1 = dpc->SystemArgument1;
        argument2 = dpc->SystemArgument2;
        running.push_back(RunningDpc{dpc, serial, processor});
        ++dpcRuns[processor];
    }
    InvokeDpc(dpc, routine, context, argument1, argument2);
    {
        EngineGuard guard(lock);
        // The running entry is found by serial, not by KDPC address, because the same KDPC can be
        // running on two processors at once.
        for (auto it = running.begin(); it != running.end(); ++it) {
            if (it->serial == serial) {
                running.erase(it);
                break;
            }
        }
    }
    // Wakes KeFlushQueuedDpcs waiters, whose PendingUpToLocked result may have changed.
    changed.notify_all();
    return true;
}

// Checks a block about to be freed for four things: set timers inside it, set timers whose DPC is
// inside it, queued DPCs inside it, and running DPCs inside it. The first three are removed so the
// engine never touches the freed memory later; running ones can only be reported. Messages are
// collected under the lock and reported after it is released.
void CheckFreedRange(const void* block, SIZE_T size) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    uintptr_t end = begin + size;
    std::vector<std::string> problems;
    TimerEngine& e = TimerEngine::Get();
    {
        EngineGuard guard(e.lock);
        for (auto it = e.timersByDue.begin(); it != e.timersByDue.end();) {
            PKTIMER timer = it->second;
            bool timerInside = InRange(timer, begin, end);
            // A set timer outside the block whose DPC is inside would queue freed memory.
            bool dpcInside = !timerInside && timer->Dpc && InRange(timer->Dpc, begin, end);
            if (!timerInside && !dpcInside) {
                ++it;
                continue;
            }
            char text[200];
            if (timerInside)
                std::snprintf(text, sizeof text, "freeing pool block %p that holds timer %p, which is still set",
                              block, (void*)timer);
            else
                std::snprintf(text, sizeof text,
                              "freeing pool block %p that holds DPC %p, which set timer %p will queue", block,
                              (void*)timer->Dpc, (void*)timer);
            problems.push_back(text);
            e.setTimers.erase(timer);
            it = e.timersByDue.erase(it);
        }
        for (auto it = e.queue.begin(); it != e.queue.end();) {
            if (!InRange(it->second, begin, end)) {
                ++it;
                continue;
            }
            char text[200];
            std::snprintf(text, sizeof text, "freeing pool block %p that holds DPC %p, which is still queued",
                          block, (void*)it->second);
            problems.push_back(text);
            e.queuedSerial.erase(it->second);
            it = e.queue.erase(it);
        }
        for (const RunningDpc& r : e.running) {
            if (!InRange(r.dpc, begin, end)) continue;
            char text[200];
            std::snprintf(text, sizeof text,
                          "freeing pool block %p that holds DPC %p, whose routine is running on processor %u",
                          block, (void*)r.dpc, r.processor);
            problems.push_back(text);
        }
    }
    for (const std::string& p : problems) VerifierFailure("%s", p.c_str());
}

}  // namespace sim::detail

using sim::detail::EngineGuard;
using sim::detail::TimerEngine;

VOID KeInitializeDpc(PKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    TimerEngine& e = TimerEngine::Get();
    bool wasQueued = false;
    {
        EngineGuard guard(e.lock);
        // A queued DPC is taken off the queue before its fields are rewritten, so the queue never
        // keeps an entry for a reinitialized record. A run already in progress uses the copies
        // RunNextDpc made.
        auto it = e.queuedSerial.find(Dpc);
        if (it != e.queuedSerial.end()) {
            wasQueued = true;
            e.queue.erase(it->second);
            e.queuedSerial.erase(it);
        }
        Dpc->Type = DpcObject;
        Dpc->Importance = 1;  // medium
        Dpc->Number = 0;
        Dpc->DeferredRoutine = DeferredRoutine;
        Dpc->DeferredContext = DeferredContext;
        Dpc->SystemArgument1 = nullptr;
        Dpc->SystemArgument2 = nullptr;
    }
    if (wasQueued) sim::VerifierFailure("KeInitializeDpc on DPC %p, which is queued", (void*)Dpc);
}

BOOLEAN KeInsertQueueDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    // Type is what KeInitializeDpc sets, so an uninitialized record is refused here rather than
    // queued.
    if (Dpc->Type != DpcObject) {
        sim::VerifierFailure("KeInsertQueueDpc on %p, which KeInitializeDpc has not set up", (void*)Dpc);
        return FALSE;
    }
    TimerEngine& e = TimerEngine::Get();
    bool inserted;
    {
        EngineGuard guard(e.lock);
        inserted = e.InsertDpcLocked(Dpc, SystemArgument1, SystemArgument2);
    }
    // Waiters on changed are woken only when the queue actually grew.
    if (inserted) e.changed.notify_all();
    return inserted ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC Dpc) {
    TimerEngine& e = TimerEngine::Get();
    bool removed = false;
    {
        EngineGuard guard(e.lock);
        auto it = e.queuedSerial.find(Dpc);
        if (it != e.queuedSerial.end()) {
            e.queue.erase(it->second);
            e.queuedSerial.erase(it);
            removed = true;
        }
    }
    // A flush may be waiting for exactly this insertion.
    if (removed) e.changed.notify_all();
    return removed ? TRUE : FALSE;
}

VOID KeFlushQueuedDpcs() {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL) {
        // Waiting here could wait for the very DPC the caller interrupted.
        sim::VerifierFailure("KeFlushQueuedDpcs at IRQL %u", irql);
        return;
    }
    TimerEngine& e = TimerEngine::Get();
    ULONGLONG limit;
    {
        EngineGuard guard(e.lock);
        // Every DPC queued before this call has a serial no greater than this snapshot. DPCs
        // queued later, including one that requeues itself, do not extend the wait.
        limit = e.lastSerial;
    }
    // Nothing runs the virtual clock's queue unless somebody advances it, so the caller runs
    // what is queued itself, as processor 0.
    if (e.virtualClock.load())
        while (e.RunNextDpc(sim::detail::CurrentProcessor(), limit)) {
        }
    e.lock.lock();
    while (e.PendingUpToLocked(limit)) e.changed.wait(e.lock);
    e.lock.unlock();
}

ULONG KeGetCurrentProcessorNumber() { return sim::detail::CurrentProcessor(); }

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    // A wrong IRQL is reported, but the timer is still initialized.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::VerifierFailure("KeInitializeTimerEx at IRQL %u", KeGetCurrentIrql());
    TimerEngine& e = TimerEngine::Get();
    bool wasSet;
    {
        EngineGuard guard(e.lock);
        // A set timer is taken out of both maps before its fields are rewritten, so no stale
        // expiry remains to signal the reinitialized record.
        wasSet = e.CancelTimerLocked(Timer);
        Timer->Header.Type = Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject;
        Timer->Header.SignalState = 0;
        Timer->DueTime = 0;
        Timer->Dpc = nullptr;
        Timer->Period = 0;
    }
    if (wasSet) sim::VerifierFailure("KeInitializeTimerEx on timer %p, which is set", (void*)Timer);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG PeriodMs, PKDPC Dpc) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) sim::VerifierFailure("KeSetTimerEx at IRQL %u", irql);
    if (Timer->Header.Type != TimerNotificationObject && Timer->Header.Type != TimerSynchronizationObject) {
        sim::VerifierFailure("KeSetTimerEx on %p, which KeInitializeTimerEx has not set up", (void*)Timer);
        return FALSE;
    }
    if (Dpc && Dpc->Type != DpcObject) {
        sim::VerifierFailure("KeSetTimerEx with DPC %p, which KeInitializeDpc has not set up", (void*)Dpc);
        return FALSE;
    }
    if (PeriodMs < 0) {
        sim::VerifierFailure("KeSetTimerEx with a negative period %d", PeriodMs);
        return FALSE;
    }
    TimerEngine& e = TimerEngine::Get();
    bool wasSet;
    {
        EngineGuard guard(e.lock);
        ULONGLONG now = e.InterruptTime();
        // A negative DueTime is negated in unsigned arithmetic and added to now. With now at
        // 5,000,000 and DueTime at -20,000, the timer is due at 5,020,000. An absolute time
        // already past expires on the next expiry pass.
        ULONGLONG due = DueTime.QuadPart < 0 ? now + (0 - (ULONGLONG)DueTime.QuadPart) : (ULONGLONG)DueTime.QuadPart;
        // Any earlier setting is cancelled first, and SignalState is cleared, so a re-set timer
        // starts unsignalled with only the new due time.
        wasSet = e.CancelTimerLocked(Timer);
        Timer->Header.SignalState = 0;
        Timer->Dpc = Dpc;
        Timer->Period = PeriodMs;
        e.SetTimerLocked(Timer, due);
    }
    // Wakes threads waiting on changed, since the earliest due time may now be sooner.
    e.changed.notify_all();
    return wasSet ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) sim::VerifierFailure("KeCancelTimer at IRQL %u", irql);
    TimerEngine& e = TimerEngine::Get();
    bool wasSet;
    {
        EngineGuard guard(e.lock);
        wasSet = e.CancelTimerLocked(Timer);
    }
    // Cancelling does not clear SignalState or dequeue a DPC an expiry already queued.
    if (wasSet) e.changed.notify_all();
    return wasSet ? TRUE : FALSE;
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    // Every call is recorded, withdrawals included, before the new resolution is worked out.
    e.resolutionCalls.push_back(sim::TimerResolutionCall{DesiredTime, SetResolution != FALSE});
    // The system grants the finest resolution anybody asked for, within what the hardware
    // offers; this driver is the only one asking.
    if (SetResolution) {
        ULONG granted = DesiredTime;
        // The request is clamped between the finest and default resolutions, so a request finer
        // than kFinestTimerResolution100ns grants that value.
        if (granted < sim::kFinestTimerResolution100ns) granted = sim::kFinestTimerResolution100ns;
        if (granted > sim::kDefaultTimerResolution100ns) granted = sim::kDefaultTimerResolution100ns;
        e.resolution100ns = granted;
    } else {
        // Withdrawing returns to the default resolution, whatever DesiredTime says.
        e.resolution100ns = sim::kDefaultTimerResolution100ns;
    }
    return e.resolution100ns;
}

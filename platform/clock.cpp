// The two clocks that drive the shared timer machine: the virtual clock that tests move by
// hand (with a second simulated processor for DPCs that overlap) and the real monotonic clock
// with a timer thread and two DPC threads.
#include <chrono>
#include <cstdint>

#include "platform/timer_engine.h"
#include "platform/verifier.h"

namespace sim::detail {
namespace {

constexpr ULONGLONG kNoLimit = UINT64_MAX;

ULONGLONG RealInterruptTime() {
    auto sinceBoot = std::chrono::steady_clock::now().time_since_epoch();
    return (ULONGLONG)std::chrono::duration_cast<std::chrono::nanoseconds>(sinceBoot).count() / 100;
}

std::chrono::steady_clock::time_point RealTimePoint(ULONGLONG interruptTime100ns) {
    // An absolute due time far in the future must not overflow the host clock's nanoseconds.
    constexpr ULONGLONG kLatest = (ULONGLONG)INT64_MAX / 200;
    if (interruptTime100ns > kLatest) interruptTime100ns = kLatest;
    auto since = std::chrono::nanoseconds((LONGLONG)interruptTime100ns * 100);
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(since));
}

// Who runs the DPCs that an Advance queues.
enum class Runner {
    Caller,        // the advancing thread, as processor 0
    ProcessorOne,  // processor 0 is busy (inside a DPC or at raised IRQL): the processor-1 thread
    Nobody,        // called from a DPC on processor 1: it runs them once its routine returns
};

Runner ChooseRunner() {
    if (CurrentProcessor() == 1 && InsideDpc()) return Runner::Nobody;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) return Runner::Caller;
    return Runner::ProcessorOne;
}

void ProcessorOneLoop(TimerEngine* e) {
    SetCurrentProcessor(1);
    e->lock.lock();
    for (;;) {
        while (!e->stopProcessorOne && e->processorOneRequested == e->processorOneDone) e->changed.wait(e->lock);
        if (e->stopProcessorOne) break;
        ULONGLONG request = e->processorOneRequested;
        e->lock.unlock();
        while (e->RunNextDpc(1, kNoLimit)) {
        }
        e->lock.lock();
        e->processorOneDone = request;
        e->changed.notify_all();
    }
    e->lock.unlock();
}

// Hands the queue to processor 1 and waits until it has run everything, including DPCs the
// routines there queue in turn.
void RunOnProcessorOne(TimerEngine& e) {
    EngineGuard guard(e.lock);
    if (e.queue.empty()) return;
    if (!e.processorOne.joinable()) {
        e.stopProcessorOne = false;
        e.processorOne = std::thread(ProcessorOneLoop, &e);
    }
    ULONGLONG request = ++e.processorOneRequested;
    e.changed.notify_all();
    while (e.processorOneDone < request) e.changed.wait(e.lock);
}

void RunQueued(TimerEngine& e, Runner runner) {
    switch (runner) {
        case Runner::Caller:
            while (e.RunNextDpc(0, kNoLimit)) {
            }
            break;
        case Runner::ProcessorOne: RunOnProcessorOne(e); break;
        case Runner::Nobody: break;
    }
}

void StopProcessorOne(TimerEngine& e) {
    std::thread worker;
    {
        EngineGuard guard(e.lock);
        if (!e.processorOne.joinable()) return;
        e.stopProcessorOne = true;
        worker = std::move(e.processorOne);
    }
    e.changed.notify_all();
    worker.join();
}

void TimerThreadLoop(TimerEngine* e) {
    e->lock.lock();
    while (!e->stopReal) {
        if (e->ExpireDueTimersLocked(RealInterruptTime())) e->changed.notify_all();
        ULONGLONG due;
        if (!e->NextDueLocked(&due)) e->changed.wait(e->lock);
        else e->changed.wait_until(e->lock, RealTimePoint(due));
    }
    e->lock.unlock();
}

void DpcThreadLoop(TimerEngine* e, ULONG processor) {
    SetCurrentProcessor(processor);
    for (;;) {
        {
            EngineGuard guard(e->lock);
            while (!e->stopReal && e->queue.empty()) e->changed.wait(e->lock);
            if (e->stopReal) return;
        }
        e->RunNextDpc(processor, kNoLimit);
    }
}

void StopRealClock(TimerEngine& e) {
    std::thread timer;
    std::thread dpcs[kProcessorCount];
    {
        EngineGuard guard(e.lock);
        if (!e.realRunning) return;
        e.stopReal = true;
        timer = std::move(e.timerThread);
        for (ULONG p = 0; p < kProcessorCount; ++p) dpcs[p] = std::move(e.dpcThreads[p]);
    }
    e.changed.notify_all();
    timer.join();
    for (std::thread& t : dpcs) t.join();
    EngineGuard guard(e.lock);
    e.realRunning = false;
    e.stopReal = false;
}

// Waits for DPCs still running elsewhere, then forgets every timer and queued DPC and clears
// the counters and the resolution requests.
void ResetLocked(TimerEngine& e) REQUIRES(e.lock) {
    while (!e.running.empty()) e.changed.wait(e.lock);
    e.ForgetAllLocked();
    for (ULONGLONG& runs : e.dpcRuns) runs = 0;
    e.resolutionCalls.clear();
    e.resolution100ns = kDefaultTimerResolution100ns;
}

bool MayChooseClock(const char* what) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && !InsideDpc()) return true;
    // Choosing joins clock threads, which may be the caller itself.
    VerifierFailure("%s at IRQL %u or inside a DPC", what, KeGetCurrentIrql());
    return false;
}

}  // namespace

ULONGLONG TimerEngine::InterruptTime() {
    return virtualClock.load() ? virtualNow100ns.load() : RealInterruptTime();
}

void StopClockThreads() {
    TimerEngine& e = TimerEngine::Get();
    std::lock_guard<std::mutex> switching(e.switchLock);
    StopRealClock(e);
    StopProcessorOne(e);
}

}  // namespace sim::detail

using sim::detail::EngineGuard;
using sim::detail::TimerEngine;

ULONGLONG KeQueryInterruptTime() { return TimerEngine::Get().InterruptTime(); }

namespace sim {

void UseVirtualClock() {
    if (!detail::MayChooseClock("sim::UseVirtualClock")) return;
    TimerEngine& e = TimerEngine::Get();
    std::lock_guard<std::mutex> switching(e.switchLock);
    detail::StopRealClock(e);
    {
        EngineGuard guard(e.lock);
        detail::ResetLocked(e);
        e.virtualNow100ns.store(kVirtualClockStart100ns);
        e.virtualClock.store(true);
    }
    e.changed.notify_all();
    detail::WakeBlockedWaiters();
}

void UseRealClock() {
    if (!detail::MayChooseClock("sim::UseRealClock")) return;
    TimerEngine& e = TimerEngine::Get();
    std::lock_guard<std::mutex> switching(e.switchLock);
    {
        EngineGuard guard(e.lock);
        if (e.realRunning) return;
    }
    detail::StopProcessorOne(e);
    {
        EngineGuard guard(e.lock);
        detail::ResetLocked(e);
        e.virtualClock.store(false);
        e.realRunning = true;
        e.stopReal = false;
        e.timerThread = std::thread(detail::TimerThreadLoop, &e);
        for (ULONG p = 0; p < kProcessorCount; ++p) e.dpcThreads[p] = std::thread(detail::DpcThreadLoop, &e, p);
    }
    detail::WakeBlockedWaiters();
}

bool IsVirtualClock() { return TimerEngine::Get().virtualClock.load(); }

void Advance(ULONGLONG duration100ns) {
    TimerEngine& e = TimerEngine::Get();
    if (!e.virtualClock.load()) {
        VerifierFailure("sim::Advance on the real clock");
        return;
    }
    detail::Runner runner = detail::ChooseRunner();
    detail::RunQueued(e, runner);
    ULONGLONG target;
    {
        EngineGuard guard(e.lock);
        target = e.virtualNow100ns.load() + duration100ns;
    }
    for (;;) {
        {
            EngineGuard guard(e.lock);
            ULONGLONG due;
            if (!e.NextDueLocked(&due) || due > target) break;
            // An overdue timer (after a Stall) fires now, late; time never goes back for it.
            if (due > e.virtualNow100ns.load()) e.virtualNow100ns.store(due);
            e.ExpireDueTimersLocked(e.virtualNow100ns.load());
        }
        e.changed.notify_all();
        // A waiter whose time-out falls at this instant times out before the timers' DPCs
        // run, as it would on the target where the clock interrupt ends both.
        detail::WakeBlockedWaiters();
        detail::RunQueued(e, runner);
    }
    {
        // A DPC may have advanced further than this call meant to (an advance made inside it).
        EngineGuard guard(e.lock);
        if (e.virtualNow100ns.load() < target) e.virtualNow100ns.store(target);
    }
    detail::WakeBlockedWaiters();
}

void Stall(ULONGLONG duration100ns) {
    TimerEngine& e = TimerEngine::Get();
    if (!e.virtualClock.load()) {
        VerifierFailure("sim::Stall on the real clock");
        return;
    }
    {
        EngineGuard guard(e.lock);
        e.virtualNow100ns.store(e.virtualNow100ns.load() + duration100ns);
    }
    detail::WakeBlockedWaiters();
}

ULONGLONG Now() { return KeQueryInterruptTime(); }

ULONG SetTimerCount() {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    return (ULONG)e.setTimers.size();
}

bool IsTimerSet(PKTIMER timer) {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    return e.setTimers.count(timer) != 0;
}

bool IsDpcQueued(PKDPC dpc) {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    return e.queuedSerial.count(dpc) != 0;
}

ULONG QueuedDpcCount() {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    return (ULONG)e.queue.size();
}

ULONG RunningDpcCount() {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    return (ULONG)e.running.size();
}

ULONGLONG DpcRunCount(ULONG processor) {
    if (processor >= kProcessorCount) return 0;
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    return e.dpcRuns[processor];
}

std::vector<TimerResolutionCall> TimerResolutionCalls() {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    return e.resolutionCalls;
}

void ClearTimerResolutionCalls() {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    e.resolutionCalls.clear();
}

ULONG TimerResolution() {
    TimerEngine& e = TimerEngine::Get();
    EngineGuard guard(e.lock);
    return e.resolution100ns;
}

}  // namespace sim

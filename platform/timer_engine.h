// The one timer and DPC machine behind both clocks (private to the stand-in): set timers in
// firing order, the DPC queue, the DPCs running on each simulated processor, the resolution
// requests, and the threads that the clocks run on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sim_clock.h"
#include "platform/thread_annotations.h"
#include "platform/timer.h"

namespace sim::detail {

// A std::mutex the thread-safety analysis can see.
class CAPABILITY("mutex") EngineLock {
public:
    void lock() ACQUIRE() { native_.lock(); }
    void unlock() RELEASE() { native_.unlock(); }

private:
    std::mutex native_;
};

class SCOPED_CAPABILITY EngineGuard {
public:
    explicit EngineGuard(EngineLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~EngineGuard() RELEASE() { lock_.unlock(); }
    EngineGuard(const EngineGuard&) = delete;
    EngineGuard& operator=(const EngineGuard&) = delete;

private:
    EngineLock& lock_;
};

// A timer's place in the firing order: due time (100 ns interrupt time), then the serial of
// the moment it was set, so that timers due at the same instant fire in the order they were set.
using TimerKey = std::pair<ULONGLONG, ULONGLONG>;

struct RunningDpc {
    PKDPC dpc;
    ULONGLONG serial;  // serial of the insertion this run came from
    ULONG processor;
};

class TimerEngine {
public:
    static TimerEngine& Get();

    EngineLock lock;
    // Woken on every change somebody may wait for: a DPC queued or finished, a timer set or
    // cancelled, work handed to processor 1, a clock thread told to stop.
    std::condition_variable_any changed;

    // ---- Timers and the DPC queue (timer.cpp) ----

    void SetTimerLocked(PKTIMER timer, ULONGLONG due100ns) REQUIRES(lock);
    bool CancelTimerLocked(PKTIMER timer) REQUIRES(lock);
    bool NextDueLocked(ULONGLONG* due100ns) REQUIRES(lock);
    // Expires, in firing order, every timer due at or before now: re-arms periodic ones on
    // their period grid and queues their DPCs. Returns whether any expired.
    bool ExpireDueTimersLocked(ULONGLONG now100ns) REQUIRES(lock);
    bool InsertDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2) REQUIRES(lock);
    // Whether a DPC inserted with a serial at or below `serial` is still queued or running.
    bool PendingUpToLocked(ULONGLONG serial) REQUIRES(lock);
    // Forgets every timer and queued DPC without touching their records, which may be gone.
    void ForgetAllLocked() REQUIRES(lock);
    // Runs, on the calling thread as `processor`, the oldest queued DPC inserted with a serial
    // at or below `limit`. Returns false when there is none.
    bool RunNextDpc(ULONG processor, ULONGLONG limit) EXCLUDES(lock);

    ULONGLONG lastSerial GUARDED_BY(lock) = 0;
    std::map<TimerKey, PKTIMER> timersByDue GUARDED_BY(lock);
    std::unordered_map<PKTIMER, TimerKey> setTimers GUARDED_BY(lock);
    std::map<ULONGLONG, PKDPC> queue GUARDED_BY(lock);  // by insertion serial, oldest first
    std::unordered_map<PKDPC, ULONGLONG> queuedSerial GUARDED_BY(lock);
    std::vector<RunningDpc> running GUARDED_BY(lock);
    ULONGLONG dpcRuns[kProcessorCount] GUARDED_BY(lock) = {};
    std::vector<TimerResolutionCall> resolutionCalls GUARDED_BY(lock);
    ULONG resolution100ns GUARDED_BY(lock) = kDefaultTimerResolution100ns;

    // ---- Clocks (clock.cpp) ----

    ULONGLONG InterruptTime();

    // Read without the lock by KeQueryInterruptTime; written only with the lock held.
    std::atomic<bool> virtualClock{true};
    std::atomic<ULONGLONG> virtualNow100ns{kVirtualClockStart100ns};

    // Processor 1 of the virtual clock: made on first use, runs the queue each time asked.
    std::thread processorOne GUARDED_BY(lock);
    ULONGLONG processorOneRequested GUARDED_BY(lock) = 0;
    ULONGLONG processorOneDone GUARDED_BY(lock) = 0;
    bool stopProcessorOne GUARDED_BY(lock) = false;

    // The real clock's timer thread and its two DPC threads.
    std::thread timerThread GUARDED_BY(lock);
    std::thread dpcThreads[kProcessorCount] GUARDED_BY(lock);
    bool realRunning GUARDED_BY(lock) = false;
    bool stopReal GUARDED_BY(lock) = false;

    // Serialises choosing the clock (and the stop at exit), which joins threads outside `lock`.
    std::mutex switchLock;
};

// The simulated processor of the calling thread, and whether it is inside a DPC routine.
ULONG CurrentProcessor();
void SetCurrentProcessor(ULONG processor);
bool InsideDpc();

// Stops and joins every clock thread; registered to run at process exit.
void StopClockThreads();

// Wakes every thread blocked in KeWaitForSingleObject so that it looks at its time-out again
// (kernel.cpp). Called, without the engine's lock, whenever interrupt time jumps: the virtual
// clock moved, or the clock was switched.
void WakeBlockedWaiters();

// Puts the calling thread back at `irql` after a DPC routine that returned with the processor
// in a state already reported (kernel.cpp), without reporting the same fault twice.
void RestoreIrqlAfterDpc(KIRQL irql);

}  // namespace sim::detail

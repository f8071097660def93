// Kernel services of the stand-in: IRQL, threads, spin locks, mutexes and waits, version probe,
// routine look-up and floating-point state, each checked like a driver verifier would.
#include "platform/kernel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/paged_pool.h"
#include "platform/sim.h"
#include "platform/timer_engine.h"
#include "platform/verifier.h"

namespace {

std::atomic<ULONG> nextThreadId{1};
std::atomic<ULONGLONG> spinWaits{0};

constexpr ULONG kFloatSaveMarker = 0x46505553;  // in a KFLOATING_SAVE that a restore must close

struct OpenFloatSave {
    PKFLOATING_SAVE save;
    KIRQL irql;  // where the save was made; its restore must run there too
};

struct ThreadState {
    KTHREAD thread{nextThreadId.fetch_add(1)};
    PKSPIN_LOCK held[32];  // in acquire order
    ULONG heldCount = 0;
    // Where the IRQL was when the first of the held locks was taken. Locks may be released in
    // any order with their saved IRQLs swapped (hand-over-hand), so the rule is about the set:
    // while any is held the IRQL stays at dispatch level, and the last release goes back no
    // lower than where the first acquire came from.
    KIRQL irqlBeforeLocks = PASSIVE_LEVEL;
    OpenFloatSave floatSaves[16];  // innermost last
    ULONG floatSaveDepth = 0;
    ULONGLONG floatSaveCount = 0;
};

thread_local ThreadState self;
// Apart from the rest so that the fault handler can read it without running an initialiser.
thread_local KIRQL currentIrql = PASSIVE_LEVEL;

std::atomic<ULONG> systemVersion{0x0600};
std::atomic<bool> failFloatSave{false};

std::mutex exportsLock;
std::unordered_map<std::string, void*>& Exports() {
    static std::unordered_map<std::string, void*> table;
    return table;
}

// Every blocked wait sleeps on one condition, woken when a mutex is released and when the
// virtual clock moves or the clock is switched; each waiter then looks again at its object and
// its time-out. A leaf lock: nothing else is taken while it is held.
struct Waits {
    std::mutex lock;
    std::condition_variable changed;
    ULONG blocked = 0;
    // Owned mutexes and the id of their owner, for the end-of-test check. Ids rather than
    // thread records, which end with their thread.
    std::unordered_map<PKMUTEX, ULONG> held;
};

Waits& WaitState() {
    static Waits* waits = new Waits;  // never destroyed: threads may still wait at exit
    return *waits;
}

// Every processor that reaches dispatch level finds pageable memory paged out.
void SetIrql(KIRQL newIrql) {
    KIRQL old = currentIrql;
    currentIrql = newIrql;
    if (old < DISPATCH_LEVEL && newIrql >= DISPATCH_LEVEL) sim::detail::TrimPagedPool();
}

}  // namespace

PKTHREAD KeGetCurrentThread() { return &self.thread; }
KIRQL KeGetCurrentIrql() { return currentIrql; }

VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    if (newIrql < currentIrql)
        sim::VerifierFailure("KeRaiseIrql to %u below the current IRQL %u", newIrql, currentIrql);
    *oldIrql = currentIrql;
    SetIrql(newIrql);
}

VOID KeLowerIrql(KIRQL newIrql) {
    if (newIrql > currentIrql)
        sim::VerifierFailure("KeLowerIrql to %u above the current IRQL %u", newIrql, currentIrql);
    if (newIrql < DISPATCH_LEVEL && self.heldCount != 0)
        sim::VerifierFailure("KeLowerIrql to %u while holding %u spin locks", newIrql, self.heldCount);
    currentIrql = newIrql;
}

VOID YieldProcessor() {
    spinWaits.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::yield();
}

VOID PagedCodeCheck(const char* function) {
    if (currentIrql > APC_LEVEL) sim::VerifierFailure("pageable code %s entered at IRQL %u", function, currentIrql);
}

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE); }

KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock) {
    KIRQL old = currentIrql;
    if (old > DISPATCH_LEVEL) sim::VerifierFailure("spin lock acquired at IRQL %u", old);
    ULONG_PTR me = (ULONG_PTR)&self.thread;
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me)
        sim::VerifierFailure("spin lock %p acquired again by its owner (deadlock)", (void*)lock);
    if (self.heldCount == sizeof self.held / sizeof self.held[0])
        sim::VerifierFailure("more than %zu spin locks held by one thread", sizeof self.held / sizeof self.held[0]);
    SetIrql(DISPATCH_LEVEL);
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) YieldProcessor();
    }
    if (self.heldCount == 0) self.irqlBeforeLocks = old;
    self.held[self.heldCount++] = lock;
    return old;
}

VOID KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    ULONG_PTR me = (ULONG_PTR)&self.thread;
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != me) {
        sim::VerifierFailure("spin lock %p released by a thread that does not hold it", (void*)lock);
        return;
    }
    ULONG i = self.heldCount;
    while (i > 0 && self.held[i - 1] != lock) --i;
    if (i > 0) {
        for (ULONG j = i - 1; j + 1 < self.heldCount; ++j) self.held[j] = self.held[j + 1];
        --self.heldCount;
    }
    if (newIrql > currentIrql)
        sim::VerifierFailure("spin lock release raises the IRQL from %u to %u", currentIrql, newIrql);
    if (self.heldCount != 0 && newIrql < DISPATCH_LEVEL)
        sim::VerifierFailure("spin lock release lowers the IRQL to %u while %u other spin locks are held", newIrql,
                             self.heldCount);
    if (self.heldCount == 0 && newIrql < self.irqlBeforeLocks)
        sim::VerifierFailure("spin lock release lowers the IRQL to %u, below %u where the first of its locks was taken",
                             newIrql, self.irqlBeforeLocks);
    __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE);
    currentIrql = newIrql;
}

VOID KeInitializeMutex(PKMUTEX mutex, ULONG level) {
    bool wasHeld;
    {
        Waits& waits = WaitState();
        std::lock_guard<std::mutex> guard(waits.lock);
        wasHeld = waits.held.erase(mutex) != 0;
    }
    if (wasHeld) sim::VerifierFailure("KeInitializeMutex on mutex %p, which is held", (void*)mutex);
    mutex->Header.Type = MutantObject;
    mutex->Header.SignalState = 1;
    mutex->OwnerThread.store(nullptr);
    mutex->RecursionCount = 0;
    mutex->Level = level;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    // A zero time-out only tests the object and never waits, which dispatch level allows.
    bool testOnly = timeout != nullptr && timeout->QuadPart == 0;
    KIRQL irql = currentIrql;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !testOnly))
        sim::VerifierFailure("KeWaitForSingleObject %s at IRQL %u",
                             timeout == nullptr ? "without a time-out" : "with a time-out", irql);
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header->Type != MutantObject) {
        sim::VerifierFailure("KeWaitForSingleObject on an object type %u the stand-in does not know", header->Type);
        return STATUS_UNSUCCESSFUL;
    }
    if (timeout != nullptr && timeout->QuadPart > 0) {
        // An absolute time-out counts in system time, which the stand-in does not keep.
        sim::VerifierFailure("KeWaitForSingleObject with an absolute time-out, which the stand-in cannot honour");
        return STATUS_INVALID_PARAMETER;
    }
    auto* mutex = static_cast<PKMUTEX>(object);
    PKTHREAD me = &self.thread;
    if (mutex->OwnerThread.load() == me) {
        ++mutex->RecursionCount;
        return STATUS_SUCCESS;
    }
    // A relative time-out, in 100 ns units, runs on whichever clock drives interrupt time: on
    // the virtual clock it ends only when a test advances past it.
    ULONGLONG deadline = timeout != nullptr ? KeQueryInterruptTime() + (0 - (ULONGLONG)timeout->QuadPart) : 0;
    Waits& waits = WaitState();
    std::unique_lock<std::mutex> guard(waits.lock);
    NTSTATUS status = STATUS_SUCCESS;
    bool blocked = false;
    for (;;) {
        PKTHREAD expected = nullptr;
        if (mutex->OwnerThread.compare_exchange_strong(expected, me)) break;
        ULONGLONG now = KeQueryInterruptTime();
        if (timeout != nullptr && now >= deadline) {
            status = STATUS_TIMEOUT;
            break;
        }
        if (!blocked) {
            blocked = true;
            ++waits.blocked;
        }
        if (timeout == nullptr || sim::IsVirtualClock()) waits.changed.wait(guard);
        else waits.changed.wait_for(guard, std::chrono::nanoseconds((deadline - now) * 100));
    }
    if (blocked) --waits.blocked;
    if (status == STATUS_SUCCESS) {
        mutex->RecursionCount = 1;
        mutex->Header.SignalState = 0;
        waits.held[mutex] = self.thread.Id;
    }
    return status;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
    if (currentIrql > DISPATCH_LEVEL) sim::VerifierFailure("KeReleaseMutex at IRQL %u", currentIrql);
    if (mutex->OwnerThread.load() != &self.thread) {
        sim::VerifierFailure("mutex %p released by a thread that does not own it", (void*)mutex);
        return 0;
    }
    LONG previous = mutex->Header.SignalState;
    if (--mutex->RecursionCount == 0) {
        mutex->Header.SignalState = 1;
        Waits& waits = WaitState();
        {
            // Freed under the waits' lock, so a waiter between its look and its sleep cannot
            // miss the wake-up.
            std::lock_guard<std::mutex> guard(waits.lock);
            waits.held.erase(mutex);
            mutex->OwnerThread.store(nullptr);
        }
        waits.changed.notify_all();
    }
    return previous;
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR majorVersion, UCHAR minorVersion) {
    // The WDM version each system version carries: 5.0 -> 1.10, 5.1 -> 1.20, 5.2 -> 1.30, 6.0 -> 6.00.
    // A system older than NT 5.0 is given WDM 1.00, which no supported driver accepts.
    UCHAR major = 1, minor = 0x10;
    switch (systemVersion.load()) {
        case 0x0501: minor = 0x20; break;
        case 0x0502: minor = 0x30; break;
        case 0x0600: major = 6, minor = 0; break;
        default:
            if (systemVersion.load() < 0x0500) minor = 0;
            break;
    }
    if (majorVersion != major) return majorVersion < major;
    return minorVersion <= minor;
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
    PagedCodeCheck(__func__);
    std::string ascii;
    for (USHORT i = 0; i < name->Length / sizeof(WCHAR); ++i) {
        WCHAR c = name->Buffer[i];
        if (c > 0x7F) return nullptr;
        ascii.push_back((char)c);
    }
    std::lock_guard<std::mutex> guard(exportsLock);
    auto it = Exports().find(ascii);
    return it == Exports().end() ? nullptr : it->second;
}

NTSTATUS KeSaveFloatingPointState(PKFLOATING_SAVE floatSave) {
    KIRQL irql = currentIrql;
    if (irql > DISPATCH_LEVEL) sim::VerifierFailure("KeSaveFloatingPointState at IRQL %u", irql);
    if (failFloatSave.load()) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG capacity = sizeof self.floatSaves / sizeof self.floatSaves[0];
    if (self.floatSaveDepth == capacity) {
        sim::VerifierFailure("more than %u floating-point saves open on one thread", capacity);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (self.floatSaveDepth != 0 && irql < self.floatSaves[self.floatSaveDepth - 1].irql)
        sim::VerifierFailure("KeSaveFloatingPointState at IRQL %u inside a save made at IRQL %u", irql,
                             self.floatSaves[self.floatSaveDepth - 1].irql);
    floatSave->Saved = kFloatSaveMarker;
    self.floatSaves[self.floatSaveDepth++] = OpenFloatSave{floatSave, irql};
    ++self.floatSaveCount;
    return STATUS_SUCCESS;
}

NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE floatSave) {
    ULONG i = self.floatSaveDepth;
    while (i > 0 && self.floatSaves[i - 1].save != floatSave) --i;
    if (i == 0 || floatSave->Saved != kFloatSaveMarker) {
        sim::VerifierFailure("KeRestoreFloatingPointState without a matching save on this thread");
        return STATUS_UNSUCCESSFUL;
    }
    // The saves nest: each restore closes the innermost open save, at the IRQL it was made at.
    ULONG index = i - 1;
    if (index + 1 != self.floatSaveDepth)
        sim::VerifierFailure("KeRestoreFloatingPointState out of nesting order: %u later saves are still open",
                             self.floatSaveDepth - 1 - index);
    if (self.floatSaves[index].irql != currentIrql)
        sim::VerifierFailure("KeRestoreFloatingPointState at IRQL %u of a save made at IRQL %u", currentIrql,
                             self.floatSaves[index].irql);
    for (ULONG j = index; j + 1 < self.floatSaveDepth; ++j) self.floatSaves[j] = self.floatSaves[j + 1];
    --self.floatSaveDepth;
    floatSave->Saved = 0;
    return STATUS_SUCCESS;
}

namespace sim {

ULONG HeldSpinLocks() { return self.heldCount; }
ULONGLONG SpinWaitCount() { return spinWaits.load(); }

std::vector<HeldMutex> HeldMutexes() {
    Waits& waits = WaitState();
    std::lock_guard<std::mutex> guard(waits.lock);
    std::vector<HeldMutex> held;
    for (const auto& [mutex, owner] : waits.held) held.push_back(HeldMutex{mutex, owner});
    return held;
}

void ForgetHeldMutexes() {
    Waits& waits = WaitState();
    std::lock_guard<std::mutex> guard(waits.lock);
    waits.held.clear();
}

ULONG BlockedWaiters() {
    Waits& waits = WaitState();
    std::lock_guard<std::mutex> guard(waits.lock);
    return waits.blocked;
}

void SetSystemVersion(ULONG ntVersion) { systemVersion.store(ntVersion); }
ULONG SystemVersion() { return systemVersion.load(); }

void ExportRoutine(const char* name, void* address) {
    std::lock_guard<std::mutex> guard(exportsLock);
    if (address) Exports()[name] = address;
    else Exports().erase(name);
}

void ResetExports() {
    std::lock_guard<std::mutex> guard(exportsLock);
    Exports().clear();
}

ULONG OpenFloatingSaves() { return self.floatSaveDepth; }
void ForgetFloatingSaves() { self.floatSaveDepth = 0; }
ULONGLONG FloatingSaveCount() { return self.floatSaveCount; }
void FailFloatingSave(bool on) { failFloatSave.store(on); }

}  // namespace sim

namespace sim::detail {

KIRQL IrqlForFaultHandler() { return currentIrql; }

void RestoreIrqlAfterDpc(KIRQL irql) { currentIrql = irql; }

void WakeBlockedWaiters() {
    Waits& waits = WaitState();
    { std::lock_guard<std::mutex> guard(waits.lock); }
    waits.changed.notify_all();
}

}  // namespace sim::detail

// Kernel services of the stand-in: IRQL, threads, spin locks, mutexes, version probe,
// routine look-up and floating-point state, each checked like a driver verifier would.
#include "platform/kernel.h"

#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/sim.h"
#include "platform/verifier.h"

namespace {

std::atomic<ULONG> nextThreadId{1};
std::atomic<ULONGLONG> spinWaits{0};

struct HeldLock {
    PKSPIN_LOCK lock;
    KIRQL oldIrql;
};

struct ThreadState {
    KTHREAD thread{nextThreadId.fetch_add(1)};
    KIRQL irql = PASSIVE_LEVEL;
    HeldLock held[32];
    ULONG heldCount = 0;
    ULONG floatSaves = 0;
    ULONGLONG floatSaveCount = 0;
};

thread_local ThreadState self;

std::atomic<ULONG> systemVersion{0x0600};
std::atomic<bool> failFloatSave{false};

std::mutex exportsLock;
std::unordered_map<std::string, void*>& Exports() {
    static std::unordered_map<std::string, void*> table;
    return table;
}

}  // namespace

PKTHREAD KeGetCurrentThread() { return &self.thread; }
KIRQL KeGetCurrentIrql() { return self.irql; }

VOID KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    if (newIrql < self.irql) sim::VerifierFailure("KeRaiseIrql to %u below the current IRQL %u", newIrql, self.irql);
    *oldIrql = self.irql;
    self.irql = newIrql;
}

VOID KeLowerIrql(KIRQL newIrql) {
    if (newIrql > self.irql) sim::VerifierFailure("KeLowerIrql to %u above the current IRQL %u", newIrql, self.irql);
    self.irql = newIrql;
}

VOID YieldProcessor() {
    spinWaits.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::yield();
}

VOID PagedCodeCheck(const char* function) {
    if (self.irql > APC_LEVEL) sim::VerifierFailure("pageable code %s entered at IRQL %u", function, self.irql);
}

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE); }

KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock) {
    if (self.irql > DISPATCH_LEVEL) sim::VerifierFailure("spin lock acquired at IRQL %u", self.irql);
    ULONG_PTR me = (ULONG_PTR)&self.thread;
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me)
        sim::VerifierFailure("spin lock %p acquired again by its owner (deadlock)", (void*)lock);
    if (self.heldCount == sizeof self.held / sizeof self.held[0])
        sim::VerifierFailure("more than %zu spin locks held by one thread", sizeof self.held / sizeof self.held[0]);
    KIRQL old = self.irql;
    self.irql = DISPATCH_LEVEL;
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) YieldProcessor();
    }
    self.held[self.heldCount++] = HeldLock{lock, old};
    return old;
}

VOID KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    ULONG_PTR me = (ULONG_PTR)&self.thread;
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != me) {
        sim::VerifierFailure("spin lock %p released by a thread that does not hold it", (void*)lock);
        return;
    }
    ULONG i = self.heldCount;
    while (i > 0 && self.held[i - 1].lock != lock) --i;
    KIRQL raisedFrom = i > 0 ? self.held[i - 1].oldIrql : PASSIVE_LEVEL;
    if (newIrql < raisedFrom)
        sim::VerifierFailure("spin lock release lowers the IRQL to %u, below %u where it was raised from", newIrql,
                             raisedFrom);
    if (newIrql > self.irql)
        sim::VerifierFailure("spin lock release raises the IRQL from %u to %u", self.irql, newIrql);
    if (i > 0) {
        for (ULONG j = i - 1; j + 1 < self.heldCount; ++j) self.held[j] = self.held[j + 1];
        --self.heldCount;
    }
    __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE);
    self.irql = newIrql;
}

VOID KeInitializeMutex(PKMUTEX mutex, ULONG level) {
    mutex->Header.Type = MutantObject;
    mutex->Header.SignalState = 1;
    mutex->OwnerThread.store(nullptr);
    mutex->RecursionCount = 0;
    mutex->Level = level;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    if (self.irql >= DISPATCH_LEVEL && !(timeout && timeout->QuadPart == 0))
        sim::VerifierFailure("KeWaitForSingleObject at IRQL %u", self.irql);
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    if (header->Type != MutantObject) {
        sim::VerifierFailure("KeWaitForSingleObject on an object type %u the stand-in does not know", header->Type);
        return STATUS_UNSUCCESSFUL;
    }
    auto* mutex = static_cast<PKMUTEX>(object);
    PKTHREAD me = &self.thread;
    if (mutex->OwnerThread.load() == me) {
        ++mutex->RecursionCount;
        return STATUS_SUCCESS;
    }
    for (;;) {
        PKTHREAD expected = nullptr;
        if (mutex->OwnerThread.compare_exchange_weak(expected, me)) break;
        if (expected) mutex->OwnerThread.wait(expected);
    }
    mutex->RecursionCount = 1;
    mutex->Header.SignalState = 0;
    return STATUS_SUCCESS;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
    if (self.irql > DISPATCH_LEVEL) sim::VerifierFailure("KeReleaseMutex at IRQL %u", self.irql);
    if (mutex->OwnerThread.load() != &self.thread) {
        sim::VerifierFailure("mutex %p released by a thread that does not own it", (void*)mutex);
        return 0;
    }
    LONG previous = mutex->Header.SignalState;
    if (--mutex->RecursionCount == 0) {
        mutex->Header.SignalState = 1;
        mutex->OwnerThread.store(nullptr);
        mutex->OwnerThread.notify_all();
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
    if (self.irql > DISPATCH_LEVEL) sim::VerifierFailure("KeSaveFloatingPointState at IRQL %u", self.irql);
    if (failFloatSave.load()) return STATUS_INSUFFICIENT_RESOURCES;
    floatSave->Saved = 0x46505553;  // marks a save that a restore must close
    ++self.floatSaves;
    ++self.floatSaveCount;
    return STATUS_SUCCESS;
}

NTSTATUS KeRestoreFloatingPointState(PKFLOATING_SAVE floatSave) {
    if (floatSave->Saved != 0x46505553 || self.floatSaves == 0) {
        sim::VerifierFailure("KeRestoreFloatingPointState without a matching save");
        return STATUS_UNSUCCESSFUL;
    }
    floatSave->Saved = 0;
    --self.floatSaves;
    return STATUS_SUCCESS;
}

namespace sim {

ULONG HeldSpinLocks() { return self.heldCount; }
ULONGLONG SpinWaitCount() { return spinWaits.load(); }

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

ULONG OpenFloatingSaves() { return self.floatSaves; }
ULONGLONG FloatingSaveCount() { return self.floatSaveCount; }
void FailFloatingSave(bool on) { failFloatSave.store(on); }

}  // namespace sim

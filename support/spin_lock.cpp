// SpinLock: recursive acquire and release over KfAcquireSpinLock / KfReleaseSpinLock.
#include "support/spin_lock.h"

SpinLock::SpinLock() : savedIrql(PASSIVE_LEVEL), holdCount(0), owner(nullptr) { KeInitializeSpinLock(&lock); }

// The analysis cannot follow a lock that is taken only on the outermost call.
VOID SpinLock::Acquire() NO_THREAD_SAFETY_ANALYSIS {
    PKTHREAD self = KeGetCurrentThread();
    if (__atomic_load_n(&owner, __ATOMIC_RELAXED) != self) {
        KIRQL previous = KfAcquireSpinLock(&lock);
        savedIrql = previous;
        __atomic_store_n(&owner, self, __ATOMIC_RELAXED);
    }
    ++holdCount;
}

VOID SpinLock::Release() NO_THREAD_SAFETY_ANALYSIS {
    if (__atomic_load_n(&owner, __ATOMIC_RELAXED) != KeGetCurrentThread()) {
        // Not ours (free, or another thread's): our fields belong to the owner, so leave them
        // alone and let the kernel's own check see the bad release (the verifier reports a
        // release by a thread that does not hold the lock).
        KfReleaseSpinLock(&lock, KeGetCurrentIrql());
        return;
    }
    if (--holdCount == 0) {
        KIRQL restore = savedIrql;
        // Cleared while the kernel lock is still held: a thread that wins the lock next must
        // never read our address as the owner.
        __atomic_store_n(&owner, (PKTHREAD) nullptr, __ATOMIC_RELAXED);
        KfReleaseSpinLock(&lock, restore);
    }
}

BOOLEAN SpinLock::HeldByCurrentThread() const {
    return __atomic_load_n(&owner, __ATOMIC_RELAXED) == KeGetCurrentThread();
}

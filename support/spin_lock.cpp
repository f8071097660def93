// SpinLock: recursive acquire and release over KfAcquireSpinLock / KfReleaseSpinLock.
#include "support/spin_lock.h"

SpinLock::SpinLock() : savedIrql(PASSIVE_LEVEL), holdCount(0), owner(nullptr) { KeInitializeSpinLock(&lock); }

namespace {

// The owner field is read by other threads; each access is one untorn pointer access.
PKTHREAD ReadOwner(PKTHREAD const volatile* owner) {
    return static_cast<PKTHREAD>(ReadPointerNoFence(reinterpret_cast<PVOID const volatile*>(owner)));
}
VOID WriteOwner(PKTHREAD volatile* owner, PKTHREAD thread) {
    WritePointerNoFence(reinterpret_cast<PVOID volatile*>(owner), thread);
}

}  // namespace

// The analysis cannot follow a lock that is taken only on the outermost call.
VOID SpinLock::Acquire() NO_THREAD_SAFETY_ANALYSIS {
    PKTHREAD self = KeGetCurrentThread();
    if (ReadOwner(&owner) != self) {
        KIRQL previous = KfAcquireSpinLock(&lock);
        savedIrql = previous;
        WriteOwner(&owner, self);
    }
    ++holdCount;
}

VOID SpinLock::Release() NO_THREAD_SAFETY_ANALYSIS {
    if (ReadOwner(&owner) != KeGetCurrentThread()) {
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
        WriteOwner(&owner, nullptr);
        KfReleaseSpinLock(&lock, restore);
    }
}

BOOLEAN SpinLock::HeldByCurrentThread() const {
    return ReadOwner(&owner) == KeGetCurrentThread();
}

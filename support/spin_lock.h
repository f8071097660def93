// SpinLock: the driver's recursive spin lock over the kernel's spin lock.
#pragma once

#include "platform/kernel.h"
#include "platform/thread_annotations.h"

// The owning thread may take the lock again (a locked list walked under its own lock, a
// tick that calls back into code that locks the same stream). Only the outermost acquire
// touches the kernel lock and raises to DISPATCH_LEVEL; only the outermost release lowers
// the IRQL again, to what it was before that first acquire.
//
// Embedded in the object whose data it guards; never allocated on its own and never copied.
// The lock must be free when its owner object goes away.
//
// Invariant: holdCount is 0 exactly when owner is null, and the kernel lock is then free.
class CAPABILITY("spin lock") SpinLock {
public:
    SpinLock();
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // At IRQL <= DISPATCH_LEVEL.
    VOID Acquire() ACQUIRE();
    // By the owner only, once per Acquire. A release by any other thread is handed to the
    // kernel untouched, whose verifier reports it.
    VOID Release() RELEASE();

    // True when the calling thread holds the lock (for assertions in callers).
    BOOLEAN HeldByCurrentThread() const;

private:
    KSPIN_LOCK lock;
    KIRQL savedIrql;  // IRQL before the outermost Acquire; written and read by the owner only
    LONG holdCount;   // Acquires by the owner not yet released; owner only
    // Thread holding the lock, null when free. Other threads read it (to learn that they are
    // not the owner), so it is read and written atomically; only the owner ever stores its
    // own address, so a stale read by another thread can never match that thread.
    PKTHREAD owner;
};

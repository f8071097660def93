// Mutex: KeInitializeMutex, KeWaitForSingleObject and KeReleaseMutex.
#include "support/mutex.h"

// KeInitializeMutex leaves the mutex signalled, so the first Acquire takes it at once; 0 is its
// level.
Mutex::Mutex() { KeInitializeMutex(&mutex, 0); }

NTSTATUS Mutex::Acquire() NO_THREAD_SAFETY_ANALYSIS {
    return KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
}

VOID Mutex::Release() NO_THREAD_SAFETY_ANALYSIS { KeReleaseMutex(&mutex, FALSE); }

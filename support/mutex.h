// Mutex: the driver's thin wrapper of a kernel mutex.
#pragma once

#include "platform/kernel.h"
#include "platform/thread_annotations.h"

// A KMUTEX of level 0. It may be held across registry access and pageable code, so it is
// taken only below DISPATCH_LEVEL. The owner may wait on it again; each Acquire is matched by
// one Release.
class CAPABILITY("mutex") Mutex {
public:
    Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Below DISPATCH_LEVEL. Waits without time-out; the wait status is returned, though a
    // non-alertable kernel-mode wait on a mutex can only succeed.
    NTSTATUS Acquire() ACQUIRE();
    // By the owner, once per Acquire.
    VOID Release() RELEASE();

private:
    KMUTEX mutex;
};

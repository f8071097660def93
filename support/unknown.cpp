// Unknown: the reference-counted base of every object the port sees.
#include "support/unknown.h"

#include "support/pool.h"

// A null outer makes the object answer through its own SelfUnknown member, so OuterUnknown() never
// returns null; the count starts at 1, the creator's reference.
Unknown::Unknown(PUNKNOWN outer) : referenceCount(1), outerUnknown(outer ? outer : &self), self(this) {}

NTSTATUS Unknown::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown)) {
        *object = static_cast<PVOID>(&self);
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG Unknown::NonDelegatingAddRef() { return (ULONG)InterlockedIncrement(&referenceCount); }

ULONG Unknown::NonDelegatingRelease() {
    // The result comes from the interlocked decrement rather than a later read, because at 0 the
    // object is deleted below.
    LONG count = InterlockedDecrement(&referenceCount);
    if (count == 0) {
        referenceCount = 1;
        PoolDelete(this);
    }
    return (ULONG)count;
}

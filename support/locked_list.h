// LockedList: an intrusive list with the spin lock that guards it.
#pragma once

#include "platform/thread_annotations.h"
#include "support/list.h"
#include "support/spin_lock.h"

// A List, its own SpinLock and the lock that guards it: the own one unless a shared lock is
// given at construction (no list in this driver shares one). The label ("Cables",
// "MwsMapps", ...) names the list for whoever reads the code or a debugger session; it is not
// stored and changes nothing.
//
// The locked operations take the guard, run the plain operation and release it. The guard is
// recursive, so they may be called by a thread that already holds it, for example while
// walking the list. Destruction does nothing: the owner empties the list first.
class LockedList {
public:
    explicit LockedList(const char* label, SpinLock* sharedLock = nullptr);
    LockedList(const LockedList&) = delete;
    LockedList& operator=(const LockedList&) = delete;

    // At IRQL <= DISPATCH_LEVEL.
    BOOLEAN contains(const ListNode* node);
    ListNode* append(ListNode* node);
    ListNode* remove(ListNode* node);
    ListNode* popFront();

    // The lock that guards the list. Hold it to walk Items() from head along next, or to make
    // several plain operations one step.
    SpinLock& Guard() const { return *guard; }
    // The plain list; only with Guard() held.
    List& Items() { return list; }
    const List& Items() const { return list; }

private:
    List list;
    SpinLock ownLock;
    SpinLock* guard;
};

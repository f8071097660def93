// LockedList: the plain list operations, each under the list's guard.
#include "support/locked_list.h"

// guard points at the shared lock when one is given and at this object's ownLock otherwise; the
// label is dropped.
LockedList::LockedList(const char* label, SpinLock* sharedLock) : guard(sharedLock ? sharedLock : &ownLock) {
    UNREFERENCED_PARAMETER(label);
}

// The walk runs entirely under the guard, but the answer can change as soon as the guard is
// released.
BOOLEAN LockedList::contains(const ListNode* node) {
    guard->Acquire();
    BOOLEAN found = list.contains(node);
    guard->Release();
    return found;
}

ListNode* LockedList::append(ListNode* node) {
    guard->Acquire();
    list.append(node);
    guard->Release();
    return node;
}

ListNode* LockedList::remove(ListNode* node) {
    guard->Acquire();
    list.remove(node);
    guard->Release();
    return node;
}

ListNode* LockedList::popFront() {
    guard->Acquire();
    ListNode* node = list.popFront();
    guard->Release();
    return node;
}

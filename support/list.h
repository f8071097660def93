// ListNode and List: the driver's counted, doubly linked, intrusive list.
#pragma once

#include "platform/nt_types.h"

// The link header every listed element begins with (by deriving from it), so putting an
// element in a list never allocates. A node that is in no list has both links null; the
// constructor and every removal keep it so. A node is in at most one list at a time.
struct ListNode {
    ListNode* prev;  // previous element, null at the head
    ListNode* next;  // next element, null at the tail

    ListNode() : prev(nullptr), next(nullptr) {}
    // A node's identity is its address: copying an element must not copy its links.
    ListNode(const ListNode&) : prev(nullptr), next(nullptr) {}
    ListNode& operator=(const ListNode&) { return *this; }
};

// A list owns no memory: elements are owned by whoever put them in. Exclusion is the
// caller's (normally by holding the lock of the LockedList that embeds it). Everything is
// constant time except contains, which walks.
struct List {
    ListNode* head;  // first element or null
    ListNode* tail;  // last element or null
    ULONG count;     // number of elements

    List() : head(nullptr), tail(nullptr), count(0) {}
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // Inserts a free node after `after`, or at the head when `after` is null. Returns node.
    ListNode* insertAfter(ListNode* node, ListNode* after);
    // Inserts a free node at the tail. Returns node.
    ListNode* append(ListNode* node);
    // Unlinks a node of this list and leaves its links null. Returns node.
    ListNode* remove(ListNode* node);
    // Removes and returns the head, or null when the list is empty.
    ListNode* popFront();
    // True when node is one of this list's elements (false for a node of another list or none).
    BOOLEAN contains(const ListNode* node) const;
};

// List: insertion, removal and search on the intrusive list.
#include "support/list.h"

ListNode* List::insertAfter(ListNode* node, ListNode* after) {
    if (after != nullptr) {
        ListNode* n = after->next;
        if (n != nullptr) n->prev = node;
        after->next = node;
        node->prev = after;
        node->next = n;
    } else {
        // At the head; node->prev stays null, as it is on every free node.
        node->next = head;
        if (head != nullptr) head->prev = node;
        head = node;
    }
    // Also covers the empty list, where after and tail are both null.
    if (after == tail) tail = node;
    ++count;
    return node;
}

ListNode* List::append(ListNode* node) { return insertAfter(node, tail); }

ListNode* List::remove(ListNode* node) {
    ListNode* p = node->prev;
    ListNode* n = node->next;
    if (p != nullptr) p->next = n;
    if (n != nullptr) n->prev = p;
    if (node == head) head = n;
    if (node == tail) tail = p;
    node->prev = nullptr;
    node->next = nullptr;
    --count;
    return node;
}

ListNode* List::popFront() { return head != nullptr ? remove(head) : nullptr; }

BOOLEAN List::contains(const ListNode* node) const {
    for (const ListNode* n = head; n != nullptr; n = n->next)
        if (n == node) return TRUE;
    return FALSE;
}

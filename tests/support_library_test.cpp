// Support library: intrusive lists, the recursive spin lock, the mutex wrapper, pool
// allocation and object creation, GUID text, routine look-up, start and exit.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/sim.h"
#include "support/guid_text.h"
#include "support/library.h"
#include "support/list.h"
#include "support/locked_list.h"
#include "support/mutex.h"
#include "support/pool.h"
#include "support/spin_lock.h"
#include "support/system_routine.h"
#include "tests/support/harness.h"

namespace {

// A list node that carries a value, so failure messages can name the element.
struct Item : ListNode {
    int value;
    explicit Item(int v) : value(v) {}
};

// Checks every link of the list against the expected order, walking both ways, and that
// head, tail and count agree. Independent of the list's own operations.
void ExpectOrder(const List& list, std::initializer_list<const Item*> expected) {
    // A wrong count stops the check here, so the link messages below appear only for lists of the
    // right length.
    std::vector<const Item*> items(expected);
    ASSERT_EQ(list.count, items.size());
    if (items.empty()) {
        EXPECT_EQ(list.head, nullptr);
        EXPECT_EQ(list.tail, nullptr);
        return;
    }
    EXPECT_EQ(list.head, items.front());
    EXPECT_EQ(list.tail, items.back());
    for (size_t i = 0; i < items.size(); ++i) {
        // The first element must have a null prev and the last a null next, so a stray link at
        // either end is caught.
        const ListNode* prev = i == 0 ? nullptr : items[i - 1];
        const ListNode* next = i + 1 == items.size() ? nullptr : items[i + 1];
        EXPECT_EQ(items[i]->prev, prev) << "prev of element " << i << " (value " << items[i]->value << ")";
        EXPECT_EQ(items[i]->next, next) << "next of element " << i << " (value " << items[i]->value << ")";
    }
}

// The clang analysis models a lock as held or not held; recursion by the owner and deliberate
// misuse are beyond it, so tests of those go through these.
template <typename Lock>
auto AcquireUnchecked(Lock& lock) NO_THREAD_SAFETY_ANALYSIS {
    // auto returns whatever Acquire gives, which lets the mutex test check its status.
    return lock.Acquire();
}
template <typename Lock>
void ReleaseUnchecked(Lock& lock) NO_THREAD_SAFETY_ANALYSIS {
    lock.Release();
}

// A node that is in no list has both links null.
void ExpectFree(const Item& item) {
    EXPECT_EQ(item.prev, nullptr) << "value " << item.value;
    EXPECT_EQ(item.next, nullptr) << "value " << item.value;
}

}  // namespace

// ---- List ---------------------------------------------------------------------------------

TEST(List, InsertAtHeadOfEmptyListMakesTheNodeHeadAndTail) {
    List list;
    Item a(1);
    // A null position inserts at the head, and insertAfter returns the node it inserted.
    EXPECT_EQ(list.insertAfter(&a, nullptr), &a);
    ExpectOrder(list, {&a});
}

TEST(List, InsertAtHeadOfNonEmptyListLeavesTheTail) {
    List list;
    Item a(1), b(2), c(3);
    list.append(&a);
    list.append(&b);
    list.insertAfter(&c, nullptr);
    ExpectOrder(list, {&c, &a, &b});
}

TEST(List, AppendToSingleElementLinksItAndMovesTheTail) {
    List list;
    Item a(1), b(2);
    list.append(&a);
    EXPECT_EQ(list.append(&b), &b);
    EXPECT_EQ(a.next, &b);
    ExpectOrder(list, {&a, &b});
}

TEST(List, InsertAfterMiddleAndAfterTailKeepBothDirectionsLinked) {
    List list;
    Item a(1), b(2), c(3), d(4);
    list.append(&a);
    list.append(&b);
    list.insertAfter(&c, &a);  // between a and b
    ExpectOrder(list, {&a, &c, &b});
    list.insertAfter(&d, &b);  // after the tail: d becomes the tail
    ExpectOrder(list, {&a, &c, &b, &d});
}

TEST(List, RemoveOnlyElementEmptiesTheListAndFreesTheNode) {
    List list;
    Item a(1);
    list.append(&a);
    // remove returns the node it took out and clears its links.
    EXPECT_EQ(list.remove(&a), &a);
    ExpectOrder(list, {});
    ExpectFree(a);
}

TEST(List, RemoveHeadMiddleAndTailRelinkNeighbours) {
    struct Case {
        const char* label;
        int removeIndex;
    };
    const Case cases[] = {{"head", 0}, {"middle", 1}, {"tail", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        List list;
        // Each case builds a fresh three-element list. Removing index 0, 1 or 2 must leave the
        // other two linked in their old order.
        Item items[3] = {Item(0), Item(1), Item(2)};
        for (Item& item : items) list.append(&item);
        list.remove(&items[c.removeIndex]);
        ExpectFree(items[c.removeIndex]);
        std::vector<const Item*> left;
        for (int i = 0; i < 3; ++i)
            if (i != c.removeIndex) left.push_back(&items[i]);
        ExpectOrder(list, {left[0], left[1]});
    }
}

TEST(List, PopFrontTakesElementsInOrderAndReturnsNullWhenEmpty) {
    List list;
    // popFront on an empty list gives null and leaves count at 0.
    EXPECT_EQ(list.popFront(), nullptr);
    EXPECT_EQ(list.count, 0u);
    Item a(1), b(2);
    list.append(&a);
    list.append(&b);
    EXPECT_EQ(list.popFront(), &a);
    ExpectFree(a);
    ExpectOrder(list, {&b});
    EXPECT_EQ(list.popFront(), &b);
    EXPECT_EQ(list.popFront(), nullptr);
    ExpectOrder(list, {});
}

TEST(List, ContainsIsFalseForANodeOfAnotherListOrOfNone) {
    List mine, other;
    Item a(1), b(2), c(3), loose(4);
    mine.append(&a);
    mine.append(&b);
    other.append(&c);
    EXPECT_TRUE(mine.contains(&a));
    EXPECT_TRUE(mine.contains(&b));
    // c belongs to other and loose to no list, so mine contains neither. After remove, a is no
    // longer found either.
    EXPECT_FALSE(mine.contains(&c));
    EXPECT_FALSE(mine.contains(&loose));
    EXPECT_FALSE(other.contains(&a));
    mine.remove(&a);
    EXPECT_FALSE(mine.contains(&a));
}

TEST(List, CopyingAnElementDoesNotCopyItsLinks) {
    List list;
    Item a(1), b(2);
    list.append(&a);
    list.append(&b);
    // The copy starts unlinked, and the list still points at the original a.
    Item copy = a;
    ExpectFree(copy);
    ExpectOrder(list, {&a, &b});
}

// ---- SpinLock -----------------------------------------------------------------------------

TEST(SpinLock, NestedAcquiresRestoreTheFirstSavedIrqlOnlyAtTheLastRelease) {
    SpinLock lock;
    KIRQL passive;
    // Starting at APC_LEVEL instead of passive shows that the last release restores the level
    // saved at the first acquire.
    KeRaiseIrql(APC_LEVEL, &passive);
    AcquireUnchecked(lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // There are four acquires in all, yet the sim must still count only one kernel lock held.
    for (int i = 0; i < 3; ++i) AcquireUnchecked(lock);
    EXPECT_EQ(sim::HeldSpinLocks(), 1u) << "nested acquires must not take the kernel lock again";
    // The first three releases only unwind the nesting: the IRQL stays at DISPATCH_LEVEL and the
    // thread still owns the lock.
    for (int i = 0; i < 3; ++i) {
        ReleaseUnchecked(lock);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "after release " << i + 1;
        EXPECT_TRUE(lock.HeldByCurrentThread());
    }
    ReleaseUnchecked(lock);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    EXPECT_FALSE(lock.HeldByCurrentThread());
    EXPECT_EQ(sim::HeldSpinLocks(), 0u);
    KeLowerIrql(passive);
}

TEST(SpinLock, TakenAtDispatchLevelStaysThereAfterRelease) {
    SpinLock lock;
    KIRQL old;
    // The level saved at acquire is DISPATCH_LEVEL, so the release brings the IRQL back to that
    // level.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    lock.Acquire();
    lock.Release();
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST(SpinLock, ReleasingAFreeLockIsAVerifierFailureAndLeavesItUsable) {
    SpinLock lock;
    {
        // Releasing a lock that nobody holds is expected to raise one verifier failure. The IRQL
        // stays at passive and the lock can still be taken in the usual way.
        testsupport::ExpectVerifierFailures one(1);
        ReleaseUnchecked(lock);
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    lock.Acquire();
    EXPECT_TRUE(lock.HeldByCurrentThread());
    lock.Release();
    EXPECT_FALSE(lock.HeldByCurrentThread());
}

TEST(SpinLock, ReleaseByAnotherThreadIsAVerifierFailureAndTheOwnerKeepsTheLock) {
    SpinLock lock;
    lock.Acquire();
    // The other thread's release is the failure. It neither frees the lock nor makes that thread
    // an owner.
    std::thread other([&] {
        testsupport::ExpectVerifierFailures one(1);
        ReleaseUnchecked(lock);
        EXPECT_FALSE(lock.HeldByCurrentThread());
    });
    other.join();
    EXPECT_TRUE(lock.HeldByCurrentThread());
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    lock.Release();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

namespace {

// The analysis of the clang build checks that every touch of `total` holds the lock.
struct GuardedCounter {
    // The owner thread may acquire lock again while it already holds it, as AddNested does.
    SpinLock lock;
    LONG total GUARDED_BY(lock) = 0;

    void AddNested() {
        lock.Acquire();
        ++total;
        lock.Release();
    }
};

}  // namespace

TEST(SpinLock, TwoThreadsWithNestedAcquiresNeverLoseAnIncrement) {
    // Two threads at 20000 rounds each must bring the total to 40000, with every increment made
    // under a nested acquire.
    constexpr int kRounds = 20000;
    GuardedCounter counter;
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            counter.lock.Acquire();
            counter.AddNested();  // re-acquired by the owner inside its own hold
            counter.lock.Release();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // The total is read under the lock, as GUARDED_BY requires.
    counter.lock.Acquire();
    EXPECT_EQ(counter.total, 2 * kRounds);
    counter.lock.Release();
}

// ---- LockedList ---------------------------------------------------------------------------

TEST(LockedList, OperationsMayBeCalledWhileWalkingUnderTheListsOwnLock) {
    LockedList list("MwsMapps");
    Item a(1), b(2), c(3);
    list.append(&a);
    list.append(&b);
    list.append(&c);
    // While the guard is held, contains and remove acquire it again as nested acquires of the same
    // owner.
    list.Guard().Acquire();
    int seen = 0;
    for (ListNode* n = list.Items().head; n != nullptr;) {
        // next is read before remove, because remove clears the node's links.
        ListNode* next = n->next;
        EXPECT_TRUE(list.contains(n));
        if (static_cast<Item*>(n)->value == 2) list.remove(n);
        ++seen;
        n = next;
    }
    list.Guard().Release();
    // All three nodes are visited even though b was removed mid-walk, and the guard's release
    // brings the IRQL back to passive.
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ExpectOrder(list.Items(), {&a, &c});
    ExpectFree(b);
    EXPECT_EQ(list.popFront(), &a);
    EXPECT_EQ(list.popFront(), &c);
    EXPECT_EQ(list.popFront(), nullptr);
}

TEST(LockedList, UsesItsOwnLockUnlessASharedOneIsGiven) {
    SpinLock shared;
    // a and b share one lock, and own gets a lock of its own.
    LockedList a("first", &shared), b("second", &shared), own("own");
    EXPECT_EQ(&a.Guard(), &shared);
    EXPECT_EQ(&b.Guard(), &shared);
    EXPECT_NE(&own.Guard(), &shared);
    // Holding the shared lock, both lists can be worked on in one step.
    Item x(1);
    shared.Acquire();
    a.append(&x);
    // remove returns the node, so it can be appended to b within the same held section.
    b.append(a.remove(&x));
    shared.Release();
    EXPECT_FALSE(a.contains(&x));
    EXPECT_TRUE(b.contains(&x));
    // x is unlinked from b before x goes out of scope.
    b.remove(&x);
}

TEST(LockedList, ProducerAndConsumerThreadsHandOverEveryNodeOnce) {
    // One producer appends 5000 nodes while one consumer pops until it has them all, calling
    // YieldProcessor whenever the list is empty.
    constexpr int kNodes = 5000;
    LockedList queue("DoneMapps");
    std::vector<Item> items;
    items.reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) items.emplace_back(i);
    std::vector<int> received;
    std::thread producer([&] {
        for (Item& item : items) queue.append(&item);
    });
    std::thread consumer([&] {
        while ((int)received.size() < kNodes) {
            ListNode* n = queue.popFront();
            if (n == nullptr) {
                YieldProcessor();
                continue;
            }
            received.push_back(static_cast<Item*>(n)->value);
        }
    });
    producer.join();
    consumer.join();
    ASSERT_EQ((int)received.size(), kNodes);
    // With a single producer and popFront taking from the head, the values arrive as 0, 1, 2 and
    // so on.
    for (int i = 0; i < kNodes; ++i) ASSERT_EQ(received[i], i) << "one producer appends in order";
    EXPECT_EQ(queue.Items().count, 0u);
}

// ---- Mutex --------------------------------------------------------------------------------

TEST(Mutex, WaitingAtDispatchLevelIsAVerifierFailure) {
    Mutex mutex;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        // Acquiring the mutex at DISPATCH_LEVEL is expected to raise one verifier failure.
        testsupport::ExpectVerifierFailures one(1);
        mutex.Acquire();
    }
    mutex.Release();
    KeLowerIrql(old);
}

TEST(Mutex, OwnerMayAcquireAgainAndTwoThreadsExcludeEachOther) {
    // Each round acquires twice and increments once at each nesting depth, so two threads at 5000
    // rounds give 4 * 5000 = 20000. The increment between the two releases checks that the inner
    // release does not let the other thread in.
    constexpr int kRounds = 5000;
    Mutex mutex;
    LONG total = 0;
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(AcquireUnchecked(mutex), STATUS_SUCCESS);
            EXPECT_EQ(AcquireUnchecked(mutex), STATUS_SUCCESS);
            ++total;
            ReleaseUnchecked(mutex);
            ++total;
            ReleaseUnchecked(mutex);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(total, 4 * kRounds);
}

// ---- Pool ---------------------------------------------------------------------------------

TEST(Pool, BlocksCarryTheDriverTagAndFreeingNullDoesNothing) {
    // The tag's live count is taken first, so blocks already live do not affect the check.
    ULONG before = sim::PoolLiveBlocksForTag(0x206D6457);
    void* p = PoolAlloc(24, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kPoolTag, 0x206D6457u);
    EXPECT_EQ(std::memcmp(&kPoolTag, "Wdm ", 4), 0) << "the tag reads Wdm in memory order";
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kPoolTag), before + 1);
    // The live bytes are at least the 24 bytes requested.
    EXPECT_GE(sim::PoolLiveBytesForTag(kPoolTag), 24u);
    PoolFree(p);
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kPoolTag), before);
    PoolFree(nullptr);  // the harness fails the test on any verifier report
}

TEST(Pool, ZeroedBlockHoldsOnlyZeros) {
    constexpr SIZE_T kSize = 333;
    // A 333-byte block is checked byte by byte.
    auto* p = static_cast<UCHAR*>(PoolAlloc(kSize, AllocZeroed));
    ASSERT_NE(p, nullptr);
    for (SIZE_T i = 0; i < kSize; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
    PoolFree(p);
}

TEST(Pool, PagedFlagChoosesThePagedPool) {
    struct Case {
        const char* label;
        ULONG flags;
        const char* expected;
    };
    const Case cases[] = {
        {"no flags", 0, "nonpaged"},
        {"zeroed", AllocZeroed, "nonpaged"},
        {"paged", AllocPaged, "paged"},
        {"paged and zeroed", AllocPaged | AllocZeroed, "paged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ULONGLONG mark = sim::PoolSerial();
        void* p = PoolAlloc(8, c.flags);
        ASSERT_NE(p, nullptr);
        std::string report = sim::PoolLeakReport(mark);
        // The report lists the blocks made since mark. Searching for " paged," with its leading
        // space keeps it from matching inside " nonpaged,".
        EXPECT_NE(report.find(std::string(" ") + c.expected + ","), std::string::npos) << report;
        EXPECT_NE(report.find("'Wdm '"), std::string::npos) << report;
        PoolFree(p);
    }
}

TEST(Pool, RefusedAllocationReturnsNull) {
    // While this is set, every allocation with the driver tag fails, plain or zeroed. It is
    // cleared afterwards so later tests get memory.
    sim::FailTag(kPoolTag, true);
    EXPECT_EQ(PoolAlloc(16, 0), nullptr);
    EXPECT_EQ(PoolAlloc(16, AllocZeroed), nullptr);
    sim::FailTag(kPoolTag, false);
}

namespace {

// Counts Widget constructions minus destructions.
int liveWidgets = 0;

struct Widget {
    int a;
    int b;
    Widget(int x, int y) : a(x), b(y) { ++liveWidgets; }
    ~Widget() { --liveWidgets; }
};

// A base that does not sit at the start of the object, so deleting through it must find the
// block from the most derived object.
struct Counted {
    virtual ~Counted() = default;
    LONG refs = 1;
};
struct Padding {
    virtual ~Padding() = default;
    ULONGLONG filler[3] = {};
};
// Padding is Stream's first base, so the Counted part begins after Padding's members, and a
// Counted* holds a different address from the Stream*.
struct Stream : Padding, Counted {
    explicit Stream(int* destroyed) : destroyedFlag(destroyed) {}
    ~Stream() override { ++*destroyedFlag; }
    int* destroyedFlag;
};

}  // namespace

TEST(Pool, PoolNewConstructsInPlaceAndPoolDeleteDestroysAndFrees) {
    ULONG before = sim::PoolLiveBlocksForTag(kPoolTag);
    // PoolNew forwards its arguments to the constructor, and the block counts under the driver
    // tag.
    Widget* w = PoolNew<Widget>(3, 4);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->a, 3);
    EXPECT_EQ(w->b, 4);
    EXPECT_EQ(liveWidgets, 1);
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kPoolTag), before + 1);
    PoolDelete(w);
    EXPECT_EQ(liveWidgets, 0);
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kPoolTag), before);
    // Deleting a null typed pointer does nothing.
    PoolDelete(static_cast<Widget*>(nullptr));
}

TEST(Pool, PoolNewRunsNoConstructorWhenThePoolRefuses) {
    sim::FailTag(kPoolTag, true);
    // No block means no constructor ran, so liveWidgets stays 0.
    EXPECT_EQ(PoolNew<Widget>(1, 2), nullptr);
    sim::FailTag(kPoolTag, false);
    EXPECT_EQ(liveWidgets, 0);
}

TEST(Pool, DeletingThroughAnInnerBaseFreesTheWholeBlock) {
    int destroyed = 0;
    Stream* stream = PoolNew<Stream>(&destroyed);
    ASSERT_NE(stream, nullptr);
    Counted* base = stream;
    ASSERT_NE(static_cast<void*>(base), static_cast<void*>(stream)) << "the base must be inside the object";
    PoolDelete(base);  // a wrong address would be reported as a foreign free
    EXPECT_EQ(destroyed, 1);
}

TEST(Pool, PoolNewOfTypeIsPagedOnlyForPagedPool) {
    struct Case {
        const char* label;
        POOL_TYPE type;
        const char* expected;
    };
    const Case cases[] = {{"nonpaged", NonPagedPool, "nonpaged"}, {"paged", PagedPool, "paged"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ULONGLONG mark = sim::PoolSerial();
        // PoolNewOfType gives a paged block for PagedPool and a nonpaged block for NonPagedPool.
        Widget* w = PoolNewOfType<Widget>(c.type, 5, 6);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->a, 5);
        std::string report = sim::PoolLeakReport(mark);
        EXPECT_NE(report.find(std::string(" ") + c.expected + ","), std::string::npos) << report;
        PoolDelete(w);
    }
}

TEST(Pool, EachKindHasTheNameTheStandInsFaultInjectionTakes) {
    struct Case {
        PoolKind kind;
        const char* name;  // null: the block goes unnamed
    };
    const Case cases[] = {
        {PoolKind::Unnamed, nullptr},
        {PoolKind::ExitList, "ExitList"},
        {PoolKind::ExitEntry, "ExitEntry"},
        {PoolKind::RoutineName, "RoutineName"},
        {PoolKind::MixBuffer, "MixBuffer"},
        {PoolKind::WorkBuffer, "WorkBuffer"},
        {PoolKind::MappingRecord, "MappingRecord"},
        {PoolKind::TopologyLines, "TopologyLines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "unnamed");
        PCSTR name = PoolKindName(c.kind);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.name);
        // The name reaches the pool with the allocation.
        ULONG before = sim::PoolLiveBlocksOfKind(c.name);
        void* p = PoolAlloc(8, 0, c.kind);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(sim::PoolLiveBlocksOfKind(c.name), before + 1);
        PoolFree(p);
    }
}

TEST(Pool, FailingOneKindRefusesItsBlocksAndObjectsOnly) {
    // Only MappingRecord is refused, for PoolAlloc and PoolNew alike. Other kinds, unnamed blocks
    // and plain PoolNew are still served.
    sim::FailKind("MappingRecord", true);
    EXPECT_EQ(PoolAlloc(16, 0, PoolKind::MappingRecord), nullptr);
    EXPECT_EQ(PoolNew<Widget>(PoolKind::MappingRecord, 1, 2), nullptr);
    EXPECT_EQ(liveWidgets, 0) << "no constructor runs for a refused block";
    void* other = PoolAlloc(16, 0, PoolKind::MixBuffer);
    void* unnamed = PoolAlloc(16, 0);
    Widget* widget = PoolNew<Widget>(5, 6);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(unnamed, nullptr);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->a, 5);
    sim::FailKind("MappingRecord", false);
    Widget* named = PoolNew<Widget>(PoolKind::MappingRecord, 7, 8);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->b, 8);
    // Exactly one MappingRecord block is live: the one made after the failure was cleared.
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("MappingRecord"), 1u);
    PoolDelete(named);
    PoolDelete(widget);
    PoolFree(unnamed);
    PoolFree(other);
}

TEST(Pool, ZeroBytesAreAVerifierFailure) {
    void* p;
    {
        testsupport::ExpectVerifierFailures one(1);
        // A zero-byte request raises one verifier failure. Whatever it returned is then passed to
        // PoolFree.
        p = PoolAlloc(0, 0, PoolKind::TopologyLines);
    }
    PoolFree(p);
}

// ---- FormatGuid ---------------------------------------------------------------------------

namespace {

constexpr GUID kNameGuid = {0x30001000, 0x3030, 0x11DB, {0xBC, 0x7A, 0x00, 0x00, 0x1B, 0x40, 0xB0, 0x67}};
// Data1, Data2, Data3 and some Data4 bytes have their top bit set. The expected text shows every
// member printed as unsigned hex at its full width.
constexpr GUID kHighBits = {0xFEDCBA98, 0x8001, 0xF00D, {0xFF, 0x80, 0x7F, 0x01, 0x00, 0xA0, 0x0A, 0xCC}};
constexpr GUID kZero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// One row holds the GUID (or null), the letter case and the exact text expected.
struct GuidCase {
    const char* label;
    const GUID* guid;
    BOOLEAN uppercase;
    const char* expected;
};

const GuidCase kGuidCases[] = {
    {"endpoint name, lower", &kNameGuid, FALSE, "30001000-3030-11db-bc7a-00001b40b067"},
    {"endpoint name, upper", &kNameGuid, TRUE, "30001000-3030-11DB-BC7A-00001B40B067"},
    {"sign bits set in every member", &kHighBits, FALSE, "fedcba98-8001-f00d-ff80-7f0100a00acc"},
    {"PCM subtype", &KSDATAFORMAT_SUBTYPE_PCM, FALSE, "00000001-0000-0010-8000-00aa00389b71"},
    {"all-zero bytes are still digits", &kZero, FALSE, "00000000-0000-0000-0000-000000000000"},
    {"null pointer", nullptr, FALSE, "*** zero GUID address ***"},
    {"null pointer, upper", nullptr, TRUE, "*** zero GUID address ***"},
};

}  // namespace

TEST(FormatGuid, NarrowTextMatchesTheTableIsTerminatedAndStaysInsideFiftyCharacters) {
    for (const GuidCase& c : kGuidCases) {
        SCOPED_TRACE(c.label);
        // The buffer is filled with '#' up to eight characters past kGuidTextChars, so any write
        // beyond that limit shows.
        CHAR buffer[kGuidTextChars + 8];
        std::memset(buffer, '#', sizeof buffer);
        // FormatGuid returns the buffer it wrote to, and a null GUID writes the same marker text
        // in either case.
        EXPECT_EQ(FormatGuid(buffer, c.guid, c.uppercase), buffer);
        size_t n = std::strlen(c.expected);
        EXPECT_EQ(std::string(buffer, n), c.expected);
        EXPECT_EQ(buffer[n], 0) << "the text must be terminated";
        for (size_t i = kGuidTextChars; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "written past 50 at " << i;
    }
}

TEST(FormatGuid, WideTextMatchesTheTableIsTerminatedAndStaysInsideFiftyCharacters) {
    for (const GuidCase& c : kGuidCases) {
        SCOPED_TRACE(c.label);
        WCHAR buffer[kGuidTextChars + 8];
        for (WCHAR& w : buffer) w = u'#';
        EXPECT_EQ(FormatGuid(buffer, c.guid, c.uppercase), buffer);
        size_t n = std::strlen(c.expected);
        // Each wide character is compared with the narrow expectation's character widened.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], (WCHAR)c.expected[i]) << "character " << i;
        EXPECT_EQ(buffer[n], 0) << "the text must be terminated";
        for (size_t i = kGuidTextChars; i < sizeof buffer / sizeof buffer[0]; ++i)
            ASSERT_EQ(buffer[i], u'#') << "written past 50 at " << i;
    }
}

// ---- GetSystemRoutine ---------------------------------------------------------------------

namespace {
// The addresses of these two ints serve as the exported routine pointers.
int routineA, routineB;
}

TEST(GetSystemRoutine, FindsExportedNamesOnlyAndFreesItsBuffer) {
    sim::ExportRoutine("KeQueryFeatureOne", &routineA);
    sim::ExportRoutine("K", &routineB);
    EXPECT_EQ(GetSystemRoutine("KeQueryFeatureOne"), &routineA);
    EXPECT_EQ(GetSystemRoutine("K"), &routineB);
    // Only whole names match: a prefix, a longer name and the empty name all give null.
    EXPECT_EQ(GetSystemRoutine("KeQueryFeatureOn"), nullptr) << "a prefix is another name";
    EXPECT_EQ(GetSystemRoutine("KeQueryFeatureOneX"), nullptr);
    EXPECT_EQ(GetSystemRoutine(""), nullptr);
    // Exporting nullptr removes the name, so a later lookup gives null.
    sim::ExportRoutine("KeQueryFeatureOne", nullptr);
    sim::ExportRoutine("K", nullptr);
    EXPECT_EQ(GetSystemRoutine("KeQueryFeatureOne"), nullptr);
}

TEST(GetSystemRoutine, NameThatFillsItsWideBufferExactlyIsStillTerminated) {
    // The wide copy has room for the name and its terminator only; formatted into the name's
    // length it comes back unterminated, so a missing terminator would lengthen every name
    // into the pool pattern behind it and no name would be found.
    const char* names[] = {"K", "Ke", "KeQueryFeature", "KeQueryFeatureOneAndTwoAndThree"};
    // Names of 1, 2, 14 and 31 characters are each exported, looked up and removed in turn.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        sim::ExportRoutine(name, &routineB);
        EXPECT_EQ(GetSystemRoutine(name), &routineB);
        sim::ExportRoutine(name, nullptr);
    }
}

TEST(GetSystemRoutine, LongNameIsWidenedWhole) {
    // The name is 303 characters, so a lookup that found only a truncated copy would fail.
    std::string name(300, 'x');
    name += "End";
    sim::ExportRoutine(name.c_str(), &routineA);
    EXPECT_EQ(GetSystemRoutine(name.c_str()), &routineA);
    sim::ExportRoutine(name.c_str(), nullptr);
}

TEST(GetSystemRoutine, NoPoolForTheWideNameGivesNull) {
    sim::ExportRoutine("KeQueryFeatureOne", &routineA);
    // Widening the name needs pool, so with the tag refused the lookup gives null even though the
    // name is exported.
    sim::FailTag(kPoolTag, true);
    EXPECT_EQ(GetSystemRoutine("KeQueryFeatureOne"), nullptr);
    sim::FailTag(kPoolTag, false);
    sim::ExportRoutine("KeQueryFeatureOne", nullptr);
}

// ---- LibraryStart / LibraryExit -----------------------------------------------------------

namespace {

std::vector<int>* exitOrder = nullptr;
void ExitFirst() { exitOrder->push_back(1); }
void ExitSecond() { exitOrder->push_back(2); }
void ExitThird() { exitOrder->push_back(3); }

// Each test starts and ends with the library reset and the system version restored, so a started
// library or a changed version does not carry into the next test. exitOrder points at this test's
// order_ while it runs.
class Library : public testing::Test {
protected:
    void SetUp() override {
        savedVersion_ = sim::SystemVersion();
        LibraryResetForImageLoad();
        exitOrder = &order_;
    }
    void TearDown() override {
        LibraryResetForImageLoad();
        sim::SetSystemVersion(savedVersion_);
        exitOrder = nullptr;
    }
    std::vector<int> order_;

private:
    ULONG savedVersion_ = 0;
};

}  // namespace

TEST_F(Library, ProbeGivesTheNewestVersionTheSystemAnswers) {
    struct Case {
        const char* label;
        ULONG system;
        ULONG expected;
    };
    // Each case resets the library first so the probe runs again for that version. All four
    // versions count as NT 5 or later.
    const Case cases[] = {
        {"NT 6.0", 0x0600, 0x0600},
        {"NT 5.2", 0x0502, 0x0502},
        {"NT 5.1", 0x0501, 0x0501},
        {"NT 5.0", 0x0500, 0x0500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LibraryResetForImageLoad();
        sim::SetSystemVersion(c.system);
        ASSERT_TRUE(LibraryStart());
        EXPECT_EQ(osVersion, c.expected);
        EXPECT_TRUE(IsNt5OrLater());
        LibraryExit();
    }
}

TEST_F(Library, Nt6WinsEvenThoughOlderVersionsAlsoAnswer) {
    sim::SetSystemVersion(0x0600);
    // An NT 6.0 system also answers the older WDM query, so a result of 0x0600 shows that the
    // newest answering version wins.
    ASSERT_TRUE(IoIsWdmVersionAvailable(1, 0x30)) << "precondition: an NT 6.0 system also answers WDM 1.30";
    ASSERT_TRUE(LibraryStart());
    EXPECT_EQ(osVersion, 0x0600u);
    LibraryExit();
}

TEST_F(Library, SecondStartReturnsTrueWithoutProbingOrAllocatingAgain) {
    sim::SetSystemVersion(0x0600);
    ASSERT_TRUE(LibraryStart());
    // The system drops to 0x0500 between the two starts. An unchanged osVersion and pool attempt
    // count show that the second start neither probed nor allocated.
    sim::SetSystemVersion(0x0500);
    ULONGLONG attempts = sim::PoolAttempts();
    EXPECT_TRUE(LibraryStart());
    EXPECT_EQ(osVersion, 0x0600u) << "a second probe would have found NT 5.0";
    EXPECT_EQ(sim::PoolAttempts(), attempts) << "a second exit list would have been allocated";
    LibraryExit();
}

TEST_F(Library, StartFailsWhenNoWdmVersionAnswersAndCanStartLater) {
    // A 0x0400 system answers no accepted WDM version, so the start fails before any allocation
    // and leaves the started flag clear.
    sim::SetSystemVersion(0x0400);
    ASSERT_FALSE(IoIsWdmVersionAvailable(1, 0x10)) << "precondition: a system older than WDM 1.10";
    ULONGLONG attempts = sim::PoolAttempts();
    EXPECT_FALSE(LibraryStart());
    EXPECT_EQ(sim::PoolAttempts(), attempts) << "no exit list is made for a system that is refused";
    // The started flag stayed clear, so a later start probes.
    sim::SetSystemVersion(0x0501);
    EXPECT_TRUE(LibraryStart());
    EXPECT_EQ(osVersion, 0x0501u);
    LibraryExit();
}

TEST_F(Library, StartFailsWhenTheExitListCannotBeAllocated) {
    sim::SetSystemVersion(0x0600);
    ULONGLONG injected = sim::PoolInjectedFailures();
    // The first allocation after this call, the exit list, is refused.
    sim::FailNthAllocation(1);
    EXPECT_FALSE(LibraryStart());
    EXPECT_EQ(sim::PoolInjectedFailures(), injected + 1);
    // Not started: the next attempt allocates the list and succeeds.
    ULONGLONG attempts = sim::PoolAttempts();
    EXPECT_TRUE(LibraryStart());
    // The retry makes exactly one allocation: the exit list.
    EXPECT_EQ(sim::PoolAttempts(), attempts + 1);
    LibraryExit();
}

TEST_F(Library, ExitRunsRoutinesInAppendOrderOnceAndFreesEverything) {
    ULONGLONG mark = sim::PoolSerial();
    ASSERT_TRUE(LibraryStart());
    ASSERT_TRUE(LibraryAtExit(ExitFirst));
    ASSERT_TRUE(LibraryAtExit(ExitSecond));
    ASSERT_TRUE(LibraryAtExit(ExitThird));
    EXPECT_EQ(sim::PoolLiveBlocksSince(mark), 4u) << "the list and three entries";
    // Exit runs the routines in the order they were added, then frees the list and its three
    // entries.
    LibraryExit();
    EXPECT_EQ(order_, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sim::PoolLiveBlocksSince(mark), 0u) << sim::PoolLeakReport(mark);
    // A second exit runs nothing, and LibraryAtExit fails once the list is gone.
    LibraryExit();
    EXPECT_EQ(order_.size(), 3u) << "a second exit runs nothing";
    EXPECT_FALSE(LibraryAtExit(ExitFirst)) << "no list to add to after exit";
}

TEST_F(Library, ExitWithoutStartDoesNothing) {
    ULONGLONG attempts = sim::PoolAttempts();
    // Without a start, exit makes no allocation attempt and leaves no list for LibraryAtExit.
    LibraryExit();
    EXPECT_EQ(sim::PoolAttempts(), attempts);
    EXPECT_FALSE(LibraryAtExit(ExitFirst));
}

TEST_F(Library, AddingAnExitRoutineFailsWhenThePoolRefuses) {
    ASSERT_TRUE(LibraryStart());
    // The entry cannot be allocated, so LibraryAtExit fails and nothing runs at exit.
    sim::FailTag(kPoolTag, true);
    EXPECT_FALSE(LibraryAtExit(ExitFirst));
    sim::FailTag(kPoolTag, false);
    LibraryExit();
    EXPECT_TRUE(order_.empty());
}

TEST_F(Library, ExitKeepsTheStartedFlagSoALaterStartDoesNotProbe) {
    sim::SetSystemVersion(0x0502);
    ASSERT_TRUE(LibraryStart());
    LibraryExit();
    // The started flag stays set after exit, so a start against a 0x0600 system returns true and
    // keeps 0x0502. TearDown's reset clears the flag.
    sim::SetSystemVersion(0x0600);
    EXPECT_TRUE(LibraryStart());
    EXPECT_EQ(osVersion, 0x0502u);
}

TEST_F(Library, ResetForImageLoadFreesALeftOverListWithoutRunningIt) {
    ULONGLONG mark = sim::PoolSerial();
    ASSERT_TRUE(LibraryStart());
    ASSERT_TRUE(LibraryAtExit(ExitFirst));
    // The reset frees the list and its entry without running ExitFirst, and sets osVersion back to
    // 0.
    LibraryResetForImageLoad();
    EXPECT_TRUE(order_.empty());
    EXPECT_EQ(osVersion, 0u);
    EXPECT_EQ(sim::PoolLiveBlocksSince(mark), 0u);
}

// Pointer-sized interlocked operations and the plain reads and writes: what each returns and leaves behind.
#include <gtest/gtest.h>

#include "platform/kernel.h"

namespace {

// Only the addresses of these three are used, as distinct non-null pointer values; their contents
// are never read or written.
int a, b, c;  // three distinct addresses

TEST(PlatformInterlocked, CompareExchangePointerSwapsOnlyOnAMatchAndReturnsTheOldValue) {
    struct Row {
        const char* label;
        PVOID start, exchange, comparand;
        PVOID returned, after;
    };
    // Each row gives the target's starting value, the exchange and comparand passed in, what the
    // call must return and what it must leave in the target. In every row the returned value
    // equals the start, whether or not the swap happened.
    const Row rows[] = {
        {"match: swapped", &a, &b, &a, &a, &b},
        {"no match: left alone", &a, &b, &c, &a, &a},
        {"null matches null", nullptr, &c, nullptr, nullptr, &c},
        {"null comparand against a pointer", &a, &c, nullptr, &a, &a},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh target for each row, so one row's swap cannot carry into the next.
        PVOID volatile target = row.start;
        EXPECT_EQ(InterlockedCompareExchangePointer(&target, row.exchange, row.comparand), row.returned);
        EXPECT_EQ(target, row.after);
    }
}

TEST(PlatformInterlocked, ExchangePointerReturnsTheOldValue) {
    PVOID volatile target = &a;
    EXPECT_EQ(InterlockedExchangePointer(&target, &b), &a);
    EXPECT_EQ(target, &b);
}

TEST(PlatformInterlocked, PlainReadsAndWritesCarryTheWholeValue) {
    PVOID volatile p = nullptr;
    WritePointerNoFence(&p, &a);
    EXPECT_EQ(ReadPointerNoFence(&p), &a);
    WritePointerRelease(&p, &b);
    EXPECT_EQ(ReadPointerAcquire(&p), &b);

    LONG volatile v = 0;
    // As a LONG this value is negative, with both its highest and lowest bits set, so a write or
    // read that lost either end of the value would fail the check.
    WriteNoFence(&v, (LONG)0x80000001);
    EXPECT_EQ(ReadNoFence(&v), (LONG)0x80000001);
    WriteRelease(&v, -2);
    EXPECT_EQ(ReadAcquire(&v), -2);
    KeMemoryBarrier();  // callable anywhere, changes nothing
    EXPECT_EQ(v, -2);
}

}  // namespace

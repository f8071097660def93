// Platform core: integer widths, bounded formatting, pool accounting and the verifier's checks.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/ks.h"
#include "platform/sim.h"
#include "tests/support/harness.h"

namespace {
constexpr ULONG kTag = 0x74736554;  // "Test"
}

TEST(PlatformCore, PoolCountsLiveBlocksAndFaultInjectionFailsTheNthAllocation) {
    ULONG before = sim::PoolLiveBlocksForTag(kTag);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 10, kTag);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kTag), before + 1);
    sim::FailNthAllocation(2);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 10, kTag);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 10, kTag);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    ExFreePool(a);
    ExFreePool(b);
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kTag), before);
}

TEST(PlatformCore, DoubleFreeIsAVerifierFailure) {
    void* a = ExAllocatePoolWithTag(NonPagedPool, 10, kTag);
    ExFreePool(a);
    testsupport::ExpectVerifierFailures one(1);
    ExFreePool(a);
}

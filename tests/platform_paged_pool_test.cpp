// Paged pool under forced IRQL checking: every raise to dispatch level pages paged blocks out;
// a touch below dispatch level pages them back in, a touch at or above it (or past a block's
// end) stops the test with a report naming the block.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/kernel.h"
#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "support/pool.h"
#include "support/spin_lock.h"
#include "tests/support/harness.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"
// kBytes is the size the death-test regex expects as "100 bytes". SetUp marks the last byte at
// kBytes - 1, and the overrun case writes at kBytes + 12, which is byte 112 of a 100-byte block.
constexpr SIZE_T kBytes = 100;

class PagedBlock : public testing::Test {
protected:
    // Marks the first and last byte so tests can see the contents survive paging out and in. Byte
    // 1 is left as the pool filled it, for the fresh-pool check.
    void SetUp() override {
        // The clock threads of other tests may still run; the child re-runs this test alone.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        sim::UseVirtualClock();
        paged = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(PagedPool, kBytes, kTag));
        ASSERT_NE(paged, nullptr);
        paged[0] = 0x5A;
        paged[kBytes - 1] = 0xA5;
    }
    void TearDown() override {
        if (paged) ExFreePool(const_cast<UCHAR*>(paged));
        sim::UseVirtualClock();
    }

    volatile UCHAR* paged = nullptr;
};

// Raises to irql, runs body, then lowers back to whatever level was current before. A call made at
// APC level therefore returns to APC level, not to passive.
void AtIrql(KIRQL irql, const std::function<void()>& body) {
    KIRQL old;
    KeRaiseIrql(irql, &old);
    body();
    KeLowerIrql(old);
}

// The DPC is queued with a null deferred context, so its routine reaches the block through this
// global. It must be set before the DPC is queued.
volatile UCHAR* touchedInDpc;
void TouchInDpc(PKDPC, PVOID, PVOID, PVOID) { (void)touchedInDpc[0]; }

}  // namespace

TEST_F(PagedBlock, FreshBlockIsPatternedAndKeepsItsBytesAcrossPagingOutAndIn) {
    EXPECT_EQ(paged[1], 0xCD) << "fresh pool is not zeroed";
    // An empty raise to dispatch level is enough to page the block out. The two reads below at
    // passive level must page it back in with both markers intact.
    AtIrql(DISPATCH_LEVEL, [] {});
    EXPECT_EQ(paged[0], 0x5A);
    EXPECT_EQ(paged[kBytes - 1], 0xA5);
}

TEST_F(PagedBlock, TouchBelowDispatchLevelPagesTheBlockBackIn) {
    struct Case {
        const char* label;
        std::function<void()> before;  // what happens between the write and the read
        KIRQL readAt;
        ULONGLONG expectedPageIns;
    };
    const Case cases[] = {
        {"read at passive level after a raise to dispatch level", [] { AtIrql(DISPATCH_LEVEL, [] {}); },
         PASSIVE_LEVEL, 1},
        {"read at APC level after a spin lock was taken and given back",
         [] {
             SpinLock lock;
             lock.Acquire();
             lock.Release();
         },
         APC_LEVEL, 1},
        {"read at passive level after a DPC ran",
         [] {
             KDPC dpc;
             KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             sim::Advance(0);
         },
         PASSIVE_LEVEL, 1},
        {"read at passive level with no raise since it was last touched", [] {}, PASSIVE_LEVEL, 0},
        {"raised only to APC level", [] { AtIrql(APC_LEVEL, [] {}); }, PASSIVE_LEVEL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        paged[7] = 0x77;  // resident again, whatever the last case left
        c.before();
        // The count is taken after before(), so only the read at readAt is measured. It is 1 when
        // the read had to page the block in, and 0 when the block was still resident.
        ULONGLONG pageIns = sim::PagedPoolPageIns();
        UCHAR seen = 0;
        AtIrql(c.readAt, [&] { seen = paged[7]; });
        EXPECT_EQ(seen, 0x77);
        EXPECT_EQ(sim::PagedPoolPageIns(), pageIns + c.expectedPageIns);
    }
}

TEST_F(PagedBlock, NonpagedBlockIsNeverPagedOut) {
    auto* nonpaged = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
    ASSERT_NE(nonpaged, nullptr);
    nonpaged[0] = 1;
    ULONGLONG pageIns = sim::PagedPoolPageIns();
    // The increment reads and writes the nonpaged block at dispatch level. The byte ends as 2 and
    // the page-in count does not move, which a paged block would not allow.
    AtIrql(DISPATCH_LEVEL, [&] { nonpaged[0] = (UCHAR)(nonpaged[0] + 1); });
    EXPECT_EQ(nonpaged[0], 2);
    EXPECT_EQ(sim::PagedPoolPageIns(), pageIns);
    ExFreePool(const_cast<UCHAR*>(nonpaged));
}

using PagedBlockDeathTest = PagedBlock;

TEST_F(PagedBlockDeathTest, TouchAtDispatchLevelOrPastTheEndStopsTheTestNamingTheBlock) {
    // The block's address and allocation number change from run to run, hence the .* and [0-9]+
    // wildcards. The tag, the "unnamed" kind and the 100 bytes are fixed by SetUp.
    const std::string block = "paged pool block .*tag 'Test', kind unnamed, 100 bytes, allocation #[0-9]+\\) ";
    struct Case {
        const char* label;
        std::function<void(volatile UCHAR*)> touch;
        std::string report;
    };
    // The first three touches reach the block at dispatch level (IRQL 2) while it is paged out.
    // The last writes 12 bytes past the 100-byte block at passive level, so it is reported as an
    // overrun at IRQL 0.
    const Case cases[] = {
        {"read after KeRaiseIrql to dispatch level",
         [](volatile UCHAR* p) { AtIrql(DISPATCH_LEVEL, [p] { (void)p[0]; }); },
         block + "touched while paged out: pageable memory at address .* at IRQL 2"},
        {"written while holding a spin lock",
         [](volatile UCHAR* p) {
             SpinLock lock;
             lock.Acquire();
             p[50] = 1;
             lock.Release();
         },
         block + "touched while paged out: pageable memory at address .* at IRQL 2"},
        {"read by a DPC routine",
         [](volatile UCHAR* p) {
             touchedInDpc = p;
             KDPC dpc;
             KeInitializeDpc(&dpc, TouchInDpc, nullptr);
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             sim::Advance(0);
         },
         block + "touched while paged out: pageable memory at address .* at IRQL 2"},
        {"written past its end at passive level", [](volatile UCHAR* p) { p[kBytes + 12] = 1; },
         block + "overrun: touched past its end at address .* at IRQL 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each touch runs in a child process. The parent passes only if the child dies with output
        // matching the regex, so the parent never touches the paged-out block itself.
        EXPECT_DEATH(c.touch(paged), c.report);
    }
}

TEST_F(PagedBlockDeathTest, ReportNamesTheKindTheDriverGaveTheBlock) {
    // PoolAlloc chooses the tag itself. The report therefore shows 'Wdm ' and the WorkBuffer kind
    // given here, not kTag and "unnamed".
    auto* work = static_cast<volatile UCHAR*>(PoolAlloc(64, AllocPaged, PoolKind::WorkBuffer));
    ASSERT_NE(work, nullptr);
    EXPECT_DEATH(AtIrql(DISPATCH_LEVEL, [work] { work[0] = 1; }),
                 "paged pool block .*tag 'Wdm ', kind WorkBuffer, 64 bytes");
    // The fatal touch happened only in the child, so the parent still owns this block and frees
    // it.
    PoolFree(const_cast<UCHAR*>(work));
}

TEST(PagedPoolUnverified, BenchmarksGetOrdinaryMemoryThatIsNeverPagedOut) {
    // With verification off, this allocation comes from the light pool, so the dispatch-level
    // touch below neither stops the test nor counts a page-in. Verification is switched back on at
    // the end.
    sim::SetPoolVerification(false);
    auto* p = static_cast<volatile UCHAR*>(ExAllocatePoolWithTag(PagedPool, 32, kTag));
    ASSERT_NE(p, nullptr);
    p[0] = 3;
    ULONGLONG pageIns = sim::PagedPoolPageIns();
    // A touch at dispatch level goes unnoticed here: the light pool does not page.
    AtIrql(DISPATCH_LEVEL, [p] { p[0] = (UCHAR)(p[0] + 1); });
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(sim::PagedPoolPageIns(), pageIns);
    ExFreePool(const_cast<UCHAR*>(p));
    sim::SetPoolVerification(true);
}

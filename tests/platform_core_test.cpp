// Platform core: integer widths, bounded formatting, pool accounting and the verifier's checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/allocation_kind.h"
#include "platform/kernel.h"
#include "platform/ks.h"
#include "platform/sim.h"
#include "tests/support/harness.h"

namespace {
constexpr ULONG kTag = 0x74736554;  // "Test"
}

// The live count is read first so blocks left by earlier tests do not matter. After
// FailNthAllocation(2), b is the first allocation and succeeds, and c is the second and is
// refused. Because c is null, only a and b are freed, which brings the count back to exactly
// before.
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
    // The first free is legitimate and sits outside the guard. The guard is created only after it,
    // so the one expected failure belongs to the second free of the same pointer.
    void* a = ExAllocatePoolWithTag(NonPagedPool, 10, kTag);
    ExFreePool(a);
    testsupport::ExpectVerifierFailures one(1);
    ExFreePool(a);
}

// ---- Bounded formatting -------------------------------------------------------------------

namespace {

// This builds a std::u16string that reads up to the first 0. Comparing through it only makes sense
// where the formatter has terminated the output.
std::u16string Wide(const WCHAR* s) { return std::u16string(s); }

}  // namespace

// In the wide formatter, %S reads a narrow string and widens it. The return is the character count
// without a terminator: "wave" plus "3" gives 5, and "topo" plus "256" gives 7. A count of 19
// leaves room for the terminator in the 20-element buffer.
TEST(PlatformCore, WideFormatterWidensNarrowArgumentsForSubdeviceNames) {
    WCHAR name[20];
    EXPECT_EQ(_snwprintf(name, 19, W16("%S%u"), "wave", 3u), 5);
    EXPECT_EQ(Wide(name), u"wave3");
    EXPECT_EQ(_snwprintf(name, 19, W16("%S%u"), "topo", 256u), 7);
    EXPECT_EQ(Wide(name), u"topo256");
    // %s in the wide formatter takes a wide string.
    EXPECT_EQ(_snwprintf(name, 20, W16("\\%s"), W16("6f57f259")), 9);
    EXPECT_EQ(Wide(name), u"\\6f57f259");
}

// The literal ends with four characters that are not part of the counted name. The formatter must
// stop at the precision, not at the literal's terminator, for the appended suffix to follow
// "trellane" directly.
TEST(PlatformCore, NarrowFormatterCopiesACountedWideStringForTheParametersPath) {
    // A counted string need not be terminated: the precision bounds the read.
    const WCHAR path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellaneXXXX";
    UNICODE_STRING registryPath;
    registryPath.Buffer = const_cast<PWSTR>(path);
    // Length is in bytes: the array's element count, minus 1 for the terminator and 4 for the
    // trailing characters, times sizeof(WCHAR). The precision passed below divides it back into a
    // character count.
    registryPath.Length = (USHORT)((sizeof path / sizeof path[0] - 1 - 4) * sizeof(WCHAR));
    registryPath.MaximumLength = sizeof path;
    CHAR text[256];
    INT n = _snprintf(text, sizeof text, "%.*S\\Parameters", (int)(registryPath.Length / sizeof(WCHAR)),
                      registryPath.Buffer);
    EXPECT_STREQ(text, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellane\\Parameters");
    // The return value equals the length actually written, which confirms the formatter counted
    // only the bounded characters.
    EXPECT_EQ(n, (INT)std::strlen(text));
}

TEST(PlatformCore, NarrowFormatterConversionsTheDriverUses) {
    struct Case {
        const char* label;
        std::string got;
        const char* expected;
    };
    // Each call formats into a 128-byte stack buffer and copies out up to the terminator, so every
    // case here must fit in that buffer with room for the 0.
    auto fmt = [](const char* format, auto... args) {
        CHAR buffer[128];
        _snprintf(buffer, sizeof buffer, format, args...);
        return std::string(buffer);
    };
    // In %05d the sign counts toward the width, so -42 becomes "-0042", five characters. %I64u and
    // %llx take 64-bit arguments; the first is the largest unsigned 64-bit value. %.3s cuts the
    // narrow string to three characters, and a null %s prints "(null)".
    const Case cases[] = {
        {"display text", fmt("%s %u", "Mic", 2u), "Mic 2"},
        {"key path", fmt("%s\\{%s}", "\\Registry\\Machine\\X", "30001000-3030-11db-bc7a-00001b40b067"),
         "\\Registry\\Machine\\X\\{30001000-3030-11db-bc7a-00001b40b067}"},
        {"subkey", fmt("Cable %u", 17u), "Cable 17"},
        {"zero-padded hex", fmt("%08x-%04x-%02x", 0x1Au, 0xBCu, 0xFu), "0000001a-00bc-0f"},
        {"upper hex", fmt("%08X-%04X", 0xDEADBEEFu, 0xABCu), "DEADBEEF-0ABC"},
        {"widest hex", fmt("%08x", 0xFFFFFFFFu), "ffffffff"},
        {"negative and extreme ints", fmt("%d %d %d", -1, (int)0x80000000, 0x7FFFFFFF),
         "-1 -2147483648 2147483647"},
        {"width and left", fmt("[%5u][%-5u][%05d]", 42u, 42u, -42), "[   42][42   ][-0042]"},
        {"64-bit", fmt("%I64u %llx", 18446744073709551615ull, 0x123456789ull), "18446744073709551615 123456789"},
        {"precision on a narrow string", fmt("%.3s|", "abcdef"), "abc|"},
        {"character and percent", fmt("%c%%", 'Z'), "Z%"},
        {"null string", fmt("%s", (const char*)nullptr), "(null)"},
    };
    // The label is streamed with each mismatch so a failure names its case.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.label;
}

TEST(PlatformCore, BoundedFormattingTerminatesOnlyATextShorterThanTheBuffer) {
    struct Case {
        const char* label;
        SIZE_T count;
        bool expectFits;          // the return is the text's length (9); otherwise negative
        const char* written;      // what lands in the buffer, before any terminator
        bool expectTerminator;    // a 0 right after what was written
    };
    // The text is "wave12345" (9 characters). As on the target, a text that fills the buffer
    // exactly, or overflows it, is left without a terminator.
    const Case cases[] = {
        {"room to spare", 16, true, "wave12345", true},
        {"room for the terminator exactly", 10, true, "wave12345", true},
        {"text fills the buffer exactly", 9, true, "wave12345", false},
        {"one character short", 8, false, "wave1234", false},
        {"far too small", 4, false, "wave", false},
        {"room for one character", 1, false, "w", false},
        {"no room at all", 0, false, "", false},
    };
    // Each buffer is filled with '#' so any byte the formatter touched can be told apart. n is the
    // length that should land. The checks cover that prefix, the byte right after it (0 or still
    // '#'), and every byte from count on. For count 10, the terminator lands at index 9, inside
    // the buffer; for count 9, index 9 is past the count and stays '#'.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SIZE_T n = std::strlen(c.written);
        CHAR narrow[24];
        std::memset(narrow, '#', sizeof narrow);
        INT r = _snprintf(narrow, c.count, "%s%u", "wave", 12345u);
        if (c.expectFits) EXPECT_EQ(r, 9);
        else EXPECT_LT(r, 0);
        EXPECT_EQ(std::string(narrow, n), c.written);
        EXPECT_EQ(narrow[n], c.expectTerminator ? '\0' : '#');
        // With count 0, n is 0, so this loop and the check above require all 24 bytes untouched.
        for (SIZE_T i = c.count; i < sizeof narrow; ++i) ASSERT_EQ(narrow[i], '#') << "written past count at " << i;

        WCHAR wide[24];
        for (WCHAR& w : wide) w = u'#';
        r = _snwprintf(wide, c.count, W16("%S%u"), "wave", 12345u);
        if (c.expectFits) EXPECT_EQ(r, 9);
        else EXPECT_LT(r, 0);
        // The expected text is narrow ASCII, so casting each char to WCHAR gives the wide
        // character to compare.
        for (SIZE_T i = 0; i < n; ++i) ASSERT_EQ(wide[i], (WCHAR)c.written[i]) << "character " << i;
        EXPECT_EQ(wide[n], c.expectTerminator ? u'\0' : u'#');
        for (SIZE_T i = c.count; i < sizeof wide / sizeof wide[0]; ++i)
            ASSERT_EQ(wide[i], u'#') << "written past count at " << i;
    }
}

// ---- Spin locks and IRQL ------------------------------------------------------------------

TEST(PlatformCore, SpinLockRaisesToDispatchAndReleaseRestoresTheCallersIrql) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // For each start level, the loop first raises from passive to it; the raise to PASSIVE_LEVEL
    // from passive is a no-op. The acquire must return that start level and sit at dispatch with
    // one lock counted. The release with that value must return to the start level, and
    // KeLowerIrql(passive) resets to passive for the next pass. Starting at dispatch, old is
    // DISPATCH_LEVEL and the IRQL never moves.
    for (KIRQL start : {(KIRQL)PASSIVE_LEVEL, (KIRQL)APC_LEVEL, (KIRQL)DISPATCH_LEVEL}) {
        SCOPED_TRACE((int)start);
        KIRQL passive;
        KeRaiseIrql(start, &passive);
        KIRQL old = KfAcquireSpinLock(&lock);
        EXPECT_EQ(old, start);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(sim::HeldSpinLocks(), 1u);
        KfReleaseSpinLock(&lock, old);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        EXPECT_EQ(sim::HeldSpinLocks(), 0u);
        KeLowerIrql(passive);
    }
}

TEST(PlatformCore, SpinLockReleaseByANonOwnerThreadIsAVerifierFailure) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KfAcquireSpinLock(&lock);
    // The guard lives on the other thread, so the failure is expected there. The IRQL it passes is
    // the one that thread already runs at, so the check after the release cannot pass by the
    // release having lowered anything.
    std::thread other([&] {
        testsupport::ExpectVerifierFailures one(1);
        KfReleaseSpinLock(&lock, PASSIVE_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "a refused release changes nothing";
    });
    other.join();
    EXPECT_EQ(sim::HeldSpinLocks(), 1u) << "the owner still holds it";
    // Only the owning thread's release, with its own saved IRQL, frees the lock and keeps the held
    // count at zero for later tests.
    KfReleaseSpinLock(&lock, old);
}

TEST(PlatformCore, SpinLockReleaseBelowTheIrqlItWasRaisedFromIsAVerifierFailure) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL passive;
    KeRaiseIrql(APC_LEVEL, &passive);
    // The lock is acquired from APC level, so old is APC_LEVEL. Releasing to PASSIVE_LEVEL goes
    // below the level the acquire started from.
    KIRQL old = KfAcquireSpinLock(&lock);
    ASSERT_EQ(old, APC_LEVEL);
    {
        testsupport::ExpectVerifierFailures one(1);
        KfReleaseSpinLock(&lock, PASSIVE_LEVEL);
    }
    // The reported release still frees the lock and drops to passive. That is why passive is never
    // passed to KeLowerIrql here.
    EXPECT_EQ(sim::HeldSpinLocks(), 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

namespace {

// run receives two freshly initialized locks. The loop checks after each row that none is held and
// that the IRQL is passive, so every row must undo its own raises.
struct LockRuleRow {
    const char* label;
    int expectedFailures;
    std::function<void(PKSPIN_LOCK a, PKSPIN_LOCK b)> run;  // starts and ends at passive level
};

}  // namespace

TEST(PlatformCore, LoweringBelowDispatchLevelWhileHoldingASpinLockIsAVerifierFailure) {
    const LockRuleRow rows[] = {
        // Misuse.
        {"KeLowerIrql to passive level while holding a lock", 1,
         [](PKSPIN_LOCK a, PKSPIN_LOCK) {
             // The acquire raises to dispatch and returns passive. Lowering to passive with a
             // still held is the one failure; the release then lands at passive again.
             KIRQL old = KfAcquireSpinLock(a);
             KeLowerIrql(old);
             KfReleaseSpinLock(a, old);
         }},
        {"first of two locks released with its own saved IRQL while the second is held", 1,
         [](PKSPIN_LOCK a, PKSPIN_LOCK b) {
             // a was taken at passive, so oldA is passive; b was taken at dispatch, so oldB is
             // dispatch. Releasing a with oldA drops to passive while b is held. oldA is then
             // reused as the raise's out-parameter, and b's release with oldB stays at dispatch
             // until the final lower.
             KIRQL oldA = KfAcquireSpinLock(a);
             KIRQL oldB = KfAcquireSpinLock(b);
             KfReleaseSpinLock(a, oldA);  // passive level with b still held
             KeRaiseIrql(DISPATCH_LEVEL, &oldA);
             KfReleaseSpinLock(b, oldB);
             KeLowerIrql(PASSIVE_LEVEL);
         }},
        {"inner lock released to passive level inside the outer one", 1,
         [](PKSPIN_LOCK a, PKSPIN_LOCK b) {
             // b is acquired at dispatch, and its release to passive happens while a is still
             // held. The raise afterwards restores dispatch so a's release with oldA, which is
             // passive, is the only step that ends at passive.
             KIRQL oldA = KfAcquireSpinLock(a);
             KfAcquireSpinLock(b);
             KfReleaseSpinLock(b, PASSIVE_LEVEL);
             KIRQL ignored;
             KeRaiseIrql(DISPATCH_LEVEL, &ignored);
             KfReleaseSpinLock(a, oldA);
         }},
        // Legitimate uses.
        {"hand over hand: released in acquire order with the saved IRQLs swapped", 0,
         [](PKSPIN_LOCK a, PKSPIN_LOCK b) {
             // oldA is passive and oldB is dispatch. Releasing a with oldB keeps dispatch while b
             // is held, and b's release with oldA returns to passive. The IRQL never falls below
             // dispatch while a lock is held, so nothing is reported.
             KIRQL oldA = KfAcquireSpinLock(a);
             KIRQL oldB = KfAcquireSpinLock(b);
             KfReleaseSpinLock(a, oldB);
             EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
             KfReleaseSpinLock(b, oldA);
         }},
        {"nested: released in reverse order, each with its own saved IRQL", 0,
         [](PKSPIN_LOCK a, PKSPIN_LOCK b) {
             KIRQL oldA = KfAcquireSpinLock(a);
             KIRQL oldB = KfAcquireSpinLock(b);
             KfReleaseSpinLock(b, oldB);
             KfReleaseSpinLock(a, oldA);
         }},
        {"taken at dispatch level, lowered only after the release", 0,
         [](PKSPIN_LOCK a, PKSPIN_LOCK) {
             // Acquired at dispatch, old is DISPATCH_LEVEL, so the release leaves the IRQL at
             // dispatch. The drop to passive comes only after no lock is held.
             KIRQL passive;
             KeRaiseIrql(DISPATCH_LEVEL, &passive);
             KIRQL old = KfAcquireSpinLock(a);
             KfReleaseSpinLock(a, old);
             KeLowerIrql(passive);
         }},
        {"KeLowerIrql to dispatch level while holding a lock", 0,
         [](PKSPIN_LOCK a, PKSPIN_LOCK) {
             KIRQL old = KfAcquireSpinLock(a);
             // Lowering to the current dispatch level is not below dispatch, so holding the lock
             // here is allowed.
             KeLowerIrql(DISPATCH_LEVEL);
             KfReleaseSpinLock(a, old);
         }},
    };
    for (const LockRuleRow& row : rows) {
        SCOPED_TRACE(row.label);
        // Locks are fresh for each row. The guard's scope closes before the held-lock and IRQL
        // checks, so those checks run whatever the row reported.
        KSPIN_LOCK a, b;
        KeInitializeSpinLock(&a);
        KeInitializeSpinLock(&b);
        {
            testsupport::ExpectVerifierFailures expected(row.expectedFailures);
            row.run(&a, &b);
        }
        EXPECT_EQ(sim::HeldSpinLocks(), 0u);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

TEST(PlatformCore, IrqlMisuseIsAVerifierFailure) {
    KIRQL old;
    // Three misuses, each under its own guard: a raise from dispatch to APC, a lower from passive
    // to APC, and PAGED_CODE run at dispatch.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        testsupport::ExpectVerifierFailures one(1);
        KIRQL ignored;
        KeRaiseIrql(APC_LEVEL, &ignored);  // a raise that lowers
    }
    // Lowering to PASSIVE_LEVEL explicitly, rather than to a saved value, sets a known level
    // whatever the refused raise left behind.
    KeLowerIrql(PASSIVE_LEVEL);
    {
        testsupport::ExpectVerifierFailures one(1);
        KeLowerIrql(APC_LEVEL);  // a lower that raises
    }
    KeLowerIrql(PASSIVE_LEVEL);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        testsupport::ExpectVerifierFailures one(1);
        PAGED_CODE();
    }
    // old was filled by the raise from passive, so this returns the test to passive.
    KeLowerIrql(old);
}

// ---- Mutexes ------------------------------------------------------------------------------

TEST(PlatformCore, MutexIsRecursiveForItsOwnerAndFreedOnlyByTheLastRelease) {
    KMUTEX mutex;
    // Both waits come from the same thread and succeed, so the owner can take the mutex again. It
    // is given up only when the releases match the waits: after one release the owner stays, and
    // after the second the owner is null and SignalState is back to 1.
    KeInitializeMutex(&mutex, 0);
    PKTHREAD me = KeGetCurrentThread();
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mutex.OwnerThread.load(), me);
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(mutex.OwnerThread.load(), me) << "one wait still unmatched";
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(mutex.OwnerThread.load(), nullptr);
    EXPECT_EQ(mutex.Header.SignalState, 1);
}

TEST(PlatformCore, MutexExcludesOtherThreadsAndRefusesReleaseByThem) {
    constexpr int kRounds = 5000;
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    LONG total = 0;
    // Each thread reads total and writes back one more as two separate steps. A lost update would
    // show as a total below 10000 unless the mutex keeps the threads apart.
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
            LONG seen = total;
            total = seen + 1;
            KeReleaseMutex(&mutex, FALSE);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(total, 2 * kRounds);

    // The main thread now owns the mutex. The intruder's release must be reported on its own
    // thread and must leave ownership unchanged, so the owner's own release after the join still
    // succeeds.
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    std::thread intruder([&] {
        testsupport::ExpectVerifierFailures one(1);
        KeReleaseMutex(&mutex, FALSE);
    });
    intruder.join();
    EXPECT_EQ(mutex.OwnerThread.load(), KeGetCurrentThread());
    KeReleaseMutex(&mutex, FALSE);
}

TEST(PlatformCore, MutexWaitAtDispatchLevelIsAVerifierFailure) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        testsupport::ExpectVerifierFailures one(1);
        // The wait is reported but still acquires the mutex. That is why it is released, still at
        // dispatch, before lowering.
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    }
    KeReleaseMutex(&mutex, FALSE);
    KeLowerIrql(old);
}

// ---- Interlocked operations ---------------------------------------------------------------

TEST(PlatformCore, InterlockedOperationsReturnWhatTheKernelsDo) {
    // Increment and decrement return the new value. Exchange, ExchangeAdd and CompareExchange
    // return the value held before. CompareExchange takes the exchange value first and the
    // comparand second, so (1, 7) leaves 12 and (1, 12) stores 1.
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12) << "no exchange when the comparand differs";
    EXPECT_EQ(v, 12);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
    EXPECT_EQ(v, 1);
    LONG wrap = 0x7FFFFFFF;
    // Incrementing the largest LONG wraps to the smallest.
    EXPECT_EQ(InterlockedIncrement(&wrap), (LONG)0x80000000);
}

// ---- WDM version probe and routine look-up ------------------------------------------------

namespace {

// The fixture saves the simulated system version before each test and restores it afterwards, so a
// test that changes it cannot affect later ones.
class SystemVersion : public testing::Test {
protected:
    void SetUp() override { saved_ = sim::SystemVersion(); }
    void TearDown() override { sim::SetSystemVersion(saved_); }

private:
    ULONG saved_ = 0;
};

}  // namespace

// System values are major in the high byte and minor in the low byte, so 0x0501 is 5.1, whose own
// WDM version is 1.20. It answers 1.00, 1.10 and 1.20 but not 1.30. For 0x0600, every probe up to
// 6.00 is true, including 1.40, and 6.01 and 7.00 are false.
TEST_F(SystemVersion, EachSystemAnswersTheWdmVersionsUpToItsOwn) {
    // The WDM version each system carries: NT 5.0 1.10, 5.1 1.20, 5.2 1.30, 6.0 6.00; an older
    // system 1.00. Columns: (1,0x00) (1,0x10) (1,0x20) (1,0x30) (1,0x40) (6,0x00) (6,0x01) (7,0x00)
    struct Case {
        ULONG system;
        bool answers[8];
    };
    // Each probe is a major and minor pair, in the same order as the answers columns.
    const UCHAR probes[8][2] = {{1, 0x00}, {1, 0x10}, {1, 0x20}, {1, 0x30}, {1, 0x40}, {6, 0x00}, {6, 0x01}, {7, 0x00}};
    const Case cases[] = {
        {0x0400, {true, false, false, false, false, false, false, false}},
        {0x0500, {true, true, false, false, false, false, false, false}},
        {0x0501, {true, true, true, false, false, false, false, false}},
        {0x0502, {true, true, true, true, false, false, false, false}},
        {0x0600, {true, true, true, true, true, true, false, false}},
    };
    for (const Case& c : cases) {
        sim::SetSystemVersion(c.system);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(IoIsWdmVersionAvailable(probes[i][0], probes[i][1]) != FALSE, c.answers[i])
                << "system " << std::hex << c.system << ", WDM " << (int)probes[i][0] << "." << (int)probes[i][1];
    }
}

namespace {
// Only the addresses of these two are used, as distinct values for the look-up to return.
int exportedOne, exportedTwo;
}

TEST(PlatformCore, SystemRoutineLookUpFindsExportsByExactCountedName) {
    // Exports are registered by narrow name, while the look-up takes a counted wide string, so the
    // match has to compare across the two widths.
    sim::ExportRoutine("ExFeatureOne", &exportedOne);
    sim::ExportRoutine("ExFeatureOneAndTwo", &exportedTwo);
    struct Case {
        const char16_t* buffer;
        USHORT chars;  // the counted length; the buffer may hold more
        void* expected;
    };
    // The cases cover exact names, a counted prefix of a longer buffer resolving to the shorter
    // export, and an 11-character prefix finding nothing. A case difference fails, and so does a
    // final non-ASCII character in place of 'e'. An empty name returns null.
    const Case cases[] = {
        {u"ExFeatureOne", 12, &exportedOne},
        {u"ExFeatureOneAndTwo", 18, &exportedTwo},
        {u"ExFeatureOneAndTwo", 12, &exportedOne},  // only the counted characters are the name
        {u"ExFeatureOn", 11, nullptr},
        {u"exfeatureone", 12, nullptr},  // names are case-sensitive
        {u"ExFeatureOn\u00e9", 12, nullptr},
        {u"", 0, nullptr},
    };
    for (const Case& c : cases) {
        UNICODE_STRING name;
        name.Buffer = const_cast<PWSTR>(c.buffer);
        name.Length = (USHORT)(c.chars * sizeof(WCHAR));
        name.MaximumLength = name.Length;
        // The label copies each counted char16_t into a char; it is only for the failure message.
        EXPECT_EQ(MmGetSystemRoutineAddress(&name), c.expected)
            << std::string(c.buffer, c.buffer + c.chars).c_str();
    }
    // Registering null removes the export. RtlInitUnicodeString takes the length from the
    // terminated literal, and a repeated look-up also finds nothing.
    sim::ExportRoutine("ExFeatureOne", nullptr);
    UNICODE_STRING removed;
    RtlInitUnicodeString(&removed, u"ExFeatureOne");
    EXPECT_EQ(MmGetSystemRoutineAddress(&removed), nullptr);
    EXPECT_EQ(MmGetSystemRoutineAddress(&removed), nullptr);
    // The other export is removed too, so later tests see neither name.
    sim::ExportRoutine("ExFeatureOneAndTwo", nullptr);
}

// ---- Pool misuse and fault injection ------------------------------------------------------

TEST(PlatformCore, FreeingMemoryThatIsNotAPoolBlockIsAVerifierFailure) {
    // Four misuses, each reported once: a stack address, a pointer one byte inside a block, a free
    // with a tag other than the allocating one, and null.
    ULONGLONG onStack = 0;
    {
        testsupport::ExpectVerifierFailures one(1);
        ExFreePool(&onStack);
    }
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
    {
        testsupport::ExpectVerifierFailures one(1);
        ExFreePool(static_cast<UCHAR*>(p) + 1);  // inside a block is not a block
    }
    {
        testsupport::ExpectVerifierFailures one(1);
        ExFreePoolWithTag(p, 0x656E6F4E);  // "None": not the tag it was allocated with
    }
    // No guard surrounds this free, so the block must still be live after the reported interior
    // and wrong-tag frees.
    ExFreePoolWithTag(p, kTag);
    {
        testsupport::ExpectVerifierFailures one(1);
        ExFreePool(nullptr);
    }
}

TEST(PlatformCore, FailAllRefusesEveryAllocationUntilTurnedOff) {
    constexpr ULONG kOther = 0x7265684F;  // "Oher"
    // The injected-failure counter is cumulative, so it is read first rather than assumed to be
    // zero. The two refusals below, across both pool types and tags, raise it by 2.
    ULONGLONG injected = sim::PoolInjectedFailures();
    sim::FailAllAllocations(true);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kOther), nullptr);
    EXPECT_EQ(sim::PoolInjectedFailures(), injected + 2);
    sim::FailAllAllocations(false);
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

TEST(PlatformCore, FailTagRefusesOnlyThatTag) {
    constexpr ULONG kOther = 0x7265684F;
    // With kTag armed, another tag still allocates. After disarming, kTag allocates again, and
    // both blocks are freed so the tag counts return to level.
    sim::FailTag(kTag, true);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kOther);
    EXPECT_NE(other, nullptr);
    sim::FailTag(kTag, false);
    void* mine = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(mine, nullptr);
    ExFreePool(other);
    ExFreePool(mine);
}

TEST(PlatformCore, PoolAccountingCountsBytesPerTagAndReportsLeaksSinceAMark) {
    // Blocks allocated from this serial on are what PoolLiveBlocksSince counts and PoolLeakReport
    // lists. The two blocks add 100 + 28 = 128 bytes to the tag's live total.
    ULONGLONG mark = sim::PoolSerial();
    SIZE_T bytes = sim::PoolLiveBytesForTag(kTag);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
    void* b = ExAllocatePoolWithTag(PagedPool, 28, kTag);
    EXPECT_EQ(sim::PoolLiveBytesForTag(kTag), bytes + 128);
    EXPECT_EQ(sim::PoolLiveBlocksSince(mark), 2u);
    std::string report = sim::PoolLeakReport(mark);
    // Each report line names the quoted tag, the size and the pool type. Once both blocks are
    // freed, the count is 0 and the report is empty.
    EXPECT_NE(report.find("'Test' 100 bytes nonpaged"), std::string::npos) << report;
    EXPECT_NE(report.find("'Test' 28 bytes paged"), std::string::npos) << report;
    ExFreePool(a);
    ExFreePool(b);
    EXPECT_EQ(sim::PoolLiveBlocksSince(mark), 0u);
    EXPECT_EQ(sim::PoolLeakReport(mark), "");
}

TEST(PlatformCore, PagedPoolAtDispatchLevelIsAVerifierFailure) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The paged allocation at dispatch is reported but still yields a block. It is freed only
    // after lowering, which avoids the separate paged-free rule tested below.
    void* p;
    {
        testsupport::ExpectVerifierFailures one(1);
        p = ExAllocatePoolWithTag(PagedPool, 8, kTag);
    }
    KeLowerIrql(old);
    ExFreePool(p);
}

TEST(PlatformCore, ZeroByteAllocationIsAVerifierFailure) {
    struct Case {
        const char* label;
        POOL_TYPE type;
        SIZE_T bytes;
        int expectedFailures;
    };
    const Case cases[] = {
        {"zero bytes of nonpaged pool", NonPagedPool, 0, 1},
        {"zero bytes of paged pool", PagedPool, 0, 1},
        {"one byte of nonpaged pool", NonPagedPool, 1, 0},
        {"one byte of paged pool", PagedPool, 1, 0},
    };
    // A zero-byte request is reported yet still returns a non-null block, which is freed like any
    // other. The one-byte cases show that only zero triggers the report.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        void* p;
        {
            testsupport::ExpectVerifierFailures expected(c.expectedFailures);
            p = ExAllocatePoolWithTag(c.type, c.bytes, kTag);
        }
        ASSERT_NE(p, nullptr) << "the test goes on with a block of its own";
        ExFreePool(p);
    }
}

TEST(PlatformCore, FreeingPagedPoolAboveApcLevelIsAVerifierFailure) {
    struct Case {
        const char* label;
        POOL_TYPE type;
        KIRQL irql;
        int expectedFailures;
    };
    const Case cases[] = {
        {"paged at dispatch level", PagedPool, DISPATCH_LEVEL, 1},
        {"paged at passive level", PagedPool, PASSIVE_LEVEL, 0},
        {"paged at APC level", PagedPool, APC_LEVEL, 0},
        {"nonpaged at dispatch level", NonPagedPool, DISPATCH_LEVEL, 0},
    };
    // Each block is allocated at passive and freed at the case's IRQL; for passive, the raise is a
    // no-op. Only a paged block freed at dispatch is reported.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        void* p = ExAllocatePoolWithTag(c.type, 64, kTag);
        ASSERT_NE(p, nullptr);
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        {
            testsupport::ExpectVerifierFailures expected(c.expectedFailures);
            ExFreePool(p);
        }
        KeLowerIrql(old);
        // This is compared with zero rather than a baseline, so it requires that no other kTag
        // block is live when the test runs.
        EXPECT_EQ(sim::PoolLiveBlocksForTag(kTag), 0u) << "the block is freed all the same";
    }
}

TEST(PlatformCore, FaultInjectionByKindRefusesOnlyThatKind) {
    // The kind a caller notes applies to its thread's next allocation only.
    auto allocate = [](const char* kind) {
        if (kind) PlatformNoteAllocationKind(kind);
        return ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    };
    struct Step {
        const char* kind;  // null: allocated without a kind
        bool refused;
    };
    struct Case {
        const char* label;
        std::function<void()> arm;
        std::vector<Step> steps;
    };
    // FailNthOfKind counts only allocations of the named kind. The first MappingRecord passes, the
    // MixBuffer and plain allocations are not counted, the second MappingRecord is refused and the
    // third passes. The ExitList case shows a refused allocation still uses up the note, so the
    // following plain allocation is not refused.
    const Case cases[] = {
        {"every allocation of one kind", [] { sim::FailKind("MixBuffer", true); },
         {{"MixBuffer", true}, {"WorkBuffer", false}, {nullptr, false}, {"MixBuffer", true}}},
        {"the second of one kind, counted apart from the others", [] { sim::FailNthOfKind("MappingRecord", 2); },
         {{"MappingRecord", false}, {"MixBuffer", false}, {nullptr, false}, {"MappingRecord", true},
          {"MappingRecord", false}}},
        {"a kind is compared by its text, not its address", [] {
             // A separate array with its own address holds the same text, so only a comparison by
             // text makes the MixBuffer step fail.
             static const char name[] = {'M', 'i', 'x', 'B', 'u', 'f', 'f', 'e', 'r', 0};
             sim::FailKind(name, true);
         },
         {{"MixBuffer", true}}},
        {"a noted kind is used once", [] { sim::FailKind("ExitList", true); },
         {{"ExitList", true}, {nullptr, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.arm();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            void* p = allocate(step.kind);
            EXPECT_EQ(p == nullptr, step.refused) << "step " << i << " (" << (step.kind ? step.kind : "no kind") << ")";
            // Successful blocks are freed at once. ResetFaults after each case clears whatever the
            // case armed, so arms do not carry into the next case.
            if (p) ExFreePool(p);
        }
        sim::ResetFaults();
    }
}

TEST(PlatformCore, PoolCountsAndReportsBlocksByKind) {
    // The first allocation after this read is numbered mark and the next mark + 1, as the report
    // lines below show. Only the noted allocation raises the kind's attempt count.
    ULONGLONG mark = sim::PoolSerial();
    ULONGLONG attempts = sim::PoolAttemptsOfKind("TopologyLines");
    PlatformNoteAllocationKind("TopologyLines");
    void* lines = ExAllocatePoolWithTag(NonPagedPool, 40, kTag);
    void* plain = ExAllocatePoolWithTag(NonPagedPool, 12, kTag);
    EXPECT_EQ(sim::PoolAttemptsOfKind("TopologyLines"), attempts + 1);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("TopologyLines"), 1u);
    std::string report = sim::PoolLeakReport(mark);
    // A block with a kind ends its line with ", kind" and the name. The plain block's line ends
    // right after its allocation number.
    EXPECT_NE(report.find("'Test' 40 bytes nonpaged, allocation #" + std::to_string(mark) + ", kind TopologyLines\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("'Test' 12 bytes nonpaged, allocation #" + std::to_string(mark + 1) + "\n"), std::string::npos)
        << report;
    ExFreePool(lines);
    ExFreePool(plain);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("TopologyLines"), 0u);
}

// ---- Floating-point state -----------------------------------------------------------------

TEST(PlatformCore, FloatingPointRestoreWithoutASaveIsAVerifierFailure) {
    KFLOATING_SAVE save;
    // A save opens one entry and its restore closes it. Restoring the same save again, with
    // nothing open, is reported and returns STATUS_UNSUCCESSFUL; the guard covers the rest of the
    // test.
    ASSERT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
    EXPECT_EQ(sim::OpenFloatingSaves(), 1u);
    EXPECT_EQ(KeRestoreFloatingPointState(&save), STATUS_SUCCESS);
    EXPECT_EQ(sim::OpenFloatingSaves(), 0u);
    testsupport::ExpectVerifierFailures one(1);
    EXPECT_EQ(KeRestoreFloatingPointState(&save), STATUS_UNSUCCESSFUL);
}

namespace {

// Each row must restore every save it makes and return to passive, because the loop checks both
// after the guard closes.
struct FloatRuleRow {
    const char* label;
    int expectedFailures;
    std::function<void()> run;  // starts and ends at passive level with no save open
};

// Each save on the stack, as the kernel's rule has it: restored in the reverse order of the
// saves, at the IRQL of its save, and a nested save never below the IRQL of the one around it.
KFLOATING_SAVE outer, inner;

// The body runs at irql, and the IRQL then drops back to the value saved by the raise. Rows use it
// to save or restore at a level while still starting and ending at passive.
void AtIrql(KIRQL irql, const std::function<void()>& body) {
    KIRQL old;
    KeRaiseIrql(irql, &old);
    body();
    KeLowerIrql(old);
}

}  // namespace

TEST(PlatformCore, FloatingPointSavesMustNestAndRestoreAtTheirOwnIrql) {
    const FloatRuleRow rows[] = {
        // Misuse.
        {"outer restored before the inner one", 1,
         [] {
             // Restoring outer first still returns STATUS_SUCCESS. Both restores close their
             // saves, since no save is open afterwards, and the pair counts as one failure.
             KeSaveFloatingPointState(&outer);
             KeSaveFloatingPointState(&inner);
             EXPECT_EQ(KeRestoreFloatingPointState(&outer), STATUS_SUCCESS);
             KeRestoreFloatingPointState(&inner);
         }},
        {"saved at passive level, restored at dispatch level", 1,
         [] {
             KeSaveFloatingPointState(&outer);
             AtIrql(DISPATCH_LEVEL, [] { KeRestoreFloatingPointState(&outer); });
         }},
        {"saved at dispatch level, restored at passive level", 1,
         [] {
             AtIrql(DISPATCH_LEVEL, [] { KeSaveFloatingPointState(&outer); });
             KeRestoreFloatingPointState(&outer);
         }},
        {"nested save below the IRQL of the one around it", 1,
         [] {
             // outer is saved at APC and inner at passive, below it. Each is restored at its own
             // level, so only the nested save breaks the rule.
             AtIrql(APC_LEVEL, [] { KeSaveFloatingPointState(&outer); });
             KeSaveFloatingPointState(&inner);
             KeRestoreFloatingPointState(&inner);
             AtIrql(APC_LEVEL, [] { KeRestoreFloatingPointState(&outer); });
         }},
        {"restored on another thread", 1,  // reported on the other thread, and counted here too
         [] {
             // The other thread's restore fails with STATUS_UNSUCCESSFUL and leaves the save open.
             // The owning thread's restore then closes it.
             KeSaveFloatingPointState(&outer);
             std::thread other([] {
                 testsupport::ExpectVerifierFailures one(1);
                 EXPECT_EQ(KeRestoreFloatingPointState(&outer), STATUS_UNSUCCESSFUL);
             });
             other.join();
             KeRestoreFloatingPointState(&outer);
         }},
        // Legitimate uses.
        {"nested, restored innermost first", 0,
         [] {
             KeSaveFloatingPointState(&outer);
             KeSaveFloatingPointState(&inner);
             KeRestoreFloatingPointState(&inner);
             KeRestoreFloatingPointState(&outer);
         }},
        {"nested at a higher IRQL, each restored at its own", 0,
         [] {
             // The inner save is made at dispatch, above the outer's passive level, and each is
             // restored at the level of its save in reverse order.
             KeSaveFloatingPointState(&outer);
             AtIrql(DISPATCH_LEVEL, [] {
                 KeSaveFloatingPointState(&inner);
                 KeRestoreFloatingPointState(&inner);
             });
             KeRestoreFloatingPointState(&outer);
         }},
        {"a save and restore inside a DPC-like raise", 0,
         [] {
             AtIrql(DISPATCH_LEVEL, [] {
                 KeSaveFloatingPointState(&outer);
                 KeRestoreFloatingPointState(&outer);
             });
         }},
    };
    for (const FloatRuleRow& row : rows) {
        SCOPED_TRACE(row.label);
        {
            testsupport::ExpectVerifierFailures expected(row.expectedFailures);
            row.run();
        }
        EXPECT_EQ(sim::OpenFloatingSaves(), 0u);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
}

// ---- What a test leaves behind ------------------------------------------------------------

TEST(PlatformCore, ATestThatEndsWithAFloatingPointSaveOpenOrAMutexHeldIsReportedOnce) {
    // leave puts a fresh mutex and save into the state under test. Passing the current pool serial
    // as the mark means no pool block comes after it, so a report can only concern the save or the
    // mutex.
    struct Case {
        const char* label;
        std::function<void(KMUTEX*, KFLOATING_SAVE*)> leave;
        const char* expected;  // in the one report line; null: nothing to report
    };
    const Case cases[] = {
        {"a floating-point save left open",
         [](KMUTEX*, KFLOATING_SAVE* save) { KeSaveFloatingPointState(save); },
         "ended with 1 floating-point saves open"},
        {"a mutex left held",
         [](KMUTEX* mutex, KFLOATING_SAVE*) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr); },
         "ended holding 1 mutexes"},
        {"a mutex left held by a thread that has ended",
         [](KMUTEX* mutex, KFLOATING_SAVE*) {
             // The thread ends while still owning the mutex, and the test expects that mutex to be
             // reported like one held by this thread.
             std::thread([mutex] { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr); }).join();
         },
         "ended holding 1 mutexes"},
        {"a mutex taken and given back, a save made and restored",
         [](KMUTEX* mutex, KFLOATING_SAVE* save) {
             KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
             KeReleaseMutex(mutex, FALSE);
             KeSaveFloatingPointState(save);
             KeRestoreFloatingPointState(save);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KMUTEX mutex;
        KeInitializeMutex(&mutex, 0);
        KFLOATING_SAVE save;
        // The mutex and save are locals of this iteration, so each case starts from a newly
        // initialized mutex and an unused save.
        c.leave(&mutex, &save);
        std::vector<std::string> problems = testsupport::TakeLeftovers(sim::PoolSerial());
        if (c.expected == nullptr) {
            EXPECT_TRUE(problems.empty());
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
        }
        // A second call right after the first must find nothing, so each leftover is reported once
        // and then cleared.
        EXPECT_TRUE(testsupport::TakeLeftovers(sim::PoolSerial()).empty()) << "reported a second time";
        // What was reported is forgotten; the mutex record itself is made fresh for the next case.
    }
}

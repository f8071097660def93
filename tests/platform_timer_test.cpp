// Timers, DPCs and both clocks of the stand-in: firing order and instants, late and
// overlapping expiries, cancellation, the verifier's checks and a short real-time run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "platform/timer.h"
#include "tests/support/harness.h"

namespace {

// Pool tag passed to ExAllocatePoolWithTag by the tests that allocate a block holding a timer or
// DPC.
constexpr ULONG kTag = 0x726D6954;  // "Timr"

// A negative due time means an interval measured from now in 100 ns units, so Relative(sim::Ms(7))
// asks for expiry 7 ms after the call.
LARGE_INTEGER Relative(ULONGLONG duration100ns) {
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)duration100ns;
    return due;
}

// A positive due time is an absolute interrupt time; a value above the LONGLONG maximum would turn
// negative here and be read as relative.
LARGE_INTEGER Absolute(ULONGLONG interruptTime100ns) {
    LARGE_INTEGER due;
    due.QuadPart = (LONGLONG)interruptTime100ns;
    return due;
}

// What one DPC run saw.
struct Run {
    // Interrupt time when the routine was entered, which the tests compare with the expected due
    // instant.
    ULONGLONG time100ns;
    PKTHREAD thread;
    ULONG processor;
    KIRQL irql;
    // The two system arguments the routine received: either the insertion arguments or, for a
    // timer DPC, the expiry time split in halves.
    PVOID argument1;
    PVOID argument2;
};

// A timer and DPC pair that records every run of its routine; `during` runs inside the
// routine when set, so a test can act while the DPC is in its body.
struct Probe {
    // The DPC context is `this`, so a Probe must stay at its address while its timer is set or its
    // DPC is queued; copying or moving one would leave the kernel objects pointing at the old
    // object.
    KTIMER timer;
    KDPC dpc;
    std::vector<Run> runs;
    const char* name = "";
    std::string* log = nullptr;
    void (*during)(Probe* self) = nullptr;
    // Raised before `during` runs and lowered after it, so a run nested inside `during` sees the
    // outer run still counted.
    int inside = 0;  // runs of this routine in progress right now
    // Value of `inside` at each entry: {0} for a plain run, {0, 1} when a second run starts while
    // the first is inside.
    std::vector<int> insideAtEntry;

    explicit Probe(const char* probeName = "", std::string* sharedLog = nullptr) : name(probeName), log(sharedLog) {
        // Every probe uses a notification timer; no test here depends on the timer's signalled
        // state.
        KeInitializeTimerEx(&timer, NotificationTimer);
        KeInitializeDpc(&dpc, Routine, this);
    }

    // Records the run before calling `during`, so a hook that checks `runs.size()` already counts
    // the current run.
    static VOID Routine(PKDPC, PVOID context, PVOID argument1, PVOID argument2) {
        auto* self = static_cast<Probe*>(context);
        self->insideAtEntry.push_back(self->inside);
        ++self->inside;
        self->runs.push_back(Run{KeQueryInterruptTime(), KeGetCurrentThread(), KeGetCurrentProcessorNumber(),
                                 KeGetCurrentIrql(), argument1, argument2});
        if (self->log) *self->log += self->name;
        // The hook can cancel timers, advance the clock or misbehave on purpose, and the recorded
        // state above is kept either way.
        if (self->during) self->during(self);
        --self->inside;
    }
};

// Each test starts from a fresh virtual clock, so `start` is the same fixed instant in every test.
class VirtualClock : public testing::Test {
protected:
    void SetUp() override {
        sim::UseVirtualClock();
        start = sim::Now();
    }
    void TearDown() override {
        // Checked before the reset below, because UseVirtualClock drops every timer and queued DPC
        // and would hide a timer the test forgot to cancel.
        EXPECT_EQ(sim::SetTimerCount(), 0u) << "test left a timer set";
        // Dropping pending timers and DPCs here keeps them from reaching Probes on the finished
        // test's stack.
        sim::UseVirtualClock();
    }
    ULONGLONG start = 0;
};

TEST_F(VirtualClock, StartsAtAFixedTimeBeyondThirtyTwoBitsAndMovesOnlyWhenAdvanced) {
    EXPECT_EQ(start, sim::kVirtualClockStart100ns);
    // A start above 32 bits makes the high half of the expiry time nonzero, so the argument2 check
    // in the ordering test has something to compare.
    EXPECT_GT(start, 0xFFFFFFFFull);
    EXPECT_EQ(KeQueryInterruptTime(), start);
    sim::Advance(sim::Ms(3));
    EXPECT_EQ(KeQueryInterruptTime(), start + sim::Ms(3));
    // Stall moves the clock without firing anything; its argument is in the same 100 ns units as
    // the clock, so it adds exactly 5.
    sim::Stall(5);
    EXPECT_EQ(KeQueryInterruptTime(), start + sim::Ms(3) + 5);
}

// Due times are A 30, B 10, C 20, D 20 and E 15 ms, which gives the order B, E, C, D, A; C comes
// before D only because it was set first.
TEST_F(VirtualClock, TimersFireInDueOrderAtTheirDueInstantsAndTiesInTheOrderSet) {
    std::string log;
    Probe a("A", &log), b("B", &log), c("C", &log), d("D", &log), e("E", &log);
    KeSetTimerEx(&a.timer, Relative(sim::Ms(30)), 0, &a.dpc);
    KeSetTimerEx(&b.timer, Relative(sim::Ms(10)), 0, &b.dpc);
    KeSetTimerEx(&c.timer, Relative(sim::Ms(20)), 0, &c.dpc);
    KeSetTimerEx(&d.timer, Relative(sim::Ms(20)), 0, &d.dpc);
    KeSetTimerEx(&e.timer, Absolute(start + sim::Ms(15)), 0, &e.dpc);  // positive: absolute time
    EXPECT_EQ(sim::SetTimerCount(), 5u);

    // One advance well past every due time; each routine must still see the clock at its own due
    // instant, not at the 100 ms end.
    sim::Advance(sim::Ms(100));

    EXPECT_EQ(log, "BECDA");
    struct Row {
        const char* name;
        Probe* probe;
        ULONGLONG due;
    } rows[] = {
        {"A", &a, start + sim::Ms(30)}, {"B", &b, start + sim::Ms(10)}, {"C", &c, start + sim::Ms(20)},
        {"D", &d, start + sim::Ms(20)}, {"E", &e, start + sim::Ms(15)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.probe->runs.size(), 1u);
        // The clock is moved to each expiry before that timer's DPC runs, so the recorded time
        // equals the due time exactly.
        EXPECT_EQ(row.probe->runs[0].time100ns, row.due);
        // The kernel hands a timer DPC the expiry time, low part then high part.
        EXPECT_EQ((ULONG)(ULONG_PTR)row.probe->runs[0].argument1, (ULONG)row.due);
        EXPECT_EQ((ULONG)(ULONG_PTR)row.probe->runs[0].argument2, (ULONG)(row.due >> 32));
    }
    EXPECT_EQ(sim::Now(), start + sim::Ms(100));
    // All five timers were one-shot (period 0), so none remains set after firing.
    EXPECT_EQ(sim::SetTimerCount(), 0u);
}

TEST_F(VirtualClock, PeriodicTimerFiresOnlyOnceItsPeriodHasFullyElapsedThenAtEveryPeriod) {
    Probe p;
    // The period is given in milliseconds, not 100 ns units; FALSE means the timer was not already
    // set.
    EXPECT_FALSE(KeSetTimerEx(&p.timer, Relative(sim::Ms(7)), 7, &p.dpc));

    // One 100 ns unit short of the due time must not fire.
    sim::Advance(sim::Ms(7) - 1);
    EXPECT_TRUE(p.runs.empty()) << "fired before its due time";
    sim::Advance(1);
    ASSERT_EQ(p.runs.size(), 1u);
    EXPECT_EQ(p.runs[0].time100ns, start + sim::Ms(7));

    // One advance across three more periods fires three times, each at its own instant.
    sim::Advance(sim::Ms(21) + sim::Ms(3));
    ASSERT_EQ(p.runs.size(), 4u);
    // For i = 0..3 the expected instants are 7, 14, 21 and 28 ms after start.
    for (size_t i = 0; i < p.runs.size(); ++i) EXPECT_EQ(p.runs[i].time100ns, start + sim::Ms(7) * (i + 1)) << i;
    EXPECT_EQ(sim::Now(), start + sim::Ms(31));

    // A periodic timer stays set after firing, so cancelling it returns TRUE.
    EXPECT_TRUE(KeCancelTimer(&p.timer));
}

TEST_F(VirtualClock, StalledProcessorGetsOneLateTickThatStaysOnThePeriodGrid) {
    Probe p;
    KeSetTimerEx(&p.timer, Relative(sim::Ms(7)), 7, &p.dpc);

    // Busy through the expiries at 7, 14 and 21 ms; they coalesce into one late tick.
    sim::Stall(sim::Ms(23));
    EXPECT_TRUE(p.runs.empty()) << "a stall must not fire anything";
    // Advancing by zero only delivers what is already due; the three missed expiries produce a
    // single run at the current time, 23 ms.
    sim::Advance(0);
    ASSERT_EQ(p.runs.size(), 1u);
    EXPECT_EQ(p.runs[0].time100ns, start + sim::Ms(23));

    // The next expiry is at 28 ms, not 23 + 7.
    sim::Advance(sim::Ms(5) - 1);
    EXPECT_EQ(p.runs.size(), 1u);
    sim::Advance(1);
    ASSERT_EQ(p.runs.size(), 2u);
    EXPECT_EQ(p.runs[1].time100ns, start + sim::Ms(28));

    KeCancelTimer(&p.timer);
}

TEST_F(VirtualClock, ResettingASetTimerReportsItAndOnlyTheNewDueTimeFires) {
    Probe p;
    EXPECT_FALSE(KeSetTimerEx(&p.timer, Relative(sim::Ms(5)), 0, &p.dpc));
    // TRUE reports that the timer was already set; the 5 ms due time is replaced, not added, so
    // the count stays at one.
    EXPECT_TRUE(KeSetTimerEx(&p.timer, Relative(sim::Ms(8)), 0, &p.dpc)) << "the timer was set";
    EXPECT_EQ(sim::SetTimerCount(), 1u);
    sim::Advance(sim::Ms(20));
    ASSERT_EQ(p.runs.size(), 1u);
    // Only the later due time fires, at 8 ms; the earlier 5 ms expiry is gone.
    EXPECT_EQ(p.runs[0].time100ns, start + sim::Ms(8));
}

TEST_F(VirtualClock, CancelledTimerNeverFiresAndCancelReportsWhetherItWasSet) {
    Probe p;
    KeSetTimerEx(&p.timer, Relative(sim::Ms(7)), 7, &p.dpc);
    sim::Advance(sim::Ms(7));
    ASSERT_EQ(p.runs.size(), 1u);
    // The first cancel finds the periodic timer still set after its first expiry; the second finds
    // nothing to cancel.
    EXPECT_TRUE(KeCancelTimer(&p.timer));
    EXPECT_FALSE(KeCancelTimer(&p.timer));
    EXPECT_FALSE(sim::IsTimerSet(&p.timer));
    sim::Advance(sim::Ms(70));
    EXPECT_EQ(p.runs.size(), 1u);
}

TEST_F(VirtualClock, OneShotTimerFiresOnceAndIsThenNoLongerSet) {
    Probe p;
    KeSetTimerEx(&p.timer, Relative(sim::Ms(3)), 0, &p.dpc);
    EXPECT_TRUE(sim::IsTimerSet(&p.timer));
    sim::Advance(sim::Ms(100));
    EXPECT_EQ(p.runs.size(), 1u);
    // A one-shot timer leaves the set list when it fires, so a later cancel returns FALSE.
    EXPECT_FALSE(sim::IsTimerSet(&p.timer));
    EXPECT_FALSE(KeCancelTimer(&p.timer));
}

TEST_F(VirtualClock, AbsoluteDueTimeAlreadyPastFiresAtTheNextAdvance) {
    Probe p;
    sim::Advance(sim::Ms(10));
    // The due time is 2 ms after start, but the clock already stands at 10 ms.
    KeSetTimerEx(&p.timer, Absolute(start + sim::Ms(2)), 0, &p.dpc);
    sim::Advance(0);
    ASSERT_EQ(p.runs.size(), 1u);
    // A past due time fires at the current time, 10 ms, not back at 2 ms.
    EXPECT_EQ(p.runs[0].time100ns, start + sim::Ms(10));
}

TEST_F(VirtualClock, DpcRunsAtDispatchLevelOnTheAdvancingThreadAsProcessorZero) {
    Probe p;
    KeSetTimerEx(&p.timer, Relative(sim::Ms(1)), 0, &p.dpc);
    sim::Advance(sim::Ms(1));
    ASSERT_EQ(p.runs.size(), 1u);
    EXPECT_EQ(p.runs[0].irql, DISPATCH_LEVEL);
    // Without overlap, a DPC runs on the thread that called Advance, which reports itself as
    // processor 0.
    EXPECT_EQ(p.runs[0].thread, KeGetCurrentThread());
    EXPECT_EQ(p.runs[0].processor, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "IRQL not lowered after the DPC";
    // Per-processor run counters, used here to show that processor 1 was not involved.
    EXPECT_EQ(sim::DpcRunCount(0), 1u);
    EXPECT_EQ(sim::DpcRunCount(1), 0u);
}

TEST_F(VirtualClock, DpcIsQueuedAtMostOnceAndKeepsTheArgumentsOfTheFirstInsertion) {
    Probe p;
    EXPECT_TRUE(KeInsertQueueDpc(&p.dpc, (PVOID)1, (PVOID)2));
    // The DPC is already queued, so this insertion is refused and the arguments 3 and 4 are
    // dropped.
    EXPECT_FALSE(KeInsertQueueDpc(&p.dpc, (PVOID)3, (PVOID)4));
    EXPECT_TRUE(sim::IsDpcQueued(&p.dpc));
    EXPECT_EQ(sim::QueuedDpcCount(), 1u);

    sim::Advance(0);
    ASSERT_EQ(p.runs.size(), 1u);
    EXPECT_EQ(p.runs[0].argument1, (PVOID)1);
    EXPECT_EQ(p.runs[0].argument2, (PVOID)2);
    EXPECT_FALSE(sim::IsDpcQueued(&p.dpc));

    // Out of the queue once run, so it can be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&p.dpc, (PVOID)5, (PVOID)6));
    sim::Advance(0);
    ASSERT_EQ(p.runs.size(), 2u);
    EXPECT_EQ(p.runs[1].argument1, (PVOID)5);
}

// Two timers expire at the same instant; the first DPC cancels the second timer while the
// second timer's DPC is already queued. Cancelling must not take it off the queue.
TEST_F(VirtualClock, CancellingATimerLeavesItsAlreadyQueuedDpcToRun) {
    // Statics, because the hook is a captureless lambda converted to a function pointer and cannot
    // capture locals.
    static Probe* second;
    static bool cancelReturned;
    static bool queuedAfterCancel;
    Probe first, other;
    second = &other;
    // Both timers expire at 4 ms and `first` was set first, so its DPC runs first while `other`'s
    // DPC is already waiting in the queue.
    first.during = [](Probe*) {
        cancelReturned = KeCancelTimer(&second->timer);
        queuedAfterCancel = sim::IsDpcQueued(&second->dpc);
    };
    KeSetTimerEx(&first.timer, Relative(sim::Ms(4)), 0, &first.dpc);
    // `other` is periodic, so at the time of the cancel it is still set and KeCancelTimer has
    // something to cancel.
    KeSetTimerEx(&other.timer, Relative(sim::Ms(4)), 4, &other.dpc);

    sim::Advance(sim::Ms(4));
    EXPECT_TRUE(cancelReturned) << "the periodic timer was still set";
    EXPECT_TRUE(queuedAfterCancel);
    // The queued DPC still ran once after its timer was cancelled.
    EXPECT_EQ(other.runs.size(), 1u);
    sim::Advance(sim::Ms(40));
    // The cancel did stop every later period: 40 more ms bring no further run.
    EXPECT_EQ(other.runs.size(), 1u);
}

// A DPC in its body on processor 0 advances the clock (as a test hook inside a tick would):
// the next expiry of the same timer queues the same DPC again, and it runs on processor 1
// while the first run is still inside.
TEST_F(VirtualClock, ExpiryDuringARunningDpcRunsItAgainOnProcessorOneWhileTheFirstIsInside) {
    Probe p;
    // Only the first run advances, so the nested second run does not nest a third.
    p.during = [](Probe* self) {
        // From 7 to 14 ms: the expiry at 14 queues the DPC again while its first run is still
        // inside, so the nested run goes to processor 1.
        if (self->runs.size() == 1) sim::Advance(sim::Ms(7));
    };
    KeSetTimerEx(&p.timer, Relative(sim::Ms(7)), 7, &p.dpc);

    sim::Advance(sim::Ms(7));

    ASSERT_EQ(p.runs.size(), 2u);
    EXPECT_EQ(p.runs[0].processor, 0u);
    EXPECT_EQ(p.runs[0].thread, KeGetCurrentThread());
    EXPECT_EQ(p.runs[1].processor, 1u);
    EXPECT_NE(p.runs[1].thread, p.runs[0].thread) << "second run needs its own thread identity";
    EXPECT_EQ(p.insideAtEntry, (std::vector<int>{0, 1})) << "first run must still be inside when the second starts";
    EXPECT_EQ(p.runs[1].irql, DISPATCH_LEVEL);
    // The nested run sees the clock at its own expiry, 14 ms.
    EXPECT_EQ(p.runs[1].time100ns, start + sim::Ms(14));
    EXPECT_EQ(p.inside, 0);
    EXPECT_EQ(sim::DpcRunCount(0), 1u);
    EXPECT_EQ(sim::DpcRunCount(1), 1u);
    // The inner advance went beyond the outer one's end; time does not go back.
    EXPECT_EQ(sim::Now(), start + sim::Ms(14));

    // Processor 1 keeps its identity from one overlap to the next.
    PKTHREAD processorOne = p.runs[1].thread;
    // Clearing `runs` does not reset the per-processor counters, but the checks below only look at
    // runs.
    p.runs.clear();
    // The clock moves from 14 to 21 ms, the first run advances it to 28 ms, and the pattern
    // repeats with two runs.
    sim::Advance(sim::Ms(7));
    ASSERT_EQ(p.runs.size(), 2u);
    EXPECT_EQ(p.runs[1].thread, processorOne);
    // Cancelled so that TearDown finds no timer set.
    KeCancelTimer(&p.timer);
}

TEST_F(VirtualClock, FlushRunsEveryQueuedDpcBeforeReturning) {
    Probe a, b;
    KeInsertQueueDpc(&a.dpc, nullptr, nullptr);
    KeInsertQueueDpc(&b.dpc, nullptr, nullptr);
    // Both DPCs run inside this call, so the counts can be checked right after it returns.
    KeFlushQueuedDpcs();
    EXPECT_EQ(a.runs.size(), 1u);
    EXPECT_EQ(b.runs.size(), 1u);
    EXPECT_EQ(sim::QueuedDpcCount(), 0u);
    EXPECT_EQ(sim::RunningDpcCount(), 0u);
}

TEST_F(VirtualClock, RemoveQueueDpcTakesAQueuedDpcOffWithoutRunningIt) {
    Probe a, b;
    KeInsertQueueDpc(&a.dpc, nullptr, nullptr);
    KeInsertQueueDpc(&b.dpc, nullptr, nullptr);
    // Removal succeeds only while the DPC is still in the queue, and the routine is not called.
    EXPECT_TRUE(KeRemoveQueueDpc(&a.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&a.dpc)) << "a DPC no longer queued is not removed twice";
    EXPECT_EQ(sim::QueuedDpcCount(), 1u);
    KeFlushQueuedDpcs();
    EXPECT_EQ(a.runs.size(), 0u);
    EXPECT_EQ(b.runs.size(), 1u);
    // Taken off the queue, it can be queued again and runs then.
    EXPECT_TRUE(KeInsertQueueDpc(&a.dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(a.runs.size(), 1u);
}

TEST_F(VirtualClock, RemoveQueueDpcFromInsideItsOwnRunLeavesTheRunAlone) {
    Probe p;
    // While its routine runs, the DPC is already out of the queue, so removing it returns FALSE
    // and the run goes on.
    p.during = [](Probe* self) { EXPECT_FALSE(KeRemoveQueueDpc(&self->dpc)); };
    KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_EQ(p.runs.size(), 1u);
}

TEST_F(VirtualClock, DpcRoutineThatLeavesTheProcessorDirtyIsAVerifierFailure) {
    // Statics so that the captureless row lambdas can reach them.
    static KSPIN_LOCK lock;
    static KFLOATING_SAVE floatSave;
    struct Row {
        const char* fault;
        void (*during)(Probe*);
        void (*cleanUp)();  // gives back what the faulty routine kept, so the next row starts clean
    } rows[] = {
        {"returns holding a spin lock", [](Probe*) { KfAcquireSpinLock(&lock); },
         [] {
             // The lock was taken at dispatch level inside the DPC, so it is released at that
             // level before returning to passive.
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KfReleaseSpinLock(&lock, DISPATCH_LEVEL);
             KeLowerIrql(PASSIVE_LEVEL);
         }},
        {"returns below dispatch level", [](Probe*) { KeLowerIrql(PASSIVE_LEVEL); }, [] {}},
        {"returns with a floating-point save open", [](Probe*) { KeSaveFloatingPointState(&floatSave); },
         [] {
             // The save was made at dispatch level, so its restore runs there.
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeRestoreFloatingPointState(&floatSave);
             KeLowerIrql(old);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        // Re-initialised for every row, so the first row's acquire and release leave nothing
        // behind for the next row.
        KeInitializeSpinLock(&lock);
        Probe p;
        p.during = row.during;
        KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
        {
            testsupport::ExpectVerifierFailures one(1);
            // The verifier failure is expected while this advance runs the faulty routine, not
            // while the routine is queued.
            sim::Advance(0);
        }
        EXPECT_EQ(p.runs.size(), 1u);
        // After the faulty run the clock code still restores passive level, so the cleanup below
        // starts from a known IRQL.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "IRQL not lowered after the faulty DPC";
        row.cleanUp();
        // Both counters return to zero only once cleanUp has given back what the routine kept.
        EXPECT_EQ(sim::HeldSpinLocks(), 0u);
        EXPECT_EQ(sim::OpenFloatingSaves(), 0u);
    }
}

TEST_F(VirtualClock, FlushingQueuedDpcsAboveThePassiveLevelIsAVerifierFailure) {
    {
        SCOPED_TRACE("caller raised to dispatch level");
        KIRQL old;
        // A flush waits for queued DPCs, which dispatch level does not allow.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        {
            testsupport::ExpectVerifierFailures one(1);
            KeFlushQueuedDpcs();
        }
        KeLowerIrql(old);
    }
    {
        SCOPED_TRACE("from inside a DPC routine");
        Probe p;
        // A DPC routine already runs at dispatch level, so flushing from it is the same misuse.
        p.during = [](Probe*) { KeFlushQueuedDpcs(); };
        KeInsertQueueDpc(&p.dpc, nullptr, nullptr);
        testsupport::ExpectVerifierFailures one(1);
        sim::Advance(0);
    }
}

// Freeing memory that a set timer or queued DPC lives in leaves the kernel holding a dangling
// pointer; the stand-in reports it and forgets the object so that it never touches the block.
TEST_F(VirtualClock, FreeingABlockThatHoldsASetTimerOrAQueuedDpcIsAVerifierFailure) {
    // Static so that the captureless `count` can increment it.
    static int fired;
    auto count = [](PKDPC, PVOID, PVOID, PVOID) { ++fired; };
    struct Holder {
        KTIMER timer;
        KDPC dpc;
    };
    // TimerInBlock sets a timer with no DPC; DpcInBlock queues the DPC directly;
    // DpcOfOutsideTimerInBlock points a timer outside the block at the DPC inside it;
    // CancelledAndRun leaves nothing pending.
    enum class Arm { TimerInBlock, DpcInBlock, DpcOfOutsideTimerInBlock, CancelledAndRun };
    struct Row {
        const char* what;
        Arm arm;
        int failures;
    } rows[] = {
        {"timer still set", Arm::TimerInBlock, 1},
        {"DPC still queued", Arm::DpcInBlock, 1},
        {"DPC that a set timer outside the block will queue", Arm::DpcOfOutsideTimerInBlock, 1},
        {"timer cancelled and DPC already run", Arm::CancelledAndRun, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fired = 0;
        auto* h = static_cast<Holder*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Holder), kTag));
        ASSERT_NE(h, nullptr);
        // `outside` is a stack object that lives only for this iteration; freeing the block must
        // also forget it, because its DPC is in the block.
        KTIMER outside;
        KeInitializeTimerEx(&h->timer, NotificationTimer);
        KeInitializeTimerEx(&outside, NotificationTimer);
        KeInitializeDpc(&h->dpc, count, nullptr);
        switch (row.arm) {
            // With no DPC, only the timer object itself lies in the block.
            case Arm::TimerInBlock: KeSetTimerEx(&h->timer, Relative(sim::Ms(7)), 7, nullptr); break;
            case Arm::DpcInBlock: KeInsertQueueDpc(&h->dpc, nullptr, nullptr); break;
            case Arm::DpcOfOutsideTimerInBlock: KeSetTimerEx(&outside, Relative(sim::Ms(7)), 7, &h->dpc); break;
            case Arm::CancelledAndRun:
                KeSetTimerEx(&h->timer, Relative(sim::Ms(7)), 7, &h->dpc);
                // One expiry runs the DPC and queues nothing more once the timer is cancelled and
                // the queue flushed, so the free below finds nothing pending.
                sim::Advance(sim::Ms(7));
                KeCancelTimer(&h->timer);
                KeFlushQueuedDpcs();
                break;
        }
        // Taken after arming, because CancelledAndRun has already fired once.
        int firedBefore = fired;
        {
            testsupport::ExpectVerifierFailures expected(row.failures);
            ExFreePool(h);
        }
        // Even in the outside-timer row the timer stops counting as set, since its DPC was in the
        // freed block.
        EXPECT_EQ(sim::SetTimerCount(), 0u);
        EXPECT_EQ(sim::QueuedDpcCount(), 0u);
        sim::Advance(sim::Ms(50));  // under AddressSanitizer this catches any touch of the block
        // No run after the free, because running one would read the freed DPC.
        EXPECT_EQ(fired, firedBefore);
    }
}

TEST_F(VirtualClock, FreeingTheBlockOfARunningDpcIsAVerifierFailure) {
    struct Holder {
        KDPC dpc;
    };
    auto* h = static_cast<Holder*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Holder), kTag));
    ASSERT_NE(h, nullptr);
    // The context is the block itself, so the routine frees the memory of the DPC that is still
    // running.
    KeInitializeDpc(&h->dpc, [](PKDPC, PVOID context, PVOID, PVOID) { ExFreePool(context); }, h);
    KeInsertQueueDpc(&h->dpc, nullptr, nullptr);
    // The failure is expected during the advance that runs this routine.
    testsupport::ExpectVerifierFailures one(1);
    sim::Advance(0);
}

TEST_F(VirtualClock, UseVirtualClockRestartsTimeAndDropsEveryTimerAndQueuedDpc) {
    Probe timed, queued;
    KeSetTimerEx(&timed.timer, Relative(sim::Ms(7)), 7, &timed.dpc);
    KeInsertQueueDpc(&queued.dpc, nullptr, nullptr);
    // Moves the clock 3 ms past the start, so the reset below has to bring time back.
    sim::Stall(sim::Ms(3));

    sim::UseVirtualClock();

    // Time returns to the fixed start, not to where it stood before the stall.
    EXPECT_EQ(sim::Now(), sim::kVirtualClockStart100ns);
    EXPECT_EQ(sim::SetTimerCount(), 0u);
    EXPECT_EQ(sim::QueuedDpcCount(), 0u);
    // 100 ms is past the 7 ms timer, yet neither probe runs, so both were dropped, not just
    // hidden.
    sim::Advance(sim::Ms(100));
    EXPECT_TRUE(timed.runs.empty());
    EXPECT_TRUE(queued.runs.empty());
}

TEST_F(VirtualClock, TimerResolutionRequestsAreRecordedAndTheGrantedResolutionReturned) {
    // The default applies before any request is made.
    EXPECT_EQ(sim::TimerResolution(), sim::kDefaultTimerResolution100ns);
    struct Row {
        const char* what;
        ULONG desired;
        BOOLEAN set;
        ULONG inForce;
    } rows[] = {
        {"3 ms request", 30'000, TRUE, 30'000},
        {"finer than the finest", 5'000, TRUE, sim::kFinestTimerResolution100ns},
        {"coarser than the default", 200'000, TRUE, sim::kDefaultTimerResolution100ns},
        {"1 ms request", 10'000, TRUE, 10'000},
        {"withdrawn", 0, FALSE, sim::kDefaultTimerResolution100ns},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ExSetTimerResolution(row.desired, row.set), row.inForce);
        EXPECT_EQ(sim::TimerResolution(), row.inForce);
    }
    // Every call is recorded, the withdrawal included, with the arguments it was given and not the
    // resolution granted.
    std::vector<sim::TimerResolutionCall> calls = sim::TimerResolutionCalls();
    ASSERT_EQ(calls.size(), std::size(rows));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(calls[i].desiredTime100ns, rows[i].desired);
        EXPECT_EQ(calls[i].set, rows[i].set != FALSE);
    }
    sim::ClearTimerResolutionCalls();
    EXPECT_TRUE(sim::TimerResolutionCalls().empty());

    // A request made just before switching clocks must not survive the switch.
    ExSetTimerResolution(30'000, TRUE);
    sim::UseVirtualClock();
    EXPECT_TRUE(sim::TimerResolutionCalls().empty()) << "choosing a clock starts with no requests";
    EXPECT_EQ(sim::TimerResolution(), sim::kDefaultTimerResolution100ns);
}

TEST_F(VirtualClock, MisusedTimerAndDpcCallsAreVerifierFailures) {
    // Statics so that the captureless row lambdas can reach them.
    static KTIMER timer;
    static KDPC dpc;
    struct Row {
        const char* misuse;
        void (*call)();
    } rows[] = {
        {"setting a timer never initialised",
         [] {
             std::memset(&timer, 0xCD, sizeof timer);  // what fresh pool holds
             // The timer was never initialised, so the call is refused and returns FALSE.
             EXPECT_FALSE(KeSetTimerEx(&timer, Relative(sim::Ms(1)), 0, nullptr));
         }},
        {"queueing a DPC never initialised",
         [] {
             std::memset(&dpc, 0xCD, sizeof dpc);
             EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
         }},
        {"a negative period",
         [] {
             KeInitializeTimerEx(&timer, NotificationTimer);
             // A negative period is refused even though the timer is initialised.
             EXPECT_FALSE(KeSetTimerEx(&timer, Relative(sim::Ms(1)), -1, nullptr));
         }},
        {"re-initialising a set timer",
         [] {
             KeInitializeTimerEx(&timer, NotificationTimer);
             KeSetTimerEx(&timer, Relative(sim::Ms(1)), 1, nullptr);
             // The set timer is forgotten, so the count below stays at zero.
             KeInitializeTimerEx(&timer, SynchronizationTimer);
         }},
        {"re-initialising a queued DPC",
         [] {
             KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             // Re-initialising the queued DPC counts as the misuse, and its pending run is
             // dropped.
             KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.misuse);
        {
            testsupport::ExpectVerifierFailures one(1);
            // Each row raises exactly the one failure expected inside this block.
            row.call();
        }
        // Whatever was set or queued is forgotten, not left behind.
        EXPECT_EQ(sim::SetTimerCount(), 0u);
        EXPECT_EQ(sim::QueuedDpcCount(), 0u);
    }
}

// ---- Real clock ---------------------------------------------------------------------------

class RealClock : public testing::Test {
protected:
    // In real-clock mode, timers fire on their own and DPCs run on separate DPC threads.
    void SetUp() override { sim::UseRealClock(); }
    // Switching back to the virtual clock stops the real timer, so it cannot reach the fixture's
    // members once they are gone.
    void TearDown() override { sim::UseVirtualClock(); }

    // Tick runs off the test thread, so it counts anomalies in atomics instead of asserting; the
    // test reads the counts after the flush.
    static VOID Tick(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<RealClock*>(context);
        self->inside.fetch_add(1);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) self->wrongIrql.fetch_add(1);
        // A tick on the test thread would mean the DPC ran inline instead of on a DPC thread.
        if (KeGetCurrentThread() == self->testThread) self->onTestThread.fetch_add(1);
        if (KeGetCurrentProcessorNumber() >= sim::kProcessorCount) self->badProcessor.fetch_add(1);
        self->ticks.fetch_add(1);
        self->inside.fetch_sub(1);
    }

    // Members, not locals: a failed assertion must not leave the timer thread with a pointer
    // into a finished stack frame before TearDown stops it.
    KTIMER timer;
    KDPC dpc;
    // Captured when the fixture is built, which happens on the test's own thread.
    PKTHREAD testThread = KeGetCurrentThread();
    // Atomic because Tick writes them from DPC threads while the test thread reads them.
    std::atomic<int> ticks{0}, inside{0}, wrongIrql{0}, onTestThread{0}, badProcessor{0};
};

TEST_F(RealClock, PeriodicTimerTicksOnTheDpcThreadsAndNothingRunsAfterCancelAndFlush) {
    ASSERT_FALSE(sim::IsVirtualClock());
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeInitializeDpc(&dpc, Tick, this);

    // Read before the set, so the elapsed span below covers every possible expiry.
    ULONGLONG setAt = KeQueryInterruptTime();
    KeSetTimerEx(&timer, Relative(sim::Ms(5)), 5, &dpc);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(KeCancelTimer(&timer));
    ULONGLONG cancelledAt = KeQueryInterruptTime();
    // The flush waits for any tick already queued or running, so the counts below are final.
    KeFlushQueuedDpcs();

    EXPECT_EQ(sim::RunningDpcCount(), 0u);
    EXPECT_EQ(sim::QueuedDpcCount(), 0u);
    EXPECT_EQ(inside.load(), 0);
    int fired = ticks.load();
    // Every expiry lies on the 5 ms grid after setAt and before the cancel; a busy machine
    // only makes fewer (late expiries coalesce), so the floor is generous.
    ULONGLONG gridPoints = (cancelledAt - setAt) / sim::Ms(5);
    EXPECT_LE((ULONGLONG)fired, gridPoints);
    EXPECT_GE((ULONGLONG)fired, gridPoints / 4);
    // Every tick ran on processor 0 or 1, so the two per-processor counters together must equal
    // the ticks counted by Tick.
    EXPECT_EQ(sim::DpcRunCount(0) + sim::DpcRunCount(1), (ULONGLONG)fired);
    EXPECT_EQ(wrongIrql.load(), 0);
    EXPECT_EQ(onTestThread.load(), 0);
    EXPECT_EQ(badProcessor.load(), 0);

    // Four more periods of waiting, to catch any tick that would still arrive after the cancel and
    // flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ticks.load(), fired) << "a tick ran after cancel and flush";
}

TEST_F(RealClock, InterruptTimeFollowsTheMonotonicClockAndVirtualControlsAreRefused) {
    ULONGLONG before = KeQueryInterruptTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The sleep lasts at least 2 ms, so the interrupt time must advance by at least that much.
    EXPECT_GE(KeQueryInterruptTime() - before, sim::Ms(2));
    // On the real clock, each of the two virtual controls below raises one verifier failure.
    testsupport::ExpectVerifierFailures two(2);
    sim::Advance(sim::Ms(1));
    sim::Stall(sim::Ms(1));
}

}  // namespace

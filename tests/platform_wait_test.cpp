// KeWaitForSingleObject with a time-out: zero (test and return, allowed at dispatch level),
// relative on the virtual clock (ends only when the test advances past it) and on the real
// clock, and the waits the verifier refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/kernel.h"
#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "tests/support/harness.h"

namespace {

// Fixture: every test starts on the virtual clock with a freshly initialized, unowned mutex, so no
// state carries over from an earlier test.
class Wait : public testing::Test {
protected:
    void SetUp() override {
        sim::UseVirtualClock();
        KeInitializeMutex(&mutex, 0);
    }
    // Switches back to the virtual clock even when the test chose the real one, so the clock
    // choice never leaks into the next test.
    void TearDown() override { sim::UseVirtualClock(); }

    KMUTEX mutex;
};

// Non-alertable kernel-mode wait; a null timeout waits without a limit, and the wait's status is
// passed back unchanged.
NTSTATUS WaitWith(PKMUTEX mutex, LARGE_INTEGER* timeout) {
    return KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, timeout);
}

// KeWaitForSingleObject reads a negative time-out as relative to now, hence the negation:
// Relative(sim::Ms(10)) is a 10 ms relative wait, and Relative(0) is zero, the test-and-return
// case.
LARGE_INTEGER Relative(LONGLONG duration100ns) {
    LARGE_INTEGER t;
    t.QuadPart = -duration100ns;
    return t;
}

// Another thread owns the mutex from construction until destruction (none for a null mutex).
class Holder {
public:
    // thread_ is declared last, so mutex_ and the atomics are initialized before Run starts; the
    // spin then returns only once the thread reports holding, so a test never waits on the mutex
    // before the holder owns it.
    explicit Holder(PKMUTEX mutex) : mutex_(mutex), thread_([this] { Run(); }) {
        while (!holding_.load()) std::this_thread::yield();
    }
    // Release is signalled before the join, so the mutex has been given back when the destructor
    // returns; holder.reset() in a test relies on this.
    ~Holder() {
        release_.store(true);
        thread_.join();
    }
    ULONG OwnerId() const { return ownerId_.load(); }

private:
    // With a null mutex nothing is taken, but the thread still reports holding, which lets one
    // code path serve the cases where the mutex stays free.
    void Run() {
        if (mutex_) KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
        ownerId_.store(KeGetCurrentThread()->Id);
        holding_.store(true);
        while (!release_.load()) std::this_thread::yield();
        if (mutex_) KeReleaseMutex(mutex_, FALSE);
    }

    PKMUTEX mutex_;
    std::atomic<bool> holding_{false};
    std::atomic<bool> release_{false};
    std::atomic<ULONG> ownerId_{0};
    std::thread thread_;
};

// Waits on another thread; Result() joins it.
class Waiter {
public:
    // timeout_ is initialized before thread_ (declaration order), so Run reads the final value;
    // done_ also ends the spin, for a wait that finishes without ever blocking.
    Waiter(PKMUTEX mutex, LONGLONG timeout100ns)
        : mutex_(mutex), timeout_(Relative(timeout100ns)), thread_([this] { Run(); }) {
        // Time may move only once the waiter has taken its start time and is asleep.
        while (sim::BlockedWaiters() == 0 && !done_.load()) std::this_thread::yield();
    }
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    bool Done() const { return done_.load(); }
    // Call it once only: a second join on the same thread throws std::system_error. status_ is
    // read after the join, which orders it after the waiter thread's write.
    NTSTATUS Result() {
        thread_.join();
        return status_;
    }

private:
    void Run() {
        status_ = WaitWith(mutex_, &timeout_);
        // A waiter that got the mutex gives it back before it ends.
        if (status_ == STATUS_SUCCESS) KeReleaseMutex(mutex_, FALSE);
        done_.store(true);
    }

    PKMUTEX mutex_;
    LARGE_INTEGER timeout_;
    NTSTATUS status_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

// Each case reinitializes the mutex, optionally lets the caller take it first (so the zero wait
// becomes a recursive acquire) or lets a holder thread own it, then waits with zero at the case's
// IRQL.
TEST_F(Wait, ZeroTimeOutTestsTheMutexAndReturnsAtOnceEvenAtDispatchLevel) {
    enum class Owner { Nobody, Caller, AnotherThread };
    struct Case {
        const char* label;
        Owner owner;
        KIRQL irql;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"free, at passive level", Owner::Nobody, PASSIVE_LEVEL, STATUS_SUCCESS},
        {"free, at dispatch level", Owner::Nobody, DISPATCH_LEVEL, STATUS_SUCCESS},
        {"owned by the caller, at dispatch level", Owner::Caller, DISPATCH_LEVEL, STATUS_SUCCESS},
        {"owned by another thread, at passive level", Owner::AnotherThread, PASSIVE_LEVEL, STATUS_TIMEOUT},
        {"owned by another thread, at dispatch level", Owner::AnotherThread, DISPATCH_LEVEL, STATUS_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeInitializeMutex(&mutex, 0);
        if (c.owner == Owner::Caller) {
            ASSERT_EQ(WaitWith(&mutex, nullptr), STATUS_SUCCESS);
        }
        {
            // For the Nobody and Caller cases the holder is given a null mutex and owns nothing.
            Holder holder(c.owner == Owner::AnotherThread ? &mutex : nullptr);
            ULONGLONG before = sim::Now();
            KIRQL old;
            KeRaiseIrql(c.irql, &old);
            LARGE_INTEGER zero = Relative(0);
            EXPECT_EQ(WaitWith(&mutex, &zero), c.expected);  // the harness fails on any verifier report
            // In the Caller case OwnerThread already names the current thread, so the ownership
            // check holds whether or not the zero wait took anything new.
            bool got = c.expected == STATUS_SUCCESS;
            EXPECT_EQ(mutex.OwnerThread.load() == KeGetCurrentThread(), got);
            // Undoes the zero wait's acquire while still at the raised IRQL; in the Caller case
            // the first acquire is kept until after the holder scope ends.
            if (got) KeReleaseMutex(&mutex, FALSE);
            KeLowerIrql(old);
            EXPECT_EQ(sim::Now(), before) << "a zero time-out waits for nothing";
        }
        if (c.owner == Owner::Caller) KeReleaseMutex(&mutex, FALSE);
        // Every acquire in the case was matched by a release, whichever owner the case had.
        EXPECT_EQ(mutex.OwnerThread.load(), nullptr);
    }
}

// At DISPATCH_LEVEL, a wait with no time-out or any nonzero one, even a single 100 ns unit, must
// produce exactly one verifier report.
TEST_F(Wait, WaitingAtDispatchLevelForLongerThanNothingIsAVerifierFailure) {
    struct Case {
        const char* label;
        bool withTimeout;
        LONGLONG timeout100ns;
    };
    const Case cases[] = {
        {"no time-out", false, 0},
        {"100 ns", true, 1},
        {"10 ms", true, sim::Ms(10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LARGE_INTEGER timeout = Relative(c.timeout100ns);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        {
            // The mutex is free, so after the report the wait still completes.
            testsupport::ExpectVerifierFailures one(1);
            EXPECT_EQ(WaitWith(&mutex, c.withTimeout ? &timeout : nullptr), STATUS_SUCCESS);
        }
        // Released at dispatch level before lowering, so each case starts with the mutex free and
        // the IRQL back where it was.
        KeReleaseMutex(&mutex, FALSE);
        KeLowerIrql(old);
    }
}

// The clock is moved one 100 ns unit short of 10 ms, then by the last unit: (Ms(10) - 1) + 1 =
// Ms(10), so the wait ends exactly at start + Ms(10).
TEST_F(Wait, RelativeTimeOutEndsExactlyWhenTheVirtualClockReachesIt) {
    Holder holder(&mutex);
    ULONGLONG start = sim::Now();
    // The constructor returns only after the waiter has taken its start time and blocked, so its
    // deadline is measured from start.
    Waiter waiter(&mutex, sim::Ms(10));
    sim::Advance(sim::Ms(10) - 1);
    EXPECT_FALSE(waiter.Done()) << "timed out before its time";
    EXPECT_EQ(sim::BlockedWaiters(), 1u);
    sim::Advance(1);
    EXPECT_EQ(waiter.Result(), STATUS_TIMEOUT);
    EXPECT_EQ(sim::Now(), start + sim::Ms(10));
    EXPECT_EQ(sim::BlockedWaiters(), 0u);
    EXPECT_EQ(mutex.OwnerThread.load()->Id, holder.OwnerId()) << "a timed-out wait takes nothing";
}

// The holder gives the mutex back at 5 ms of virtual time, so the waiter succeeds without the
// clock ever reaching its 10 ms deadline.
TEST_F(Wait, MutexReleasedBeforeTheTimeOutEndsTheWaitWithTheMutex) {
    auto holder = std::make_unique<Holder>(&mutex);
    Waiter waiter(&mutex, sim::Ms(10));
    sim::Advance(sim::Ms(5));
    holder.reset();  // gives the mutex back
    EXPECT_EQ(waiter.Result(), STATUS_SUCCESS);
    EXPECT_EQ(mutex.OwnerThread.load(), nullptr) << "the waiter owned it, then gave it back";
}

// No Advance is ever called; the 100 ns wait can end only on real time.
TEST_F(Wait, TimeOutOnTheRealClockEndsWithoutAnyAdvance) {
    sim::UseRealClock();
    Holder holder(&mutex);
    LARGE_INTEGER shortest = Relative(1);  // 100 ns of real time
    EXPECT_EQ(WaitWith(&mutex, &shortest), STATUS_TIMEOUT);
}

// A positive QuadPart is read as an absolute time; the verifier reports it once, and the wait
// returns without taking the mutex.
TEST_F(Wait, AbsoluteTimeOutIsRefusedForWantOfASystemTime) {
    LARGE_INTEGER absolute;
    absolute.QuadPart = 130000000000000000LL;
    testsupport::ExpectVerifierFailures one(1);
    EXPECT_EQ(WaitWith(&mutex, &absolute), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mutex.OwnerThread.load(), nullptr);
}

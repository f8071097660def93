// Test harness: verifier failures fail the running test, and every test must end with no
// pool block left over, no spin lock or mutex held, no floating-point save open and no fault
// injection left on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/sim.h"
#include "platform/verifier.h"
#include "tests/support/harness.h"

namespace {

thread_local int expectedVerifierFailures = 0;
std::atomic<int> unexpectedVerifierFailures{0};

void FailTest(const char* message) {
    if (expectedVerifierFailures > 0) {
        --expectedVerifierFailures;
        return;
    }
    unexpectedVerifierFailures.fetch_add(1);
    ADD_FAILURE() << "verifier: " << message;
}

class LeakCheck : public testing::EmptyTestEventListener {
    ULONGLONG mark_ = 0;
    void OnTestStart(const testing::TestInfo&) override {
        mark_ = sim::PoolSerial();
        sim::ResetFaults();
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        sim::ResetFaults();
        if (info.result()->Skipped()) return;
        if (sim::PoolLiveBlocksSince(mark_) != 0)
            ADD_FAILURE() << "pool blocks leaked by " << info.name() << ":\n" << sim::PoolLeakReport(mark_);
        if (sim::HeldSpinLocks() != 0) ADD_FAILURE() << "test ended holding " << sim::HeldSpinLocks() << " spin locks";
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            ADD_FAILURE() << "test ended at IRQL " << (int)KeGetCurrentIrql();
        // Reported once: the save or the mutex may live in memory the test has already let go.
        if (sim::OpenFloatingSaves() != 0) {
            ADD_FAILURE() << "test ended with " << sim::OpenFloatingSaves() << " floating-point saves open";
            sim::ForgetFloatingSaves();
        }
        std::vector<sim::HeldMutex> held = sim::HeldMutexes();
        if (!held.empty()) {
            std::string list;
            for (const sim::HeldMutex& m : held) {
                char line[96];
                std::snprintf(line, sizeof line, "\n  mutex %p owned by thread %u", m.mutex, m.ownerThreadId);
                list += line;
            }
            ADD_FAILURE() << "test ended holding " << held.size() << " mutexes:" << list;
            sim::ForgetHeldMutexes();
        }
    }
};

}  // namespace

namespace testsupport {

ExpectVerifierFailures::ExpectVerifierFailures(int count) : before_(sim::VerifierFailureCount()), count_(count) {
    expectedVerifierFailures += count;
}

ExpectVerifierFailures::~ExpectVerifierFailures() {
    unsigned seen = sim::VerifierFailureCount() - before_;
    expectedVerifierFailures = 0;
    EXPECT_EQ(seen, (unsigned)count_) << "verifier failures expected in this scope";
}

}  // namespace testsupport

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    sim::SetVerifierHandler(FailTest);
    testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return RUN_ALL_TESTS();
}

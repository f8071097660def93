// Test harness: verifier failures fail the running test, and every test must end with no
// pool block left over, no registry handle open, no spin lock held and no fault injection
// left on.
#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/sim_registry.h"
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
        sim::ResetRegistryFaults();
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        sim::ResetFaults();
        sim::ResetRegistryFaults();
        if (info.result()->Skipped()) {
            sim::CloseAllRegistryHandles();
            return;
        }
        if (sim::PoolLiveBlocksSince(mark_) != 0)
            ADD_FAILURE() << "pool blocks leaked by " << info.name() << ":\n" << sim::PoolLeakReport(mark_);
        if (sim::RegistryOpenHandles() != 0) {
            ADD_FAILURE() << "registry handles left open by " << info.name() << ":\n" << sim::RegistryHandleReport();
            sim::CloseAllRegistryHandles();  // so that the next test starts with none
        }
        if (sim::HeldSpinLocks() != 0) ADD_FAILURE() << "test ended holding " << sim::HeldSpinLocks() << " spin locks";
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            ADD_FAILURE() << "test ended at IRQL " << (int)KeGetCurrentIrql();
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

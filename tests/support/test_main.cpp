// Test harness: verifier failures fail the running test, and every test must end with no
// pool block left over, no registry handle open, no spin lock or mutex held, no floating-point
// save open and no fault injection left on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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
        for (const std::string& problem : testsupport::TakeLeftovers(mark_))
            ADD_FAILURE() << info.name() << " " << problem;
        if (sim::RegistryOpenHandles() != 0) {
            ADD_FAILURE() << "registry handles left open by " << info.name() << ":\n" << sim::RegistryHandleReport();
            sim::CloseAllRegistryHandles();  // so that the next test starts with none
        }
    }
};

}  // namespace

namespace testsupport {

std::vector<std::string> TakeLeftovers(ULONGLONG poolMark) {
    std::vector<std::string> problems;
    if (sim::PoolLiveBlocksSince(poolMark) != 0) problems.push_back("leaked pool blocks:\n" + sim::PoolLeakReport(poolMark));
    if (sim::HeldSpinLocks() != 0) problems.push_back("ended holding " + std::to_string(sim::HeldSpinLocks()) + " spin locks");
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        problems.push_back("ended at IRQL " + std::to_string((int)KeGetCurrentIrql()));
    // Forgotten once reported: the save or the mutex may live in memory the test has let go.
    if (sim::OpenFloatingSaves() != 0) {
        problems.push_back("ended with " + std::to_string(sim::OpenFloatingSaves()) + " floating-point saves open");
        sim::ForgetFloatingSaves();
    }
    std::vector<sim::HeldMutex> held = sim::HeldMutexes();
    if (!held.empty()) {
        std::string list = "ended holding " + std::to_string(held.size()) + " mutexes:";
        for (const sim::HeldMutex& m : held) {
            char line[96];
            std::snprintf(line, sizeof line, "\n  mutex %p owned by thread %u", m.mutex, m.ownerThreadId);
            list += line;
        }
        problems.push_back(list);
        sim::ForgetHeldMutexes();
    }
    return problems;
}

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

// Test harness helpers shared by every suite.
#pragma once

namespace testsupport {

// Inside this scope exactly `count` verifier failures are expected from the calling thread;
// they do not fail the test, and a different number does.
class ExpectVerifierFailures {
public:
    explicit ExpectVerifierFailures(int count = 1);
    ~ExpectVerifierFailures();
    ExpectVerifierFailures(const ExpectVerifierFailures&) = delete;
    ExpectVerifierFailures& operator=(const ExpectVerifierFailures&) = delete;

private:
    unsigned before_;
    int count_;
};

}  // namespace testsupport

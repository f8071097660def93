// Test harness helpers shared by every suite.
#pragma once

#include <string>
#include <vector>

#include "platform/nt_types.h"

namespace testsupport {

// What the calling thread's test left behind, one line each: pool blocks allocated since the
// pool serial `poolMark` and still live, spin locks held, an IRQL above passive, floating-point
// saves open, mutexes held by any thread. The saves and mutexes it reports it forgets, so each
// is reported once. Run by the harness at the end of every test, which fails on any line.
std::vector<std::string> TakeLeftovers(ULONGLONG poolMark);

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

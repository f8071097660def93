// The stand-in's driver verifier: misuse of a kernel service is reported, never ignored.
#pragma once

namespace sim {

// Called with a one-line description of the misuse. The default handler prints it and aborts;
// the test harness installs one that fails the running test instead.
using VerifierHandler = void (*)(const char* message);
void SetVerifierHandler(VerifierHandler handler);

[[gnu::format(printf, 1, 2)]] void VerifierFailure(const char* format, ...);

// Number of verifier failures reported so far in this process (tests that provoke one on
// purpose compare it before and after).
unsigned VerifierFailureCount();

}  // namespace sim

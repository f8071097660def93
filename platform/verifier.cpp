// The stand-in's driver verifier: reporting of kernel-service misuse.
#include "platform/verifier.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

// Prints the message and aborts, so misuse that no installed handler catches ends the process.
void DefaultHandler(const char* message) {
    std::fprintf(stderr, "VERIFIER FAILURE: %s\n", message);
    std::abort();
}

std::atomic<VerifierHandler> handler{DefaultHandler};
std::atomic<unsigned> failures{0};

}  // namespace

// A null handler puts the default back, so the stored handler is never null and VerifierFailure
// calls it unchecked.
void SetVerifierHandler(VerifierHandler h) { handler.store(h ? h : DefaultHandler); }

void VerifierFailure(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The count rises before the handler runs, so a handler reading VerifierFailureCount already
    // sees this failure.
    failures.fetch_add(1);
    handler.load()(text);
}

unsigned VerifierFailureCount() { return failures.load(); }

}  // namespace sim

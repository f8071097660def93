// Probe: a reference-counted driver object that records what its destructor saw.
#include "tests/support/probe_double.h"

namespace testsupport {

Probe::~Probe() {
    ++*destroyed;
    *countInDestructor = ReferenceCount();
}

}  // namespace testsupport

// Probe: a reference-counted driver object that records what its destructor saw.
#pragma once

#include "support/unknown.h"

namespace testsupport {

// Derives from a driver class, so it is compiled as driver code is, without run-time type
// information (see the build file); its destructor is defined out of line so that its vtable
// is made there and nowhere else.
class Probe : public Unknown {
public:
    Probe(PUNKNOWN outer, int* destroyed, LONG* countInDestructor)
        : Unknown(outer), destroyed(destroyed), countInDestructor(countInDestructor) {}
    ~Probe() override;

    int* destroyed;             // incremented by the destructor
    LONG* countInDestructor;    // the reference count the destructor saw
};

}  // namespace testsupport

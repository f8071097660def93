// The fixture every suite on the virtual clock shares: time starts at 0 with no timer set and
// moves only when the test says so.
#pragma once

#include <gtest/gtest.h>

#include "platform/sim_clock.h"

namespace testsupport {

class VirtualClockTest : public testing::Test {
protected:
    void SetUp() override { sim::UseVirtualClock(); }
    void TearDown() override { sim::UseVirtualClock(); }
};

}  // namespace testsupport

// The topology command: a cable's two filters (wave and topology) as a client sees them through
// property requests: pins, nodes, connections and jacks.
#pragma once

#include "platform/nt_types.h"
#include "tools/driver_link.h"

namespace tools {

void TopologyCommand(DriverLink& link, ULONG cableNumber);

}  // namespace tools

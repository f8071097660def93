// The topology command: a cable's two filters (wave and topology) as a client sees them through
// property requests: pins, nodes, connections and jacks.
#pragma once

#include "tools/session.h"

namespace tools {

void TopologyCommand(Session& session, ULONG cableNumber);

}  // namespace tools

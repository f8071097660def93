// TopologyMiniport: a cable's topology miniport, owner of the cable's line records.
#pragma once

#include "engine/cable_bus.h"
#include "support/unknown.h"
#include "topology/topology_line.h"

struct Cable;

// The port-facing side (filter description, property handlers) is built on this owner of the
// line records.
class TopologyMiniport : public Unknown {
public:
    explicit TopologyMiniport(PUNKNOWN outer);
    ~TopologyMiniport() override;

    // A zeroed array of count lines (at least one); entry 0 becomes the output line.
    // Replaces any earlier one; a linked mix bus is pointed at the new array before the old
    // one is freed. Passive level.
    NTSTATUS AllocateLines(ULONG count);

    // Uncounted: the cable clears it before it drops its reference.
    Cable* cable;
    // The cable's mix bus that reads the output line, or null. Uncounted: the cable links and
    // unlinks it.
    CableBus* linkedBus;
    TopologyLine* lines;
    ULONG lineCount;
};

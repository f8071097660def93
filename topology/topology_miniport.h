// TopologyMiniport: a cable's topology miniport, owner of the cable's line records.
#pragma once

#include "support/unknown.h"
#include "topology/topology_line.h"

struct Cable;

// The port-facing side (filter description, property handlers) is built on this owner of the
// line records.
class TopologyMiniport : public Unknown {
public:
    explicit TopologyMiniport(PUNKNOWN outer);
    ~TopologyMiniport() override;

    // A zeroed array of count lines; entry 0 becomes the output line. Replaces any earlier one.
    NTSTATUS AllocateLines(ULONG count);

    // Uncounted: the cable clears it before it drops its reference.
    Cable* cable;
    TopologyLine* lines;
    ULONG lineCount;
};

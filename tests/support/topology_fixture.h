// A cable with its topology miniport built as the driver builds it, and the simulated system
// version the support library starts on.
#pragma once

#include "driver/adapter.h"
#include "driver/cable.h"
#include "topology/topology_miniport.h"

namespace testsupport {

// The support library started on a simulated NT system of the given version (0x0500 .. 0x0600),
// so osVersion reads as the driver would find it; afterwards the library is put back as a fresh
// image has it and the simulated system is what it was.
class SystemVersionScope {
public:
    explicit SystemVersionScope(ULONG ntVersion);
    ~SystemVersionScope();
    SystemVersionScope(const SystemVersionScope&) = delete;
    SystemVersionScope& operator=(const SystemVersionScope&) = delete;

private:
    ULONG saved_;
};

// An adapter and one cable with only its topology miniport, which the cable holds.
// Destruction deletes the cable (which drops its reference) and the adapter.
class TopologyCable {
public:
    explicit TopologyCable(ULONG cableIndex = 0);
    ~TopologyCable();
    TopologyCable(const TopologyCable&) = delete;
    TopologyCable& operator=(const TopologyCable&) = delete;

    // The port's Init call.
    NTSTATUS Init() { return topology->Init(nullptr, nullptr, nullptr); }
    // As the cable's teardown does while a port still holds the miniport: the cable goes, the
    // miniport stays with one reference (released by the destructor).
    void DeleteCableKeepingMiniport();

    Adapter* adapter;
    Cable* cable;  // null once deleted
    TopologyMiniport* topology;

private:
    bool heldForPort_ = false;
};

// The IMiniportTopology pointer the port is given and passes as MajorTarget.
inline PUNKNOWN MajorTargetOf(TopologyMiniport* topology) { return static_cast<IMiniportTopology*>(topology); }

}  // namespace testsupport

// A cable with its topology miniport built as the driver builds it, and the simulated system
// version the support library starts on.
#pragma once

#include <vector>

#include "driver/adapter.h"
#include "driver/cable.h"
#include "platform/sim_port.h"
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

// A topology port made with PcNewPort and initialised with the miniport (which runs the
// miniport's Init), and one filter opened on it, as a client opens the subdevice. Requests go
// through the port's dispatch with the buffer sizes the test chooses, as a user-mode caller's.
class TopologyFilter {
public:
    // initialise false: only the port is made; Init() follows when the test says.
    explicit TopologyFilter(TopologyMiniport* topology, bool initialise = true);
    // The port's Init (which calls the miniport's), then a filter opened on success.
    NTSTATUS Init();
    // Closes the filter, lets the port release the miniport, releases the port.
    ~TopologyFilter();
    TopologyFilter(const TopologyFilter&) = delete;
    TopologyFilter& operator=(const TopologyFilter&) = delete;

    // A node property: a KSNODEPROPERTY header (verb | KSPROPERTY_TYPE_TOPOLOGY) and the
    // instance bytes after it.
    sim::PropertyReply Node(ULONG node, const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                            void* value, ULONG valueSize);
    // A filter property: a KSPROPERTY header and the instance bytes after it (a pin id and its
    // reserved word make a KSP_PIN).
    sim::PropertyReply Filter(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance, void* value,
                              ULONG valueSize);

    NTSTATUS initStatus;  // the port's Init, which is the miniport's
    PPORT port;
    sim::Filter* filter;  // null until Init succeeds

private:
    TopologyMiniport* topology_;
};

}  // namespace testsupport

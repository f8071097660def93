// A cable with its topology miniport, and the simulated system version.
#include "tests/support/topology_fixture.h"

#include <cstring>

#include "platform/sim.h"
#include "platform/verifier.h"
#include "support/library.h"
#include "support/pool.h"

namespace testsupport {

// Resets the library before starting it, so LibraryStart reads the newly set version as a freshly
// loaded image would; a failed start goes through the verifier, so it fails the running test
// instead of stopping the run.
SystemVersionScope::SystemVersionScope(ULONG ntVersion) : saved_(sim::SystemVersion()) {
    LibraryResetForImageLoad();
    sim::SetSystemVersion(ntVersion);
    if (!LibraryStart()) sim::VerifierFailure("test rig: the support library did not start on NT %#x", ntVersion);
}

// Exits before resetting and restores the saved version last, so the library shuts down under the
// version it started on.
SystemVersionScope::~SystemVersionScope() {
    LibraryExit();
    LibraryResetForImageLoad();
    sim::SetSystemVersion(saved_);
}

TopologyCable::TopologyCable(ULONG cableIndex) {
    adapter = PoolNew<Adapter>(nullptr);
    cable = PoolNew<Cable>(cableIndex, adapter);
    // The miniport is given the cable's own spin lock and mutex, so it locks what the cable locks.
    topology = PoolNew<TopologyMiniport>(cable, cable->index, &cable->spinLock, &cable->mutex);
    if (topology == nullptr) sim::VerifierFailure("test rig: no pool for the topology miniport");
    cable->topology = topology;
}

// After DeleteCableKeepingMiniport the cable is already null, and the extra reference taken there
// is dropped here instead; the adapter goes last because the cable was built on it.
TopologyCable::~TopologyCable() {
    if (cable) PoolDelete(cable);
    if (heldForPort_) topology->NonDelegatingRelease();
    adapter->NonDelegatingRelease();
}

void TopologyCable::DeleteCableKeepingMiniport() {
    // The reference is taken before the cable is deleted, so the cable's own release cannot free
    // the miniport.
    topology->NonDelegatingAddRef();
    heldForPort_ = true;
    PoolDelete(cable);
    cable = nullptr;
}

// initStatus starts as a failure, so the destructor skips TearDownPort when Init never ran or
// failed.
TopologyFilter::TopologyFilter(TopologyMiniport* topology, bool initialise)
    : initStatus(STATUS_UNSUCCESSFUL), port(nullptr), filter(nullptr), topology_(topology) {
    NTSTATUS status = PcNewPort(&port, CLSID_PortTopology);
    if (!NT_SUCCESS(status)) {
        sim::VerifierFailure("test rig: no topology port (%#x)", (unsigned)status);
        port = nullptr;
        return;
    }
    if (initialise) Init();
}

NTSTATUS TopologyFilter::Init() {
    initStatus = port->Init(nullptr, nullptr, MajorTargetOf(topology_), nullptr, nullptr);
    // The filter is opened only after a successful port Init; a failed open is reported, but Init
    // still returns the port's status.
    if (NT_SUCCESS(initStatus) && !NT_SUCCESS(sim::OpenFilter(port, &filter)))
        sim::VerifierFailure("test rig: the topology filter did not open");
    return initStatus;
}

TopologyFilter::~TopologyFilter() {
    // The filter closes before the port is torn down, and the port is released last.
    if (filter) filter->Close();
    if (port) {
        if (NT_SUCCESS(initStatus)) sim::TearDownPort(port);
        port->Release();
    }
}

namespace {

std::vector<UCHAR> Header(const GUID& set, ULONG id, ULONG flags) {
    KSPROPERTY header;
    std::memset(&header, 0, sizeof header);
    header.Set = set;
    header.Id = id;
    header.Flags = flags;
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&header);
    return std::vector<UCHAR>(p, p + sizeof header);
}

}  // namespace

sim::PropertyReply TopologyFilter::Node(ULONG node, const GUID& set, ULONG id, ULONG verb,
                                        const std::vector<UCHAR>& instance, void* value, ULONG valueSize) {
    std::vector<UCHAR> request = Header(set, id, verb | KSPROPERTY_TYPE_TOPOLOGY);
    // KSNODEPROPERTY is the KSPROPERTY header followed by NodeId and a reserved zero, so for node
    // 2 the ULONGs 2 and 0 come before the instance bytes.
    const ULONG nodeWords[2] = {node, 0};
    const UCHAR* p = reinterpret_cast<const UCHAR*>(nodeWords);
    request.insert(request.end(), p, p + sizeof nodeWords);
    request.insert(request.end(), instance.begin(), instance.end());
    return filter->Property(request.data(), (ULONG)request.size(), value, valueSize);
}

sim::PropertyReply TopologyFilter::Filter(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                                          void* value, ULONG valueSize) {
    std::vector<UCHAR> request = Header(set, id, verb);
    request.insert(request.end(), instance.begin(), instance.end());
    return filter->Property(request.data(), (ULONG)request.size(), value, valueSize);
}

}  // namespace testsupport

// A cable with its topology miniport, and the simulated system version.
#include "tests/support/topology_fixture.h"

#include "platform/sim.h"
#include "platform/verifier.h"
#include "support/library.h"
#include "support/pool.h"

namespace testsupport {

SystemVersionScope::SystemVersionScope(ULONG ntVersion) : saved_(sim::SystemVersion()) {
    LibraryResetForImageLoad();
    sim::SetSystemVersion(ntVersion);
    if (!LibraryStart()) sim::VerifierFailure("test rig: the support library did not start on NT %#x", ntVersion);
}

SystemVersionScope::~SystemVersionScope() {
    LibraryExit();
    LibraryResetForImageLoad();
    sim::SetSystemVersion(saved_);
}

TopologyCable::TopologyCable(ULONG cableIndex) {
    adapter = PoolNew<Adapter>(nullptr);
    cable = PoolNew<Cable>(cableIndex, adapter);
    topology = PoolNew<TopologyMiniport>(cable, cable->index, &cable->spinLock, &cable->mutex);
    if (topology == nullptr) sim::VerifierFailure("test rig: no pool for the topology miniport");
    cable->topology = topology;
}

TopologyCable::~TopologyCable() {
    if (cable) PoolDelete(cable);
    if (heldForPort_) topology->NonDelegatingRelease();
    adapter->NonDelegatingRelease();
}

void TopologyCable::DeleteCableKeepingMiniport() {
    topology->NonDelegatingAddRef();
    heldForPort_ = true;
    PoolDelete(cable);
    cable = nullptr;
}

}  // namespace testsupport

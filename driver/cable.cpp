// Cable: one cable's record and its teardown.
#include "driver/cable.h"

#include "driver/adapter.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

Cable::Cable(ULONG indexIn, Adapter* adapterIn)
    : index(indexIn), adapter(adapterIn), wave(nullptr), topology(nullptr), maxInstances(20) {
    adapter->NonDelegatingAddRef();
}

Cable::~Cable() {
    if (topology) {
        topology->cable = nullptr;
        topology->NonDelegatingRelease();
        topology = nullptr;
    }
    if (wave) {
        wave->cable = nullptr;
        wave->NonDelegatingRelease();
        wave = nullptr;
    }
    adapter->NonDelegatingRelease();
}

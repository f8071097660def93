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
    // The wave miniport's bus first: it stops pointing at this cable's locks and at the
    // topology's lines, so neither miniport can lead the other into freed memory.
    if (wave) DisconnectCableBus(&wave->bus);
    if (topology) {
        topology->linkedBus = nullptr;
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

VOID Cable::LinkMiniports() {
    PAGED_CODE();
    if (wave == nullptr || topology == nullptr) return;
    topology->linkedBus = &wave->bus;
    LinkTopologyLines(&wave->bus, topology->lines, topology->lineCount);
}

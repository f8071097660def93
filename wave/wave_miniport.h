// WaveMiniport: a cable's WavePci miniport, owner of the cable's mix bus and tick timer.
#pragma once

#include "engine/cable_bus.h"
#include "support/unknown.h"

struct Cable;

// The port-facing side (pins, ranges, NewStream, properties) is built on this owner of the
// cable's engine record.
class WaveMiniport : public Unknown {
public:
    // The bus guards its data path with the cable's spin lock and serialises on its mutex.
    WaveMiniport(PUNKNOWN outer, SpinLock* cableLock, Mutex* cableMutex);
    // Passive level. No tick may be queued or running once the miniport's memory is gone.
    ~WaveMiniport() override;

    // Uncounted: the cable clears it before it drops its reference.
    Cable* cable;
    CableBus bus;
};

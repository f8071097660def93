// WaveMiniport: a cable's WavePci miniport, owner of the cable's mix bus and tick timer.
#include "wave/wave_miniport.h"

WaveMiniport::WaveMiniport(PUNKNOWN outer, SpinLock* cableLock, Mutex* cableMutex)
    : Unknown(outer), cable(nullptr), bus(cableLock, cableMutex) {}

WaveMiniport::~WaveMiniport() { ShutdownCableBus(&bus); }

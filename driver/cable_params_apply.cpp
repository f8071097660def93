// A cable's parameters read from and stored into the Cable and its two miniports.
#include "driver/cable_params_apply.h"

#include "driver/cable.h"
#include "engine/cable_bus.h"
#include "platform/kernel.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

CableParams CableParamsOf(const Cable* cable) {
    const CableBus& bus = cable->wave->bus;
    CableParams params;
    params.maxInstances = cable->maxInstances;
    params.msPerInterrupt = bus.msPerInterrupt;
    params.limits = {bus.minRate, bus.maxRate, bus.minBits, bus.maxBits, bus.minChannels, bus.maxChannels};
    params.formatLimiting = bus.formatLimiting;
    params.volumeControl = bus.volumeControl ? 1 : 0;
    params.sourceLineTypesMask = cable->topology->sourceLineTypesMask;
    params.connectedSourceLinesMask = cable->topology->connectedSourceLinesMask;
    params.clockCorrection = bus.clockCorrection;
    return params;
}

VOID ApplyCableParams(Cable* cable, const CableParams& params) {
    CableBus* bus = &cable->wave->bus;
    cable->maxInstances = params.maxInstances;
    cable->wave->maxInstances = params.maxInstances;
    bus->msPerInterrupt = params.msPerInterrupt;
    bus->minRate = params.limits.minSampleRate;
    bus->maxRate = params.limits.maxSampleRate;
    bus->minBits = params.limits.minBitsPerSample;
    bus->maxBits = params.limits.maxBitsPerSample;
    bus->minChannels = params.limits.minChannels;
    bus->maxChannels = params.limits.maxChannels;
    bus->formatLimiting = params.formatLimiting;
    bus->volumeControl = params.volumeControl != 0;
    SetClockCorrection(bus, params.clockCorrection);  // the tick reads it unlocked
    cable->topology->sourceLineTypesMask = params.sourceLineTypesMask;
    cable->topology->connectedSourceLinesMask = params.connectedSourceLinesMask;
}

VOID LoadCableParams(Cable* cable) {
    PAGED_CODE();
    CableParams params = CableParamsOf(cable);
    LoadCableParams(cable->index, &params);
    ApplyCableParams(cable, params);
}

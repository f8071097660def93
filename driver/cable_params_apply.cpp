// A cable's parameters read from and stored into the Cable and its two miniports.
#include "driver/cable_params_apply.h"

#include "driver/adapter.h"
#include "driver/cable.h"
#include "engine/cable_bus.h"
#include "platform/kernel.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

// Reads through cable->wave and cable->topology without a null check, so both miniports must
// exist; each field comes from the one place that owns it: the instance limit from the Cable, the
// streaming and format fields from the wave bus, and the line masks from the topology.
CableParams CableParamsOf(const Cable* cable) {
    const CableBus& bus = cable->wave->bus;
    CableParams params;
    params.maxInstances = cable->maxInstances;
    params.msPerInterrupt = bus.msPerInterrupt;
    params.limits = {bus.minRate, bus.maxRate, bus.minBits, bus.maxBits, bus.minChannels, bus.maxChannels};
    params.formatLimiting = bus.formatLimiting;
    // The bool becomes 0 or 1 here, and ApplyCableParams turns any non-zero value back into true,
    // so a round trip keeps the setting.
    params.volumeControl = bus.volumeControl ? 1 : 0;
    params.sourceLineTypesMask = cable->topology->sourceLineTypesMask;
    params.connectedSourceLinesMask = cable->topology->connectedSourceLinesMask;
    params.clockCorrection = bus.clockCorrection;
    return params;
}

// Writes every field without checking it, so callers validate on a copy first; the instance limit
// goes to both the Cable and the wave miniport, so the two stay equal.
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

// The live values serve as the defaults: the index-based overload overrides whatever the registry
// holds, and the whole record is stored back.
VOID LoadCableParams(Cable* cable) {
    PAGED_CODE();
    CableParams params = CableParamsOf(cable);
    LoadCableParams(cable->index, &params);
    ApplyCableParams(cable, params);
}

namespace {

// Streams are created and deleted under the cable mutex, which the caller holds.
bool CableHasStreams(const Cable* cable) {
    const CableBus& bus = cable->wave->bus;
    // A capture or a render stream on this cable is enough to refuse.
    return bus.captureStreams.Items().count != 0 || bus.renderStreams.Items().count != 0;
}

// Counts streams across the whole adapter, so a stream on any other cable also refuses the change.
bool AdapterHasStreams(const Cable* cable) { return cable->adapter->openStreamCount != 0; }

// The shape of the changes refused while the cable has streams: validate on a copy of the
// live values, store the whole record back (no stream reads it meanwhile), save.
template <typename Setter, typename Save>
NTSTATUS ChangeImmediate(Cable* cable, Setter set, Save save) {
    PAGED_CODE();
    // The refusal comes before the copy is taken, so a busy cable sees no validation and no write.
    if (CableHasStreams(cable)) return STATUS_CONNECTION_IN_USE;
    CableParams params = CableParamsOf(cable);
    // The setter validates and writes only the copy; on failure the owners still hold their old
    // values.
    NTSTATUS status = set(&params);
    if (!NT_SUCCESS(status)) return status;
    ApplyCableParams(cable, params);
    save(params);  // the change is in force; a failed save only loses it at the next start
    // Returns the setter's status, never the save's.
    return status;
}

}  // namespace

NTSTATUS ChangeVolumeControl(Cable* cable, ULONG value) {
    return ChangeImmediate(
        cable, [value](CableParams* p) { return SetVolumeControl(p, value); },
        [cable](const CableParams& p) { SaveCableParam(cable->index, kVolumeControlValue, p.volumeControl); });
}

NTSTATUS ChangeMsPerInterrupt(Cable* cable, ULONG value) {
    return ChangeImmediate(
        cable, [value](CableParams* p) { return SetMsPerInterrupt(p, value); },
        [cable](const CableParams& p) { SaveCableParam(cable->index, kMsPerInterruptValue, p.msPerInterrupt); });
}

// The lambda captures limits by reference, which is sound because ChangeImmediate calls it before
// returning.
NTSTATUS ChangeFormatLimits(Cable* cable, const FormatLimitSet& limits) {
    return ChangeImmediate(
        cable, [&limits](CableParams* p) { return SetFormatLimits(p, limits); },
        [cable](const CableParams& p) { SaveFormatLimits(cable->index, p.limits); });
}

NTSTATUS ChangeFormatLimiting(Cable* cable, ULONG value) {
    return ChangeImmediate(
        cable, [value](CableParams* p) { return SetFormatLimiting(p, value); },
        [cable](const CableParams& p) { SaveCableParam(cable->index, kFormatLimitingValue, p.formatLimiting); });
}

NTSTATUS ChangeClockCorrection(Cable* cable, ULONG factor16_16) {
    PAGED_CODE();
    // Streams may be running: only the correction is written, not the whole record (the
    // format fields must not be touched while a stream uses them).
    NTSTATUS status = CheckClockCorrection(factor16_16);
    // An invalid factor returns before anything is written or saved.
    if (!NT_SUCCESS(status)) return status;
    SetClockCorrection(&cable->wave->bus, factor16_16);
    // The save's status is dropped; the returned status is the check's.
    SaveCableParam(cable->index, kClockCorrectionValue, factor16_16);
    return status;
}

NTSTATUS ChangeMaxInstances(Cable* cable, DriverParams* driver, ULONG value) {
    PAGED_CODE();
    if (AdapterHasStreams(cable)) return STATUS_CONNECTION_IN_USE;
    NTSTATUS status = CheckMaxInstances(value);
    if (!NT_SUCCESS(status)) return status;
    // Nothing live changes: neither the Cable's nor the wave miniport's limit is written, only the
    // registry.
    status = SaveCableParam(cable->index, kMaxInstancesValue, value);
    // Raised only after a successful save, and nothing here clears it.
    if (NT_SUCCESS(status)) driver->restartRequired = 1;
    return status;
}

NTSTATUS ChangeSourceLineTypes(Cable* cable, DriverParams* driver, ULONG mask) {
    PAGED_CODE();
    if (AdapterHasStreams(cable)) return STATUS_CONNECTION_IN_USE;
    CableParams params = CableParamsOf(cable);
    NTSTATUS status = SetSourceLineTypes(&params, mask);
    if (!NT_SUCCESS(status)) return status;
    // Only the types mask is taken from the validated copy; the rest of the copy is discarded.
    cable->topology->sourceLineTypesMask = params.sourceLineTypesMask;
    status = SaveCableParam(cable->index, kSourceLineTypesValue, mask);
    if (NT_SUCCESS(status)) driver->restartRequired = 1;
    return status;
}

NTSTATUS ChangeConnectedSourceLines(Cable* cable, DriverParams* driver, ULONG mask,
                                    RestartTopologyInterfaceRoutine restartInterface) {
    PAGED_CODE();
    if (AdapterHasStreams(cable)) return STATUS_CONNECTION_IN_USE;
    CableParams params = CableParamsOf(cable);
    NTSTATUS status = SetConnectedSourceLines(&params, mask);
    if (!NT_SUCCESS(status)) return status;
    // The mask is in force in the topology miniport before the save, whatever the save's outcome.
    cable->topology->connectedSourceLinesMask = params.connectedSourceLinesMask;
    status = SaveCableParam(cable->index, kConnectedSourceLinesValue, mask);
    // The restart runs even after a failed save; only its failure raises the flag, and its status
    // is never returned.
    if (!NT_SUCCESS(restartInterface(cable))) driver->restartRequired = 1;
    return status;
}

// The port class library's creation calls: PcNewServiceGroup (and, with the ports, PcNewPort).
#include "platform/port_stream.h"
#include "platform/portcls.h"
#include "platform/verifier.h"

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::VerifierFailure("PcNewServiceGroup called at IRQL %u", (unsigned)KeGetCurrentIrql());
    if (OutServiceGroup == nullptr) {
        sim::VerifierFailure("PcNewServiceGroup called without an out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    // An aggregated group is legal on the target, but nothing here needs one and the stand-in
    // does not build it: say so rather than hand out a group that ignores its outer object.
    if (OuterUnknown != nullptr) {
        sim::VerifierFailure("PcNewServiceGroup with an outer unknown: the stand-in does not aggregate service groups");
        *OutServiceGroup = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = sim::ServiceGroup::Create();
    return STATUS_SUCCESS;
}

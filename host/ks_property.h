// Kernel-streaming property requests as bytes, and what one gave back, however it was sent (the
// simulated I/O manager, or DeviceIoControl on Windows): both command-line builds compile this.
#pragma once

#include <vector>

#include "platform/ks.h"
#include "platform/nt_types.h"

namespace host {

// Its status, the bytes the driver reported (the answer's size, or the size a size query asks
// for), and the value buffer as the driver left it.
struct PropertyResult {
    NTSTATUS status;
    ULONG bytes;
    std::vector<UCHAR> value;
};

// The bytes of a property request: a KSPROPERTY, or with a node a KSNODEPROPERTY with
// KSPROPERTY_TYPE_TOPOLOGY, then the instance.
std::vector<UCHAR> PropertyRequest(const GUID& set, ULONG id, ULONG verb, const std::vector<UCHAR>& instance,
                                   ULONG node = (ULONG)-1);

}  // namespace host

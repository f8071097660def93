// What a kernel-streaming property request gave back, however it was sent (the simulated I/O
// manager, or DeviceIoControl on Windows).
#pragma once

#include <vector>

#include "platform/nt_types.h"

namespace host {

// Its status, the bytes the driver reported (the answer's size, or the size a size query asks
// for), and the value buffer as the driver left it.
struct PropertyResult {
    NTSTATUS status;
    ULONG bytes;
    std::vector<UCHAR> value;
};

}  // namespace host

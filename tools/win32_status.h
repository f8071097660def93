// The driver's status codes as the Windows program sees them: the I/O manager hands a request's
// NTSTATUS to DeviceIoControl's caller as a Win32 error, translated by the system's public
// table. This maps the errors back, for the statuses this driver and the port class library
// complete requests with, so that both programs name a failure the same way.
#pragma once

#include "platform/ntstatus.h"

namespace tools {

// The NTSTATUS behind a Win32 error (0: STATUS_SUCCESS). Where the system's table sends several
// statuses to one error, the one this driver uses. An error without a status here comes back as
// the facility-7 code the native headers define for a wrapped Win32 error (0xC007xxxx), which
// StatusName shows as "Win32 error N".
NTSTATUS StatusFromWin32Error(ULONG error);

// The Win32 error inside a facility-7 code, or 0 when `status` is not one.
ULONG Win32ErrorInStatus(NTSTATUS status);

}  // namespace tools

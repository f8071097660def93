// Completion of the requests the driver answers itself.
#pragma once

#include "platform/io_manager.h"

// Sets the request's status and information and completes it, with the sound priority boost
// unless the request was cancelled. IRQL <= DISPATCH_LEVEL.
VOID CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information);

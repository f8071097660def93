// The fallback bus interface: what the adapter device answers to a bus interface query that no
// device below it supports, so that the wave port can still get a DMA adapter for its channel.
#pragma once

#include "platform/io_manager.h"

// Answers and completes an IRP_MN_QUERY_INTERFACE for GUID_BUS_INTERFACE_STANDARD that the
// lower devices refused, with no priority boost, and returns its status:
// - STATUS_INVALID_PARAMETER, with nothing written, when the caller's Size or Version is too
//   small for the interface or it gave no buffer;
// - STATUS_INSUFFICIENT_RESOURCES when the interface context cannot be allocated;
// - STATUS_SUCCESS with the caller's buffer filled and one interface reference taken for the
//   caller, who drops it with InterfaceDereference.
// PASSIVE_LEVEL.
NTSTATUS AnswerBusInterfaceQuery(PIRP irp);

// The number of map registers the fallback GetDmaAdapter reports for a transfer of at most
// maximumLength bytes (never 0).
ULONG FallbackMapRegisters(ULONG maximumLength);

// What the port class library's adapter side offers the ports: which devices it made, and the
// master DMA channel a WavePci port obtains through its device's stack.
#pragma once

#include "platform/io_manager.h"
#include "platform/sim_port.h"

namespace sim::port_detail {

// The physical device under `device` when PcAddAdapterDevice made it; nullptr for any other
// device (or none).
PDEVICE_OBJECT AdapterPhysicalDevice(PDEVICE_OBJECT device);

// A master DMA channel the way the system hands out a DMA adapter: an IRP_MN_QUERY_INTERFACE
// for the standard bus interface sent to the top of the physical device's stack (so every
// driver on it may answer first), then the interface's GetDmaAdapter with a description of the
// request. The channel holds the interface reference and the adapter and gives both back when
// its last reference goes. Any failure on the way is STATUS_INSUFFICIENT_RESOURCES, with
// nothing held. PASSIVE_LEVEL.
NTSTATUS NewStackDmaChannel(PDEVICE_OBJECT physicalDevice, const DmaChannelRequest& request,
                            PDMACHANNEL* channel);

// Sends `irp` to `target` with the next stack location as the caller filled it, a completion
// routine there that hands the request back, and waits until it is back; returns the status it
// was completed with. The request is then the caller's again, to complete or to free. Power
// requests travel with PoCallDriver. PASSIVE_LEVEL.
NTSTATUS CallAndWait(PDEVICE_OBJECT target, PIRP irp);
// The same for a request the caller received: its own stack location is copied to the next one
// first, and it goes to the device below.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

}  // namespace sim::port_detail

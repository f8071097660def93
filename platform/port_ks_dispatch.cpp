// Kernel-streaming requests on a port class device. Until handles are served, every such
// request is refused.
#include "platform/port_ks_dispatch.h"

namespace sim::port_detail {

NTSTATUS DispatchKsRequest(PDEVICE_OBJECT, PIRP irp, SubdeviceLookup) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace sim::port_detail

// How the port class library's dispatch reaches the kernel-streaming objects behind its
// subdevices: filter and pin handles, and the requests sent on them.
#pragma once

#include "platform/io_manager.h"
#include "platform/portcls.h"

namespace sim::port_detail {

// The initialised port registered under `name` (nameChars 16-bit characters, not terminated)
// on the functional device `device`, or nullptr when there is none.
using SubdeviceLookup = PPORT (*)(PDEVICE_OBJECT device, const WCHAR* name, ULONG nameChars);

// IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP and IRP_MJ_DEVICE_CONTROL on a port class
// device: filter opens (file name a backslash and a subdevice name), pin opens (on a filter
// handle), closes, cleanups and the kernel-streaming device-control requests on those handles.
// Completes the request, or marks it pending and completes it later, and returns its status.
NTSTATUS DispatchKsRequest(PDEVICE_OBJECT device, PIRP irp, SubdeviceLookup lookup);

}  // namespace sim::port_detail

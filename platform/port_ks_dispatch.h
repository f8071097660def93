// How the port class library's dispatch reaches the kernel-streaming objects behind its
// subdevices: filter and pin handles, and the requests sent on them.
#pragma once

#include "platform/io_manager.h"
#include "platform/portcls.h"

namespace sim {
class Filter;
class Pin;
}  // namespace sim

namespace sim::port_detail {

// The initialised port registered under `name` (nameChars 16-bit characters, not terminated)
// on the functional device `device`, or nullptr when there is none.
using SubdeviceLookup = PPORT (*)(PDEVICE_OBJECT device, const WCHAR* name, ULONG nameChars);

// IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP and IRP_MJ_DEVICE_CONTROL on a port class
// device: filter opens (file name a backslash and a subdevice name), pin opens (on a filter
// handle), closes, cleanups and the kernel-streaming device-control requests on those handles.
// Completes the request, or marks it pending and completes it later, and returns its status.
//
// Creation: "\<name>" with no related file opens a filter on the port `lookup` finds
// (STATUS_OBJECT_NAME_NOT_FOUND when none); on a filter handle, the pin-create name (the pin
// class text, a backslash, a KSPIN_CONNECT, the KSDATAFORMAT and nothing after it) creates a
// pin: a name too short for its records or with bytes after the format is refused with
// STATUS_INVALID_BUFFER_SIZE, a pin id out of range with STATUS_INVALID_PARAMETER, an interface
// or medium the pin does not offer with STATUS_NO_MATCH, then the port's own checks.
// Device control: IOCTL_KS_PROPERTY to the filter or pin (on a pin the connection state, data
// format and allocator framing, and the audio position, are the port's own), and one
// KSSTREAM_HEADER per IOCTL_KS_WRITE_STREAM (render pins) or IOCTL_KS_READ_STREAM (capture
// pins), pending until the pin's port stream gives the buffer back; a cancelled buffer's
// request completes with STATUS_CANCELLED. Cleanup of a pin handle cancels its requests still
// in flight.
NTSTATUS DispatchKsRequest(PDEVICE_OBJECT device, PIRP irp, SubdeviceLookup lookup);

// The filter or pin behind a handle this dispatch opened (a pin handle's filter is its
// filter's); nullptr for any other file. For tests and the host, which look at the port's side
// (mapping cuts, instance counts) of what a client opened.
Filter* FilterOfHandle(PFILE_OBJECT file);
Pin* PinOfHandle(PFILE_OBJECT file);

}  // namespace sim::port_detail

// The control channel: the control application's handles on the adapter device and the
// device-control requests that read and change the cables' settings.
#pragma once

#include "platform/io_manager.h"

// At driver entry, before any request can arrive: the client list and its mutex. They live
// with the driver, not with one adapter, so that a handle opened before a restart of the
// device is still recognised when it closes. Until the channel is started (and after it is
// stopped) no request is the channel's. PASSIVE_LEVEL.
VOID ControlChannelStart();
// At unload, after every handle on the device closed. A client still listed then belongs to a
// handle whose close never came; its record is freed with the channel. PASSIVE_LEVEL.
VOID ControlChannelStop();

// IRP_MJ_CREATE: a control open (the file name is a backslash and the control open name,
// compared case-sensitively) is taken and completed here, and its status returned:
// STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when no client record can be had. Anything
// else, or any open while the device has no adapter, answers STATUS_MORE_PROCESSING_REQUIRED:
// the request is not ours and is left uncompleted for the port class library. PASSIVE_LEVEL.
NTSTATUS ControlChannelOpen(PIRP irp);

// IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL: a request on a control handle is
// handled and completed here, and its status returned; any other handle's answers
// STATUS_MORE_PROCESSING_REQUIRED and is left uncompleted. A close forgets the handle, a
// cleanup leaves it until its close.
//
// Device-control requests on all handles run one at a time, under the channel's mutex, which
// comes first in the lock order (before any cable mutex). Requests that change a setting
// (IOCTL_CABLE_SET_*) need a handle opened with write access, else STATUS_ACCESS_DENIED;
// reading requests need none. Nothing is read from the system buffer beyond the input length
// and nothing written beyond the output length. While the device has no adapter the driver
// information is still answered (no stream open), a new cable count is stored as on an idle
// device, and every per-cable request finds no cable. PASSIVE_LEVEL.
NTSTATUS ControlChannelLookup(PIRP irp);

// Whoever replaces or removes the device's adapter (a start after a stop, the teardown at
// unload) sets g_driver.adapter between these two calls: the hold waits for a request in
// progress to finish, and every request after the release sees the new value, so no control
// request is still working on cables that are going. It takes the channel's mutex, so the
// caller holds no cable mutex. Nothing when the channel is not started. PASSIVE_LEVEL.
VOID ControlChannelHoldRequests();
VOID ControlChannelReleaseRequests();

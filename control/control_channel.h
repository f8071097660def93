// The control channel: the control application's handles on the adapter device and the
// device-control requests that read and change the cables' settings.
#pragma once

#include "platform/io_manager.h"

// At driver entry, before any request can arrive: the client list and its mutex. They live
// with the driver, not with one adapter, so that a handle opened before a restart of the
// device is still recognised when it closes. PASSIVE_LEVEL.
VOID ControlChannelStart();
// At unload, after every handle on the device closed. PASSIVE_LEVEL.
VOID ControlChannelStop();

// IRP_MJ_CREATE: a control open (the file name is a backslash and the control open name) is
// taken and completed here, and its status returned. Anything else, or any open while the
// device has no adapter, answers STATUS_MORE_PROCESSING_REQUIRED: the request is not ours.
// PASSIVE_LEVEL.
NTSTATUS ControlChannelOpen(PIRP irp);
// IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL: a request on a control handle is
// handled and completed here, and its status returned; any other handle's answers
// STATUS_MORE_PROCESSING_REQUIRED. PASSIVE_LEVEL.
NTSTATUS ControlChannelLookup(PIRP irp);

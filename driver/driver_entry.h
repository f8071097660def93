// The driver's entry point, its unload routine and the dispatch overrides it puts in front of
// the port class library's.
#pragma once

#include "platform/io_manager.h"

// The image entry point, called by the system once per load at PASSIVE_LEVEL. Starts the
// registry store with the service key path, the support library and the control channel, reads
// the cable count, lets the port class library set up the driver object and then installs the
// driver's own create, close, cleanup, device-control and plug-and-play entries and its unload.
// A second call while the driver is loaded answers STATUS_IMAGE_ALREADY_LOADED and changes
// nothing. A failing entry leaves nothing behind.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// For the simulated machine and the tests only, never for driver code: the system gives a
// driver image fresh globals at every load, but one host process loads the driver many times.
// Puts the driver's module state and the support library back as a fresh image has them.
// Only while the driver is not loaded.
VOID DriverResetForImageLoad();

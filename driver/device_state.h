// The driver's module-level state: one instance per driver load, shared by the entry point,
// the adapter device and the control channel.
#pragma once

#include "config/parameters.h"
#include "platform/io_manager.h"

class Adapter;

// Plain data whose only initialisers are the parameters' defaults, so that the one instance is
// constant-initialised (the kernel runs no static constructors); the entry point sets what
// needs more.
struct DriverState {
    // Set when the device starts, cleared when the cables and the adapter are torn down (at
    // unload, or before a later start builds new ones). Counted. The dispatch overrides reach
    // the adapter through it; null means no adapter, and requests then belong to the port
    // class library.
    Adapter* adapter;
    // Saved by AddDevice: the device whose audio interfaces are enumerated.
    PDEVICE_OBJECT physicalDevice;
    // The control interface's symbolic link, filled by IoRegisterDeviceInterface; zero length
    // and null buffer until then, freed at unload.
    UNICODE_STRING controlInterfaceLink;
    // Set once AddDevice succeeded: the driver serves one device.
    BOOLEAN deviceAdded;
    // Successful opens less successful closes of any handle on the device. Interlocked.
    LONG volatile openHandleCount;
    // The cable count in effect since the driver loaded, and the restart flag.
    DriverParams params;
};

extern DriverState g_driver;

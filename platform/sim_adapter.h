// Controls of the port class library's adapter side for tests, tools and the host: the device
// PcAddAdapterDevice made on a physical device, its subdevices in registration order with their
// interface links, the physical connections between them, and its power registration.
#pragma once

#include <string>
#include <vector>

#include "platform/io_manager.h"
#include "platform/portcls.h"

namespace sim {

// One subdevice as PcRegisterSubdevice registered it.
struct RegisteredSubdevice {
    std::u16string name;  // the reference string
    PPORT port;           // not counted for the caller: valid while the subdevice is registered
    // The KSCATEGORY_AUDIO interface link, which ends in "\" + name.
    std::u16string link;
    // Every interface the subdevice has, KSCATEGORY_AUDIO's first, then the filter's own
    // categories in descriptor order.
    std::vector<GUID> categories;
    std::vector<std::u16string> links;
};

// One PcRegisterPhysicalConnection, by subdevice name.
struct PhysicalConnection {
    std::u16string fromName;
    ULONG fromPin;
    std::u16string toName;
    ULONG toPin;
};

// The functional device PcAddAdapterDevice made on `physicalDevice`, or nullptr.
PDEVICE_OBJECT AdapterDeviceOf(PDEVICE_OBJECT physicalDevice);
// True when `device` is a functional device the library made and has not deleted.
bool IsAdapterDevice(PDEVICE_OBJECT device);

// The following take a device the library made; anything else is a verifier failure and
// answers empty.

// Subdevices in the order they were registered (a stop forgets them all).
std::vector<RegisteredSubdevice> Subdevices(PDEVICE_OBJECT adapterDevice);
// Physical connections in the order they were registered.
std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT adapterDevice);
// The unknown registered with PcRegisterAdapterPowerManagement (its IAdapterPowerManagement
// interface, not counted for the caller), or nullptr.
PUNKNOWN AdapterPowerUnknown(PDEVICE_OBJECT adapterDevice);
// The device power state the library last told the adapter (PowerDeviceD0 after a start).
DEVICE_POWER_STATE AdapterDevicePowerState(PDEVICE_OBJECT adapterDevice);
// True between a start the adapter's StartDevice accepted and the next stop or removal.
bool AdapterDeviceStarted(PDEVICE_OBJECT adapterDevice);
// Times StartDevice was called on the device.
ULONG StartDeviceCalls(PDEVICE_OBJECT adapterDevice);
// MaxObjects as PcAddAdapterDevice got it.
ULONG AdapterMaxObjects(PDEVICE_OBJECT adapterDevice);
// The device the functional device is attached to (the next one down its stack).
PDEVICE_OBJECT AdapterLowerDevice(PDEVICE_OBJECT adapterDevice);
// The port registered under `name` (compared without regard to case, as a filter open
// compares it), or nullptr; not counted for the caller. The same look-up the library hands the
// kernel-streaming dispatch.
PPORT FindSubdevice(PDEVICE_OBJECT adapterDevice, const std::u16string& name);

}  // namespace sim

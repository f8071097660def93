// The adapter device: adding the driver's one device, starting it (the Adapter, its cables and
// their subdevices), tearing the cables down, and the device's plug-and-play override.
#pragma once

#include "platform/io_manager.h"

class Adapter;

// Given to PcInitializeAdapterDriver by the entry point. The driver serves one device: a second
// one is refused with STATUS_DEVICE_ALREADY_ATTACHED. Registers the control interface
// (disabled) and makes the port class device with room for two subdevices a cable.
// PASSIVE_LEVEL.
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

// Given to PcAddAdapterDevice; the port class library calls it for every start of the device.
// Lets go of the cables and adapter of an earlier start, builds a new Adapter and its cables,
// then enables the control interface. PASSIVE_LEVEL.
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// Removes every cable from the head of the list (creation order), destroys and frees it.
// Passive level, while no control request can run (a failed start, a new start, unload).
VOID DestroyAllCables(Adapter* adapter);

// Lets go of the device's current adapter, if any: its cables, then the module's reference.
// Passive level, at unload or before a new start.
VOID ReleaseCurrentAdapter();

// The IRP_MJ_PNP entry of the driver object: a bus interface query nobody below the device
// answers gets the fallback interface; a query the lower devices answered is completed with
// their status; every other request goes to PcDispatchIrp. PASSIVE_LEVEL.
NTSTATUS NTAPI PnpDispatch(PDEVICE_OBJECT deviceObject, PIRP irp);

// Driver entry, unload, common clean-up and the request routing between the port class library
// and the driver's own control channel.
#include "driver/driver_entry.h"

#include "config/parameters.h"
#include "config/registry_store.h"
#include "control/control_channel.h"
#include "driver/adapter_device.h"
#include "driver/device_state.h"
#include "support/library.h"

namespace {

// Module state of one load, beside g_driver. Written only by entry and unload, which the
// system runs alone.
struct EntryState {
    // The port class library's unload, as PcInitializeAdapterDriver installed it; the driver's
    // own unload calls it first.
    PDRIVER_UNLOAD portUnload;
    // Set once an entry succeeded, until unload: a second entry is refused meanwhile.
    BOOLEAN loaded;
    BOOLEAN channelStarted;
};
EntryState entry;

// Undoes whatever entry set up, in reverse, and tolerates what it never got to: no adapter, an
// empty link, a channel or store never started.
VOID CommonCleanup() {
    PAGED_CODE();
    ReleaseCurrentAdapter();
    if (g_driver.controlInterfaceLink.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&g_driver.controlInterfaceLink, FALSE);  // it may never have been enabled
        RtlFreeUnicodeString(&g_driver.controlInterfaceLink);
        g_driver.controlInterfaceLink.Length = 0;
        g_driver.controlInterfaceLink.MaximumLength = 0;
        g_driver.controlInterfaceLink.Buffer = nullptr;
    }
    if (entry.channelStarted) {
        ControlChannelStop();
        entry.channelStarted = FALSE;
    }
    RegistryStoreStop();
    LibraryExit();
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT driverObject) {
    PAGED_CODE();
    // The library first: it removes its device and subdevices, and with them the ports'
    // references to the miniports and the adapter, before the driver drops its own.
    if (entry.portUnload != nullptr) entry.portUnload(driverObject);
    CommonCleanup();
    entry.portUnload = nullptr;
    entry.loaded = FALSE;
}

// IRP_MJ_CREATE: a control open, else the library's (a filter or pin). Counts successful opens.
NTSTATUS NTAPI CreateDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PAGED_CODE();
    // Without an adapter (before the first start, or after a start that could not make one)
    // there is nothing for a control client to talk to: the open is the library's to refuse.
    NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
    if (g_driver.adapter != nullptr) status = ControlChannelOpen(irp);
    if (status == STATUS_MORE_PROCESSING_REQUIRED) status = PcDispatchIrp(deviceObject, irp);
    if (status == STATUS_SUCCESS) InterlockedIncrement(&g_driver.openHandleCount);
    return status;
}

// IRP_MJ_CLOSE: the control channel knows its own handles, whatever became of the adapter;
// every other handle is the library's. Counts successful closes.
NTSTATUS NTAPI CloseDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PAGED_CODE();
    NTSTATUS status = ControlChannelLookup(irp);
    if (status == STATUS_MORE_PROCESSING_REQUIRED) status = PcDispatchIrp(deviceObject, irp);
    if (status == STATUS_SUCCESS) InterlockedDecrement(&g_driver.openHandleCount);
    return status;
}

// IRP_MJ_CLEANUP and IRP_MJ_DEVICE_CONTROL: routed as a close is, without counting.
NTSTATUS NTAPI CleanupAndControlDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PAGED_CODE();
    NTSTATUS status = ControlChannelLookup(irp);
    if (status == STATUS_MORE_PROCESSING_REQUIRED) status = PcDispatchIrp(deviceObject, irp);
    return status;
}

// Entry's failure path: everything undone, the status handed back.
NTSTATUS FailEntry(NTSTATUS status) {
    CommonCleanup();
    return status;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    PAGED_CODE();
    // Checked before anything is touched: the loaded driver's Parameters path and cable count
    // stay as they are.
    if (entry.loaded || g_driver.adapter != nullptr) return STATUS_IMAGE_ALREADY_LOADED;

    // The service key path followed by \Parameters, from the counted path (it need not be
    // terminated). A path that does not fit is refused, never cut: a cut path names another key.
    NTSTATUS status = RegistryStoreStart(registryPath);
    if (!NT_SUCCESS(status)) return FailEntry(status);
    if (!LibraryStart()) return FailEntry(STATUS_UNSUCCESSFUL);

    g_driver.controlInterfaceLink.Length = 0;
    g_driver.controlInterfaceLink.MaximumLength = 0;
    g_driver.controlInterfaceLink.Buffer = nullptr;
    ControlChannelStart();
    entry.channelStarted = TRUE;

    status = LoadDriverParams(&g_driver.params);
    // No stored count, or one too long to be a count at all: one cable, as for a count out of
    // range. A malformed setting must not keep the driver from loading; a registry that cannot
    // be read at all still does.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_BUFFER_OVERFLOW) status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return FailEntry(status);

    status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) return FailEntry(status);

    entry.portUnload = driverObject->DriverUnload;
    driverObject->MajorFunction[IRP_MJ_CREATE] = CreateDispatch;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = CloseDispatch;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = CleanupAndControlDispatch;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = CleanupAndControlDispatch;
    driverObject->MajorFunction[IRP_MJ_PNP] = PnpDispatch;
    driverObject->DriverUnload = DriverUnload;
    entry.loaded = TRUE;
    return status;
}

VOID DriverResetForImageLoad() {
    g_driver = DriverState();
    entry = EntryState();
    RegistryStoreStop();
    LibraryResetForImageLoad();
}

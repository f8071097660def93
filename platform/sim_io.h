// Controls of the I/O manager and plug-and-play stand-in for tests and the host: a bus device
// to put an adapter's device on, requests built as the system builds them, and what the device
// interfaces and the bus saw.
#pragma once

#include <string>
#include <vector>

#include "platform/io_manager.h"

namespace sim {

// ---- Driver objects -----------------------------------------------------------------------

// A driver object as the system hands it to DriverEntry: every dispatch entry set to a routine
// that completes the request with STATUS_INVALID_DEVICE_REQUEST, and a driver extension.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name);
// The driver's devices must all be deleted first.
void DeleteDriverObject(PDRIVER_OBJECT driver);

// ---- The bus device -----------------------------------------------------------------------

struct BusOptions {
    // Instance path of the physical device, the first part of every interface link under it.
    std::u16string instance = u"ROOT#MEDIA#0000";
    // TRUE: IRP_MN_QUERY_INTERFACE for GUID_BUS_INTERFACE_STANDARD is answered; FALSE: refused
    // with STATUS_NOT_SUPPORTED.
    bool answerBusInterface = true;
};

// A physical device object owned by a bus driver of the stand-in. It completes the plug-and-play
// and power requests that reach it, records them, and lives until DeleteBusDevice.
PDEVICE_OBJECT CreateBusDevice(const BusOptions& options = BusOptions());
// Nothing may still be attached to it.
void DeleteBusDevice(PDEVICE_OBJECT bus);
void SetBusAnswersInterface(PDEVICE_OBJECT bus, bool answer);

struct BusRequest {
    UCHAR major;
    UCHAR minor;
    NTSTATUS status;  // what the bus completed it with
};
// Requests that reached the bus device, in order.
std::vector<BusRequest> BusRequests(PDEVICE_OBJECT bus);
// References on the bus interface the bus handed out and nobody has dropped yet.
LONG BusInterfaceReferences(PDEVICE_OBJECT bus);
// DMA adapters the bus handed out and nobody has put back yet.
ULONG LiveDmaAdapters(PDEVICE_OBJECT bus);
// Descriptions GetDmaAdapter was asked for, in order.
std::vector<DEVICE_DESCRIPTION> DmaAdapterRequests(PDEVICE_OBJECT bus);
// Sets the map register count GetDmaAdapter hands out (default: MaximumLength / 4096 + 1).
void SetBusMapRegisters(PDEVICE_OBJECT bus, ULONG count);

// ---- Requests as the system builds them ---------------------------------------------------

// Sends a request down the stack whose top is `device`, as the I/O manager does: a fresh IRP
// with the stack's depth, one stack location filled by `fill`, and the verifier's checks on the
// answer. Returns the dispatch's status; `ioStatus` gets the completed status and information.
// The request must complete before the call returns (the simulated system waits for nothing).
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor, IO_STATUS_BLOCK* ioStatus = nullptr);
NTSTATUS SendQueryInterface(PDEVICE_OBJECT device, const GUID& type, USHORT size, USHORT version,
                            PINTERFACE iface, IO_STATUS_BLOCK* ioStatus = nullptr);
NTSTATUS SendSetPower(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state,
                      IO_STATUS_BLOCK* ioStatus = nullptr);

// Opens `fileName` (the part of the path after the device's name) on the stack whose top is
// `device` with `desiredAccess`: a file object with that name and the read and write access
// the access grants, and an IRP_MJ_CREATE carrying the desired access. On failure the file
// object is gone and *file is null.
NTSTATUS OpenFile(PDEVICE_OBJECT device, const std::u16string& fileName, ACCESS_MASK desiredAccess,
                  PFILE_OBJECT* file);
// IRP_MJ_CLEANUP then IRP_MJ_CLOSE, then the file object is freed.
void CloseFile(PFILE_OBJECT file);
// A METHOD_BUFFERED device-control request: the system buffer holds max(inLength, outLength)
// bytes, starts with the input, and the driver's Information bytes of it are copied to `out`
// (more than outLength is a verifier failure). Returns the completed status.
NTSTATUS DeviceIoControl(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                         ULONG outLength, ULONG_PTR* information = nullptr);

// ---- Completion records -------------------------------------------------------------------

struct Completion {
    NTSTATUS status;
    CHAR boost;
};
// Every IofCompleteRequest that reached the top of its stack, in order; ClearCompletions forgets them.
std::vector<Completion> Completions();
void ClearCompletions();

// ---- Device interfaces --------------------------------------------------------------------

struct DeviceInterface {
    GUID classGuid;
    std::u16string referenceString;
    std::u16string link;
    bool enabled;
    PDEVICE_OBJECT physicalDevice;
};
std::vector<DeviceInterface> DeviceInterfaces();
// Links still enabled, one a line; empty when none is.
std::string EnabledInterfaceReport();
// Every change IoSetDeviceInterfaceState made (enable or disable that succeeded), in order,
// since the last ResetDeviceInterfaces.
struct InterfaceStateChange {
    std::u16string link;
    bool enabled;
};
std::vector<InterfaceStateChange> InterfaceStateChanges();
// Forgets every registration (a machine is switched off).
void ResetDeviceInterfaces();

}  // namespace sim

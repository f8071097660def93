// Controls of the I/O manager and plug-and-play stand-in for tests and the host: a bus device
// to put an adapter's device on, requests built as the system builds them, and what the device
// interfaces and the bus saw.
#pragma once

#include <string>
#include <vector>

#include "platform/io_manager.h"

namespace sim {

// Object, reference and interface names compare as the system compares them: without regard
// to the case of their letters.
bool SameNameIgnoringCase(const std::u16string& a, const std::u16string& b);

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
// IRP_MN_QUERY_CAPABILITIES with the record the caller prepared (see DEVICE_CAPABILITIES).
NTSTATUS SendQueryCapabilities(PDEVICE_OBJECT device, PDEVICE_CAPABILITIES capabilities,
                               IO_STATUS_BLOCK* ioStatus = nullptr);
// A record as the system prepares it before the query.
DEVICE_CAPABILITIES PreparedCapabilities();

// Opens `fileName` (the part of the path after the device's name) on the stack whose top is
// `device` with `desiredAccess`: a file object with that name and the read and write access
// the access grants, and an IRP_MJ_CREATE carrying the desired access. On failure the file
// object is gone and *file is null.
NTSTATUS OpenFile(PDEVICE_OBJECT device, const std::u16string& fileName, ACCESS_MASK desiredAccess,
                  PFILE_OBJECT* file);
// Opens a name relative to an open file, as a create with a root directory handle does: the
// new file object's RelatedFileObject is `related` and the request goes to related's device.
// `name` is nameBytes bytes taken as they are (a pin-create name carries binary records after
// its text); a length that is odd or does not fit a name's 16-bit byte count is refused with
// STATUS_OBJECT_NAME_INVALID before any driver sees it. The new file holds a reference on
// `related` until it is closed.
NTSTATUS OpenRelatedFile(PFILE_OBJECT related, const void* name, ULONG nameBytes, ACCESS_MASK desiredAccess,
                         PFILE_OBJECT* file);
// The handle is closed: IRP_MJ_CLEANUP at once. IRP_MJ_CLOSE follows, and the file object is
// freed, once nothing refers to the file any more: no request on it is still in flight and no
// file opened relative to it is still open (the object manager's references).
void CloseFile(PFILE_OBJECT file);
// A METHOD_BUFFERED device-control request: the system buffer holds max(inLength, outLength)
// bytes, starts with the input, and the driver's Information bytes of it are copied to `out`
// (more than outLength is a verifier failure). Returns the completed status.
NTSTATUS DeviceIoControl(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                         ULONG outLength, ULONG_PTR* information = nullptr);

// A METHOD_NEITHER device-control request, as a user-mode caller's DeviceIoControl sends it:
// `in` is the stack location's Type3InputBuffer and `out` the IRP's UserBuffer, both the
// caller's own memory, which the driver reads and writes in place. A code whose required access
// the handle was not granted is refused with STATUS_ACCESS_DENIED before the driver sees it.
// The request must complete before the call returns (a verifier failure otherwise).
// *information is the driver's Information as it is (nothing is copied, so a size query's
// answer may exceed outLength).
NTSTATUS DeviceIoControlNeither(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                                ULONG outLength, ULONG_PTR* information = nullptr);

// An overlapped request: sent, then polled or waited for, as overlapped I/O works. The
// caller's buffers must stay valid until it is done. It holds a reference on its file.
struct IoRequest;
// Sends a METHOD_NEITHER device-control request (as DeviceIoControlNeither) and returns at
// once with the dispatch's status, which is STATUS_PENDING when the driver completes it later.
// *request is null only when no request was sent (no IRP, or the access check refused it: the
// returned status says which).
NTSTATUS SendDeviceIoControl(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                             ULONG outLength, IoRequest** request);
struct IoResult {
    bool done;
    NTSTATUS status;        // STATUS_PENDING until done
    ULONG_PTR information;  // 0 until done
};
IoResult RequestResult(const IoRequest* request);
// Waits until the request is done. Only a machine on the real clock completes requests on its
// own threads: on the virtual clock nothing moves while this thread waits, so waiting for a
// request that is not done is a verifier failure (and the result is the pending one).
IoResult WaitForRequest(IoRequest* request);
// Lets go of a done request; one still pending is a verifier failure and is left in place.
void ReleaseRequest(IoRequest* request);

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

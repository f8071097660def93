// The I/O manager and plug-and-play stand-in: device stacks, IRPs and their completion under the
// verifier's eye, file objects, buffered device control, device interfaces and a bus device.
#include "platform/io_manager.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/sim_clock.h"
#include "platform/sim_io.h"
#include "platform/verifier.h"

namespace {

// Pool tag for every allocation in this file, its four characters packed with the first in the low
// byte.
constexpr ULONG kIoTag = 'I' | ('o' << 8) | (' ' << 16) | (' ' << 24);

// Reports a call above the IRQL the routine allows; false then, and the routine goes no further.
bool CheckIrql(KIRQL highest, const char* routine) {
    // IRQLs compare numerically, so any level at or below the allowed one passes: with highest
    // DISPATCH_LEVEL, a PASSIVE_LEVEL caller passes and a higher one is reported.
    if (KeGetCurrentIrql() <= highest) return true;
    sim::VerifierFailure("%s called at IRQL %d (at most %d)", routine, (int)KeGetCurrentIrql(), (int)highest);
    return false;
}

// What the verifier knows of each IRP the system allocated.
struct IrpState {
    // Raised before the walk up the stack, so IofCallDriver can compare it before and after
    // dispatch to tell whether the routine completed the request.
    ULONG completions = 0;  // IofCompleteRequest calls so far
    // Set only once a walk passes the top location with no routine returning
    // STATUS_MORE_PROCESSING_REQUIRED; Send, RequestResult and WaitForRequest read it as answered.
    bool done = false;      // a completion reached the top of the stack
};

// Guards the IRP map, the completion log, the interface lists and the file reference map; it is
// never held while a dispatch or completion routine runs, because those reach IofCompleteRequest
// or IofCallDriver, which take it again.
std::mutex ioMutex;
// Signalled whenever a request reaches the top of its stack, for those waiting on one.
std::condition_variable requestDone;
// An entry lives from IoAllocateIrp to IoFreeIrp, so a missing entry means the IRP was not
// allocated here or is already freed.
std::map<PIRP, IrpState> irps;
// Each request that passed the top of its stack, with its final status and the boost given, in
// completion order.
std::vector<sim::Completion> completions;
// Registered interfaces in registration order, one entry per link name compared ignoring case.
std::vector<sim::DeviceInterface> interfaces;
// Each successful enable or disable, in order.
std::vector<sim::InterfaceStateChange> interfaceChanges;

// Caller must hold ioMutex; the pointer stays valid until IoFreeIrp erases the entry.
IrpState* FindIrp(PIRP irp) {
    auto it = irps.find(irp);
    return it == irps.end() ? nullptr : &it->second;
}

// ---- The bus ------------------------------------------------------------------------------

struct BusState {
    // answerBusInterface can be changed later through SetBusAnswersInterface; instance starts
    // every interface link registered on this bus.
    sim::BusOptions options;
    // One entry per PnP or power request the bus completed, with the status it completed with.
    std::vector<sim::BusRequest> requests;
    // Each description passed to GetDmaAdapter, refused versions included.
    std::vector<DEVICE_DESCRIPTION> dmaRequests;
    // One reference is taken by each successful query-interface answer and more through
    // InterfaceReference; DeleteBusDevice expects zero.
    LONG references = 0;
    // Adapters handed out and not yet put back.
    ULONG liveAdapters = 0;
    ULONG mapRegisters = 0;  // 0: derived from the maximum length
};

// The DMA_ADAPTER comes first, so the adapter pointer handed out is also the SimAdapter pointer
// PutAdapter casts back to reach its bus.
struct SimAdapter {
    DMA_ADAPTER adapter;
    BusState* bus;
};

// Declared ahead because BusOf compares against it before the bus dispatch routines it installs
// are defined.
PDRIVER_OBJECT BusDriver();

// The driver object tells bus devices apart: null or any other device gives nullptr. A bus
// device's extension holds only the state pointer CreateBusDevice stored there.
BusState* BusOf(PDEVICE_OBJECT device) {
    if (!device || device->DriverObject != BusDriver()) return nullptr;
    return *static_cast<BusState**>(device->DeviceExtension);
}

// Default for every major function a driver leaves unset; it completes the request itself, so
// IofCallDriver sees a completed request whose status matches the one returned.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Handed out as InterfaceReference; the context is the BusState the interface was filled in with.
void BusReference(PVOID context) { InterlockedIncrement(&static_cast<BusState*>(context)->references); }
void BusDereference(PVOID context) {
    if (InterlockedDecrement(&static_cast<BusState*>(context)->references) < 0)
        sim::VerifierFailure("bus interface dereferenced more often than referenced");
}

VOID PutAdapter(PDMA_ADAPTER adapter) {
    // The IRQL result is not acted on: the count is lowered and the adapter freed at any level.
    CheckIrql(PASSIVE_LEVEL, "PutDmaAdapter");
    SimAdapter* sa = reinterpret_cast<SimAdapter*>(adapter);
    --sa->bus->liveAdapters;
    ExFreePool(sa);
}
// The common buffer is plain pool memory and its logical address is its pointer value; a zero
// length gives no block and a zero address.
PVOID AllocateCommon(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN) {
    CheckIrql(PASSIVE_LEVEL, "AllocateCommonBuffer");
    PVOID block = length ? ExAllocatePoolWithTag(NonPagedPool, length, kIoTag) : nullptr;
    logical->QuadPart = block ? (LONGLONG)(ULONG_PTR)block : 0;
    return block;
}
// Only the virtual address is used; length and logical address are ignored.
VOID FreeCommon(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN) {
    CheckIrql(PASSIVE_LEVEL, "FreeCommonBuffer");
    ExFreePool(virtualAddress);
}
// Any alignment is accepted and there is no transfer counter to read.
ULONG DmaAlignment(PDMA_ADAPTER) { return 1; }
ULONG DmaCounter(PDMA_ADAPTER) { return 0; }

// Size, put-adapter, common-buffer allocate and free, alignment and counter are filled; the
// channel, map-register, transfer and scatter/gather slots are null.
DMA_OPERATIONS dmaOperations = {sizeof(DMA_OPERATIONS), PutAdapter, AllocateCommon, FreeCommon, nullptr, nullptr,
                                nullptr, nullptr, nullptr, DmaAlignment, DmaCounter, nullptr, nullptr};

// The description is recorded before it is judged, so refused requests show in DmaAdapterRequests
// too; versions above 2 get no adapter.
PDMA_ADAPTER BusGetDmaAdapter(PVOID context, PDEVICE_DESCRIPTION description, PULONG mapRegisters) {
    CheckIrql(PASSIVE_LEVEL, "GetDmaAdapter");
    BusState* bus = static_cast<BusState*>(context);
    bus->dmaRequests.push_back(*description);
    if (description->Version > DEVICE_DESCRIPTION_VERSION2) return nullptr;
    SimAdapter* sa = static_cast<SimAdapter*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SimAdapter), kIoTag));
    if (!sa) return nullptr;
    sa->adapter.Version = 1;
    sa->adapter.Size = sizeof(DMA_ADAPTER);
    sa->adapter.DmaOperations = &dmaOperations;
    sa->bus = bus;
    ++bus->liveAdapters;
    *mapRegisters = bus->mapRegisters ? bus->mapRegisters : description->MaximumLength / 4096 + 1;
    return &sa->adapter;
}

// Starts from the status already in the IRP, so minor functions not handled below complete
// unchanged. Each request is logged and completed here; none goes lower.
NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
    BusState* bus = BusOf(device);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (sl->MinorFunction) {
    // The state-change requests succeed with nothing for the bus to do.
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        // A bus device with nothing to power: working in D0, D3 in every sleeping state, no
        // wake. A record the system did not prepare is refused.
        if (PDEVICE_CAPABILITIES caps = sl->Parameters.DeviceCapabilities.Capabilities;
            caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            for (INT s = PowerSystemUnspecified; s < PowerSystemMaximum; ++s)
                caps->DeviceState[s] = s == PowerSystemUnspecified ? PowerDeviceUnspecified
                                       : s == PowerSystemWorking   ? PowerDeviceD0
                                                                   : PowerDeviceD3;
            caps->SystemWake = PowerSystemUnspecified;
            caps->DeviceWake = PowerDeviceUnspecified;
            caps->SurpriseRemovalOK = 1;
            status = STATUS_SUCCESS;
        }
        break;
    // A query for any other interface type keeps the incoming status, which Send sets to
    // STATUS_NOT_SUPPORTED.
    case IRP_MN_QUERY_INTERFACE:
        if (sl->Parameters.QueryInterface.InterfaceType &&
            IsEqualGUIDAligned(*sl->Parameters.QueryInterface.InterfaceType, GUID_BUS_INTERFACE_STANDARD)) {
            // Read at each query, so SetBusAnswersInterface takes effect even after drivers are
            // stacked on the bus.
            if (!bus->options.answerBusInterface) {
                status = STATUS_NOT_SUPPORTED;
            } else if (sl->Parameters.QueryInterface.Size < sizeof(BUS_INTERFACE_STANDARD) ||
                       sl->Parameters.QueryInterface.Version < 1 || !sl->Parameters.QueryInterface.Interface) {
                // The caller's buffer must hold the whole standard interface and ask for version 1
                // or later; a larger size is accepted, but only the standard part is written.
                status = STATUS_INVALID_PARAMETER;
            } else {
                PBUS_INTERFACE_STANDARD bi = reinterpret_cast<PBUS_INTERFACE_STANDARD>(sl->Parameters.QueryInterface.Interface);
                bi->Size = sizeof(BUS_INTERFACE_STANDARD);
                bi->Version = 1;
                bi->Context = bus;
                bi->InterfaceReference = BusReference;
                bi->InterfaceDereference = BusDereference;
                // Address translation and configuration-space access are not offered; DMA adapters
                // are.
                bi->TranslateBusAddress = nullptr;
                bi->GetDmaAdapter = BusGetDmaAdapter;
                bi->SetBusData = nullptr;
                bi->GetBusData = nullptr;
                BusReference(bus);  // the caller's reference, dropped through InterfaceDereference
                status = STATUS_SUCCESS;
            }
        }
        break;
    default:
        break;
    }
    // The log entry holds the status the request is completed with.
    irp->IoStatus.Status = status;
    bus->requests.push_back({IRP_MJ_PNP, sl->MinorFunction, status});
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Set and query power succeed; any other power minor keeps its incoming status. Like PnP, the
// request is logged and completed here.
NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp) {
    BusState* bus = BusOf(device);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER) status = STATUS_SUCCESS;
    irp->IoStatus.Status = status;
    bus->requests.push_back({IRP_MJ_POWER, sl->MinorFunction, status});
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Built on first use through a function-local static, whose initialization C++ runs once even
// across threads.
PDRIVER_OBJECT BusDriver() {
    // Lives as long as the process: bus devices come and go, their driver stays loaded.
    static PDRIVER_OBJECT driver = [] {
        PDRIVER_OBJECT d = new DRIVER_OBJECT{};
        d->DriverExtension = new DRIVER_EXTENSION{};
        d->DriverExtension->DriverObject = d;
        // Defaults first, so only PnP and power reach the bus routines.
        for (PDRIVER_DISPATCH& f : d->MajorFunction) f = InvalidRequest;
        d->MajorFunction[IRP_MJ_PNP] = BusPnp;
        d->MajorFunction[IRP_MJ_POWER] = BusPower;
        return d;
    }();
    return driver;
}

// Formats the GUID in braced registry form with lowercase hex; Data1 0x1234 gives a first group of
// 00001234. The text is ASCII, so widening each char is enough.
std::u16string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

// Length counts bytes and the buffer need not be terminated, so Length/2 characters are taken; a
// null string or buffer gives an empty result.
std::u16string FromUnicode(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return std::u16string();
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}


}  // namespace

// ---- Stack locations ----------------------------------------------------------------------

VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
    // Moves back up one location, so the next IofCallDriver, which steps down one, hands the lower
    // driver this same location and its parameters.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

VOID IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies function codes, flags and parameters up to the completion routine, so the lower
    // location's routine and context are not overwritten; Control is cleared so no pending or
    // invoke flag carries down.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

// Writes to the next location, the one the lower driver receives; on the way up IofCompleteRequest
// runs it with this driver's device. Control is rebuilt, so flags set earlier are gone.
VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                            BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// IofCallDriver checks this mark when dispatch returns STATUS_PENDING, and IofCompleteRequest
// copies it into PendingReturned when it pops this location.
VOID IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }

// ---- Devices ------------------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    CheckIrql(PASSIVE_LEVEL, "IoCreateDevice");
    // The name is not recorded; devices are reached only by pointer.
    UNREFERENCED_PARAMETER(DeviceName);
    *DeviceObject = nullptr;
    // Rounded up to a multiple of 8: 12 becomes 16, 1 becomes 8, and 0 stays 0, which leaves
    // DeviceExtension null.
    SIZE_T extension = (DeviceExtensionSize + 7u) & ~(SIZE_T)7;
    // One block holds the device object, its system extension and the driver's extension, so
    // IoDeleteDevice frees all three with one ExFreePool.
    SIZE_T bytes = sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION) + extension;
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kIoTag));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, bytes);
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(block);
    device->Type = 3;
    device->Size = (USHORT)bytes;
    device->DriverObject = DriverObject;
    // DO_DEVICE_INITIALIZING stays until the driver clears it, as CreateBusDevice does.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceType = DeviceType;
    // A lone device needs one location; IoAttachDeviceToDeviceStack raises it.
    device->StackSize = 1;
    device->DeviceObjectExtension = reinterpret_cast<PDEVOBJ_EXTENSION>(block + sizeof(DEVICE_OBJECT));
    device->DeviceObjectExtension->DeviceObject = device;
    device->DeviceExtension = extension ? block + sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION) : nullptr;
    // Pushed on the front of the driver's list, which IoDeleteDevice walks to unlink it.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    CheckIrql(PASSIVE_LEVEL, "IoDeleteDevice");
    // Reported and left in place: freeing it would leave the stack pointing into freed memory.
    if (DeviceObject->AttachedDevice) {
        sim::VerifierFailure("IoDeleteDevice: device %p still has device %p attached on top", (void*)DeviceObject,
                             (void*)DeviceObject->AttachedDevice);
        return;
    }
    // IoDetachDevice clears AttachedTo on the upper device, so a device still attached below must
    // be detached before deletion too.
    if (DeviceObject->DeviceObjectExtension->AttachedTo) {
        sim::VerifierFailure("IoDeleteDevice: device %p is still attached to %p (IoDetachDevice first)",
                             (void*)DeviceObject, (void*)DeviceObject->DeviceObjectExtension->AttachedTo);
        return;
    }
    // Walks through a pointer to each link, so the match is unlinked the same way whether it is
    // first or later in the list.
    PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
    while (*link && *link != DeviceObject) link = &(*link)->NextDevice;
    if (!*link) {
        sim::VerifierFailure("IoDeleteDevice: %p is not a device of its driver (deleted twice?)", (void*)DeviceObject);
        return;
    }
    *link = DeviceObject->NextDevice;
    ExFreePool(DeviceObject);
}

// Attaches to the current top of the target's stack, not to the target itself, and returns that
// device as the one to send requests to. Stack size is one more than the top's: over a lone device
// of size 1 it becomes 2.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    CheckIrql(DISPATCH_LEVEL, "IoAttachDeviceToDeviceStack");
    // A device can sit in only one stack at a time.
    if (SourceDevice->DeviceObjectExtension->AttachedTo) {
        sim::VerifierFailure("IoAttachDeviceToDeviceStack: device %p is already attached", (void*)SourceDevice);
        return nullptr;
    }
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice) top = top->AttachedDevice;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    SourceDevice->StackSize = (CHAR)(top->StackSize + 1);
    return top;
}

// Works from the lower side: the device above loses its link down and this one its link up; stack
// sizes stay as they were.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    CheckIrql(PASSIVE_LEVEL, "IoDetachDevice");
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (!upper) {
        sim::VerifierFailure("IoDetachDevice: nothing is attached to device %p", (void*)TargetDevice);
        return;
    }
    upper->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// ---- IRPs ---------------------------------------------------------------------------------

PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota) {
    CheckIrql(DISPATCH_LEVEL, "IoAllocateIrp");
    UNREFERENCED_PARAMETER(ChargeQuota);
    if (StackSize < 1) {
        sim::VerifierFailure("IoAllocateIrp: stack size %d", (int)StackSize);
        return nullptr;
    }
    // The stack locations follow the IRP in the same block.
    SIZE_T bytes = sizeof(IRP) + (SIZE_T)StackSize * sizeof(IO_STACK_LOCATION);
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kIoTag));
    if (!block) return nullptr;
    std::memset(block, 0, bytes);
    PIRP irp = reinterpret_cast<PIRP>(block);
    irp->Type = 6;
    irp->Size = (USHORT)bytes;
    irp->StackCount = StackSize;
    // CurrentLocation starts one past the last location and the pointer one past the array. With
    // StackSize 2, the system fills location 2 through the next-location pointer, the first call
    // to the top device makes CurrentLocation 2, and the device below gets 1.
    irp->CurrentLocation = (CHAR)(StackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(block + sizeof(IRP)) + StackSize;
    std::lock_guard<std::mutex> lock(ioMutex);
    // Registered live with no completions; each later check looks up this entry.
    irps[irp] = IrpState();
    return irp;
}

VOID IoFreeIrp(PIRP Irp) {
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        // Unregistered under the lock before the memory is touched, so a second free is caught and
        // nothing is freed twice.
        if (!irps.erase(Irp)) {
            sim::VerifierFailure("IoFreeIrp: %p is not an allocated IRP (freed twice?)", (void*)Irp);
            return;
        }
    }
    ExFreePool(Irp);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    CheckIrql(DISPATCH_LEVEL, "IoCallDriver");
    // Locations count down to 1; at 1 the IRP already sits at its last location and has none for
    // another device.
    if (Irp->CurrentLocation <= 1) {
        sim::VerifierFailure("IoCallDriver: IRP %p has no stack location left for device %p", (void*)Irp,
                             (void*)DeviceObject);
        return STATUS_INVALID_PARAMETER;
    }
    Irp->CurrentLocation--;
    PIO_STACK_LOCATION sl = --Irp->Tail.Overlay.CurrentStackLocation;
    sl->DeviceObject = DeviceObject;
    UCHAR major = sl->MajorFunction;
    // Codes out of range and unset entries both count as having no routine.
    PDRIVER_DISPATCH dispatch = major <= IRP_MJ_MAXIMUM_FUNCTION ? DeviceObject->DriverObject->MajorFunction[major] : nullptr;
    if (!dispatch) {
        sim::VerifierFailure("IoCallDriver: no dispatch routine for function 0x%x of device %p", major,
                             (void*)DeviceObject);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The completion count before dispatch is the baseline for telling whether the routine
    // completed the request.
    ULONG before;
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        IrpState* state = FindIrp(Irp);
        before = state ? state->completions : 0;
    }
    // Called without the lock, so the routine can complete the request, call further down, or free
    // the IRP.
    NTSTATUS status = dispatch(DeviceObject, Irp);
    std::lock_guard<std::mutex> lock(ioMutex);
    IrpState* state = FindIrp(Irp);
    // An IRP freed during dispatch can no longer be checked; only the status comes back.
    if (!state) return status;  // freed by a completion routine of its own issuer
    // Three rules in order: a pending return needs the location marked pending, any other return
    // needs a completion during dispatch, and the returned status must match the completed one.
    if (status == STATUS_PENDING) {
        if (!(sl->Control & SL_PENDING_RETURNED))
            sim::VerifierFailure("dispatch 0x%x/0x%x of device %p returned STATUS_PENDING without IoMarkIrpPending",
                                 major, sl->MinorFunction, (void*)DeviceObject);
    } else if (state->completions == before) {
        sim::VerifierFailure("dispatch 0x%x/0x%x of device %p returned 0x%08X with the request neither completed "
                             "nor pending",
                             major, sl->MinorFunction, (void*)DeviceObject, (unsigned)status);
    } else if (Irp->IoStatus.Status != status) {
        sim::VerifierFailure("dispatch 0x%x/0x%x of device %p returned 0x%08X but completed the request with 0x%08X",
                             major, sl->MinorFunction, (void*)DeviceObject, (unsigned)status,
                             (unsigned)Irp->IoStatus.Status);
    }
    return status;
}

// Checks and counts the completion under the lock, then walks up the stack without it so
// completion routines can take it.
VOID IofCompleteRequest(PIRP Irp, CHAR PriorityBoost) {
    CheckIrql(DISPATCH_LEVEL, "IoCompleteRequest");
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        IrpState* state = FindIrp(Irp);
        if (!state) {
            sim::VerifierFailure("IoCompleteRequest: %p is not a live IRP", (void*)Irp);
            return;
        }
        // Once done, every further call is refused; a request stopped by
        // STATUS_MORE_PROCESSING_REQUIRED is not done, so the driver that took it back may
        // complete it again.
        if (state->done) {
            sim::VerifierFailure("IoCompleteRequest: IRP %p completed twice", (void*)Irp);
            return;
        }
        if (Irp->IoStatus.Status == STATUS_PENDING) sim::VerifierFailure("IoCompleteRequest: IRP %p completed with STATUS_PENDING", (void*)Irp);
        // A CurrentLocation above StackCount means no driver holds the IRP: it was never sent, or
        // was already walked to the top.
        if (Irp->CurrentLocation > Irp->StackCount)
            sim::VerifierFailure("IoCompleteRequest: IRP %p completed by its issuer", (void*)Irp);
        state->completions++;
    }
    // Up the stack: each location's completion routine was set by the driver above it and runs
    // with that driver's device; a routine that wants the IRP back stops the walk.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
        // Carries the lower driver's pending mark to the routine about to run.
        Irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
        PVOID context = sl->Context;
        UCHAR control = sl->Control;
        // Popped before the routine runs, so inside it the current location is the upper driver's
        // own and upper is that driver's device; past the top there is none, and the device is
        // null.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        bool top = Irp->CurrentLocation > Irp->StackCount;
        PDEVICE_OBJECT upper = top ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
        NTSTATUS status = Irp->IoStatus.Status;
        // A routine runs only if its flags match the outcome: one set with InvokeOnSuccess alone
        // is skipped on an error status, unless the IRP is cancelled and InvokeOnCancel is set.
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // That return leaves done false and logs nothing; the driver that took the IRP back
            // must complete it again or free it.
            if (routine(upper, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else if (Irp->PendingReturned && !top) {
            // With no routine to decide, the pending mark moves up to the upper location, so that
            // driver's own IofCallDriver check sees it.
            IoMarkIrpPending(Irp);
        }
    }
    // Marks the request done, logs its final status and boost, and wakes every waiter to recheck
    // its own request.
    std::lock_guard<std::mutex> lock(ioMutex);
    IrpState* state = FindIrp(Irp);
    if (state) state->done = true;
    completions.push_back({Irp->IoStatus.Status, PriorityBoost});
    requestDone.notify_all();
}

// Power requests take the ordinary path; no power-IRP ordering is kept, so PoStartNextPowerIrp has
// nothing to release.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }
VOID PoStartNextPowerIrp(PIRP Irp) { UNREFERENCED_PARAMETER(Irp); }

// ---- Device interfaces --------------------------------------------------------------------

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    if (!CheckIrql(PASSIVE_LEVEL, "IoRegisterDeviceInterface")) return STATUS_INVALID_DEVICE_STATE;
    BusState* bus = BusOf(PhysicalDeviceObject);
    if (!bus) return STATUS_INVALID_DEVICE_REQUEST;  // only a physical device object has interfaces
    std::u16string ref = FromUnicode(ReferenceString);
    // The reference string is appended after a backslash, so one that holds a backslash is
    // refused.
    if (ref.find(u'\\') != std::u16string::npos) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string link = u"\\??\\" + bus->options.instance + u"#" + GuidText(*InterfaceClassGuid);
    if (!ref.empty()) link += u"\\" + ref;
    // UNICODE_STRING sizes are 16-bit byte counts; with its terminator the buffer must fit in
    // 0xFFFF bytes, so links up to 32766 characters pass.
    if ((link.size() + 1) * sizeof(WCHAR) > 0xFFFF) return STATUS_NAME_TOO_LONG;
    // The caller owns this buffer, which is allocated fresh even when the link is already
    // registered.
    PWSTR buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (link.size() + 1) * sizeof(WCHAR), kIoTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = (USHORT)(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = (USHORT)((link.size() + 1) * sizeof(WCHAR));
    std::lock_guard<std::mutex> lock(ioMutex);
    // The same link again, in any case, returns success and leaves the existing entry and its
    // enabled state unchanged.
    for (const sim::DeviceInterface& i : interfaces)
        if (sim::SameNameIgnoringCase(i.link, link)) return STATUS_SUCCESS;
    // New interfaces start disabled.
    interfaces.push_back({*InterfaceClassGuid, ref, link, false, PhysicalDeviceObject});
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    if (!CheckIrql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState")) return STATUS_INVALID_DEVICE_STATE;
    std::u16string link = FromUnicode(SymbolicLinkName);
    std::lock_guard<std::mutex> lock(ioMutex);
    for (sim::DeviceInterface& i : interfaces) {
        if (!sim::SameNameIgnoringCase(i.link, link)) continue;
        // Enabling an enabled link or disabling a disabled one fails and logs nothing, so the
        // logged changes for one link alternate.
        if (Enable) {
            if (i.enabled) return STATUS_OBJECT_NAME_EXISTS;
            i.enabled = true;
        } else {
            if (!i.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
            i.enabled = false;
        }
        interfaceChanges.push_back({i.link, i.enabled});
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PZZWSTR* SymbolicLinkList) {
    if (!CheckIrql(PASSIVE_LEVEL, "IoGetDeviceInterfaces")) return STATUS_INVALID_DEVICE_STATE;
    *SymbolicLinkList = nullptr;
    std::u16string list;
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        for (const sim::DeviceInterface& i : interfaces) {
            // Filters by class, then by physical device when one is given, then by state unless
            // non-active ones are asked for.
            if (!IsEqualGUIDAligned(i.classGuid, *InterfaceClassGuid)) continue;
            if (PhysicalDeviceObject && i.physicalDevice != PhysicalDeviceObject) continue;
            if (!i.enabled && !(Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE)) continue;
            // Each link ends in its own terminator and the list in one more: links A and B give A,
            // NUL, B, NUL, NUL.
            list += i.link;
            list += u'\0';
        }
    }
    list += u'\0';
    if (list.size() == 1) list += u'\0';  // an empty list is two terminators as well
    // The caller owns the buffer.
    PWSTR buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, list.size() * sizeof(WCHAR), kIoTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

// ---- Controls -----------------------------------------------------------------------------

namespace sim {

PDRIVER_OBJECT CreateDriverObject(const std::u16string& name) {
    // One block holds the object, its extension and the terminated name, so DeleteDriverObject
    // frees them together.
    SIZE_T bytes = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + (name.size() + 1) * sizeof(WCHAR);
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kIoTag));
    if (!block) return nullptr;
    std::memset(block, 0, bytes);
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(block);
    driver->Type = 4;
    driver->Size = (SHORT)sizeof(DRIVER_OBJECT);
    driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(block + sizeof(DRIVER_OBJECT));
    driver->DriverExtension->DriverObject = driver;
    PWSTR text = reinterpret_cast<PWSTR>(block + sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION));
    std::memcpy(text, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    driver->DriverName.Buffer = text;
    driver->DriverName.Length = (USHORT)(name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = (USHORT)((name.size() + 1) * sizeof(WCHAR));
    // Each major function rejects requests until the driver's entry routine installs its own.
    for (PDRIVER_DISPATCH& f : driver->MajorFunction) f = InvalidRequest;
    return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver) {
    // Devices still present are reported; the driver is freed all the same.
    if (driver->DeviceObject)
        VerifierFailure("driver object %p deleted with device %p still present", (void*)driver, (void*)driver->DeviceObject);
    ExFreePool(driver);
}

PDEVICE_OBJECT CreateBusDevice(const BusOptions& options) {
    PDEVICE_OBJECT device = nullptr;
    // The extension holds just the BusState pointer BusOf reads.
    if (!NT_SUCCESS(IoCreateDevice(BusDriver(), sizeof(BusState*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
        return nullptr;
    *static_cast<BusState**>(device->DeviceExtension) = new BusState{options, {}, {}, 0, 0, 0};
    // Cleared so the bus can be stacked on at once.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

void DeleteBusDevice(PDEVICE_OBJECT bus) {
    BusState* state = BusOf(bus);
    // Each interface reference and each adapter should have been given back before the bus goes.
    if (state->references != 0)
        VerifierFailure("bus device deleted with %d bus interface references not dropped", (int)state->references);
    if (state->liveAdapters != 0)
        VerifierFailure("bus device deleted with %u DMA adapters not put back", state->liveAdapters);
    delete state;
    IoDeleteDevice(bus);
}

void SetBusAnswersInterface(PDEVICE_OBJECT bus, bool answer) { BusOf(bus)->options.answerBusInterface = answer; }
std::vector<BusRequest> BusRequests(PDEVICE_OBJECT bus) { return BusOf(bus)->requests; }
LONG BusInterfaceReferences(PDEVICE_OBJECT bus) { return BusOf(bus)->references; }
ULONG LiveDmaAdapters(PDEVICE_OBJECT bus) { return BusOf(bus)->liveAdapters; }
std::vector<DEVICE_DESCRIPTION> DmaAdapterRequests(PDEVICE_OBJECT bus) { return BusOf(bus)->dmaRequests; }
void SetBusMapRegisters(PDEVICE_OBJECT bus, ULONG count) { BusOf(bus)->mapRegisters = count; }

namespace {

// The system's side of one request: an IRP as deep as the stack, the first location filled by
// the caller, sent to the top, and answered before the call returns.
template <typename Fill>
NTSTATUS Send(PDEVICE_OBJECT device, NTSTATUS initialStatus, IO_STATUS_BLOCK* ioStatus, Fill fill) {
    // The request goes to the top of the device's stack, with one location for each device in it.
    PDEVICE_OBJECT top = device;
    while (top->AttachedDevice) top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = initialStatus;
    // The next location is the one the first IofCallDriver makes current.
    fill(irp, IoGetNextIrpStackLocation(irp));
    // Kept for the report below.
    UCHAR major = IoGetNextIrpStackLocation(irp)->MajorFunction;
    NTSTATUS status = IofCallDriver(top, irp);
    bool done;
    {
        std::lock_guard<std::mutex> lock(ioMutex);
        IrpState* state = FindIrp(irp);
        done = state && state->done;
    }
    // A request still pending is reported; the status copied out is whatever the IRP holds at this
    // point.
    if (!done) VerifierFailure("request 0x%x was not completed by the time the system needed its answer", major);
    if (ioStatus) *ioStatus = irp->IoStatus;
    IoFreeIrp(irp);
    // Returns the dispatch status; the completed status and information go out through ioStatus.
    return status;
}

}  // namespace

NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minor, IO_STATUS_BLOCK* ioStatus) {
    // PnP requests start as STATUS_NOT_SUPPORTED, so a stack where no driver handles the minor
    // function answers that.
    return Send(device, STATUS_NOT_SUPPORTED, ioStatus, [&](PIRP, PIO_STACK_LOCATION sl) {
        sl->MajorFunction = IRP_MJ_PNP;
        sl->MinorFunction = minor;
    });
}

NTSTATUS SendQueryInterface(PDEVICE_OBJECT device, const GUID& type, USHORT size, USHORT version, PINTERFACE iface,
                            IO_STATUS_BLOCK* ioStatus) {
    return Send(device, STATUS_NOT_SUPPORTED, ioStatus, [&](PIRP, PIO_STACK_LOCATION sl) {
        sl->MajorFunction = IRP_MJ_PNP;
        sl->MinorFunction = IRP_MN_QUERY_INTERFACE;
        sl->Parameters.QueryInterface.InterfaceType = &type;
        sl->Parameters.QueryInterface.Size = size;
        sl->Parameters.QueryInterface.Version = version;
        sl->Parameters.QueryInterface.Interface = iface;
    });
}

NTSTATUS SendQueryCapabilities(PDEVICE_OBJECT device, PDEVICE_CAPABILITIES capabilities, IO_STATUS_BLOCK* ioStatus) {
    return Send(device, STATUS_NOT_SUPPORTED, ioStatus, [&](PIRP, PIO_STACK_LOCATION sl) {
        sl->MajorFunction = IRP_MJ_PNP;
        sl->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        sl->Parameters.DeviceCapabilities.Capabilities = capabilities;
    });
}

// Zeroed, with the size and version the bus checks, and Address and UINumber set to all ones.
DEVICE_CAPABILITIES PreparedCapabilities() {
    DEVICE_CAPABILITIES caps;
    std::memset(&caps, 0, sizeof caps);
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    return caps;
}

NTSTATUS SendSetPower(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state, IO_STATUS_BLOCK* ioStatus) {
    return Send(device, STATUS_NOT_SUPPORTED, ioStatus, [&](PIRP, PIO_STACK_LOCATION sl) {
        sl->MajorFunction = IRP_MJ_POWER;
        sl->MinorFunction = IRP_MN_SET_POWER;
        sl->Parameters.Power.Type = type;
        sl->Parameters.Power.State = state;
    });
}

namespace {

// The object manager's references on the open files: the handle, each request in flight on the
// file, each file opened relative to it. A file that has none left is closed.
std::map<PFILE_OBJECT, LONG> fileReferences;

// An absent entry is created at zero, so the first reference makes it 1.
void ReferenceFile(PFILE_OBJECT file) {
    std::lock_guard<std::mutex> lock(ioMutex);
    ++fileReferences[file];
}

// At zero the entry goes, the device gets IRP_MJ_CLOSE, the object is freed, and the loop drops
// the reference it held on its related file. With B opened relative to A, A has 2; closing A's
// handle leaves 1, and closing B then closes A too.
void DereferenceFile(PFILE_OBJECT file) {
    while (file != nullptr) {
        {
            std::lock_guard<std::mutex> lock(ioMutex);
            auto found = fileReferences.find(file);
            if (found == fileReferences.end()) {
                VerifierFailure("file object %p dereferenced more often than referenced", (void*)file);
                return;
            }
            if (--found->second > 0) return;
            fileReferences.erase(found);
        }
        // Sent without the lock, since Send and the driver's dispatch take it again.
        Send(file->DeviceObject, STATUS_SUCCESS, nullptr, [&](PIRP, PIO_STACK_LOCATION sl) {
            sl->MajorFunction = IRP_MJ_CLOSE;
            sl->FileObject = file;
        });
        // Read before the object is freed.
        PFILE_OBJECT related = file->RelatedFileObject;
        ExFreePool(file);
        file = related;
    }
}

// A file object as the I/O manager builds one for a create: `nameBytes` bytes of name, with a
// terminator after them for the readers that expect one.
PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, const void* name, ULONG nameBytes, ACCESS_MASK desiredAccess) {
    // The name follows the object in one block; two extra bytes, zeroed by the memset, terminate
    // it.
    SIZE_T bytes = sizeof(FILE_OBJECT) + nameBytes + sizeof(WCHAR);
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kIoTag));
    if (!block) return nullptr;
    std::memset(block, 0, bytes);
    PFILE_OBJECT fo = reinterpret_cast<PFILE_OBJECT>(block);
    fo->Type = 5;
    fo->Size = (SHORT)sizeof(FILE_OBJECT);
    fo->DeviceObject = device;
    // Generic rights count as well as specific ones: GENERIC_ALL grants both read and write.
    fo->ReadAccess = (desiredAccess & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
    fo->WriteAccess = (desiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    PWSTR text = reinterpret_cast<PWSTR>(block + sizeof(FILE_OBJECT));
    if (nameBytes) std::memcpy(text, name, nameBytes);
    fo->FileName.Buffer = text;
    fo->FileName.Length = (USHORT)nameBytes;
    fo->FileName.MaximumLength = (USHORT)(nameBytes + sizeof(WCHAR));
    return fo;
}

// The create request for a new file object; on success the handle's reference is taken.
NTSTATUS SendCreate(PFILE_OBJECT fo, ACCESS_MASK desiredAccess, PFILE_OBJECT* file) {
    IO_SECURITY_CONTEXT security = {};
    security.DesiredAccess = desiredAccess;
    IO_STATUS_BLOCK io = {};
    Send(fo->DeviceObject, STATUS_SUCCESS, &io, [&](PIRP, PIO_STACK_LOCATION sl) {
        sl->MajorFunction = IRP_MJ_CREATE;
        sl->Parameters.Create.SecurityContext = &security;
        sl->FileObject = fo;
    });
    // A failed create frees the object without a close, since it holds no reference yet.
    if (!NT_SUCCESS(io.Status)) {
        ExFreePool(fo);
        return io.Status;
    }
    // The handle's reference; the related file gets one too, held until this file closes.
    ReferenceFile(fo);
    if (fo->RelatedFileObject) ReferenceFile(fo->RelatedFileObject);
    *file = fo;
    return io.Status;
}

// The access a device-control code requires, checked against what the handle was granted.
bool AccessGranted(PFILE_OBJECT file, ULONG code) {
    // Bits 14-15 of a control code are its required access: code 0x0022C004 gives (0x0022C004 >>
    // 14) & 3 = 3, needing both read and write, while FILE_ANY_ACCESS needs neither.
    ULONG access = (code >> 14) & 3;
    if ((access & FILE_READ_ACCESS) && !file->ReadAccess) return false;
    if ((access & FILE_WRITE_ACCESS) && !file->WriteAccess) return false;
    return true;
}

}  // namespace

NTSTATUS OpenFile(PDEVICE_OBJECT device, const std::u16string& fileName, ACCESS_MASK desiredAccess,
                  PFILE_OBJECT* file) {
    *file = nullptr;
    PFILE_OBJECT fo = NewFileObject(device, fileName.data(), (ULONG)(fileName.size() * sizeof(WCHAR)), desiredAccess);
    if (!fo) return STATUS_INSUFFICIENT_RESOURCES;
    return SendCreate(fo, desiredAccess, file);
}

NTSTATUS OpenRelatedFile(PFILE_OBJECT related, const void* name, ULONG nameBytes, ACCESS_MASK desiredAccess,
                         PFILE_OBJECT* file) {
    *file = nullptr;
    if (related == nullptr) {
        VerifierFailure("OpenRelatedFile without a related file");
        return STATUS_INVALID_HANDLE;
    }
    // Names are UTF-16 byte counts: an odd length, or one above 0xFFFE, the largest even USHORT,
    // is refused.
    if ((nameBytes & 1) != 0 || nameBytes > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
    PFILE_OBJECT fo = NewFileObject(related->DeviceObject, name, nameBytes, desiredAccess);
    if (!fo) return STATUS_INSUFFICIENT_RESOURCES;
    // Set before the create, so the driver sees the relation in its create request.
    fo->RelatedFileObject = related;
    return SendCreate(fo, desiredAccess, file);
}

void CloseFile(PFILE_OBJECT file) {
    // Cleanup goes out now for the handle; the close waits until DereferenceFile drops the last
    // reference, which requests still in flight may delay.
    Send(file->DeviceObject, STATUS_SUCCESS, nullptr, [&](PIRP, PIO_STACK_LOCATION sl) {
        sl->MajorFunction = IRP_MJ_CLEANUP;
        sl->FileObject = file;
    });
    DereferenceFile(file);
}

// Handle for a METHOD_NEITHER request that may still be in flight; the caller owns it until
// ReleaseRequest.
struct IoRequest {
    PIRP irp;
    // Holds a reference taken at send time and dropped at release.
    PFILE_OBJECT file;
    ULONG code;
    ULONG outLength;
};

// Unlike Send, returns right after dispatch without needing completion; callers follow with
// RequestResult or WaitForRequest, then ReleaseRequest.
NTSTATUS SendDeviceIoControl(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                             ULONG outLength, IoRequest** request) {
    *request = nullptr;
    if (METHOD_FROM_CTL_CODE(code) != METHOD_NEITHER) {
        VerifierFailure("SendDeviceIoControl: code 0x%08X is not METHOD_NEITHER", code);
        return STATUS_INVALID_PARAMETER;
    }
    if (!AccessGranted(file, code)) return STATUS_ACCESS_DENIED;
    PDEVICE_OBJECT top = file->DeviceObject;
    while (top->AttachedDevice) top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The caller's pointers reach the driver untouched, the output as UserBuffer and the input as
    // Type3InputBuffer, and the request is marked as coming from user mode.
    irp->UserBuffer = out;
    irp->RequestorMode = UserMode;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    sl->FileObject = file;
    sl->Parameters.DeviceIoControl.IoControlCode = code;
    sl->Parameters.DeviceIoControl.InputBufferLength = inLength;
    sl->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    sl->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
    // This reference keeps the file open even if its handle is closed while the request is in
    // flight.
    ReferenceFile(file);
    *request = new IoRequest{irp, file, code, outLength};
    return IofCallDriver(top, irp);
}

IoResult RequestResult(const IoRequest* request) {
    std::lock_guard<std::mutex> lock(ioMutex);
    IrpState* state = FindIrp(request->irp);
    // Not done yet reads as STATUS_PENDING with no information.
    if (!state || !state->done) return IoResult{false, STATUS_PENDING, 0};
    return IoResult{true, request->irp->IoStatus.Status, request->irp->IoStatus.Information};
}

IoResult WaitForRequest(IoRequest* request) {
    // On the virtual clock the wait does not block: the current result comes back, and an
    // unfinished one is reported.
    if (IsVirtualClock()) {
        IoResult result = RequestResult(request);
        if (!result.done)
            VerifierFailure("waiting for request 0x%08X on the virtual clock, where nothing completes it meanwhile",
                            request->code);
        return result;
    }
    std::unique_lock<std::mutex> lock(ioMutex);
    // Each completion wakes all waiters; each rechecks its own IRP under the lock.
    requestDone.wait(lock, [&] {
        IrpState* state = FindIrp(request->irp);
        return state && state->done;
    });
    return IoResult{true, request->irp->IoStatus.Status, request->irp->IoStatus.Information};
}

void ReleaseRequest(IoRequest* request) {
    IoResult result = RequestResult(request);
    // A pending request keeps its IRP and file reference, so the driver still holding it does not
    // touch freed memory.
    if (!result.done) {
        VerifierFailure("request 0x%08X released while still pending", request->code);
        return;
    }
    PFILE_OBJECT file = request->file;
    IoFreeIrp(request->irp);
    delete request;
    // The file goes last, since dropping it may send the close through the stack.
    DereferenceFile(file);
}

NTSTATUS DeviceIoControlNeither(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out,
                                ULONG outLength, ULONG_PTR* information) {
    if (information) *information = 0;
    IoRequest* request = nullptr;
    NTSTATUS status = SendDeviceIoControl(file, code, in, inLength, out, outLength, &request);
    // A failure before sending leaves request null and returns at once.
    if (!request) return status;
    IoResult result = RequestResult(request);
    if (!result.done) {
        VerifierFailure("request 0x%08X was not completed by the time the caller needed its answer", code);
        return STATUS_PENDING;  // left in flight: releasing it now would free an IRP the driver holds
    }
    // Nothing is copied for METHOD_NEITHER, so Information goes to the caller as it is: a size
    // query answers the size it needs, which is more than the buffer it sent.
    if (information) *information = result.information;
    ReleaseRequest(request);
    return result.status;
}

NTSTATUS DeviceIoControl(PFILE_OBJECT file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                         ULONG_PTR* information) {
    if (information) *information = 0;
    if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED) {
        VerifierFailure("DeviceIoControl: code 0x%08X is not METHOD_BUFFERED", code);
        return STATUS_INVALID_PARAMETER;
    }
    // One system buffer serves both ways, sized to the larger length: in 16 and out 64 gives 64
    // bytes, the first 16 copied in and the other 48 zeroed.
    ULONG size = std::max(inLength, outLength);
    PVOID buffer = nullptr;
    if (size) {
        buffer = ExAllocatePoolWithTag(NonPagedPool, size, kIoTag);
        if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
        if (inLength) std::memcpy(buffer, in, inLength);
        if (size > inLength) std::memset(static_cast<PUCHAR>(buffer) + inLength, 0, size - inLength);
    }
    IO_STATUS_BLOCK io = {};
    // Sent to the file's device and answered synchronously through Send.
    Send(file->DeviceObject, STATUS_SUCCESS, &io, [&](PIRP irp, PIO_STACK_LOCATION sl) {
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->Flags = 0;
        sl->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        sl->FileObject = file;
        sl->Parameters.DeviceIoControl.IoControlCode = code;
        sl->Parameters.DeviceIoControl.InputBufferLength = inLength;
        sl->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    });
    ULONG_PTR copied = io.Information;
    // Information above the output length is reported and clamped, so the copy never overruns the
    // caller's buffer.
    if (copied > outLength) {
        VerifierFailure("DeviceIoControl: code 0x%08X reported %lu bytes for a %u-byte output buffer", code,
                        (unsigned long)copied, outLength);
        copied = outLength;
    }
    // A status whose top two bits are both set is an error and copies nothing back; success,
    // informational and warning statuses copy the reported bytes.
    if (((ULONG)io.Status >> 30) != 3 && copied) std::memcpy(out, buffer, copied);
    if (information) *information = copied;
    if (buffer) ExFreePool(buffer);
    return io.Status;
}

std::vector<Completion> Completions() {
    std::lock_guard<std::mutex> lock(ioMutex);
    return completions;
}
void ClearCompletions() {
    std::lock_guard<std::mutex> lock(ioMutex);
    completions.clear();
}

std::vector<DeviceInterface> DeviceInterfaces() {
    std::lock_guard<std::mutex> lock(ioMutex);
    return interfaces;
}

// One line per enabled link in registration order; non-ASCII characters become '?'.
std::string EnabledInterfaceReport() {
    std::lock_guard<std::mutex> lock(ioMutex);
    std::string report;
    for (const DeviceInterface& i : interfaces)
        if (i.enabled) {
            for (char16_t c : i.link) report += c < 0x80 ? (char)c : '?';
            report += '\n';
        }
    return report;
}

std::vector<InterfaceStateChange> InterfaceStateChanges() {
    std::lock_guard<std::mutex> lock(ioMutex);
    return interfaceChanges;
}

void ResetDeviceInterfaces() {
    std::lock_guard<std::mutex> lock(ioMutex);
    // Clears registrations and the change log together; IRPs, completions and file references are
    // left alone.
    interfaces.clear();
    interfaceChanges.clear();
}

// Lengths must agree and only ASCII letters fold: a-z match A-Z, and any other character must
// match exactly.
bool SameNameIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = (char16_t)(x - 32);
        if (y >= u'a' && y <= u'z') y = (char16_t)(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace sim

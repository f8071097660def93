// The fallback bus interface and the DMA adapter it hands out. The device owns no hardware and
// moves no data by DMA; the adapter only has to satisfy a port that insists on a channel, so
// every operation succeeds at once without touching memory it was not given.
#include "driver/bus_interface.h"

#include "platform/dma_transfer.h"
#include "support/pool.h"

namespace {

// The interface's context: the references its holders took. Freed at the last dereference, so
// it outlives the query that made it for as long as the port keeps the interface.
struct BusInterfaceContext {
    LONG volatile references;
};

VOID ReferenceInterface(PVOID context) { InterlockedIncrement(&static_cast<BusInterfaceContext*>(context)->references); }

VOID DereferenceInterface(PVOID context) {
    BusInterfaceContext* c = static_cast<BusInterfaceContext*>(context);
    if (InterlockedDecrement(&c->references) == 0) PoolFree(c);
}

BOOLEAN TranslateBusAddress(PVOID, PHYSICAL_ADDRESS, ULONG, PULONG, PPHYSICAL_ADDRESS) { return FALSE; }

ULONG NoBusData(PVOID, ULONG, PVOID, ULONG, ULONG) { return 0; }

// ---- The DMA adapter's operations ----

VOID PutDmaAdapter(PDMA_ADAPTER adapter) { PoolFree(adapter); }

// No common buffer: the wave streams work on the mappings the port lends them.
PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN) {
    logicalAddress->QuadPart = 0;
    return nullptr;
}

VOID FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID, BOOLEAN) {}

// The channel is granted at once; map register base 1 is any non-null value the caller hands
// back to the other calls unread.
NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG, PDRIVER_CONTROL executionRoutine,
                                PVOID context) {
    executionRoutine(device, device->CurrentIrp, reinterpret_cast<PVOID>(1), context);
    return STATUS_SUCCESS;
}

BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PVOID, PVOID, PVOID, ULONG, BOOLEAN) { return TRUE; }
VOID FreeAdapterChannel(PDMA_ADAPTER) {}
VOID FreeMapRegisters(PDMA_ADAPTER, PVOID, ULONG) {}

PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER, PVOID, PVOID, PVOID, PULONG, BOOLEAN) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 1;
    return address;
}

ULONG GetDmaAlignment(PDMA_ADAPTER) { return 4; }
ULONG ReadDmaCounter(PDMA_ADAPTER) { return 0; }

// A list of one element {address 1, length 1}, handed to the caller's routine at once; the
// caller gives it back through PutScatterGatherList.
NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT device, PVOID, PVOID, ULONG,
                              PDRIVER_LIST_CONTROL executionRoutine, PVOID context, BOOLEAN) {
    PSCATTER_GATHER_LIST list = static_cast<PSCATTER_GATHER_LIST>(PoolAlloc(sizeof(SCATTER_GATHER_LIST), 0));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    list->NumberOfElements = 1;
    list->Reserved = 0;
    list->Elements[0].Address.QuadPart = 1;
    list->Elements[0].Length = 1;
    list->Elements[0].Reserved = 0;
    executionRoutine(device, device->CurrentIrp, list, context);
    return STATUS_SUCCESS;
}

VOID PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST list, BOOLEAN) { PoolFree(list); }

// The untyped slots of the record take the typed routines through a data pointer, as the
// record's declaration asks; each is called back through its own type (platform/dma_transfer.h).
template <typename Routine>
PVOID Slot(Routine routine) {
    return reinterpret_cast<PVOID>(routine);
}

// One table for every adapter handed out, never changed after its first use. Built on first
// use rather than as an initialised global: a kernel image runs no initialisers.
DMA_OPERATIONS dmaOperations;
LONG volatile dmaOperationsFilled;

PDMA_OPERATIONS DmaOperations() {
    // Every caller writes the same values, so a second filler racing the first does no harm.
    if (ReadNoFence(&dmaOperationsFilled) == 0) {
        dmaOperations.Size = sizeof(DMA_OPERATIONS);
        dmaOperations.PutDmaAdapter = PutDmaAdapter;
        dmaOperations.AllocateCommonBuffer = AllocateCommonBuffer;
        dmaOperations.FreeCommonBuffer = FreeCommonBuffer;
        dmaOperations.AllocateAdapterChannel = Slot<PALLOCATE_ADAPTER_CHANNEL>(AllocateAdapterChannel);
        dmaOperations.FlushAdapterBuffers = Slot<PFLUSH_ADAPTER_BUFFERS>(FlushAdapterBuffers);
        dmaOperations.FreeAdapterChannel = Slot<PFREE_ADAPTER_CHANNEL>(FreeAdapterChannel);
        dmaOperations.FreeMapRegisters = Slot<PFREE_MAP_REGISTERS>(FreeMapRegisters);
        dmaOperations.MapTransfer = Slot<PMAP_TRANSFER>(MapTransfer);
        dmaOperations.GetDmaAlignment = GetDmaAlignment;
        dmaOperations.ReadDmaCounter = ReadDmaCounter;
        dmaOperations.GetScatterGatherList = Slot<PGET_SCATTER_GATHER_LIST>(GetScatterGatherList);
        dmaOperations.PutScatterGatherList = Slot<PPUT_SCATTER_GATHER_LIST>(PutScatterGatherList);
        InterlockedExchange(&dmaOperationsFilled, 1);
    }
    return &dmaOperations;
}

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(DMA_OPERATIONS) == 52, "the operations through PutScatterGatherList: 52 bytes");
#endif

// Only a bus-master scatter/gather description: the one shape of channel the wave port asks
// for, and the only one whose transfers these operations pretend to serve.
PDMA_ADAPTER GetDmaAdapter(PVOID, PDEVICE_DESCRIPTION description, PULONG numberOfMapRegisters) {
    if (description->Version != DEVICE_DESCRIPTION_VERSION && description->Version != DEVICE_DESCRIPTION_VERSION1)
        return nullptr;
    if (!description->Master || !description->ScatterGather) return nullptr;
    PDMA_ADAPTER adapter = static_cast<PDMA_ADAPTER>(PoolAlloc(sizeof(DMA_ADAPTER), 0));
    if (adapter == nullptr) return nullptr;
    adapter->Version = 1;
    adapter->Size = sizeof(DMA_ADAPTER);
    adapter->DmaOperations = DmaOperations();
    *numberOfMapRegisters = FallbackMapRegisters(description->MaximumLength);
    return adapter;
}

}  // namespace

ULONG FallbackMapRegisters(ULONG maximumLength) {
    // One register maps one page. A transfer of maximumLength bytes that starts anywhere in a
    // page touches at most the whole pages it needs plus one; a length of 0 still gets one, as
    // a caller may divide by the count.
    constexpr ULONG kPageSize = 4096;
    return maximumLength / kPageSize + (maximumLength % kPageSize != 0 ? 1 : 0) + 1;
}

NTSTATUS AnswerBusInterfaceQuery(PIRP irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PBUS_INTERFACE_STANDARD bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
    NTSTATUS status;
    // A buffer smaller than the interface, or a caller that expects an older shape of it,
    // would be written past its end or misread: nothing is written then.
    if (bus == nullptr || stack->Parameters.QueryInterface.Size < sizeof(BUS_INTERFACE_STANDARD) ||
        stack->Parameters.QueryInterface.Version < 1) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        BusInterfaceContext* context = static_cast<BusInterfaceContext*>(PoolAlloc(sizeof(BusInterfaceContext), 0));
        if (context == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            context->references = 0;
            bus->Size = sizeof(BUS_INTERFACE_STANDARD);
            bus->Version = 1;
            bus->Context = context;
            bus->InterfaceReference = ReferenceInterface;
            bus->InterfaceDereference = DereferenceInterface;
            bus->TranslateBusAddress = TranslateBusAddress;
            bus->GetDmaAdapter = GetDmaAdapter;
            bus->SetBusData = NoBusData;
            bus->GetBusData = NoBusData;
            // The caller's reference: it drops it through InterfaceDereference when done.
            bus->InterfaceReference(context);
            status = STATUS_SUCCESS;
        }
    }
    // A PnP answer: the PnP manager waits on it, no thread to hurry.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The fallback bus interface and the DMA adapter it hands out. The device owns no hardware and
// moves no data by DMA; the adapter only has to satisfy a port that insists on a channel, so
// every operation succeeds at once without touching memory it was not given.
#include "driver/bus_interface.h"

#include <cstddef>

#include "platform/dma_transfer.h"
#include "support/pool.h"

namespace {

// The interface's context: the references its holders took. Freed at the last dereference, so
// it outlives the query that made it for as long as the port keeps the interface.
struct BusInterfaceContext {
    LONG volatile references;
};

VOID NTAPI ReferenceInterface(PVOID context) { InterlockedIncrement(&static_cast<BusInterfaceContext*>(context)->references); }

VOID NTAPI DereferenceInterface(PVOID context) {
    BusInterfaceContext* c = static_cast<BusInterfaceContext*>(context);
    if (InterlockedDecrement(&c->references) == 0) PoolFree(c);
}

BOOLEAN NTAPI TranslateBusAddress(PVOID, PHYSICAL_ADDRESS, ULONG, PULONG, PPHYSICAL_ADDRESS) { return FALSE; }

ULONG NTAPI NoBusData(PVOID, ULONG, PVOID, ULONG, ULONG) { return 0; }

// ---- The DMA adapter's operations ----

VOID NTAPI PutDmaAdapter(PDMA_ADAPTER adapter) { PoolFree(adapter); }

// No common buffer: the wave streams work on the mappings the port lends them.
PVOID NTAPI AllocateCommonBuffer(PDMA_ADAPTER, ULONG, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN) {
    logicalAddress->QuadPart = 0;
    return nullptr;
}

VOID NTAPI FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID, BOOLEAN) {}

// The channel is granted at once; map register base 1 is any non-null value the caller hands
// back to the other calls unread.
NTSTATUS NTAPI AllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG, PDRIVER_CONTROL executionRoutine,
                                      PVOID context) {
    executionRoutine(device, device->CurrentIrp, reinterpret_cast<PVOID>(1), context);
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN) { return TRUE; }
VOID NTAPI FreeAdapterChannel(PDMA_ADAPTER) {}
VOID NTAPI FreeMapRegisters(PDMA_ADAPTER, PVOID, ULONG) {}

PHYSICAL_ADDRESS NTAPI MapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN) {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 1;
    return address;
}

ULONG NTAPI GetDmaAlignment(PDMA_ADAPTER) { return 4; }
ULONG NTAPI ReadDmaCounter(PDMA_ADAPTER) { return 0; }

// A list of one element {address 1, length 1}, handed to the caller's routine at once; the
// caller gives it back through PutScatterGatherList.
NTSTATUS NTAPI GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT device, PMDL, PVOID, ULONG,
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

VOID NTAPI PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST list, BOOLEAN) { PoolFree(list); }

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
        dmaOperations.AllocateAdapterChannel = AllocateAdapterChannel;
        dmaOperations.FlushAdapterBuffers = FlushAdapterBuffers;
        dmaOperations.FreeAdapterChannel = FreeAdapterChannel;
        dmaOperations.FreeMapRegisters = FreeMapRegisters;
        dmaOperations.MapTransfer = MapTransfer;
        dmaOperations.GetDmaAlignment = GetDmaAlignment;
        dmaOperations.ReadDmaCounter = ReadDmaCounter;
        dmaOperations.GetScatterGatherList = GetScatterGatherList;
        dmaOperations.PutScatterGatherList = PutScatterGatherList;
        InterlockedExchange(&dmaOperationsFilled, 1);
    }
    return &dmaOperations;
}

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(offsetof(DMA_OPERATIONS, PutScatterGatherList) == 48,
              "the operations through PutScatterGatherList: 52 bytes, whatever later ones follow");
#endif

// Only a bus-master scatter/gather description: the one shape of channel the wave port asks
// for, and the only one whose transfers these operations pretend to serve.
PDMA_ADAPTER NTAPI GetDmaAdapter(PVOID, PDEVICE_DESCRIPTION description, PULONG numberOfMapRegisters) {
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

// The master DMA channel a WavePci port on an adapter's device hands out: a DMA adapter
// obtained through the device stack's standard bus interface, wrapped as an IDmaChannel.
#include <cstring>

#include "platform/port_adapter.h"
#include "platform/verifier.h"

namespace sim {
namespace {

constexpr ULONG kPageBytes = 4096;

// Holds the bus interface reference and the adapter for as long as it lives, and the common
// buffer once one is allocated.
class StackDmaChannel final
    : public port_detail::SingleInterfaceObject<StackDmaChannel, IDmaChannel, IID_IDmaChannel> {
public:
    static constexpr const char* kObjectName = "DMA channel";

    // Takes over the interface reference and the adapter; nullptr (with both given back) when
    // the library's pool account is refused.
    static StackDmaChannel* Create(const BUS_INTERFACE_STANDARD& bus, PDMA_ADAPTER adapter, ULONG mapRegisters,
                                   ULONG maximumLength) {
        StackDmaChannel* channel = new StackDmaChannel(bus, adapter, mapRegisters, maximumLength);
        if (!channel->account_.Take("port class DMA channel")) {
            channel->Release();
            return nullptr;
        }
        return channel;
    }

    // The common buffer comes from the adapter; an adapter that has none to give fails the call.
    NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS) override {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFailure("IDmaChannel::AllocateBuffer above PASSIVE_LEVEL");
        if (buffer_ != nullptr) {
            VerifierFailure("IDmaChannel::AllocateBuffer on a channel that already has a buffer");
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (BufferSize == 0 || BufferSize > maximumLength_) return STATUS_INVALID_PARAMETER;
        PHYSICAL_ADDRESS logical = {};
        PVOID block = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, BufferSize, &logical, FALSE);
        if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        buffer_ = block;
        logical_ = logical;
        allocatedBytes_ = BufferSize;
        bufferBytes_ = BufferSize;
        return STATUS_SUCCESS;
    }
    VOID STDMETHODCALLTYPE FreeBuffer() override {
        if (buffer_ == nullptr) return;
        adapter_->DmaOperations->FreeCommonBuffer(adapter_, allocatedBytes_, logical_, buffer_, FALSE);
        buffer_ = nullptr;
        logical_.QuadPart = 0;
        allocatedBytes_ = 0;
        bufferBytes_ = 0;
    }
    // One transfer spans at most the map registers the adapter came with.
    ULONG STDMETHODCALLTYPE TransferCount() override { return mapRegisters_ * kPageBytes; }
    ULONG STDMETHODCALLTYPE MaximumBufferSize() override { return maximumLength_; }
    ULONG STDMETHODCALLTYPE AllocatedBufferSize() override { return allocatedBytes_; }
    ULONG STDMETHODCALLTYPE BufferSize() override { return bufferBytes_; }
    VOID STDMETHODCALLTYPE SetBufferSize(ULONG BufferSize) override {
        if (BufferSize > allocatedBytes_) {
            VerifierFailure("IDmaChannel::SetBufferSize(%u) beyond the %u bytes allocated", BufferSize,
                            allocatedBytes_);
            return;
        }
        bufferBytes_ = BufferSize;
    }
    PVOID STDMETHODCALLTYPE SystemAddress() override { return buffer_; }
    PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() override { return logical_; }
    PADAPTER_OBJECT STDMETHODCALLTYPE GetAdapterObject() override {
        return reinterpret_cast<PADAPTER_OBJECT>(adapter_);
    }
    VOID STDMETHODCALLTYPE CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        CheckInBuffer(Destination, ByteCount, "CopyTo");
        std::memcpy(Destination, Source, ByteCount);
    }
    VOID STDMETHODCALLTYPE CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        CheckInBuffer(Source, ByteCount, "CopyFrom");
        std::memcpy(Destination, Source, ByteCount);
    }

private:
    friend SingleInterfaceObject;
    StackDmaChannel(const BUS_INTERFACE_STANDARD& bus, PDMA_ADAPTER adapter, ULONG mapRegisters, ULONG maximumLength)
        : bus_(bus),
          adapter_(adapter),
          mapRegisters_(mapRegisters),
          maximumLength_(maximumLength),
          buffer_(nullptr),
          logical_{},
          allocatedBytes_(0),
          bufferBytes_(0) {}

    // The adapter goes back before the interface it came through.
    ~StackDmaChannel() {
        FreeBuffer();
        adapter_->DmaOperations->PutDmaAdapter(adapter_);
        bus_.InterfaceDereference(bus_.Context);
    }

    void CheckInBuffer(PVOID address, ULONG bytes, const char* call) const {
        const UCHAR* start = static_cast<const UCHAR*>(buffer_);
        const UCHAR* at = static_cast<const UCHAR*>(address);
        if (start == nullptr || at < start || at + bytes > start + allocatedBytes_)
            VerifierFailure("IDmaChannel::%s of %u bytes outside the channel's common buffer", call, bytes);
    }

    BUS_INTERFACE_STANDARD bus_;  // holds one reference on the interface
    PDMA_ADAPTER adapter_;
    ULONG mapRegisters_;
    ULONG maximumLength_;
    PVOID buffer_;
    PHYSICAL_ADDRESS logical_;
    ULONG allocatedBytes_;
    ULONG bufferBytes_;
    port_detail::PoolAccount account_;
};

// IRP_MN_QUERY_INTERFACE for the standard bus interface, sent to the top of the physical
// device's stack as the system sends it: every driver on the stack may answer before the bus.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT physicalDevice, BUS_INTERFACE_STANDARD* bus) {
    PDEVICE_OBJECT top = physicalDevice;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Plug-and-play requests start out unsupported: a driver that does not know one leaves it so.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_PNP;
    sl->MinorFunction = IRP_MN_QUERY_INTERFACE;
    sl->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
    sl->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
    sl->Parameters.QueryInterface.Version = 1;
    sl->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
    sl->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = port_detail::CallAndWait(top, irp);
    IoFreeIrp(irp);
    return status;
}

}  // namespace

NTSTATUS port_detail::NewStackDmaChannel(PDEVICE_OBJECT physicalDevice, const DmaChannelRequest& request,
                                         PDMACHANNEL* channel) {
    *channel = nullptr;
    BUS_INTERFACE_STANDARD bus;
    std::memset(&bus, 0, sizeof bus);
    NTSTATUS status = QueryBusInterface(physicalDevice, &bus);
    if (!NT_SUCCESS(status)) return STATUS_INSUFFICIENT_RESOURCES;
    if (bus.InterfaceDereference == nullptr) {
        VerifierFailure("the bus interface query succeeded without an InterfaceDereference routine");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (bus.GetDmaAdapter == nullptr) {
        bus.InterfaceDereference(bus.Context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DEVICE_DESCRIPTION description;
    std::memset(&description, 0, sizeof description);
    description.Version = DEVICE_DESCRIPTION_VERSION1;  // IgnoreCount is meaningful from version 1 on
    description.Master = TRUE;
    description.ScatterGather = request.scatterGather;
    description.Dma32BitAddresses = request.dma32BitAddresses;
    description.Dma64BitAddresses = request.dma64BitAddresses;
    description.IgnoreCount = request.ignoreCount;
    description.InterfaceType = PCIBus;
    description.DmaWidth = request.dmaWidth;
    description.DmaSpeed = request.dmaSpeed;
    description.MaximumLength = request.maximumLength;
    description.DmaPort = request.dmaPort;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, &description, &mapRegisters);
    if (adapter == nullptr) {
        bus.InterfaceDereference(bus.Context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (adapter->DmaOperations == nullptr || adapter->DmaOperations->PutDmaAdapter == nullptr) {
        VerifierFailure("GetDmaAdapter gave an adapter without operations or a PutDmaAdapter routine");
        bus.InterfaceDereference(bus.Context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    StackDmaChannel* made = StackDmaChannel::Create(bus, adapter, mapRegisters, request.maximumLength);
    if (made == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *channel = made;
    return STATUS_SUCCESS;
}

}  // namespace sim

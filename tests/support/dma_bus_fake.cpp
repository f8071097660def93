// The DMA bus fake and its channels.
#include "tests/support/dma_bus_fake.h"

#include <atomic>

#include "platform/verifier.h"

namespace testsupport {

// A reference-counted channel that starts with one reference for its creator and keeps the bus's
// live count, adding one when built and subtracting one when destroyed.
class DmaBusFake::Channel final : public IDmaChannel {
public:
    // live points at the owning bus's counter, so the bus must outlive every channel it made.
    explicit Channel(ULONG* live) : references_(1), live_(live), bufferSize_(0) { ++*live_; }

    // Returns false when the pool account cannot be taken; NewMasterDmaChannel then drops the
    // channel and reports STATUS_INSUFFICIENT_RESOURCES.
    bool Account() { return account_.Take("port class DMA channel"); }
    LONG References() const { return references_.load(); }

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override {
        if (object == nullptr) return STATUS_INVALID_PARAMETER;
        // Both accepted interfaces return this same object with one added reference; any other
        // interface nulls the out pointer.
        if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IDmaChannel)) {
            *object = static_cast<IDmaChannel*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)(references_.fetch_add(1) + 1); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = references_.fetch_sub(1) - 1;
        if (left < 0) sim::VerifierFailure("DMA channel released more often than referenced");
        // The last reference deletes the channel, which decrements the bus's live count.
        if (left == 0) delete this;
        return (ULONG)left;
    }

    // No common buffer: a driver without hardware has no use for one, and asking is a fault.
    NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override {
        sim::VerifierFailure("AllocateBuffer on a DMA channel the driver only holds");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    VOID STDMETHODCALLTYPE FreeBuffer() override {}
    ULONG STDMETHODCALLTYPE TransferCount() override { return 0; }
    ULONG STDMETHODCALLTYPE MaximumBufferSize() override { return 0; }
    ULONG STDMETHODCALLTYPE AllocatedBufferSize() override { return 0; }
    ULONG STDMETHODCALLTYPE BufferSize() override { return bufferSize_; }
    // Only stored and reported back, e.g. SetBufferSize(4096) makes BufferSize return 4096 while
    // AllocatedBufferSize stays 0.
    VOID STDMETHODCALLTYPE SetBufferSize(ULONG BufferSize) override { bufferSize_ = BufferSize; }
    PVOID STDMETHODCALLTYPE SystemAddress() override { return nullptr; }
    PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() override {
        PHYSICAL_ADDRESS none;
        none.QuadPart = 0;
        return none;
    }
    PADAPTER_OBJECT STDMETHODCALLTYPE GetAdapterObject() override { return nullptr; }
    VOID STDMETHODCALLTYPE CopyTo(PVOID, PVOID, ULONG) override {
        sim::VerifierFailure("CopyTo on a DMA channel without a buffer");
    }
    VOID STDMETHODCALLTYPE CopyFrom(PVOID, PVOID, ULONG) override {
        sim::VerifierFailure("CopyFrom on a DMA channel without a buffer");
    }

private:
    // Private so that only Release can destroy a channel.
    ~Channel() { --*live_; }

    std::atomic<LONG> references_;
    ULONG* live_;
    ULONG bufferSize_;
    sim::port_detail::PoolAccount account_;
};

DmaBusFake::DmaBusFake() : live_(0) {}

DmaBusFake::~DmaBusFake() {
    if (live_ != 0) sim::VerifierFailure("DMA bus gone with %u channels still referenced", live_);
}

NTSTATUS DmaBusFake::NewMasterDmaChannel(const sim::DmaChannelRequest& request, PDMACHANNEL* channel) {
    // Recorded before the refusal check, so refused requests also appear.
    requests.push_back(request);
    if (refuseNext != STATUS_SUCCESS) {
        NTSTATUS status = refuseNext;
        // The refusal is one-shot: it resets to STATUS_SUCCESS, so the following request succeeds.
        refuseNext = STATUS_SUCCESS;
        return status;
    }
    Channel* made = new Channel(&live_);
    if (!made->Account()) {
        // Drops the only reference, deleting the channel and restoring the live count.
        made->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *channel = made;
    return STATUS_SUCCESS;
}

// Valid only for channels made by a DmaBusFake, since it casts without checking.
LONG DmaBusFake::References(PDMACHANNEL channel) { return static_cast<Channel*>(channel)->References(); }

}  // namespace testsupport

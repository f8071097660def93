// Filter instances and pins of the stand-in's ports: pin creation through NewStream, state steps,
// client stop and close.
#include "platform/port_filter.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/sim.h"
#include "platform/verifier.h"

namespace sim {
namespace {

bool GuidMatches(const GUID& range, const GUID& format) {
    return IsEqualGUIDAligned(range, KSDATAFORMAT_TYPE_WILDCARD) || IsEqualGUIDAligned(range, format);
}

// A range with the WAVEFORMATEX specifier also takes the DirectSound one: that format carries the
// same wave format, after the buffer description's flags and control words.
bool SpecifierMatches(const GUID& range, const GUID& format) {
    return GuidMatches(range, format) || (IsEqualGUIDAligned(range, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
                                          IsEqualGUIDAligned(format, KSDATAFORMAT_SPECIFIER_DSOUND));
}

// A client's format for a pin: the buffer holds at least a KSDATAFORMAT, its FormatSize lies
// between that and the buffer's size, and its three GUIDs match one of the pin's ranges.
NTSTATUS CheckClientFormat(const PortCore& core, ULONG pinId, const void* format, ULONG bufferSize,
                           ULONG* formatSize) {
    if (format == nullptr || bufferSize < sizeof(KSDATAFORMAT)) return STATUS_INVALID_BUFFER_SIZE;
    KSDATAFORMAT header;
    // Copying the header out reads it without assuming that the client's bytes are aligned for a
    // KSDATAFORMAT.
    std::memcpy(&header, format, sizeof header);
    // The header can be readable and the format still refused: a 100-byte buffer whose FormatSize
    // says 120 fails here. A FormatSize below the header fails the same way.
    if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > bufferSize) return STATUS_INVALID_BUFFER_SIZE;
    const KSPIN_DESCRIPTOR& pin = core.PinDescriptor(pinId).KsPinDescriptor;
    // The first range whose major format, subformat and specifier all match accepts the format. A
    // pin with no data ranges never matches and gets STATUS_NO_MATCH.
    for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
        const KSDATARANGE& range = *pin.DataRanges[r];
        if (GuidMatches(range.MajorFormat, header.MajorFormat) && GuidMatches(range.SubFormat, header.SubFormat) &&
            SpecifierMatches(range.Specifier, header.Specifier)) {
            *formatSize = header.FormatSize;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// The format as the port hands it on: a copy of exactly FormatSize bytes, so a stream that
// reads past the size the client stated, or keeps the pointer, reads memory that is not there.
std::unique_ptr<UCHAR[]> ExactCopy(const void* bytes, ULONG size) {
    // A size of zero still gives a valid empty array, and the memcpy is skipped. Sizes from
    // CheckClientFormat are always at least a KSDATAFORMAT.
    std::unique_ptr<UCHAR[]> copy(new UCHAR[size]);
    if (size != 0) std::memcpy(copy.get(), bytes, size);
    return copy;
}

// A limit of (ULONG)-1 means no limit, so a maxFilter of 0xFFFFFFFF skips the per-filter count
// check.
bool Unlimited(ULONG count) { return count == (ULONG)-1; }

}  // namespace

// The pin's member of its stream's service group. Servicing it only counts: the port stream
// completes buffers as their mappings come back and calls MappingAvailable as buffers arrive.
class Pin::Sink final : public IServiceSink {
public:
    // The one starting reference is the pin's own, kept in sink_ and released by Pin::Close.
    Sink() : references_(1), services_(0) {}

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override {
        if (object == nullptr) return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IServiceSink)) {
            *object = static_cast<IServiceSink*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)(references_.fetch_add(1) + 1); }
    // A count that drops below zero is only reported. The object is deleted only when the count
    // reaches exactly zero.
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = references_.fetch_sub(1) - 1;
        if (left < 0) VerifierFailure("pin service sink released more often than referenced");
        if (left == 0) delete this;
        return (ULONG)left;
    }
    // IRQL <= DISPATCH_LEVEL.
    VOID STDMETHODCALLTYPE RequestService() override { services_.fetch_add(1); }

    ULONG Services() const { return services_.load(); }

private:
    ~Sink() = default;
    std::atomic<LONG> references_;
    std::atomic<ULONG> services_;
};

// ---- Filter -------------------------------------------------------------------------------

NTSTATUS OpenFilter(PPORT port, Filter** filter) {
    if (filter == nullptr) {
        VerifierFailure("OpenFilter without an out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *filter = nullptr;
    PortCore* core = CoreOf(port);
    if (core == nullptr) {
        VerifierFailure("OpenFilter on a port the stand-in did not make");
        return STATUS_INVALID_PARAMETER;
    }
    // Filter's constructor takes a port reference and counts the filter as open on the core. The
    // destructor, reached only through Close, undoes both.
    if (!core->Initialised()) return STATUS_INVALID_DEVICE_STATE;
    *filter = new Filter(port, core);
    return STATUS_SUCCESS;
}

Filter::Filter(PPORT port, PortCore* core)
    : port_(port), core_(core), instances_(core->Description().PinCount, 0) {
    port_->AddRef();
    core_->FilterOpened();
}

Filter::~Filter() {
    core_->FilterClosed();
    port_->Release();
}

void Filter::Close() {
    // Each Pin::Close removes its own pin from pins_ through PinClosed, so closing from the back
    // empties the vector and the loop ends.
    if (!pins_.empty()) {
        VerifierFailure("filter closed with %zu pins open", pins_.size());
        while (!pins_.empty()) pins_.back()->Close();
    }
    delete this;
}

// A pin id past the factories reads as zero open pins instead of failing.
ULONG Filter::OpenPins(ULONG pinId) const { return pinId < instances_.size() ? instances_[pinId] : 0; }

NTSTATUS Filter::CreatePin(ULONG pinId, const void* format, ULONG formatSize, Pin** pin) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFailure("pin creation above PASSIVE_LEVEL");
    if (pin == nullptr) {
        VerifierFailure("CreatePin without an out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *pin = nullptr;
    PortCore& core = *core_;
    if (pinId >= core.Description().PinCount) return STATUS_INVALID_PARAMETER;
    if (!core.IsWavePci()) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG size = 0;
    NTSTATUS status = CheckClientFormat(core, pinId, format, formatSize, &size);
    if (!NT_SUCCESS(status)) return status;

    PinLimits limits = core.Limits(pinId);
    // The filter limit is checked before the global instance is taken, so a refusal here takes
    // nothing. Once the global instance is held, the per-filter count goes up too, because ~Pin
    // gives back both.
    if (!Unlimited(limits.maxFilter) && instances_[pinId] >= limits.maxFilter) return STATUS_INSUFFICIENT_RESOURCES;
    if (!core.TakeGlobalInstance(pinId)) return STATUS_INSUFFICIENT_RESOURCES;
    ++instances_[pinId];

    BOOLEAN capture = core.PinDescriptor(pinId).KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    Pin* created = new Pin(this, pinId, capture);
    // The pool account must be granted before the port stream is made. If either fails, deleting
    // the pin through ~Pin returns the two instance counts taken above.
    created->portStream_ = created->account_.Take("port class pin") ? PortStream::CreateAccounted() : nullptr;
    if (created->portStream_ == nullptr) {
        delete created;
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    std::unique_ptr<UCHAR[]> copy = ExactCopy(format, size);
    PMINIPORTWAVEPCISTREAM stream = nullptr;
    PDMACHANNEL dmaChannel = nullptr;
    PSERVICEGROUP group = nullptr;
    // The mutex count is recorded before the call so that CheckReturnedClean can compare it once
    // the miniport returns.
    ULONG mutexes = port_detail::MutexesHeldHere();
    status = core.wavePciMiniport->NewStream(&stream, nullptr, core.newStreamPoolType, created->portStream_, pinId,
                                             capture, reinterpret_cast<PKSDATAFORMAT>(copy.get()), &dmaChannel, &group);
    port_detail::CheckReturnedClean("IMiniportWavePci::NewStream", mutexes);
    // The format copy is freed as soon as NewStream returns, before its result is examined.
    copy.reset();
    // On a success with a missing piece, the stream and group are released. The DMA channel is
    // not, because the pin holds no reference on it.
    if (NT_SUCCESS(status) && (stream == nullptr || dmaChannel == nullptr || group == nullptr)) {
        VerifierFailure("NewStream succeeded without a stream, a DMA channel or a service group");
        if (stream != nullptr) stream->Release();
        if (group != nullptr) group->Release();
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        if (stream != nullptr || group != nullptr)
            VerifierFailure("NewStream failed with %08X but handed out a stream or a service group", (unsigned)status);
        // Deleting the pin releases its port stream, which NewStream was given but which was never
        // attached.
        delete created;
        return status;
    }
    created->stream_ = stream;
    created->dmaChannel_ = dmaChannel;
    created->serviceGroup_ = group;
    // The port stream is tied to the miniport stream before the sink joins the service group.
    created->portStream_->Attach(stream);
    created->sink_ = new Pin::Sink();
    group->AddMember(created->sink_);
    pins_.push_back(created);
    *pin = created;
    return STATUS_SUCCESS;
}

PropertyReply Filter::Property(const void* request, ULONG requestSize, void* value, ULONG valueSize) {
    return DispatchProperty(*this, nullptr, request, requestSize, value, valueSize);
}

void Filter::PinClosed(Pin* pin) {
    // Only Pin::Close calls this, with a pin that CreatePin put in pins_.
    pins_.erase(std::find(pins_.begin(), pins_.end(), pin));
}

// ---- Pin ----------------------------------------------------------------------------------

Pin::Pin(Filter* filter, ULONG pinId, BOOLEAN capture)
    : filter_(filter),
      pinId_(pinId),
      capture_(capture),
      state_(KSSTATE_STOP),
      portStream_(nullptr),
      stream_(nullptr),
      dmaChannel_(nullptr),
      serviceGroup_(nullptr),
      sink_(nullptr) {}

// Gives back the instance the pin took, and the port stream if NewStream never kept it.
Pin::~Pin() {
    if (portStream_ != nullptr) portStream_->Release();
    // The instance goes back to both counts: this filter's per-factory count and the port-wide
    // count.
    --filter_->instances_[pinId_];
    filter_->core_->ReturnGlobalInstance(pinId_);
}

NTSTATUS Pin::Step(KSSTATE next) {
    ULONG mutexes = port_detail::MutexesHeldHere();
    // Every call is recorded in stateCalls_, a refused one included. On a refusal state_ keeps the
    // previous state.
    NTSTATUS status = stream_->SetState(next);
    port_detail::CheckReturnedClean("IMiniportWavePciStream::SetState", mutexes);
    stateCalls_.push_back({next, status});
    if (!NT_SUCCESS(status)) return status;
    // KSSTATE runs STOP < ACQUIRE < PAUSE < RUN, so down means toward STOP. PAUSE to ACQUIRE and
    // ACQUIRE to STOP both revoke.
    bool down = next < state_;
    state_ = next;
    // The client has stopped (a step down to ACQUIRE or STOP): what it lent comes back, and its
    // queued buffers are cancelled. A step up keeps what the client submitted before it.
    if (down && (next == KSSTATE_ACQUIRE || next == KSSTATE_STOP)) portStream_->RevokeOutstanding();
    return status;
}

NTSTATUS Pin::SetState(KSSTATE state) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFailure("a pin's state set above PASSIVE_LEVEL");
    // Anything above RUN is refused before any step reaches the stream.
    if ((ULONG)state > (ULONG)KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    while (state_ != state) {
        // From RUN to STOP the steps are PAUSE, ACQUIRE, STOP. Outstanding buffers are revoked
        // after ACQUIRE and again after STOP.
        KSSTATE next = (KSSTATE)(state_ < state ? state_ + 1 : state_ - 1);
        NTSTATUS status = Step(next);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Pin::SetFormat(const void* format, ULONG formatSize) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFailure("a pin's format set above PASSIVE_LEVEL");
    ULONG size = 0;
    // The new format faces the same buffer, FormatSize and range checks as at creation, with no
    // change of instance counts.
    NTSTATUS status = CheckClientFormat(filter_->Core(), pinId_, format, formatSize, &size);
    if (!NT_SUCCESS(status)) return status;
    std::unique_ptr<UCHAR[]> copy = ExactCopy(format, size);
    ULONG mutexes = port_detail::MutexesHeldHere();
    status = stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy.get()));
    port_detail::CheckReturnedClean("IMiniportWavePciStream::SetFormat", mutexes);
    return status;
}

NTSTATUS Pin::GetPosition(PULONGLONG position) { return stream_->GetPosition(position); }

NTSTATUS Pin::NormalizePhysicalPosition(PLONGLONG physicalPosition) {
    return stream_->NormalizePhysicalPosition(physicalPosition);
}

NTSTATUS Pin::GetAllocatorFraming(PKSALLOCATOR_FRAMING framing) { return stream_->GetAllocatorFraming(framing); }

PropertyReply Pin::Property(const void* request, ULONG requestSize, void* value, ULONG valueSize) {
    return DispatchProperty(*filter_, this, request, requestSize, value, valueSize);
}

// Before a sink exists the service count reads as zero.
ULONG Pin::Services() const { return sink_ != nullptr ? sink_->Services() : 0; }

void Pin::Close() {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFailure("pin closed above PASSIVE_LEVEL");
    // A refused step-down is reported, but the teardown below goes on regardless of the state the
    // stream stayed in.
    NTSTATUS status = SetState(KSSTATE_STOP);
    if (!NT_SUCCESS(status))
        VerifierFailure("the stream of pin %u refused to step down to STOP (%08X)", pinId_, (unsigned)status);
    // Revoking again covers a step-down that failed before ACQUIRE, which would have left mappings
    // still lent.
    portStream_->RevokeOutstanding();
    // The sink leaves the group before its last reference goes. The port stream detaches before
    // the miniport stream is released.
    serviceGroup_->RemoveMember(sink_);
    sink_->Release();
    sink_ = nullptr;
    portStream_->Detach();
    stream_->Release();
    stream_ = nullptr;
    serviceGroup_->Release();
    serviceGroup_ = nullptr;
    // The pin is removed from the filter's list before deletion; ~Pin then returns the instance
    // counts and the port stream.
    filter_->PinClosed(this);
    delete this;
}

}  // namespace sim

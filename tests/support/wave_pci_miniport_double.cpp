// The WavePci miniport double, its stream double and the shared recording property handler.
#include <cstring>

#include "platform/verifier.h"
#include "tests/support/port_class_doubles.h"

namespace testsupport {
namespace {

// The filter items include a get-only pin instance count; every item in these tables is answered
// by RecordingHandler.
const PCPROPERTY_ITEM kFilterItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     RecordingHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, PCPROPERTY_ITEM_FLAG_GET, RecordingHandler},
};
// Shared by the capture and render pins; the channel-config item accepts only sets.
const PCPROPERTY_ITEM kStreamingPinItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     RecordingHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, PCPROPERTY_ITEM_FLAG_SET, RecordingHandler},
};
const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     RecordingHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, RecordingHandler},
};
const PCPROPERTY_ITEM kSrcItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, RecordingHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterItems);
DEFINE_PCAUTOMATION_TABLE_PROP(kStreamingPinAutomation, kStreamingPinItems);
DEFINE_PCAUTOMATION_TABLE_PROP(kVolumeAutomation, kVolumeItems);
DEFINE_PCAUTOMATION_TABLE_PROP(kSrcAutomation, kSrcItems);

// Builds a PCM range that allows up to 8 channels, 8 to 32 bits per sample and 200 Hz to 1 MHz;
// ranges built here differ only in their specifier.
KSDATARANGE_AUDIO AudioRange(const GUID& specifier) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = specifier;
    range.MaximumChannels = 8;
    range.MinimumBitsPerSample = 8;
    range.MaximumBitsPerSample = 32;
    range.MinimumSampleFrequency = 200;
    range.MaximumSampleFrequency = 1000000;
    return range;
}

// Fills a port-class pin descriptor with a minimum filter instance count of zero; fields that are
// not passed in stay zeroed.
PCPIN_DESCRIPTOR Pin(ULONG maxGlobal, ULONG maxFilter, const PCAUTOMATION_TABLE* table, ULONG rangeCount,
                     PKSDATARANGE* ranges, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION communication, const GUID* category) {
    PCPIN_DESCRIPTOR pin{};
    pin.MaxGlobalInstanceCount = maxGlobal;
    pin.MaxFilterInstanceCount = maxFilter;
    pin.MinFilterInstanceCount = 0;
    pin.AutomationTable = table;
    pin.KsPinDescriptor.DataRangesCount = rangeCount;
    pin.KsPinDescriptor.DataRanges = ranges;
    pin.KsPinDescriptor.DataFlow = flow;
    pin.KsPinDescriptor.Communication = communication;
    pin.KsPinDescriptor.Category = category;
    return pin;
}

}  // namespace

// ---- PropertyRecorder ---------------------------------------------------------------------

PropertyRecorder::PropertyRecorder() {
    // The spin lock and mutex are used only by the faults that return while holding them.
    KeInitializeSpinLock(&faultLock);
    KeInitializeMutex(&faultMutex, 0);
}

// Finds the recorder through the request's MajorTarget, so any miniport double whose
// QueryInterface answers IID_TestPropertyRecorder can share this handler; a null or foreign target
// fails the test through the verifier.
NTSTATUS RecordingHandler(PPCPROPERTY_REQUEST request) {
    PropertyRecorder* recorder = nullptr;
    if (request->MajorTarget == nullptr ||
        !NT_SUCCESS(request->MajorTarget->QueryInterface(IID_TestPropertyRecorder, reinterpret_cast<PVOID*>(&recorder)))) {
        sim::VerifierFailure("a property request whose MajorTarget is not a miniport double");
        return STATUS_UNSUCCESSFUL;
    }
    return recorder->Handle(request);
}

// Records every request before anything can fail, copying the instance and incoming value bytes so
// they can still be inspected after the caller's buffers are gone.
NTSTATUS PropertyRecorder::Handle(PPCPROPERTY_REQUEST request) {
    HandlerCall call;
    call.set = request->PropertyItem->Set;
    call.id = request->PropertyItem->Id;
    call.majorTarget = request->MajorTarget;
    call.minorTarget = request->MinorTarget;
    call.node = request->Node;
    call.verb = request->Verb;
    call.instanceSize = request->InstanceSize;
    call.instanceNull = request->Instance == nullptr;
    if (request->Instance != nullptr) {
        const UCHAR* bytes = static_cast<const UCHAR*>(request->Instance);
        call.instance.assign(bytes, bytes + request->InstanceSize);
    }
    call.valueSize = request->ValueSize;
    call.valueNull = request->Value == nullptr;
    if (request->Value != nullptr) {
        const UCHAR* bytes = static_cast<const UCHAR*>(request->Value);
        call.valueIn.assign(bytes, bytes + request->ValueSize);
    }
    calls.push_back(call);
    // With readPastInstance set, reads the one byte just past the declared instance; volatile
    // keeps the compiler from dropping the read.
    if (readPastInstance && request->Instance != nullptr) {
        volatile UCHAR past = static_cast<const UCHAR*>(request->Instance)[request->InstanceSize];
        (void)past;
    }

    // A fault replaces the normal answer, so a faulted set stores nothing and a faulted get writes
    // no value.
    switch (fault) {
    case HandlerFault::None:
        break;
    // Returns at DISPATCH_LEVEL without lowering the IRQL; TakeLeftovers reports any IRQL other
    // than PASSIVE_LEVEL that is still in effect when the test ends.
    case HandlerFault::ReturnRaised: {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return STATUS_SUCCESS;
    }
    case HandlerFault::ReturnHoldingSpinLock:
        // Returns with faultLock still held; TakeLeftovers counts held spin locks when the test
        // ends.
        KfAcquireSpinLock(&faultLock);
        return STATUS_SUCCESS;
    case HandlerFault::ReturnHoldingMutex:
        // Acquires faultMutex and returns without releasing it.
        KeWaitForSingleObject(&faultMutex, Executive, KernelMode, FALSE, nullptr);
        return STATUS_SUCCESS;
    case HandlerFault::ClaimLongerValue:
        // Returns success, reporting a value size 8 bytes larger than the caller's buffer while
        // writing nothing.
        request->ValueSize += 8;
        return STATUS_SUCCESS;
    case HandlerFault::Pending:
        return STATUS_PENDING;
    }

    // The topology flag is stripped so that node and filter requests share one path; for example,
    // a node get that arrives as GET|TOPOLOGY is handled as a plain GET.
    ULONG verb = request->Verb & ~(ULONG)KSPROPERTY_TYPE_TOPOLOGY;
    if (verb == KSPROPERTY_TYPE_SET) {
        // A set needs a whole ULONG; its first four bytes become the value that later gets return.
        if (request->ValueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(&stored, request->Value, sizeof stored);
        return STATUS_SUCCESS;
    }
    // A zero-length get is a size query: it reports the 4 bytes needed and returns
    // STATUS_BUFFER_OVERFLOW.
    if (request->ValueSize == 0) {
        request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    // A buffer of 1 to 3 bytes fails with nothing written and a reported size of 0.
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Basic support answers with the item's own flags, so on the volume item it returns
    // GET|SET|BASICSUPPORT; a get returns the value stored by the last set.
    ULONG answer = verb == KSPROPERTY_TYPE_BASICSUPPORT ? request->PropertyItem->Flags : stored;
    std::memcpy(request->Value, &answer, sizeof answer);
    // Writes exactly one ULONG whatever the buffer size; for example, a 16-byte buffer comes back
    // with ValueSize 4.
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// ---- WavePciMiniportDouble ----------------------------------------------------------------

WavePciMiniportDouble* WavePciMiniportDouble::Create() { return new WavePciMiniportDouble(); }

// The count starts at 1, the reference that Create's caller owns.
WavePciMiniportDouble::WavePciMiniportDouble()
    : pcmRange(AudioRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)),
      dsoundRange(AudioRange(KSDATAFORMAT_SPECIFIER_DSOUND)),
      analogRange{},
      references_(1) {
    analogRange.FormatSize = sizeof(KSDATARANGE);
    analogRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    analogRange.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
    analogRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    // Capture offers the DirectSound range before the PCM range, render offers only the PCM range,
    // and the bridge pin offers only the analog range.
    captureRanges[0] = &dsoundRange.DataRange;
    captureRanges[1] = &pcmRange.DataRange;
    renderRanges[0] = &pcmRange.DataRange;
    bridgeRanges[0] = &analogRange;
    // Capture allows 3 instances system-wide and 2 per filter, and render allows 2 and 1; the
    // bridge pin allows none and has no automation table.
    pins[kCapturePin] = Pin(3, 2, &kStreamingPinAutomation, 2, captureRanges, KSPIN_DATAFLOW_OUT,
                            KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE);
    pins[kRenderPin] = Pin(2, 1, &kStreamingPinAutomation, 1, renderRanges, KSPIN_DATAFLOW_IN,
                           KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO);
    pins[kBridgePin] = Pin(0, 0, nullptr, 1, bridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
                           &KSCATEGORY_AUDIO);
    nodes[kVolumeNode] = {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, nullptr};
    nodes[kSrcNode] = {0, &kSrcAutomation, &KSNODETYPE_SRC, nullptr};
    nodes[kSumNode] = {0, nullptr, &KSNODETYPE_SUM, nullptr};
    // The render pin feeds volume, volume feeds the sample-rate converter, and that feeds the
    // bridge pin; the sum node feeds the capture pin, and no connection leads into the sum node.
    connections[0] = {PCFILTER_NODE, kRenderPin, kVolumeNode, 1};
    connections[1] = {kVolumeNode, 0, kSrcNode, 1};
    connections[2] = {kSrcNode, 0, PCFILTER_NODE, kBridgePin};
    connections[3] = {kSumNode, 0, PCFILTER_NODE, kCapturePin};
    description = {0,
                   &kFilterAutomation,
                   sizeof(PCPIN_DESCRIPTOR),
                   kPinCount,
                   pins,
                   sizeof(PCNODE_DESCRIPTOR),
                   kNodeCount,
                   nodes,
                   kConnectionCount,
                   connections,
                   0,
                   nullptr};
}

WavePciMiniportDouble::~WavePciMiniportDouble() {
    // Releases what Init took: the service group it made, the DMA channel the port made, and the
    // port reference.
    if (serviceGroup != nullptr) serviceGroup->Release();
    if (dmaChannel != nullptr) dmaChannel->Release();
    if (port != nullptr) port->Release();
}

NTSTATUS WavePciMiniportDouble::QueryInterface(REFIID interfaceId, PVOID* object) {
    // The recorder is a member handed out without a reference, so RecordingHandler has nothing to
    // release.
    if (IsEqualGUID(interfaceId, IID_TestPropertyRecorder)) {
        *object = &recorder;
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IMiniport) ||
        IsEqualGUID(interfaceId, IID_IMiniportWavePci)) {
        *object = static_cast<IMiniportWavePci*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG WavePciMiniportDouble::AddRef() { return (ULONG)++references_; }

ULONG WavePciMiniportDouble::Release() {
    LONG left = --references_;
    // A count below zero is reported; only reaching exactly zero deletes the object.
    if (left < 0) sim::VerifierFailure("WavePci miniport double released more often than referenced");
    if (left == 0) delete this;
    return (ULONG)left;
}

NTSTATUS WavePciMiniportDouble::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    // Counted, so a test can tell how often the port asked for the description.
    ++descriptionCalls;
    *Description = &description;
    return STATUS_SUCCESS;
}

NTSTATUS WavePciMiniportDouble::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                      PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                      PVOID ResultantFormat, PULONG ResultantFormatLength) {
    // Every call is recorded, with a copy of FormatSize bytes of the client range, before any
    // check can fail.
    IntersectionCall call{PinId, {}, MatchingDataRange, OutputBufferLength, ResultantFormat == nullptr};
    const UCHAR* client = reinterpret_cast<const UCHAR*>(DataRange);
    call.clientRange.assign(client, client + DataRange->FormatSize);
    intersections.push_back(call);
    // A zero length is a size query, answered with formatBytes and STATUS_BUFFER_OVERFLOW; any
    // nonzero length below formatBytes fails without reporting a size.
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = formatBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < formatBytes) return STATUS_BUFFER_TOO_SMALL;
    // A client range too short to be an audio range, or one that allows zero channels, does not
    // match.
    if (DataRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    if (reinterpret_cast<PKSDATARANGE_AUDIO>(DataRange)->MaximumChannels == 0) return STATUS_NO_MATCH;
    UCHAR* out = static_cast<UCHAR*>(ResultantFormat);
    // The whole result is filled with one byte value, and its leading KSDATAFORMAT is then
    // overwritten with the matching range's header, with FormatSize set to formatBytes; this needs
    // formatBytes to be at least sizeof(KSDATAFORMAT).
    std::memset(out, 0xA5, formatBytes);
    KSDATAFORMAT header;
    std::memcpy(&header, MatchingDataRange, sizeof header);
    header.FormatSize = formatBytes;
    // The reported length is claimBytes when that is nonzero, and formatBytes otherwise; for
    // example, formatBytes 64 with claimBytes 100 writes 64 bytes but reports 100.
    std::memcpy(out, &header, sizeof header);
    *ResultantFormatLength = claimBytes != 0 ? claimBytes : formatBytes;
    return STATUS_SUCCESS;
}

NTSTATUS WavePciMiniportDouble::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVEPCI Port, PSERVICEGROUP* ServiceGroup) {
    ++initCalls;
    // The port reference is taken before refuseInit is checked, so the destructor releases it on
    // every path; *ServiceGroup is cleared first, so the port sees no group on any failure return.
    port = Port;
    port->AddRef();
    *ServiceGroup = nullptr;
    if (!NT_SUCCESS(refuseInit)) return refuseInit;
    NTSTATUS status = PcNewServiceGroup(&serviceGroup, nullptr);
    if (!NT_SUCCESS(status)) {
        // Nulled so the destructor does not release a group that was never made.
        serviceGroup = nullptr;
        return status;
    }
    // Asks for a 32-bit master channel with a 65536-byte maximum length; if this fails, the
    // service group stays held until the destructor releases it.
    status = port->NewMasterDmaChannel(&dmaChannel, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                       Width32Bits, MaximumDmaSpeed, 65536, 0);
    if (!NT_SUCCESS(status)) return status;
    // With handGroupToPort set, the port gets its own reference to the group; otherwise it gets
    // null and the double keeps the only reference.
    if (handGroupToPort) {
        serviceGroup->AddRef();
        *ServiceGroup = serviceGroup;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WavePciMiniportDouble::NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                          PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                                          PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                          PSERVICEGROUP* ServiceGroup) {
    // Every call is recorded, with a copy of FormatSize bytes of the format, before the refusal
    // check.
    NewStreamCall call{OuterUnknown, PoolType, PortStream, Pin, Capture, DataFormat, {}};
    const UCHAR* format = reinterpret_cast<const UCHAR*>(DataFormat);
    call.format.assign(format, format + DataFormat->FormatSize);
    newStreams.push_back(call);
    // Reads the one byte just past the declared format; volatile keeps the read.
    if (readPastFormat) {
        volatile UCHAR past = format[DataFormat->FormatSize];
        (void)past;
    }
    if (!NT_SUCCESS(refuseNewStream)) return refuseNewStream;
    // The new stream holds references on this double and on the port stream until it is destroyed.
    StreamDouble* stream = new StreamDouble(this, PortStream);
    *Stream = stream;
    *DmaChannel = dmaChannel;
    // The caller receives its own reference to the service group.
    serviceGroup->AddRef();
    *ServiceGroup = serviceGroup;
    return STATUS_SUCCESS;
}

VOID WavePciMiniportDouble::Service() {}

// ---- StreamDouble -------------------------------------------------------------------------

StreamDouble::StreamDouble(WavePciMiniportDouble* miniport, PPORTWAVEPCISTREAM portStream)
    : references_(1), miniport_(miniport), portStream_(portStream) {
    // Each stream keeps the miniport and its port stream alive, and stays listed in the miniport's
    // streams until it is destroyed.
    miniport_->AddRef();
    portStream_->AddRef();
    miniport_->streams.push_back(this);
}

StreamDouble::~StreamDouble() {
    // Mappings go back to the port stream while this stream still holds it; the miniport is
    // released last because that release may delete it, after which miniport_->streams could no
    // longer be touched.
    ReleaseAll();
    std::vector<StreamDouble*>& live = miniport_->streams;
    for (auto it = live.begin(); it != live.end(); ++it) {
        if (*it == this) {
            live.erase(it);
            break;
        }
    }
    ++miniport_->streamsDestroyed;
    portStream_->Release();
    miniport_->Release();
}

NTSTATUS StreamDouble::QueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IMiniportWavePciStream)) {
        *object = static_cast<IMiniportWavePciStream*>(this);
        // Each interface answer takes a reference for the caller.
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG StreamDouble::AddRef() { return (ULONG)++references_; }

ULONG StreamDouble::Release() {
    LONG left = --references_;
    if (left < 0) sim::VerifierFailure("stream double released more often than referenced");
    if (left == 0) delete this;
    return (ULONG)left;
}

NTSTATUS StreamDouble::SetFormat(PKSDATAFORMAT DataFormat) {
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(DataFormat);
    formats.emplace_back(bytes, bytes + DataFormat->FormatSize);
    miniport_->log.push_back("SetFormat");
    return STATUS_SUCCESS;
}

NTSTATUS StreamDouble::SetState(KSSTATE State) {
    states.push_back(State);
    // Every request is recorded and logged, refused or not; when State equals refuse, refuseStatus
    // is returned and state keeps its old value.
    miniport_->log.push_back("SetState " + std::to_string((int)State));
    if ((LONG)State == refuse) return refuseStatus;
    state = State;
    return STATUS_SUCCESS;
}

NTSTATUS StreamDouble::GetPosition(PULONGLONG Position) {
    *Position = position;
    return STATUS_SUCCESS;
}

// Scales by ten, so a physical position of 48 comes back as 480.
NTSTATUS StreamDouble::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    *PhysicalPosition *= 10;
    return STATUS_SUCCESS;
}

NTSTATUS StreamDouble::GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) {
    // Fixed framing of 8 frames of 2648 bytes from non-paged pool, whatever the stream's format.
    AllocatorFraming->RequirementsFlags = 0x80000002;
    AllocatorFraming->PoolType = NonPagedPool;
    AllocatorFraming->Frames = 8;
    AllocatorFraming->FrameSize = 2648;
    AllocatorFraming->FileAlignment = 3;
    return STATUS_SUCCESS;
}

NTSTATUS StreamDouble::RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) {
    ++revokeCalls;
    miniport_->log.push_back("RevokeMappings");
    ULONG_PTR first = (ULONG_PTR)FirstTag;
    ULONG_PTR last = (ULONG_PTR)LastTag;
    ULONG count = 0;
    for (auto it = held.begin(); it != held.end();) {
        // The tag range is inclusive and may wrap: with first 5 and last 2, tags 5 and up and tags
        // 0 to 2 are revoked, while 3 and 4 stay held.
        bool inRange = first <= last ? (first <= it->tag && it->tag <= last) : (it->tag >= first || it->tag <= last);
        if (inRange) {
            it = held.erase(it);
            ++count;
        } else {
            ++it;
        }
    }
    *MappingsRevoked = count;
    return STATUS_SUCCESS;
}

VOID StreamDouble::MappingAvailable() {
    ++mappingAvailableCalls;
    // Mappings are taken only when takeOnMappingAvailable is set; otherwise the call is just
    // counted.
    if (takeOnMappingAvailable) TakeMappings();
}

VOID StreamDouble::Service() {}

void StreamDouble::TakeMappings() {
    for (;;) {
        PHYSICAL_ADDRESS physical;
        PVOID virtualAddress = nullptr;
        ULONG bytes = 0;
        ULONG flags = 0;
        ULONG_PTR tag = nextTag;
        // Takes mappings until the port stream refuses one; the tag advances only on success, so a
        // refused tag is offered again on the next call.
        if (!NT_SUCCESS(portStream_->GetMapping((PVOID)tag, &physical, &virtualAddress, &bytes, &flags))) return;
        ++nextTag;
        held.push_back({tag, bytes});
    }
}

void StreamDouble::ReleaseAll() {
    // Hands every held mapping back by its tag, then forgets them all.
    for (const Held& mapping : held) portStream_->ReleaseMapping((PVOID)mapping.tag);
    held.clear();
}

}  // namespace testsupport

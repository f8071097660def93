// WaveMiniport: construction and teardown, Init, the filter description, format proposals and NewStream.
#include "wave/wave_miniport.h"

#include "support/pool.h"
#include "wave/wave_stream.h"

namespace {

// The DMA channel the port insists on: never used for data (the streams move audio from the
// mappings themselves), so its size is nominal.
constexpr ULONG kDmaChannelBytes = 65536;

// The richest format that the client's range and the cable's limits in force both allow, or
// STATUS_NO_MATCH. The proposal lies within the client's own range (its minimum bits, rate and
// channels included) and passes the same admission test as NewStream, so a pin opened with it
// is never refused. Cable mutex held.
NTSTATUS ProposeFormat(CableBus* bus, const KSDATARANGE_AUDIO& client, WAVEFORMATEXTENSIBLE* proposal) {
    // A cable that matches its first stream's format admits only that rate, channel count and
    // precision. The cable format itself, container included, is then the best proposal: the
    // new stream needs no conversion, and a client whose range asks for the cable's container
    // size (32 bits for 24 valid bits in 32-bit containers) gets a format it takes.
    const WAVEFORMATEXTENSIBLE& cable = bus->cableFormat;
    if (bus->formatLimiting == kLimitCableFormat && cable.Format.wFormatTag != 0 &&
        client.MinimumBitsPerSample <= cable.Format.wBitsPerSample &&
        cable.Format.wBitsPerSample <= client.MaximumBitsPerSample &&
        client.MinimumSampleFrequency <= cable.Format.nSamplesPerSec &&
        cable.Format.nSamplesPerSec <= client.MaximumSampleFrequency &&
        cable.Format.nChannels <= client.MaximumChannels) {
        *proposal = cable;
        return NT_SUCCESS(CheckStreamFormat(bus, *proposal)) ? STATUS_SUCCESS : STATUS_NO_MATCH;
    }
    FormatLimits limits = LimitsInForce(bus);
    ULONG channels = client.MaximumChannels < limits.maxChannels ? client.MaximumChannels : limits.maxChannels;
    ULONG bits = client.MaximumBitsPerSample < limits.maxBits ? client.MaximumBitsPerSample : limits.maxBits;
    ULONG rate = client.MaximumSampleFrequency < limits.maxRate ? client.MaximumSampleFrequency : limits.maxRate;
    // The client's own minimums; the cable's are the admission test's.
    if (bits < client.MinimumBitsPerSample || rate < client.MinimumSampleFrequency) return STATUS_NO_MATCH;
    BuildWaveFormat(proposal, rate, bits, channels, 0, 0xFFFFFFFF);
    if (!NT_SUCCESS(CheckStreamFormat(bus, *proposal))) return STATUS_NO_MATCH;
    return STATUS_SUCCESS;
}

// The result record: a header, then (DirectSound) the buffer description's flags and control
// words, then the wave format. Written member by member into the caller's buffer, which need
// not be aligned.
VOID WriteIntersection(PVOID result, const WAVEFORMATEXTENSIBLE& format, const GUID& specifier, ULONG size) {
    KSDATAFORMAT header;
    RtlZeroMemory(&header, sizeof header);
    header.FormatSize = size;
    header.Flags = 0;
    header.SampleSize = format.Format.nBlockAlign;
    header.Reserved = 0;
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = format.SubFormat;
    header.Specifier = specifier;
    UCHAR* out = static_cast<UCHAR*>(result);
    RtlCopyMemory(out, &header, sizeof header);
    ULONG waveOffset = sizeof header;
    if (size == kDsoundIntersectionSize) {
        const ULONG flagsAndControl[2] = {0, 0};
        RtlCopyMemory(out + waveOffset, flagsAndControl, sizeof flagsAndControl);
        waveOffset += sizeof flagsAndControl;
    }
    RtlCopyMemory(out + waveOffset, &format, sizeof format);
}

}  // namespace

WaveMiniport::WaveMiniport(PUNKNOWN outer, SpinLock* cableLock, Mutex* cableMutex, ULONG cableIndexIn)
    : Unknown(outer),
      cable(nullptr),
      cableIndex(cableIndexIn),
      adapter(nullptr),
      openStreamCount(nullptr),
      maxInstances(kDefaultMaxInstances),
      port(nullptr),
      serviceGroup(nullptr),
      dmaChannel(nullptr),
      channelConfig(KSAUDIO_SPEAKER_STEREO),
      filterVolumeLevel(0),
      bus(cableLock, cableMutex) {
    FormatSubdeviceName(subdeviceName, "wave", cableIndex);
    for (ULONG pin = 0; pin < kWavePinCount; ++pin) pins[pin] = WavePinTemplate[pin];
    filter = WaveFilterTemplate;
    filter.Pins = pins;
}

WaveMiniport::~WaveMiniport() {
    PAGED_CODE();
    // The tick calls the port with the service group: it must be over for good first.
    ShutdownCableBus(&bus);
    bus.port = nullptr;
    bus.serviceGroup = nullptr;
    if (serviceGroup) serviceGroup->Release();
    if (dmaChannel) dmaChannel->Release();
    if (port) port->Release();
}

NTSTATUS WaveMiniport::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUIDAligned(interfaceId, IID_IMiniport) || IsEqualGUIDAligned(interfaceId, IID_IMiniportWavePci)) {
        *object = static_cast<PMINIPORTWAVEPCI>(this);
    } else if (IsEqualGUIDAligned(interfaceId, IID_IPowerNotify)) {
        *object = static_cast<PPOWERNOTIFY>(this);
    } else {
        return Unknown::NonDelegatingQueryInterface(interfaceId, object);
    }
    AddRef();
    return STATUS_SUCCESS;
}

WaveMiniport* WaveMiniportOfTarget(PUNKNOWN target) {
    if (target == nullptr) return nullptr;
    PMINIPORTWAVEPCI miniport;
    if (!NT_SUCCESS(target->QueryInterface(IID_IMiniportWavePci, reinterpret_cast<PVOID*>(&miniport)))) return nullptr;
    miniport->Release();  // the port's reference keeps it
    return static_cast<WaveMiniport*>(miniport);
}

NTSTATUS WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (CableGone()) return STATUS_DEVICE_NOT_READY;
    *Description = &filter;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                            PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(UnknownAdapter);
    UNREFERENCED_PARAMETER(ResourceList);
    if (CableGone()) return STATUS_DEVICE_NOT_READY;
    if (port != nullptr) return STATUS_INVALID_DEVICE_STATE;  // the port initialises a miniport once
    port = Port;
    port->AddRef();
    // The port services each stream's group (the one NewStream hands out), not one of ours.
    *ServiceGroup = nullptr;

    // What is made before a failure stays held until destruction, which lets it go.
    NTSTATUS status = PcNewServiceGroup(&serviceGroup, nullptr);
    if (!NT_SUCCESS(status)) {
        serviceGroup = nullptr;
        return status;
    }
    status = port->NewMasterDmaChannel(&dmaChannel, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE, FALSE,
                                       Width32Bits, MaximumDmaSpeed, kDmaChannelBytes, 0);
    if (!NT_SUCCESS(status)) {
        dmaChannel = nullptr;
        return status;
    }
    // This filter's own pin table: the limit is this cable's, whichever cable the port
    // initialises next.
    for (ULONG pin = 0; pin < kWavePinCount; ++pin) {
        if (pins[pin].KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK) continue;
        pins[pin].MaxGlobalInstanceCount = maxInstances;
        pins[pin].MaxFilterInstanceCount = maxInstances;
    }
    // No stream exists before Init, so no tick reads these yet.
    bus.port = port;
    bus.serviceGroup = serviceGroup;
    return STATUS_SUCCESS;
}

VOID WaveMiniport::ReleasePortOfFailedStart() {
    PAGED_CODE();
    bus.port = nullptr;
    // The channel is the port's object: it goes before the port, as at destruction.
    if (dmaChannel) dmaChannel->Release();
    dmaChannel = nullptr;
    if (port) port->Release();
    port = nullptr;
}

NTSTATUS WaveMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                             ULONG OutputBufferLength, PVOID ResultantFormat,
                                             PULONG ResultantFormatLength) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(PinId);              // both streaming pins take the same formats
    UNREFERENCED_PARAMETER(MatchingDataRange);  // the cable's limits are narrower than our range
    if (CableGone()) return STATUS_DEVICE_NOT_READY;
    // The client's range is read only as far as its FormatSize says it goes.
    ULONG clientSize = DataRange->FormatSize;
    bool dsound = clientSize >= sizeof(KSDATARANGE) && IsEqualGUIDAligned(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
    ULONG resultSize = dsound ? kDsoundIntersectionSize : kIntersectionSize;
    if (OutputBufferLength == 0) {
        *ResultantFormatLength = resultSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (OutputBufferLength < resultSize) return STATUS_BUFFER_TOO_SMALL;
    // Too short to hold the audio members: nothing to propose from.
    if (clientSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    if (!IsEqualGUIDAligned(DataRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(DataRange->SubFormat, KSDATAFORMAT_SUBTYPE_PCM))
        return STATUS_NO_MATCH;
    if (!dsound && !IsEqualGUIDAligned(DataRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return STATUS_NO_MATCH;

    KSDATARANGE_AUDIO client;
    RtlCopyMemory(&client, DataRange, sizeof client);
    WAVEFORMATEXTENSIBLE proposal;
    bus.cableMutex->Acquire();
    NTSTATUS status = ProposeFormat(&bus, client, &proposal);
    bus.cableMutex->Release();
    if (!NT_SUCCESS(status)) return status;
    WriteIntersection(ResultantFormat, proposal, client.DataRange.Specifier, resultSize);
    *ResultantFormatLength = resultSize;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                 PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                 PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Pin);  // the Capture flag alone says which way the stream goes
    // The tick reads and writes every stream at dispatch level, so a stream is never paged,
    // whatever pool the port would allow.
    UNREFERENCED_PARAMETER(PoolType);
    // Before a successful Init there is nothing to hand the port and no tick to serve it.
    if (CableGone() || port == nullptr || serviceGroup == nullptr || dmaChannel == nullptr) return STATUS_DEVICE_NOT_READY;

    WAVEFORMATEXTENSIBLE format;
    WaveStream* stream = nullptr;
    bus.cableMutex->Acquire();
    NTSTATUS status = ParseDataFormat(DataFormat, &format);
    if (NT_SUCCESS(status)) {
        stream = PoolNew<WaveStream>(PoolKind::WaveStream, OuterUnknown, this, PortStream, Capture != FALSE);
        if (stream == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) status = SetStreamFormat(&stream->path, format);
    if (NT_SUCCESS(status)) stream->JoinCable();
    bus.cableMutex->Release();

    if (!NT_SUCCESS(status)) {
        // Destroyed outside the mutex; it never joined the cable, so it gives back nothing of
        // the cable's (the timer resolution least of all).
        if (stream) stream->NonDelegatingRelease();
        return status;
    }
    // The creation reference becomes the port's.
    *Stream = static_cast<PMINIPORTWAVEPCISTREAM>(stream);
    // Lent without a reference: the miniport holds the channel until it is destroyed, and the
    // port does not release what it is handed here.
    *DmaChannel = dmaChannel;
    serviceGroup->AddRef();
    *ServiceGroup = serviceGroup;
    return STATUS_SUCCESS;
}

VOID WaveMiniport::Service() {}

VOID WaveMiniport::PowerChangeNotify(POWER_STATE PowerState) { UNREFERENCED_PARAMETER(PowerState); }

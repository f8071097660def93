// A cable's wave filter driven the way the audio stack drives it, through the port stand-in.
#include "tests/support/wave_rig.h"

#include <cstring>
#include <map>

#include "host/audio_client.h"
#include "platform/verifier.h"
#include "support/pool.h"

namespace testsupport {
namespace {

// Writes the low 16 bits of v little-endian at off, so 0xFFFE becomes the bytes FE then FF. off +
// 1 must lie inside the vector.
void Put16(std::vector<UCHAR>& b, ULONG off, ULONG v) {
    b[off] = (UCHAR)v;
    b[off + 1] = (UCHAR)(v >> 8);
}
// Writes v as four little-endian bytes at off, lowest byte first. off + 3 must lie inside the
// vector.
void Put32(std::vector<UCHAR>& b, ULONG off, ULONG v) {
    for (int i = 0; i < 4; ++i) b[off + i] = (UCHAR)(v >> (8 * i));
}
// Copies the GUID's 16 in-memory bytes unchanged to off.
void PutGuid(std::vector<UCHAR>& b, ULONG off, const GUID& g) { std::memcpy(&b[off], &g, sizeof g); }

// Appends a record's bytes.
template <typename T>
void Append(std::vector<UCHAR>& b, const T& record) {
    // The record's bytes go on raw, padding included, so the request that Intersect builds has the
    // same layout as the structs.
    size_t at = b.size();
    b.resize(at + sizeof record);
    std::memcpy(&b[at], &record, sizeof record);
}

}  // namespace

// Lays out a KSDATAFORMAT header, with the size at 0 and the major, sub and specifier GUIDs at 16,
// 32 and 48, then the wave format at offset wave. Example: 48000 Hz, 16 bits, 2 channels,
// extensible and no dsound gives size 64 + 40 = 104, container 2, average bytes 48000 * 2 * 2 =
// 192000, block align 4 and valid bits 16.
std::vector<UCHAR> DataFormat(ULONG rate, ULONG bits, ULONG channels, bool extensible, bool dsound,
                              ULONG containerBytes) {
    ULONG wave = dsound ? 72 : 64;
    ULONG size = wave + (extensible ? 40 : 18);
    std::vector<UCHAR> b(size, 0);
    // A zero containerBytes rounds bits up to whole bytes, so 20 bits gives (20 + 7) / 8 = 3.
    // Passing 4 with 24 bits writes a 32-bit container with 24 valid bits.
    ULONG container = containerBytes ? containerBytes : (bits + 7) / 8;
    Put32(b, 0, size);
    PutGuid(b, 16, KSDATAFORMAT_TYPE_AUDIO);
    PutGuid(b, 32, KSDATAFORMAT_SUBTYPE_PCM);
    PutGuid(b, 48, dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    // The tag is 0xFFFE for the extensible record and 1 for plain PCM. The extensible tail holds
    // the valid bits, the default mask for the channel count and the PCM subformat.
    Put16(b, wave, extensible ? 0xFFFE : 1);
    Put16(b, wave + 2, channels);
    Put32(b, wave + 4, rate);
    Put32(b, wave + 8, rate * container * channels);
    Put16(b, wave + 12, container * channels);
    // Bits per sample is the container width. The sample precision appears only in the extensible
    // valid-bits field.
    Put16(b, wave + 14, container * 8);
    Put16(b, wave + 16, extensible ? 22 : 0);
    if (extensible) {
        Put16(b, wave + 18, bits);
        Put32(b, wave + 20, DefaultChannelMask(channels));
        PutGuid(b, wave + 24, KSDATAFORMAT_SUBTYPE_PCM);
    }
    return b;
}

// Takes the adapter, the cable and the wave miniport from pool and links cable and miniport both
// ways. It then gives the cable and the miniport the same instance limit. A refused allocation is
// reported as a verifier failure.
WaveRig::WaveRig(ULONG index, ULONG maxInstances, bool initialise)
    : initStatus(STATUS_UNSUCCESSFUL), port(nullptr), filter(nullptr) {
    adapter = PoolNew<Adapter>(nullptr);
    cable = PoolNew<Cable>(index, adapter);
    wave = PoolNew<WaveMiniport>(nullptr, &cable->spinLock, &cable->mutex, cable->index);
    if (!adapter || !cable || !wave) sim::VerifierFailure("wave rig: no pool for the cable");
    cable->wave = wave;
    wave->cable = cable;
    wave->adapter = adapter->OuterUnknown();
    wave->openStreamCount = &adapter->openStreamCount;
    cable->maxInstances = maxInstances;
    wave->maxInstances = maxInstances;
    // The limit is set here, before Initialise, so that with initialise false a test can still
    // change bus() before the port sees the miniport.
    bus().formatLimiting = kLimitFullRange;
    if (initialise) Initialise();
}

NTSTATUS WaveRig::Initialise() {
    // The fake DMA bus is installed only around PcNewPort and is cleared right after it.
    sim::SetDmaBus(&dmaBus);
    initStatus = PcNewPort(&port, CLSID_PortWavePci);
    sim::SetDmaBus(nullptr);
    // Each step runs only if the step before it succeeded, and initStatus keeps the first failure.
    // The destructor tears the port down only when initStatus ends in success.
    if (NT_SUCCESS(initStatus)) initStatus = port->Init(nullptr, nullptr, wave->OuterUnknown(), adapter->OuterUnknown(), nullptr);
    if (NT_SUCCESS(initStatus)) initStatus = sim::OpenFilter(port, &filter);
    return initStatus;
}

WaveRig::~WaveRig() {
    // Pins still open are closed before the filter they were opened on. Slots of pins already
    // closed hold null.
    for (WavePinHandle* pin : pins)
        if (pin) Close(pin);
    pins.clear();
    if (filter) filter->Close();
    // The port lets go of the miniport as the device's removal makes it; the miniport's own
    // reference on the port goes with the miniport.
    if (port && NT_SUCCESS(initStatus)) sim::TearDownPort(port);
    if (port) port->Release();
    PoolDelete(cable);  // drops the cable's reference on the miniport
    // The adapter goes last, after the cable that points at it.
    adapter->NonDelegatingRelease();
}

// The pin is created through the filter, as a client's request would be. On success the handle
// records the pin, its stream, client, service group and DMA channel, and it stays in pins until
// Close.
WavePinHandle* WaveRig::Open(ULONG pinId, const std::vector<UCHAR>& format, NTSTATUS* status) {
    sim::Pin* created = nullptr;
    NTSTATUS s = filter->CreatePin(pinId, format.data(), (ULONG)format.size(), &created);
    if (status) *status = s;
    if (!NT_SUCCESS(s)) return nullptr;
    auto* pin = new WavePinHandle{created,           created->Capture() != FALSE, created->Stream(),
                                  created->Client(), created->ServiceGroup(),     created->DmaChannel()};
    pins.push_back(pin);
    return pin;
}

// Calls NewStream itself with a fresh port stream, so no port check runs first. The format is
// copied because NewStream takes a non-const pointer. The pin counts as capture when pinId equals
// kWavePinCapture.
WavePinHandle* WaveRig::OpenDirect(ULONG pinId, const std::vector<UCHAR>& format, NTSTATUS* status) {
    sim::PortStream* portStream = sim::PortStream::Create();
    std::vector<UCHAR> copy = format;
    PMINIPORTWAVEPCISTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS s = wave->NewStream(&stream, nullptr, NonPagedPool, portStream, pinId, pinId == kWavePinCapture,
                                 reinterpret_cast<PKSDATAFORMAT>(copy.data()), &dma, &group);
    if (status) *status = s;
    // On refusal the port stream made above is released.
    if (!NT_SUCCESS(s)) {
        portStream->Release();
        return nullptr;
    }
    portStream->Attach(stream);
    auto* pin = new WavePinHandle{nullptr, pinId == kWavePinCapture, stream, portStream, group, dma};
    pins.push_back(pin);
    return pin;
}

// A pin made through the filter changes state in one call, while a direct stream is walked one
// state at a time. Example: STOP to RUN calls SetState with ACQUIRE, PAUSE, RUN, and RUN to STOP
// calls it with PAUSE, ACQUIRE, STOP. A failing step's status is returned at once, and no further
// step is taken.
NTSTATUS WaveRig::StepTo(WavePinHandle* pin, KSSTATE target) {
    if (pin->pin) return pin->pin->SetState(target);
    // A target past RUN is refused before any step is taken.
    if ((ULONG)target > (ULONG)KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    while (State(pin) != target) {
        KSSTATE next = (KSSTATE)(State(pin) < target ? State(pin) + 1 : State(pin) - 1);
        NTSTATUS s = pin->stream->SetState(next);
        if (!NT_SUCCESS(s)) return s;
        // Each time the stream lands on ACQUIRE or STOP, in either direction, the client's
        // outstanding buffers are revoked.
        if (next == KSSTATE_ACQUIRE || next == KSSTATE_STOP) pin->portStream->RevokeOutstanding();
    }
    return STATUS_SUCCESS;
}

KSSTATE WaveRig::State(WavePinHandle* pin) const { return pin->Object()->path.state; }

// Works only for handles from Open, because a direct handle has a null pin.
NTSTATUS WaveRig::SetFormat(WavePinHandle* pin, const std::vector<UCHAR>& format) {
    return pin->pin->SetFormat(format.data(), (ULONG)format.size());
}

// A direct stream is first stopped, then its buffers are revoked and detached, and only then are
// its references dropped. The handle's slot in pins is set to null rather than erased, so the
// destructor skips it.
void WaveRig::Close(WavePinHandle* pin) {
    if (pin->pin) {
        pin->pin->Close();
    } else {
        StepTo(pin, KSSTATE_STOP);
        pin->portStream->RevokeOutstanding();
        pin->portStream->Detach();
        pin->stream->Release();
        pin->serviceGroup->Release();
        pin->portStream->Release();
    }
    for (auto& p : pins)
        if (p == pin) p = nullptr;
    delete pin;
}

// Goes to the pin when the handle was made through the filter, and to the filter otherwise. A
// valueSize of 0 passes a null buffer, the form of a size query.
PropertyReply WaveRig::Property(WavePinHandle* pin, ULONG node, const GUID& set, ULONG id, ULONG verb,
                                const std::vector<UCHAR>& instance, ULONG valueSize, const std::vector<UCHAR>& value) {
    std::vector<UCHAR> request = host::PropertyRequest(set, id, verb, instance, node);
    PropertyReply reply{0, 0, value};
    reply.value.resize(valueSize + 8, 0xEE);  // a marker past the caller's buffer shows an overrun
    sim::PropertyReply r = pin && pin->pin ? pin->pin->Property(request.data(), (ULONG)request.size(),
                                                    valueSize ? reply.value.data() : nullptr, valueSize)
                               : filter->Property(request.data(), (ULONG)request.size(),
                                                  valueSize ? reply.value.data() : nullptr, valueSize);
    reply.status = r.status;
    reply.valueSize = r.bytesReturned;
    return reply;
}

// Builds a KSP_PIN header, then a KSMULTIPLE_ITEM list of one entry, then the range padded to a
// multiple of 8. Example: a 100-byte range gives rangeBytes 104 and a list Size of 8 + 104 = 112.
PropertyReply WaveRig::Intersect(ULONG pinId, const std::vector<UCHAR>& clientRange, ULONG valueSize) {
    KSP_PIN header;
    std::memset(&header, 0, sizeof header);
    header.Property.Set = KSPROPSETID_Pin;
    header.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
    header.Property.Flags = KSPROPERTY_TYPE_GET;
    header.PinId = pinId;
    std::vector<UCHAR> request;
    Append(request, header);
    ULONG rangeBytes = ((ULONG)clientRange.size() + 7) & ~7u;
    KSMULTIPLE_ITEM list{(ULONG)sizeof(KSMULTIPLE_ITEM) + rangeBytes, 1};
    Append(request, list);
    request.insert(request.end(), clientRange.begin(), clientRange.end());
    request.resize(sizeof header + sizeof list + rangeBytes, 0);
    // Holds 16 marker bytes past valueSize, so a write beyond the caller's size shows.
    PropertyReply reply{0, 0, std::vector<UCHAR>(valueSize + 16, 0xEE)};
    sim::PropertyReply r =
        filter->Property(request.data(), (ULONG)request.size(), valueSize ? reply.value.data() : nullptr, valueSize);
    reply.status = r.status;
    reply.valueSize = r.bytesReturned;
    return reply;
}

// Buffers are keyed by id, so bytes come out in ascending id order whatever order the buffers
// completed in. A later buffer with a repeated id replaces the earlier one.
std::vector<uint8_t> CapturedBytes(WavePinHandle* pin) {
    std::map<ULONG, std::vector<UCHAR>> byId;
    for (auto& b : pin->portStream->Completed()) byId[b.id] = b.data;
    std::vector<uint8_t> out;
    for (auto& [id, data] : byId) out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Puts the channel in the first four bytes and leaves the reserved ULONG zero. Channel -1 is
// written as FF FF FF FF.
std::vector<UCHAR> ChannelInstance(LONG channel) {
    std::vector<UCHAR> b(8, 0);
    Put32(b, 0, (ULONG)channel);
    return b;
}

std::vector<UCHAR> Ulong(ULONG value) {
    std::vector<UCHAR> b(4, 0);
    Put32(b, 0, value);
    return b;
}

// Needs at least four bytes and reads them little-endian. The top byte is cast to ULONG before the
// shift, because an int shifted left by 24 can overflow when the byte is 0x80 or more.
ULONG AsUlong(const std::vector<UCHAR>& bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (ULONG)bytes[3] << 24;
}

}  // namespace testsupport

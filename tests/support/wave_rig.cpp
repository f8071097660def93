// A cable's wave filter driven the way the audio stack drives it.
#include "tests/support/wave_rig.h"

#include <atomic>
#include <cstring>
#include <map>

#include "platform/verifier.h"
#include "support/pool.h"

namespace testsupport {
namespace {

void Put16(std::vector<UCHAR>& b, ULONG off, ULONG v) {
    b[off] = (UCHAR)v;
    b[off + 1] = (UCHAR)(v >> 8);
}
void Put32(std::vector<UCHAR>& b, ULONG off, ULONG v) {
    for (int i = 0; i < 4; ++i) b[off + i] = (UCHAR)(v >> (8 * i));
}
void PutGuid(std::vector<UCHAR>& b, ULONG off, const GUID& g) { std::memcpy(&b[off], &g, sizeof g); }

// A DMA channel the port hands out: counted, never used for data.
class DmaChannelDouble final : public IDmaChannel {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = --references;
        if (left == 0) delete this;
        return (ULONG)left;
    }
    NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) override { return STATUS_NOT_IMPLEMENTED; }
    VOID STDMETHODCALLTYPE FreeBuffer() override {}
    ULONG STDMETHODCALLTYPE TransferCount() override { return 0; }
    ULONG STDMETHODCALLTYPE MaximumBufferSize() override { return 0; }
    ULONG STDMETHODCALLTYPE AllocatedBufferSize() override { return 0; }
    ULONG STDMETHODCALLTYPE BufferSize() override { return 0; }
    VOID STDMETHODCALLTYPE SetBufferSize(ULONG) override {}
    PVOID STDMETHODCALLTYPE SystemAddress() override { return nullptr; }
    PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() override { return PHYSICAL_ADDRESS{}; }
    PADAPTER_OBJECT STDMETHODCALLTYPE GetAdapterObject() override { return nullptr; }
    VOID STDMETHODCALLTYPE CopyTo(PVOID, PVOID, ULONG) override {}
    VOID STDMETHODCALLTYPE CopyFrom(PVOID, PVOID, ULONG) override {}
    std::atomic<LONG> references{1};
};

// The WavePci port as the miniport sees it: Notify services the group, NewMasterDmaChannel
// hands out a counted channel.
class PortDouble final : public IPortWavePci {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++references; }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = --references;
        if (left == 0) delete this;
        return (ULONG)left;
    }
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG,
                                              PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    VOID STDMETHODCALLTYPE Notify(PSERVICEGROUP group) override {
        ++notifies;
        if (group) group->RequestService();
    }
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(PDMACHANNEL* out, PUNKNOWN, POOL_TYPE, PRESOURCELIST, BOOLEAN,
                                                   BOOLEAN, BOOLEAN, BOOLEAN, DMA_WIDTH, DMA_SPEED, ULONG,
                                                   ULONG) override {
        *out = new DmaChannelDouble();
        return STATUS_SUCCESS;
    }
    std::atomic<LONG> references{1};
    std::atomic<ULONG> notifies{0};
};

const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    if (table == nullptr) return nullptr;
    const UCHAR* item = reinterpret_cast<const UCHAR*>(table->Properties);
    for (ULONG i = 0; i < table->PropertyCount; ++i, item += table->PropertyItemSize) {
        auto* p = reinterpret_cast<const PCPROPERTY_ITEM*>(item);
        if (IsEqualGUIDAligned(*p->Set, set) && p->Id == id) return p;
    }
    return nullptr;
}

}  // namespace

std::vector<UCHAR> DataFormat(ULONG rate, ULONG bits, ULONG channels, bool extensible, bool dsound,
                              ULONG containerBytes) {
    ULONG wave = dsound ? 72 : 64;
    ULONG size = wave + (extensible ? 40 : 18);
    std::vector<UCHAR> b(size, 0);
    ULONG container = containerBytes ? containerBytes : (bits + 7) / 8;
    Put32(b, 0, size);
    PutGuid(b, 16, KSDATAFORMAT_TYPE_AUDIO);
    PutGuid(b, 32, KSDATAFORMAT_SUBTYPE_PCM);
    PutGuid(b, 48, dsound ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    Put16(b, wave, extensible ? 0xFFFE : 1);
    Put16(b, wave + 2, channels);
    Put32(b, wave + 4, rate);
    Put32(b, wave + 8, rate * container * channels);
    Put16(b, wave + 12, container * channels);
    Put16(b, wave + 14, container * 8);
    Put16(b, wave + 16, extensible ? 22 : 0);
    if (extensible) {
        Put16(b, wave + 18, bits);
        Put32(b, wave + 20, DefaultChannelMask(channels));
        PutGuid(b, wave + 24, KSDATAFORMAT_SUBTYPE_PCM);
    }
    return b;
}

WaveRig::WaveRig(ULONG index, ULONG maxInstances, bool initialise) : initStatus(STATUS_UNSUCCESSFUL), instances{} {
    adapter = PoolNew<Adapter>(nullptr);
    cable = PoolNew<Cable>(index, adapter);
    wave = PoolNew<WaveMiniport>(nullptr, &cable->spinLock, &cable->mutex, cable->index);
    topology = PoolNew<TopologyMiniport>(nullptr);
    if (!adapter || !cable || !wave || !topology) sim::VerifierFailure("wave rig: no pool for the cable");
    cable->wave = wave;
    cable->topology = topology;
    wave->cable = cable;
    topology->cable = cable;
    wave->adapter = adapter->OuterUnknown();
    wave->openStreamCount = &adapter->openStreamCount;
    cable->maxInstances = maxInstances;
    wave->maxInstances = maxInstances;
    if (!NT_SUCCESS(topology->AllocateLines(1))) sim::VerifierFailure("wave rig: no pool for the topology line");
    cable->LinkMiniports();
    bus().formatLimiting = kLimitFullRange;
    port = new PortDouble();
    if (initialise) Initialise();
}

NTSTATUS WaveRig::Initialise() {
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(1);
    initStatus = wave->Init(adapter->OuterUnknown(), nullptr, port, &group);
    if (group != nullptr) sim::VerifierFailure("wave rig: Init left a service group for the port");
    return initStatus;
}

WaveRig::~WaveRig() {
    for (WavePinHandle* pin : pins)
        if (pin) Close(pin);
    pins.clear();
    PoolDelete(cable);  // drops the miniports' cable references
    adapter->NonDelegatingRelease();
    port->Release();
}

WavePinHandle* WaveRig::Open(ULONG pinId, const std::vector<UCHAR>& format, NTSTATUS* status, POOL_TYPE poolType) {
    PPCFILTER_DESCRIPTOR filter = nullptr;
    NTSTATUS s = wave->GetDescription(&filter);
    if (NT_SUCCESS(s) && (pinId >= filter->PinCount || instances[pinId] >= filter->Pins[pinId].MaxFilterInstanceCount))
        s = STATUS_INSUFFICIENT_RESOURCES;
    WavePinHandle* pin = nullptr;
    if (NT_SUCCESS(s)) {
        pin = new WavePinHandle{this, pinId == kWavePinCapture, nullptr, sim::PortStream::Create(), nullptr, nullptr};
        std::vector<UCHAR> copy = format;  // in the port's own (aligned) buffer
        pin->serviceGroup = reinterpret_cast<PSERVICEGROUP>(2);
        pin->dmaChannel = reinterpret_cast<PDMACHANNEL>(3);
        s = wave->NewStream(&pin->stream, nullptr, poolType, pin->portStream, pinId, pin->capture,
                            reinterpret_cast<PKSDATAFORMAT>(copy.data()), &pin->dmaChannel, &pin->serviceGroup);
        if (!NT_SUCCESS(s)) {
            pin->portStream->Release();
            delete pin;
            pin = nullptr;
        } else {
            pin->portStream->Attach(pin->stream);
            ++instances[pinId];
            pins.push_back(pin);
        }
    }
    if (status) *status = s;
    return pin;
}

NTSTATUS WaveRig::SetState(WavePinHandle* pin, KSSTATE state) { return pin->stream->SetState(state); }

KSSTATE WaveRig::State(WavePinHandle* pin) const { return pin->Object()->path.state; }

NTSTATUS WaveRig::StepTo(WavePinHandle* pin, KSSTATE target) {
    while (State(pin) != target) {
        KSSTATE next = (KSSTATE)(State(pin) < target ? State(pin) + 1 : State(pin) - 1);
        NTSTATUS s = SetState(pin, next);
        if (!NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
}

void WaveRig::Close(WavePinHandle* pin) {
    // The client stops: its mappings are revoked, then the pin steps down and closes.
    pin->portStream->RevokeOutstanding();
    StepTo(pin, KSSTATE_STOP);
    pin->portStream->Detach();
    pin->stream->Release();
    pin->serviceGroup->Release();
    pin->portStream->Release();
    --instances[pin->capture ? kWavePinCapture : kWavePinRender];
    for (auto& p : pins)
        if (p == pin) p = nullptr;
    delete pin;
}

ULONG WaveRig::OpenPins(ULONG pinId) const { return instances[pinId]; }

PropertyReply WaveRig::Property(WavePinHandle* pin, ULONG node, const GUID& set, ULONG id, ULONG verb,
                                const std::vector<UCHAR>& instance, ULONG valueSize, const std::vector<UCHAR>& value) {
    PropertyReply reply{STATUS_NOT_FOUND, 0, {}};
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (!NT_SUCCESS(wave->GetDescription(&filter))) return reply;
    const PCAUTOMATION_TABLE* table = node == (ULONG)-1 ? filter->AutomationTable : filter->Nodes[node].AutomationTable;
    const PCPROPERTY_ITEM* item = FindItem(table, set, id);
    if (item == nullptr) return reply;
    if ((item->Flags & verb) == 0) {
        reply.status = STATUS_INVALID_DEVICE_REQUEST;
        return reply;
    }
    std::vector<UCHAR> inst = instance;
    reply.value = value;
    reply.value.resize(valueSize + 8, 0xEE);
    PCPROPERTY_REQUEST request;
    std::memset(&request, 0, sizeof request);
    request.MajorTarget = static_cast<PUNKNOWN>(static_cast<PMINIPORTWAVEPCI>(wave));
    request.MinorTarget = pin ? static_cast<PUNKNOWN>(pin->stream) : nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = (ULONG)inst.size();
    request.Instance = inst.empty() ? nullptr : inst.data();
    request.ValueSize = valueSize;
    request.Value = valueSize ? reply.value.data() : nullptr;
    reply.status = item->Handler(&request);
    reply.valueSize = request.ValueSize;
    return reply;
}

std::vector<uint8_t> CapturedBytes(WavePinHandle* pin) {
    std::map<ULONG, std::vector<UCHAR>> byId;
    for (auto& b : pin->portStream->Completed()) byId[b.id] = b.data;
    std::vector<uint8_t> out;
    for (auto& [id, data] : byId) out.insert(out.end(), data.begin(), data.end());
    return out;
}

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

ULONG AsUlong(const std::vector<UCHAR>& bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (ULONG)bytes[3] << 24;
}

}  // namespace testsupport

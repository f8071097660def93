// WaveMiniport: a cable's WavePci miniport — the wave filter's description, format proposals,
// stream creation and filter properties — and the owner of the cable's mix bus and tick timer.
#pragma once

#include "engine/cable_bus.h"
#include "support/subdevice_name.h"
#include "support/unknown.h"

struct Cable;

// Pin ids of the wave filter, as the tables list them and the code names them. The streaming
// pins are the ones clients open; the bridge pins stand for the analog path to and from the
// cable's topology filter.
enum WavePin : ULONG {
    kWavePinCapture = 0,        // capture streaming pin: audio out to a recording client
    kWavePinCaptureBridge = 1,  // analog in, from the topology filter
    kWavePinRender = 2,         // render streaming pin: audio in from a playing client
    kWavePinRenderBridge = 3,   // analog out, to the topology filter
    kWavePinCount
};

// Node ids of the wave filter. The render path runs through the first six, the capture path
// through the converter alone.
enum WaveNode : ULONG {
    kWaveNodeStreamVolume = 0,
    kWaveNodeSupermix = 1,
    kWaveNodeMasterVolume = 2,
    kWaveNodeRateConverter = 3,
    kWaveNodeSum = 4,
    kWaveNodeDac = 5,
    kWaveNodeAdc = 6,
    kWaveNodeCount
};

constexpr ULONG kWaveConnectionCount = 9;

// The tables every cable's wave filter shares (wave_miniport_table.cpp). The pin table is a
// template: each miniport keeps its own copy, because Init writes its own cable's instance
// limit into the streaming pins and the port reads a filter's pins for as long as it exists.
extern const PCPIN_DESCRIPTOR WavePinTemplate[kWavePinCount];
extern const PCFILTER_DESCRIPTOR WaveFilterTemplate;

// What DataRangeIntersection writes: the header and a wave format right after it, or for a
// DirectSound client the header, the buffer description's flags and control words, and the
// wave format after those (where the format parser reads it back).
constexpr ULONG kIntersectionSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);                // 104
constexpr ULONG kDsoundIntersectionSize = sizeof(KSDATAFORMAT) + 2 * sizeof(ULONG) + sizeof(WAVEFORMATEXTENSIBLE);  // 112

constexpr ULONG kDefaultMaxInstances = 20;

// Lock order and the engine's rules are in engine/cable_bus.h. The miniport adds no lock of
// its own: stream creation, format proposals and the sampling-rate property serialise on the
// cable mutex, and everything the tick reads changes with the data path held.
class WaveMiniport : public IMiniportWavePci, public IPowerNotify, public Unknown {
public:
    // The bus guards its data path with the cable's spin lock and serialises on its mutex.
    // cableIndex is 0-based; the subdevice is named after it ("wave1" for cable 0).
    WaveMiniport(PUNKNOWN outer, SpinLock* cableLock, Mutex* cableMutex, ULONG cableIndex);
    // Passive level. Stops the tick before anything it reads goes, then lets go of the service
    // group, the DMA channel and the port, in that order.
    ~WaveMiniport() override;

    IMP_UNKNOWN_FORWARDING

    // IID_IUnknown, IID_IMiniport and IID_IMiniportWavePci, and IID_IPowerNotify.
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override;

    // ---- IMiniport ----
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    // Passive level; takes the cable mutex for the limits in force.
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                     PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                     PVOID ResultantFormat, PULONG ResultantFormatLength) override;

    // ---- IMiniportWavePci ----
    // Passive level.
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                                    PSERVICEGROUP* ServiceGroup) override;
    // Passive level; takes the cable mutex, and the data path to join the stream's list.
    NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                         PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                                         PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                         PSERVICEGROUP* ServiceGroup) override;
    VOID STDMETHODCALLTYPE Service() override;

    // The port this miniport was initialised with was never registered (the start failed in
    // between): the port holds the miniport and the miniport the port, so when the start drops
    // its own reference on the port neither would ever go. Lets go of the port and the DMA
    // channel it made, so that the start's release frees the port, and the port's release of
    // the miniport leaves only the cable's reference. Passive level, from the failed start only,
    // before it releases the port; no stream can exist on a port that was never registered.
    VOID ReleasePortOfFailedStart();

    // ---- IPowerNotify ----
    // There is no hardware to power up or down; the streams keep their state.
    VOID STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE PowerState) override;

    // The device's start can fail after this cable's subdevice was registered, and the port
    // then still holds the miniport: from the moment the cable is gone every entry point
    // answers STATUS_DEVICE_NOT_READY. Set by the cable's teardown, which no call overlaps.
    bool CableGone() const { return bus.cableGone; }

    // Uncounted: the cable clears it before it drops its reference.
    Cable* cable;
    ULONG cableIndex;                          // 0-based
    WCHAR subdeviceName[kSubdeviceNameChars];  // "wave" and the cable number, terminated
    // Set by whoever assembles the cable, before the first stream: the adapter, whose count of
    // open wave streams each stream keeps (uncounted here; every stream counts it while it
    // exists, so its decrement never reaches a freed adapter), and the count itself.
    PUNKNOWN adapter;
    LONG volatile* openStreamCount;
    // "Maximum instances" of the cable, 1..100: Init writes it into both streaming pins. Set
    // with the cable's parameters before the port's Init.
    ULONG maxInstances;
    PPORTWAVEPCI port;           // counted, from Init
    PSERVICEGROUP serviceGroup;  // counted, from Init; each stream's port gets a reference
    PDMACHANNEL dmaChannel;      // counted, from Init; lent to the port uncounted by NewStream
    ULONG channelConfig;         // last KSPROPERTY_AUDIO_CHANNEL_CONFIG set; changed with the data path held
    // The level a volume request on the filter itself (no stream) sets and reads, in 1/65536 dB;
    // it acts on no audio. Each cable's filter has its own: one value for the whole driver would
    // show a level set on one cable's mixer as every other cable's, and a cable made afterwards
    // would not start at 0 dB. Read and written with the data path held.
    LONG filterVolumeLevel;
    CableBus bus;
    // This filter's own pins (a copy of WavePinTemplate) and the descriptor that points at them.
    PCPIN_DESCRIPTOR pins[kWavePinCount];
    PCFILTER_DESCRIPTOR filter;
};

// The miniport behind a property request's MajorTarget, or null when the target is not one.
// The request holds the port's reference, so the result is valid for the request.
WaveMiniport* WaveMiniportOfTarget(PUNKNOWN target);

// A cable's wave filter as the audio stack uses it: the miniport initialised by its port, pins
// opened with a data format, stepped through their states, lent client buffers, and property
// requests dispatched through the filter's automation tables.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/adapter.h"
#include "driver/cable.h"
#include "platform/port_stream.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"
#include "wave/wave_stream.h"

namespace testsupport {

// The data format a client sends at pin creation, written byte by byte at the public offsets.
// extensible: cbSize 22 with the 40-byte record; otherwise the plain 18-byte one (cbSize 0).
// dsound: the DirectSound specifier, whose wave format sits 8 bytes further on.
std::vector<UCHAR> DataFormat(ULONG rate, ULONG bits, ULONG channels, bool extensible, bool dsound = false,
                              ULONG containerBytes = 0);

class WaveRig;

// One open streaming pin.
struct WavePinHandle {
    WaveRig* rig;
    bool capture;
    PMINIPORTWAVEPCISTREAM stream;  // the port's reference
    sim::PortStream* portStream;    // the port's side, counted
    PSERVICEGROUP serviceGroup;     // counted, as NewStream handed it out
    PDMACHANNEL dmaChannel;         // as handed out: uncounted
    WaveStream* Object() const { return static_cast<WaveStream*>(stream); }
};

// A property request's outcome.
struct PropertyReply {
    NTSTATUS status;
    ULONG valueSize;
    std::vector<UCHAR> value;
};

class WaveRig {
public:
    // Cable `index` of a fresh adapter, its topology with one output line, the wave miniport
    // with the cable's instance limit, initialised by its port. The cable starts with the full
    // format range (mode 0) unless the test changes bus() before opening pins.
    // With initialise false the port's Init is left to the test (Initialise).
    explicit WaveRig(ULONG index = 0, ULONG maxInstances = kDefaultMaxInstances, bool initialise = true);
    ~WaveRig();
    WaveRig(const WaveRig&) = delete;
    WaveRig& operator=(const WaveRig&) = delete;

    CableBus& bus() { return wave->bus; }
    TopologyLine& outputLine() { return topology->lines[0]; }
    NTSTATUS initStatus;
    // The port's Init of the miniport, as the port does it when it is initialised.
    NTSTATUS Initialise();

    // Pin creation as the port does it: the pin's instance limit, then NewStream with the
    // pool type the port passes. Null, with *status set, when refused.
    WavePinHandle* Open(ULONG pinId, const std::vector<UCHAR>& format, NTSTATUS* status = nullptr,
                        POOL_TYPE poolType = NonPagedPool);
    // One state at a time from where the stream is to `target`, as the audio stack steps.
    // Returns the first failure, or success.
    NTSTATUS StepTo(WavePinHandle* pin, KSSTATE target);
    NTSTATUS SetState(WavePinHandle* pin, KSSTATE state);
    KSSTATE State(WavePinHandle* pin) const;
    // Client stop and pin close: revoke, step down, release.
    void Close(WavePinHandle* pin);

    // A property request through the filter's tables: the item is looked up in the automation
    // table of `node` (or of the filter when node is ULONG(-1)), its verbs checked, then its
    // handler called with MinorTarget the pin's stream (or none).
    PropertyReply Property(WavePinHandle* pin, ULONG node, const GUID& set, ULONG id, ULONG verb,
                           const std::vector<UCHAR>& instance, ULONG valueSize, const std::vector<UCHAR>& value = {});

    ULONG OpenPins(ULONG pinId) const;

    Adapter* adapter;
    Cable* cable;
    WaveMiniport* wave;
    TopologyMiniport* topology;
    IPortWavePci* port;
    std::vector<WavePinHandle*> pins;

private:
    ULONG instances[kWavePinCount];
};

// Bytes the client got back in completed capture buffers, in buffer order.
std::vector<uint8_t> CapturedBytes(WavePinHandle* pin);

// The channel instance of a volume request (KSNODEPROPERTY_AUDIO_CHANNEL's Channel, then its
// Reserved word).
std::vector<UCHAR> ChannelInstance(LONG channel);
std::vector<UCHAR> Ulong(ULONG value);
ULONG AsUlong(const std::vector<UCHAR>& bytes);

}  // namespace testsupport

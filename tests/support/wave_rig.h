// A cable's wave filter as the audio stack uses it, through the port class stand-in: the port
// made and initialised with the miniport, a filter opened, pins created with a data format and
// stepped through their states, client buffers lent, and property requests dispatched through
// the filter's automation tables with the buffer sizes a caller chose.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/adapter.h"
#include "driver/cable.h"
#include "platform/sim_port.h"
#include "tests/support/dma_bus_fake.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"
#include "wave/wave_stream.h"

namespace testsupport {

// The data format a client sends at pin creation, written byte by byte at the public offsets.
// extensible: cbSize 22 with the 40-byte record; otherwise the plain 18-byte one (cbSize 0).
// dsound: the DirectSound specifier, whose wave format sits 8 bytes further on.
std::vector<UCHAR> DataFormat(ULONG rate, ULONG bits, ULONG channels, bool extensible, bool dsound = false,
                              ULONG containerBytes = 0);

// One open streaming pin.
struct WavePinHandle {
    sim::Pin* pin;  // null for a stream made straight through NewStream
    bool capture;
    PMINIPORTWAVEPCISTREAM stream;  // the port's reference
    sim::PortStream* portStream;    // the client's buffers
    PSERVICEGROUP serviceGroup;     // as NewStream handed it out
    PDMACHANNEL dmaChannel;         // as NewStream handed it out: uncounted
    WaveStream* Object() const { return static_cast<WaveStream*>(stream); }
};

// A property request's outcome as its caller sees it.
struct PropertyReply {
    NTSTATUS status;
    ULONG valueSize;  // bytes returned, or the size a size query asks for
    std::vector<UCHAR> value;
};

class WaveRig {
public:
    // Cable `index` of a fresh adapter, its topology with one output line and its wave miniport
    // with the cable's instance limit; a WavePci port initialised with the miniport (unless
    // initialise is false: the test then calls Initialise) and a filter open on it. The cable
    // starts with the full format range (mode 0) unless the test changes bus() first.
    explicit WaveRig(ULONG index = 0, ULONG maxInstances = kDefaultMaxInstances, bool initialise = true);
    ~WaveRig();
    WaveRig(const WaveRig&) = delete;
    WaveRig& operator=(const WaveRig&) = delete;

    CableBus& bus() { return wave->bus; }
    TopologyLine& outputLine() { return topology->lines[0]; }
    // PcNewPort, the port's Init with the miniport, and a filter opened on the port.
    NTSTATUS Initialise();
    NTSTATUS initStatus;

    // Pin creation as a client asks for it. Null, with *status set, when refused.
    WavePinHandle* Open(ULONG pinId, const std::vector<UCHAR>& format, NTSTATUS* status = nullptr);
    // The same made straight through the miniport's NewStream, for a format the port would
    // refuse before the miniport sees it. Its states are stepped, and it is closed, the way the
    // port does it.
    WavePinHandle* OpenDirect(ULONG pinId, const std::vector<UCHAR>& format, NTSTATUS* status = nullptr);
    // The state a client asks for; the port steps one state at a time.
    NTSTATUS StepTo(WavePinHandle* pin, KSSTATE target);
    KSSTATE State(WavePinHandle* pin) const;
    NTSTATUS SetFormat(WavePinHandle* pin, const std::vector<UCHAR>& format);
    // Pin close.
    void Close(WavePinHandle* pin);

    // A property request with a node (KSNODEPROPERTY and TOPOLOGY) or without one (node
    // ULONG(-1): KSPROPERTY), the instance bytes after the header, to the pin (or the filter).
    PropertyReply Property(WavePinHandle* pin, ULONG node, const GUID& set, ULONG id, ULONG verb,
                           const std::vector<UCHAR>& instance, ULONG valueSize, const std::vector<UCHAR>& value = {});
    // KSPROPERTY_PIN_DATAINTERSECTION on the filter with one client range.
    PropertyReply Intersect(ULONG pinId, const std::vector<UCHAR>& clientRange, ULONG valueSize);

    Adapter* adapter;
    Cable* cable;
    WaveMiniport* wave;
    TopologyMiniport* topology;
    DmaBusFake dmaBus;  // the bus below the adapter that gives the port its DMA channel
    PPORT port;
    sim::Filter* filter;
    std::vector<WavePinHandle*> pins;
};

// Bytes the client got back in completed capture buffers, in buffer order.
std::vector<uint8_t> CapturedBytes(WavePinHandle* pin);

// The channel instance of a volume request (KSNODEPROPERTY_AUDIO_CHANNEL's Channel and Reserved).
std::vector<UCHAR> ChannelInstance(LONG channel);
std::vector<UCHAR> Ulong(ULONG value);
ULONG AsUlong(const std::vector<UCHAR>& bytes);

}  // namespace testsupport

// Controls of the stand-in's port class library for the tests and the host: the bus that gives
// out DMA channels, the pool type the WavePci port passes to NewStream, the removal that makes
// a port let go of its miniport, and (through port_filter.h) filters, pins and property requests.
#pragma once

#include "platform/port_class.h"
#include "platform/port_filter.h"
#include "platform/portcls.h"

namespace sim {

// ---- DMA channels -------------------------------------------------------------------------

// NewMasterDmaChannel's arguments as the port passes them on.
struct DmaChannelRequest {
    PUNKNOWN outerUnknown;
    POOL_TYPE poolType;
    PRESOURCELIST resourceList;
    BOOLEAN scatterGather;
    BOOLEAN dma32BitAddresses;
    BOOLEAN dma64BitAddresses;
    BOOLEAN ignoreCount;
    DMA_WIDTH dmaWidth;
    DMA_SPEED dmaSpeed;
    ULONG maximumLength;
    ULONG dmaPort;
};

// What the bus offers for DMA to a WavePci port made without a device of the library's: such a
// port asks it for every master channel. A test supplies one. A port whose Init got a device
// PcAddAdapterDevice made asks that device's stack instead (platform/port_adapter.h).
class DmaBus {
public:
    // Writes a channel with one reference for the caller, or answers a failure.
    virtual NTSTATUS NewMasterDmaChannel(const DmaChannelRequest& request, PDMACHANNEL* channel) = 0;

protected:
    ~DmaBus() = default;
};

// The bus of the ports PcNewPort makes from now on (nullptr: none). The caller keeps it alive
// as long as those ports may ask for channels.
void SetDmaBus(DmaBus* bus);

// ---- Ports --------------------------------------------------------------------------------

// The pool type the WavePci port passes to NewStream: NonPagedPool unless a test says otherwise.
void SetNewStreamPoolType(PPORT port, POOL_TYPE poolType);

// As the device's removal does: the port releases its miniport (and, for WavePci, the service
// group the miniport's Init gave it). The miniport holds a reference on the port, so neither
// goes before this. Every filter must be closed.
//
// Only registration hands a port to this teardown. A port that was initialised but never
// registered is not torn down when the driver drops its reference: the port cannot tell the
// driver's reference from the miniport's, and a driver must not count on the library guessing,
// so the stricter reading is kept here. A miniport that holds its port then leaves both alive
// and the unload reports the leak; the driver breaks the pair itself on that failure path.
void TearDownPort(PPORT port);

}  // namespace sim

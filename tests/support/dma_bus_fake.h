// A bus that hands out DMA channels to the WavePci port, recording what it was asked for.
#pragma once

#include <vector>

#include "platform/sim_port.h"

namespace testsupport {

// Channels have no buffer behind them (the driver never moves data through one); each holds the
// library's pool account, so a channel the driver never releases shows as a leak and its creation
// fails under the pool's fault injection. Lives as long as the channels it made.
class DmaBusFake final : public sim::DmaBus {
public:
    DmaBusFake();
    ~DmaBusFake();

    NTSTATUS NewMasterDmaChannel(const sim::DmaChannelRequest& request, PDMACHANNEL* channel) override;

    // Every request, in order, including refused ones.
    std::vector<sim::DmaChannelRequest> requests;
    // Refuses the next request with this status (0: none).
    NTSTATUS refuseNext = STATUS_SUCCESS;
    // Channels made and not yet destroyed.
    ULONG LiveChannels() const { return live_; }
    // References held on the channel right now.
    static LONG References(PDMACHANNEL channel);

private:
    class Channel;
    ULONG live_;
};

}  // namespace testsupport

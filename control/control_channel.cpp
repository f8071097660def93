// The control channel. Until it is built, no request is the channel's.
#include "control/control_channel.h"

VOID ControlChannelStart() {}
VOID ControlChannelStop() {}
NTSTATUS ControlChannelOpen(PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }
NTSTATUS ControlChannelLookup(PIRP) { return STATUS_MORE_PROCESSING_REQUIRED; }

// Finding a cable by its index, and restarting a cable topology filter's audio interface.
#pragma once

#include "platform/nt_types.h"
#include "platform/ntstatus.h"

class Adapter;
struct Cable;

// The first cable of the adapter whose index is `index`, or null. Takes the cable list's own
// lock for the walk. IRQL <= DISPATCH_LEVEL.
Cable* FindCable(Adapter* adapter, ULONG index);

// Disables and enables again the KSCATEGORY_AUDIO interface of the device whose link ends in
// the cable topology filter's subdevice name, so that its clients open the filter afresh and
// read a changed description. Fails, changing nothing, when no link matches. PASSIVE_LEVEL.
NTSTATUS RestartTopologyInterface(Cable* cable);

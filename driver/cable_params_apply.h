// A cable's parameters between the parameter record and their owners: the Cable (instance
// limit), its wave miniport (tick period, format limits, limiting mode, volume control, clock
// correction) and its topology miniport (source line masks).
#pragma once

#include "config/parameters.h"

struct Cable;

// The values the owners hold now. The cable's miniports must exist. The caller holds the
// cable mutex, so that the set is one consistent snapshot.
CableParams CableParamsOf(const Cable* cable);

// Stores a whole record in the owners, already validated. The wave miniport's instance limit
// follows the Cable's, so that the pins its Init describes admit as many. Cable mutex held,
// before the subdevices are registered (the streaming fields change only while the cable has
// no stream).
VOID ApplyCableParams(Cable* cable, const CableParams& params);

// Passive level, at cable start with the cable mutex held, once both miniports exist and
// before their subdevices are registered: the owners' values (their creation defaults)
// overridden from the registry under "Cable <index + 1>", with the write-back. Never fails.
VOID LoadCableParams(Cable* cable);

// ---- changes at run time ----
// Each runs with the control channel's mutex and then the cable mutex held (the control
// channel's order), at passive level. A change is refused with STATUS_CONNECTION_IN_USE, changing
// nothing, while the cable has a stream (for the settings streams are built from) or while a
// stream exists on any cable (for the settings that only apply at the next device start).

// Stored at once and saved (save status ignored); the setter's status is returned. Volume
// control, interrupt period, format limits and limiting mode apply to streams created
// afterwards (the period at the next timer start); the clock correction at once, even for
// running streams, and is never refused.
NTSTATUS ChangeVolumeControl(Cable* cable, ULONG value);  // only the low byte counts
NTSTATUS ChangeMsPerInterrupt(Cable* cable, ULONG value);
NTSTATUS ChangeFormatLimits(Cable* cable, const FormatLimitSet& limits);
NTSTATUS ChangeFormatLimiting(Cable* cable, ULONG value);
NTSTATUS ChangeClockCorrection(Cable* cable, ULONG factor16_16);

// Saved for the next device start; the save's status is returned and only a successful save
// raises restartRequired. The instance limit in force is not changed (the pins were described
// with it); the types mask is stored in the topology miniport, whose running filter keeps the
// description it was built with.
NTSTATUS ChangeMaxInstances(Cable* cable, DriverParams* driver, ULONG value);
NTSTATUS ChangeSourceLineTypes(Cable* cable, DriverParams* driver, ULONG mask);

// Restarts the cable topology filter's audio interface (disable, then enable) so that
// clients open it afresh and read the new connections.
typedef NTSTATUS (*RestartTopologyInterfaceRoutine)(Cable* cable);
// Stored in the topology miniport and saved, then the interface is restarted; only when the
// restart fails does the change wait for the next device start (restartRequired raised).
// Returns the save's status.
NTSTATUS ChangeConnectedSourceLines(Cable* cable, DriverParams* driver, ULONG mask,
                                    RestartTopologyInterfaceRoutine restartInterface);

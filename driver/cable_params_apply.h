// A cable's parameters between the parameter record and their owners: the Cable (instance
// limit), its wave miniport (tick period, format limits, limiting mode, volume control, clock
// correction) and its topology miniport (source line masks).
#pragma once

#include "config/parameters.h"

struct Cable;

// The values the owners hold now. The cable's miniports must exist. The caller holds the
// cable mutex, or the adapter mutex for a snapshot (a reply reads the fields without the
// cable mutex: each is a single aligned word or byte).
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

// The names a cable's miniports register their subdevices under: "wave" or "topo" and the cable number.
#pragma once

#include "platform/nt_types.h"

// A four-letter prefix and a cable number of up to ten digits: 14 characters and the
// terminator fit with room to spare.
constexpr ULONG kSubdeviceNameChars = 20;

// prefix followed by cableIndex + 1 (the cable number every name shows), always terminated.
VOID FormatSubdeviceName(WCHAR (&name)[kSubdeviceNameChars], const char* prefix, ULONG cableIndex);

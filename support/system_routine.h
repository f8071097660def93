// GetSystemRoutine: the address of an optional kernel routine, looked up by name.
#pragma once

#include "platform/nt_types.h"

// Null when the kernel does not export the routine (the caller skips the optional feature
// that needs it) or when the name cannot be widened for lack of pool. Passive level.
PVOID GetSystemRoutine(PCSTR asciiName);

// Start and exit of the support library: WDM version and vector feature probes, osVersion, exit list.
#pragma once

#include "platform/nt_types.h"

// NT version of the running system as the probe found it: 0x0600, 0x0502, 0x0501 or 0x0500;
// 0 until LibraryStart succeeds. Written only by driver load, which the system serialises,
// and read-only afterwards.
extern ULONG osVersion;

// NT 5.0 or later (every system the driver starts on).
inline BOOLEAN IsNt5OrLater() { return osVersion >= 0x0500; }

// Early in driver load, before any object is made. Probes the WDM version and the vector
// features (support/processor_features.h) and makes the exit list. FALSE means the driver must
// not load: no WDM 1.10 or later, or no pool for the list. Once it has succeeded, a later call
// returns TRUE at once, without probing again.
BOOLEAN LibraryStart();

// Last step of driver unload and of a failed load. Runs the exit routines in the order they
// were added, frees them and the list; a second call does nothing. osVersion stays.
VOID LibraryExit();

// Adds a routine for LibraryExit to run. FALSE when the library is not started or the entry
// cannot be allocated. The driver itself registers none today.
typedef VOID (*LibraryExitRoutine)();
BOOLEAN LibraryAtExit(LibraryExitRoutine routine);

// For the simulated machine and the tests only, never for driver code: a driver image gets
// fresh globals at every load, but one host process loads the driver many times. This puts
// the library back as a fresh image has it (not started, osVersion 0, vector features not
// probed) and frees a left-over exit list without running its routines.
VOID LibraryResetForImageLoad();

// VectorFeatures: the vector instruction sets the driver's kernels may use on this machine, probed once.
#pragma once

#include "platform/nt_types.h"

constexpr ULONG kVectorSse2 = 0x1;   // the packed 16-bit mix
constexpr ULONG kVectorSse41 = 0x2;  // the conversion kernels

// The kVector* sets this processor has and this system saves with a thread's floating-point
// state. Probed by LibraryStart, or by the first call if that comes earlier (the converter tests
// start no library); the answer does not change while the image is loaded. Code that uses a set
// asks here first, and still runs it only inside a KeSaveFloatingPointState bracket. Any IRQL.
ULONG VectorFeatures();

// For the simulated machine and the tests only, as LibraryResetForImageLoad: a fresh image
// probes again.
VOID VectorFeaturesResetForImageLoad();

// The packed saturating mix of 16-bit cables (SSE2), in a file of its own, and when it may run.
#pragma once

#include "platform/nt_types.h"

// True when the packed mix may run: the caller has saved the vector state
// (KeSaveFloatingPointState succeeded) and the machine has SSE2 with the system saving its
// registers (VectorFeatures). Any IRQL.
bool PackedMixAllowed(bool vectorStateSaved);

// Adds src into dst with 16-bit saturation in whole 16-byte steps, as many as byteCount holds,
// and returns the bytes it mixed; the caller mixes the rest. Only when PackedMixAllowed.
ULONG MixSaturating16Sse2(UCHAR* dst, const UCHAR* src, ULONG byteCount);

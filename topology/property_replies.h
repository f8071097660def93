// Property replies shared by both filters: buffer-size checks, basic-support descriptions,
// the CPU-resources and refusing handlers, and the common pin automation table.
#pragma once

#include "platform/portcls.h"

// The size rules every handler applies before it looks at a value. minInstance 0: no
// instance is needed. A ValueSize of 0 is a size query: ValueSize becomes minValue and the
// answer is STATUS_BUFFER_OVERFLOW. Then STATUS_BUFFER_TOO_SMALL for a short value, else
// success.
NTSTATUS ValidatePropertyBuffers(PPCPROPERTY_REQUEST request, ULONG minInstance, ULONG minValue);

// Basic support of a property with one value of `variantType` (VT_UI4, VT_BOOL, ...) and no
// member lists, by the size of the caller's buffer: the whole 40-byte description, the access
// flags alone, a size query, or too small.
NTSTATUS BasicSupportSimple(PPCPROPERTY_REQUEST request, ULONG variantType);

// Basic support of a volume level: the description, then one stepped range of 1 dB from
// -100 dB to 0 dB (72 bytes in all), cut to the caller's buffer as BasicSupportSimple does.
NTSTATUS BasicSupportVolume(PPCPROPERTY_REQUEST request);

// KSPROPERTY_AUDIO_CPU_RESOURCES: nothing runs on the host's processor on behalf of a node
// (there is no hardware either; the answer says what the port expects of a driver that does
// not offload). Takes no lock.
NTSTATUS NTAPI CpuResourcesHandler(PPCPROPERTY_REQUEST request);

// Properties a table lists so that the port finds them, answered STATUS_NOT_IMPLEMENTED for
// every verb; the port then answers them itself where it can.
NTSTATUS NTAPI NotImplementedHandler(PPCPROPERTY_REQUEST request);

// CPU resources, topology name and pin name: the table of the topology filter's pins and sum
// node and of the wave filter's bridge pins and plain nodes.
extern const PCAUTOMATION_TABLE CommonPinAutomation;

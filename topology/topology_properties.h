// Property handlers of the topology filter: volume, mute, jack description, CPU resources, refusals.
#pragma once

#include "platform/portcls.h"

// Every handler is called by the port at PASSIVE_LEVEL with the request as the caller sent it,
// and returns its status. A zero-length value buffer is a size query: ValueSize receives the
// size the answer needs and the status is STATUS_BUFFER_OVERFLOW. Basic support is answered
// before any size check, the size check before any look-up.
//
// The handlers that reach the cable's state (volume, mute, jack description) answer
// STATUS_DEVICE_NOT_READY once the miniport's cable is gone. Every lock they take is taken
// around one short step that cannot return early, so every exit leaves the locks as it found
// them.

// KSPROPERTY_AUDIO_CPU_RESOURCES on any pin, node or filter (the wave filter's too): always
// KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU (0). Takes no lock and reads neither the instance nor
// the miniport.
NTSTATUS CpuResourcesHandler(PPCPROPERTY_REQUEST request);

// Pin and topology names (also the wave filter's): STATUS_NOT_IMPLEMENTED for every verb.
NTSTATUS NotImplementedHandler(PPCPROPERTY_REQUEST request);

// KSPROPERTY_AUDIO_VOLUMELEVEL of a volume node: per channel (the instance's first 32 bits;
// 0..7, or -1 on a set for all eight), the level in 1/65536 dB. A set stores the level as
// given (unclamped) with its gain ratio, through the line record's consistent write and with
// the cable's data path held, so the tick applies either the old or the new gain to a whole
// pass and never half of a ratio.
NTSTATUS VolumeLevelHandler(PPCPROPERTY_REQUEST request);

// KSPROPERTY_AUDIO_MUTE of a mute node: per channel as for the volume; any non-zero value mutes.
NTSTATUS MuteHandler(PPCPROPERTY_REQUEST request);

// KSPROPERTY_JACK_DESCRIPTION of a line's connector pin (the instance's first 32 bits are the
// pin id): one jack, connected unless it is a source line left out of the cable's connected
// source lines mask, which is read under the cable mutex it is written under.
NTSTATUS JackDescriptionHandler(PPCPROPERTY_REQUEST request);

// The shared buffer rules, for the wave filter's handlers too.
// STATUS_INVALID_PARAMETER when minInstance is not 0 and InstanceSize is below it; then the
// size query (ValueSize 0: ValueSize = minValue, STATUS_BUFFER_OVERFLOW); then
// STATUS_BUFFER_TOO_SMALL when ValueSize is below minValue; else STATUS_SUCCESS.
NTSTATUS ValidatePropertyBuffers(PPCPROPERTY_REQUEST request, ULONG minInstance, ULONG minValue);
// Basic support of a property with one value of the variant type and no member list: the full
// description (40 bytes) or, in 4 to 39 bytes, the access flags alone.
NTSTATUS BasicSupportSimple(PPCPROPERTY_REQUEST request, ULONG variantType);

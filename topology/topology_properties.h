// Property handlers of the topology filter's own properties: volume, mute and jack description.
#pragma once

#include "platform/portcls.h"
#include "topology/property_replies.h"

// Every handler is called by the port at PASSIVE_LEVEL with the request as the caller sent it,
// and returns its status; the buffer rules and the CPU resources and refusing handlers shared
// with the wave filter are in property_replies.h. Basic support is answered before any size
// check, the size check before any look-up.
//
// These handlers reach the cable's state, so they answer STATUS_DEVICE_NOT_READY once the
// miniport's cable is gone. Every lock they take is taken around one short step that cannot
// return early, so every exit leaves the locks as it found them.

// KSPROPERTY_AUDIO_VOLUMELEVEL of a volume node: per channel (the instance's first 32 bits;
// 0..7, or -1 on a set for all eight), the level in 1/65536 dB. A set stores the level as
// given (unclamped) with its gain ratio, through the line record's consistent write and with
// the cable's data path held, so the tick applies either the old or the new gain to a whole
// pass and never half of a ratio.
NTSTATUS NTAPI VolumeLevelHandler(PPCPROPERTY_REQUEST request);

// KSPROPERTY_AUDIO_MUTE of a mute node: per channel as for the volume; any non-zero value mutes.
NTSTATUS NTAPI MuteHandler(PPCPROPERTY_REQUEST request);

// KSPROPERTY_JACK_DESCRIPTION of a line's connector pin (the instance's first 32 bits are the
// pin id): one jack, connected unless it is a source line left out of the cable's connected
// source lines mask, which is read under the cable mutex it is written under.
NTSTATUS NTAPI JackDescriptionHandler(PPCPROPERTY_REQUEST request);

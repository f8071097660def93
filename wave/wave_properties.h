// The wave filter's own property handlers: volume level, sampling rate and channel configuration.
#pragma once

#include "platform/portcls.h"

// Each acts on the stream when the request names a pin instance (MinorTarget) and on the
// filter otherwise; the node id is not consulted, so a handler acts the same on every node
// that lists it. Passive level. Every exit gives back the locks the handler took.

// KSPROPERTY_AUDIO_VOLUMELEVEL, with the channel in the instance: 0..7, or -1 (all eight) on a
// set. Takes the data path only: the transfer reads the stream's gains inside the tick.
NTSTATUS NTAPI WaveVolumeLevelHandler(PPCPROPERTY_REQUEST request);

// KSPROPERTY_AUDIO_SAMPLING_RATE of a stream. Takes the cable mutex, then the data path.
NTSTATUS NTAPI WaveSamplingRateHandler(PPCPROPERTY_REQUEST request);

// KSPROPERTY_AUDIO_CHANNEL_CONFIG, set only: stored, with no effect on the audio.
NTSTATUS NTAPI WaveChannelConfigHandler(PPCPROPERTY_REQUEST request);

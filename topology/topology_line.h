// TopologyLine: one line of a cable's topology filter with its per-channel volume, gain and mute.
#pragma once

#include "engine/gain_ratio.h"
#include "wave/wave_format.h"
#include "platform/guid.h"

enum : ULONG {
    kLineOutput = 0,
    kLineMicrophone = 1,
    kLineInput = 2,
    kLineSpdifInput = 3,
};

// The array of lines is allocated zeroed; entry 0 is always the output line. level, ratio and
// mute are written by the volume and mute properties under the cable's spin lock; the tick
// reads ratio and mute of the output line without a lock, one 32-bit value at a time.
struct TopologyLine {
    ULONG lineType;
    ULONG pin;         // filter pin id of the line's connector pin
    ULONG volumeNode;  // node id of the line's volume node
    ULONG muteNode;    // node id of the line's mute node
    GUID nameGuid;     // endpoint name, or GUID_NULL when none was registered
    const char* lineName;
    LONG level[kMaxChannels];  // dB in 16.16 fixed point
    GainRatio ratio[kMaxChannels];
    UCHAR mute[kMaxChannels];
    // Even while level/ratio/mute are stable, odd while a writer is changing them. Lets the
    // tick, which must not take the cable spin lock inside its body, read each channel's
    // numerator, denominator and mute flag as one consistent set.
    LONG volatile gainSequence;
};

// Fills a line of a zeroed array: identity as given, every level 0 dB, every ratio 1/1, no mute.
VOID InitTopologyLine(TopologyLine* line, ULONG lineType, ULONG pin, ULONG volumeNode, ULONG muteNode,
                      const char* lineName);

// Writers hold the cable spin lock (so there is one writer at a time).
VOID SetLineVolume(TopologyLine* line, ULONG channel, LONG level, GainRatio ratio);
VOID SetLineMute(TopologyLine* line, ULONG channel, UCHAR mute);

// Lock-free consistent read of one channel's ratio and mute flag, for the tick.
VOID ReadLineGain(const TopologyLine* line, ULONG channel, GainRatio* ratio, UCHAR* mute);

// The first line of the array whose type is lineType, or null.
TopologyLine* FindLine(TopologyLine* lines, ULONG lineCount, ULONG lineType);

// TopologyLine set-up and look-up by line type.
#include "topology/topology_line.h"

#include "platform/kernel.h"

VOID InitTopologyLine(TopologyLine* line, ULONG lineType, ULONG pin, ULONG volumeNode, ULONG muteNode,
                      const char* lineName) {
    line->lineType = lineType;
    line->pin = pin;
    line->volumeNode = volumeNode;
    line->muteNode = muteNode;
    line->nameGuid = GUID_NULL;
    line->lineName = lineName;
    for (ULONG i = 0; i < kMaxChannels; ++i) {
        line->level[i] = 0;
        line->ratio[i] = GainRatio{1, 1};
        line->mute[i] = 0;
    }
    line->gainSequence = 0;
}

// The sequence is made odd before the fields change and even again after; the interlocked
// operations are full barriers, so a reader that sees the same even value before and after
// its reads saw no write in between.
VOID SetLineVolume(TopologyLine* line, ULONG channel, LONG level, GainRatio ratio) {
    InterlockedIncrement(&line->gainSequence);
    KeMemoryBarrier();
    WriteLongNoFence(&line->level[channel], level);
    WriteLongNoFence(&line->ratio[channel].numerator, ratio.numerator);
    WriteLongNoFence(&line->ratio[channel].denominator, ratio.denominator);
    InterlockedIncrement(&line->gainSequence);
}

VOID SetLineMute(TopologyLine* line, ULONG channel, UCHAR mute) {
    InterlockedIncrement(&line->gainSequence);
    KeMemoryBarrier();
    WriteUCharNoFence(&line->mute[channel], mute);
    InterlockedIncrement(&line->gainSequence);
}

VOID ReadLineGain(const TopologyLine* line, ULONG channel, GainRatio* ratio, UCHAR* mute) {
    for (;;) {
        LONG before = ReadLongAcquire(&line->gainSequence);
        if ((before & 1) == 0) {
            ratio->numerator = ReadLongNoFence(&line->ratio[channel].numerator);
            ratio->denominator = ReadLongNoFence(&line->ratio[channel].denominator);
            *mute = ReadUCharNoFence(&line->mute[channel]);
            KeMemoryBarrier();
            if (ReadLongAcquire(&line->gainSequence) == before) return;
        }
        // A writer on another processor is between its two increments; it holds the cable
        // spin lock and never waits for the tick, so this ends.
        YieldProcessor();
    }
}

TopologyLine* FindLine(TopologyLine* lines, ULONG lineCount, ULONG lineType) {
    for (ULONG i = 0; i < lineCount; ++i)
        if (lines[i].lineType == lineType) return &lines[i];
    return nullptr;
}

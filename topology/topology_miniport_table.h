// The topology filter's numbering, its fixed descriptors, the line types and the automation tables.
#pragma once

#include "platform/portcls.h"
#include "topology/property_replies.h"

// Pin, node and connection numbers of the fixed part of every cable's topology filter, and the
// counts of that part. Source line j (1 .. sourceLineCount, in increasing type-bit order) adds
// one pin, two nodes and three connections after them, numbered by the functions below.
enum : ULONG {
    // pins
    kTopologyPinCaptureBridge = 0,  // out: the sum of the source lines, to the wave filter's capture pin
    kTopologyPinLineOut = 1,        // out: the output line's connector
    kTopologyPinRenderBridge = 2,   // in: from the wave filter's render pin
    kTopologyFixedPins = 3,
    // nodes
    kTopologyNodeSum = 0,
    kTopologyNodeMasterVolume = 1,
    kTopologyNodeMasterMute = 2,
    kTopologyFixedNodes = 3,
    // connections
    kTopologyFixedConnections = 4,
    // line types: the output line and at most three source lines
    kTopologyLineTypes = 4,
    kMaxSourceLines = 3,
};

constexpr ULONG SourceLinePin(ULONG j) { return j + 2; }
constexpr ULONG SourceLineVolumeNode(ULONG j) { return 2 * j + 1; }
constexpr ULONG SourceLineMuteNode(ULONG j) { return 2 * j + 2; }
// Its three connections are this one and the two after it.
constexpr ULONG SourceLineFirstConnection(ULONG j) { return 3 * j + 1; }
// The sum node's input that source line j feeds.
constexpr ULONG SumInputOf(ULONG j) { return j; }

constexpr ULONG TopologyPinCount(ULONG sourceLines) { return sourceLines + kTopologyFixedPins; }
constexpr ULONG TopologyNodeCount(ULONG sourceLines) { return 2 * sourceLines + kTopologyFixedNodes; }
constexpr ULONG TopologyConnectionCount(ULONG sourceLines) { return 3 * sourceLines + kTopologyFixedConnections; }

static_assert(SourceLinePin(1) == kTopologyFixedPins, "source line pins follow the fixed pins");
static_assert(SourceLineVolumeNode(1) == kTopologyFixedNodes, "source line nodes follow the fixed nodes");
static_assert(SourceLineFirstConnection(1) == kTopologyFixedConnections, "source line connections follow the fixed ones");

// What a line of each type looks like. Row b + 1 is the source line selected by bit b of the
// source line types mask; row 0 is the output line.
struct TopologyLineTypeInfo {
    ULONG lineType;
    const char* lineName;      // fixed label, not shown to the system
    const GUID* pinCategory;   // of the line's connector pin (for the output line: when it is named)
    const GUID* volumeName;    // Name of the line's volume node
    const GUID* muteName;      // Name of the line's mute node
    ULONG nameCode;            // endpoint name code, before the cable index is added
    const char* textBase;      // endpoint text before the cable number
};
extern const TopologyLineTypeInfo kTopologyLineTypeTable[];

// The parts every topology filter starts with; Init copies them and adds the source lines.
extern const PCNODE_DESCRIPTOR kFixedTopologyNodes[];
extern const PCPIN_DESCRIPTOR kFixedTopologyPins[];
extern const PCCONNECTION_DESCRIPTOR kFixedTopologyConnections[];

// The one data range of every topology pin: analog audio.
extern const KSDATARANGE AnalogDataRange;
extern const PKSDATARANGE kAnalogDataRanges[];
constexpr ULONG kAnalogDataRangeCount = 1;

// The automation tables of the filter and of its volume and mute nodes. The pins and the sum
// node take CommonPinAutomation (property_replies.h), which the wave filter shares.
extern const PCAUTOMATION_TABLE FilterAutomation;
extern const PCAUTOMATION_TABLE VolumeNodeAutomation;
extern const PCAUTOMATION_TABLE MuteNodeAutomation;

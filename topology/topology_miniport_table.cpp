// Descriptor data of the topology filter: fixed pins, nodes and connections, line types, data range, automation tables.
#include "topology/topology_miniport_table.h"

#include "topology/topology_line.h"
#include "topology/topology_properties.h"

// ---- Automation tables ------------------------------------------------------------------------
// Order within a table is free (the port looks items up by set and id); we list the CPU
// resources item first everywhere so that the tables read alike, as in CommonPinAutomation.

namespace {

constexpr ULONG kGetBasic = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
constexpr ULONG kGetSetBasic = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
static_assert(kGetBasic == 0x201 && kGetSetBasic == 0x203, "item flags as the audio stack reads them");

//   set                    id                               flags         handler
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_Audio,    KSPROPERTY_AUDIO_CPU_RESOURCES,  kGetBasic,    CpuResourcesHandler},
    {&KSPROPSETID_Jack,     KSPROPERTY_JACK_DESCRIPTION,     kGetBasic,    JackDescriptionHandler},
};

const PCPROPERTY_ITEM kVolumeNodeProperties[] = {
    {&KSPROPSETID_Audio,    KSPROPERTY_AUDIO_CPU_RESOURCES,  kGetBasic,    CpuResourcesHandler},
    {&KSPROPSETID_Audio,    KSPROPERTY_AUDIO_VOLUMELEVEL,    kGetSetBasic, VolumeLevelHandler},
};

const PCPROPERTY_ITEM kMuteNodeProperties[] = {
    {&KSPROPSETID_Audio,    KSPROPERTY_AUDIO_CPU_RESOURCES,  kGetBasic,    CpuResourcesHandler},
    {&KSPROPSETID_Audio,    KSPROPERTY_AUDIO_MUTE,           kGetSetBasic, MuteHandler},
};

}  // namespace

DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomation, kFilterProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(VolumeNodeAutomation, kVolumeNodeProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(MuteNodeAutomation, kMuteNodeProperties);

// ---- Data range ---------------------------------------------------------------------------------

const KSDATARANGE AnalogDataRange = {{
    sizeof(KSDATARANGE),  // FormatSize
    0,                    // Flags
    0,                    // SampleSize
    0,                    // Reserved
    STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
    STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG),
    STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE),
}};

// The descriptor's field is not const-qualified on the platform; nothing writes through it.
const PKSDATARANGE kAnalogDataRanges[] = {const_cast<PKSDATARANGE>(&AnalogDataRange)};
static_assert(SIZEOF_ARRAY(kAnalogDataRanges) == kAnalogDataRangeCount, "one analog range");

// ---- Line types ---------------------------------------------------------------------------------
// Ordered by line type; row b + 1 belongs to bit b of the source line types mask.

//   type              name       pin category (named)           volume node name           mute node name           code    text
const TopologyLineTypeInfo kTopologyLineTypeTable[] = {
    {kLineOutput,      "LineOut", &KSNODETYPE_LINE_CONNECTOR,    &KSAUDFNAME_MASTER_VOLUME, &KSAUDFNAME_MASTER_MUTE, 0x3000, "Line"},
    {kLineMicrophone,  "MicIn",   &KSNODETYPE_MICROPHONE,        &KSAUDFNAME_MIC_VOLUME,    &KSAUDFNAME_MIC_MUTE,    0x1000, "Mic"},
    {kLineInput,       "LineIn",  &KSNODETYPE_LINE_CONNECTOR,    &KSAUDFNAME_LINE_VOLUME,   &KSAUDFNAME_LINE_MUTE,   0x2000, "Line"},
    // No volume or mute name fits a digital input; the nodes still carry a Name (GUID_NULL),
    // never a null pointer.
    {kLineSpdifInput,  "SpdifIn", &KSNODETYPE_SPDIF_INTERFACE,   &GUID_NULL,                &GUID_NULL,              0x4000, "S/PDIF"},
};
static_assert(SIZEOF_ARRAY(kTopologyLineTypeTable) == kTopologyLineTypes, "one row per line type");

// ---- Nodes --------------------------------------------------------------------------------------
// Ordered by node number (the enum); the source lines' nodes are appended by Init.

//   flags  automation table          type                name
const PCNODE_DESCRIPTOR kFixedTopologyNodes[] = {
    {0,     &CommonPinAutomation,     &KSNODETYPE_SUM,    nullptr},                    // kTopologyNodeSum
    {0,     &VolumeNodeAutomation,    &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},  // kTopologyNodeMasterVolume
    {0,     &MuteNodeAutomation,      &KSNODETYPE_MUTE,   &KSAUDFNAME_MASTER_MUTE},    // kTopologyNodeMasterMute
};
static_assert(SIZEOF_ARRAY(kFixedTopologyNodes) == kTopologyFixedNodes, "fixed nodes");

// ---- Pins ---------------------------------------------------------------------------------------
// Ordered by pin number (the enum); the source lines' pins are appended by Init. No pin can be
// opened (every instance count 0): the topology filter only describes, the wave filter streams.
// From NT 6.0 on Init renames pin 1 (category line connector, Name its endpoint GUID).

#define TOPOLOGY_PIN(dataFlow, category, name)                                                       \
    {0, 0, 0, &CommonPinAutomation,                                                                  \
     {0, nullptr, 0, nullptr, kAnalogDataRangeCount, kAnalogDataRanges, (dataFlow), KSPIN_COMMUNICATION_NONE, \
      (category), (name), {0}}}

//                 data flow           category             name
const PCPIN_DESCRIPTOR kFixedTopologyPins[] = {
    TOPOLOGY_PIN(KSPIN_DATAFLOW_OUT,   &KSCATEGORY_AUDIO,   nullptr),                    // kTopologyPinCaptureBridge
    TOPOLOGY_PIN(KSPIN_DATAFLOW_OUT,   &KSNODETYPE_SPEAKER, &KSAUDFNAME_MASTER_VOLUME),  // kTopologyPinLineOut
    TOPOLOGY_PIN(KSPIN_DATAFLOW_IN,    &KSCATEGORY_AUDIO,   nullptr),                    // kTopologyPinRenderBridge
};
static_assert(SIZEOF_ARRAY(kFixedTopologyPins) == kTopologyFixedPins, "fixed pins");

#undef TOPOLOGY_PIN

// ---- Connections --------------------------------------------------------------------------------
// The filter with all three source lines (types mask 7); with fewer, the lines present take
// pins 3, 4, ... and nodes 3, 4, ... in increasing type-bit order, always feeding sum inputs
// 1, 2, ... in that order.
//
//   pin 2 (in) ---> [1 master volume] ---> [2 master mute] -----------------> pin 1 (out) LineOut
//   render bridge
//
//   pin 3 MicIn   ---> [3 volume] ---> [4 mute] ---> in 1 --+
//   pin 4 LineIn  ---> [5 volume] ---> [6 mute] ---> in 2 --+--> [0 sum] ---> pin 0 (out) capture bridge
//   pin 5 SpdifIn ---> [7 volume] ---> [8 mute] ---> in 3 --+
//
// A node's pin 0 is its output, pins 1.. its inputs. Source line j's three connections
// (3j + 1 .. 3j + 3) are appended by Init. Ordered by connection number.

constexpr ULONG kFilter = PCFILTER_NODE;

//   from node                   from pin                   to node                    to pin
const PCCONNECTION_DESCRIPTOR kFixedTopologyConnections[] = {
    {kTopologyNodeSum,           0,                         kFilter,                   kTopologyPinCaptureBridge},  // 0
    {kFilter,                    kTopologyPinRenderBridge,  kTopologyNodeMasterVolume, 1},                          // 1
    {kTopologyNodeMasterVolume,  0,                         kTopologyNodeMasterMute,   1},                          // 2
    {kTopologyNodeMasterMute,    0,                         kFilter,                   kTopologyPinLineOut},        // 3
};
static_assert(SIZEOF_ARRAY(kFixedTopologyConnections) == kTopologyFixedConnections, "fixed connections");

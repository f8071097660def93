// Data only: the wave filter's pins, data ranges, nodes, connections and automation tables.
#include "topology/property_replies.h"
#include "wave/wave_miniport.h"
#include "wave/wave_properties.h"

// The wave filter of every cable (pins on the edge, nodes in brackets):
//
//   render pin 2 ─► [0 volume] ─► [1 supermix] ─► [2 volume] ─► [3 SRC] ─► [4 sum] ─► [5 DAC] ─► pin 3
//   (client plays)                                                                      (bridge to topology)
//
//   pin 1 ─► [6 ADC] ─► capture pin 0
//   (bridge from topology)  (client records)
//
// The nodes move no audio of their own: they are what the audio stack expects to find between
// a streaming pin and the cable, and where it looks for the volume and sampling-rate controls.

namespace {

constexpr ULONG kGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kGetSetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// ---- data ranges ----

// What a streaming pin takes: any PCM format within the driver's absolute limits. A cable's
// own, narrower limits are applied when a format is proposed or a stream is opened.
const KSDATARANGE_AUDIO kPcmRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
      STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM), STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}},
    kMaxChannels, kMinBits, kMaxBits, kMinRate, kMaxRate,
};

// What a bridge pin carries: the analog signal between the two filters of the cable.
const KSDATARANGE kAnalogRange = {
    {sizeof(KSDATARANGE), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO), STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG),
     STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}};

const PKSDATARANGE kPcmRanges[] = {const_cast<PKSDATARANGE>(&kPcmRange.DataRange)};
const PKSDATARANGE kAnalogRanges[] = {const_cast<PKSDATARANGE>(&kAnalogRange)};

// ---- automation tables: set, id, verbs, handler ----

const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGetBasic, CpuResourcesHandler},
    {&KSPROPSETID_Pin,   KSPROPERTY_PIN_CINSTANCES,      kGetBasic, NotImplementedHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterProperties);

const PCPROPERTY_ITEM kStreamingPinProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, kGetBasic, NotImplementedHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kStreamingPinAutomation, kStreamingPinProperties);

const PCPROPERTY_ITEM kStreamVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGetBasic,    CpuResourcesHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,   kGetSetBasic, WaveVolumeLevelHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kStreamVolumeAutomation, kStreamVolumeProperties);

const PCPROPERTY_ITEM kMasterVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGetBasic,            CpuResourcesHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,   kGetSetBasic,         WaveVolumeLevelHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, WaveChannelConfigHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kMasterVolumeAutomation, kMasterVolumeProperties);

const PCPROPERTY_ITEM kRateConverterProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGetBasic,    CpuResourcesHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kGetSetBasic, WaveSamplingRateHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kRateConverterAutomation, kRateConverterProperties);

const PCPROPERTY_ITEM kDacProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,  kGetBasic,           CpuResourcesHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE,  kGetSetBasic,        WaveSamplingRateHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, WaveChannelConfigHandler},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kDacAutomation, kDacProperties);

// ---- nodes, in WaveNode order: flags, automation, type, name ----

const PCNODE_DESCRIPTOR kWaveNodes[] = {
    /* kWaveNodeStreamVolume  */ {0, &kStreamVolumeAutomation,  &KSNODETYPE_VOLUME,   nullptr},
    /* kWaveNodeSupermix      */ {0, &CommonPinAutomation,      &KSNODETYPE_SUPERMIX, nullptr},
    /* kWaveNodeMasterVolume  */ {0, &kMasterVolumeAutomation,  &KSNODETYPE_VOLUME,   nullptr},
    /* kWaveNodeRateConverter */ {0, &kRateConverterAutomation, &KSNODETYPE_SRC,      nullptr},
    /* kWaveNodeSum           */ {0, &CommonPinAutomation,      &KSNODETYPE_SUM,      nullptr},
    /* kWaveNodeDac           */ {0, &kDacAutomation,           &KSNODETYPE_DAC,      nullptr},
    /* kWaveNodeAdc           */ {0, &CommonPinAutomation,      &KSNODETYPE_ADC,      nullptr},
};
static_assert(SIZEOF_ARRAY(kWaveNodes) == kWaveNodeCount, "one node descriptor per WaveNode");

// ---- connections, render path first, each in the direction the audio flows ----
// A node's pin 1 is its input and pin 0 its output; PCFILTER_NODE names a filter pin.

const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    //  from node               from pin        to node                 to pin
    {PCFILTER_NODE,          kWavePinRender,        kWaveNodeStreamVolume,  1},
    {kWaveNodeStreamVolume,  0,                     kWaveNodeSupermix,      1},
    {kWaveNodeSupermix,      0,                     kWaveNodeMasterVolume,  1},
    {kWaveNodeMasterVolume,  0,                     kWaveNodeRateConverter, 1},
    {kWaveNodeRateConverter, 0,                     kWaveNodeSum,           1},
    {kWaveNodeSum,           0,                     kWaveNodeDac,           1},
    {kWaveNodeDac,           0,                     PCFILTER_NODE,          kWavePinRenderBridge},
    {PCFILTER_NODE,          kWavePinCaptureBridge, kWaveNodeAdc,           1},
    {kWaveNodeAdc,           0,                     PCFILTER_NODE,          kWavePinCapture},
};
static_assert(SIZEOF_ARRAY(kWaveConnections) == kWaveConnectionCount, "nine connections");

}  // namespace

// ---- pins, in WavePin order ----
// Each row: instance limits (global, per filter, minimum), automation table; then the kernel-
// streaming part: no interfaces, no mediums, the one data range, data flow, communication,
// category, no name, no constrained ranges. The streaming pins' 20 is the default until Init
// writes the cable's own "Maximum instances" into the miniport's copy; bridge pins are never
// opened by a client.

const PCPIN_DESCRIPTOR WavePinTemplate[kWavePinCount] = {
    /* kWavePinCapture */
    {kDefaultMaxInstances, kDefaultMaxInstances, 0, &kStreamingPinAutomation,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(kPcmRanges), kPcmRanges,
      KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE, nullptr, {0}}},
    /* kWavePinCaptureBridge */
    {0, 0, 0, &CommonPinAutomation,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(kAnalogRanges), kAnalogRanges,
      KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, {0}}},
    /* kWavePinRender */
    {kDefaultMaxInstances, kDefaultMaxInstances, 0, &kStreamingPinAutomation,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(kPcmRanges), kPcmRanges,
      KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, nullptr, {0}}},
    /* kWavePinRenderBridge */
    {0, 0, 0, &CommonPinAutomation,
     {0, nullptr, 0, nullptr, SIZEOF_ARRAY(kAnalogRanges), kAnalogRanges,
      KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr, {0}}},
};

// The filter as a whole. Pins points at the template here; each miniport points its copy of
// this record at its own pins.
const PCFILTER_DESCRIPTOR WaveFilterTemplate = {
    0,                                              // Version
    &kFilterAutomation,                             // AutomationTable
    sizeof(PCPIN_DESCRIPTOR), kWavePinCount, WavePinTemplate,
    sizeof(PCNODE_DESCRIPTOR), kWaveNodeCount, kWaveNodes,
    kWaveConnectionCount, kWaveConnections,
    0, nullptr,                                     // no categories
};

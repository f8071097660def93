// Data only: the automation table shared by the topology filter's pins and the wave filter's
// bridge pins and plain nodes.
#include "topology/property_replies.h"

namespace {

// Set, id, verbs, handler. The names are refused so that the port answers with its own.
const PCPROPERTY_ITEM kCommonPinProperties[] = {
    {&KSPROPSETID_Audio,    KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, CpuResourcesHandler},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME,       KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, NotImplementedHandler},
    {&KSPROPSETID_Pin,      KSPROPERTY_PIN_NAME,            KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, NotImplementedHandler},
};

}  // namespace

DEFINE_PCAUTOMATION_TABLE_PROP(CommonPinAutomation, kCommonPinProperties);

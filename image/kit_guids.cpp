// The one definition of every GUID of the kit's headers that the driver names (interface ids,
// class ids, property sets, node types, data formats, names). The headers declare them as
// external constants and leave the definitions to libraries of the full kit, which a kernel
// image built here does not link: this file holds them, with the headers' own values.
//
// The GUIDs declared through DEFINE_GUID (port class ids and interface ids, the bus interface)
// are defined by the initialiser switch below. The kernel-streaming ones are declared by name
// only, with their value in a STATIC_ macro beside them; each is defined from that macro.
#include <initguid.h>

// One exception: the interface id of IUnknown as this header set spells it has the C0 byte two
// places late ({00000000-0000-0000-0000-C00000000046}), and the port class library would never
// pass that id. The header's definition is read under another name that nothing refers to, and
// the public value is defined below under the real one.
#define IID_IUnknown TrellaneKitIidIUnknownAsShipped
#include "trellane_kit.h"
#undef IID_IUnknown
extern "C" const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

#define TRELLANE_KIT_GUID(name) extern "C" const GUID name = {STATIC_##name}

// All zeros, as every kit defines it.
extern "C" const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
TRELLANE_KIT_GUID(KSAUDFNAME_LINE_MUTE);
TRELLANE_KIT_GUID(KSAUDFNAME_LINE_VOLUME);
TRELLANE_KIT_GUID(KSAUDFNAME_MASTER_MUTE);
TRELLANE_KIT_GUID(KSAUDFNAME_MASTER_VOLUME);
TRELLANE_KIT_GUID(KSAUDFNAME_MIC_MUTE);
TRELLANE_KIT_GUID(KSAUDFNAME_MIC_VOLUME);
TRELLANE_KIT_GUID(KSCATEGORY_AUDIO);
TRELLANE_KIT_GUID(KSDATAFORMAT_SPECIFIER_DSOUND);
TRELLANE_KIT_GUID(KSDATAFORMAT_SPECIFIER_NONE);
TRELLANE_KIT_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
TRELLANE_KIT_GUID(KSDATAFORMAT_SUBTYPE_ANALOG);
TRELLANE_KIT_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
TRELLANE_KIT_GUID(KSDATAFORMAT_SUBTYPE_PCM);
TRELLANE_KIT_GUID(KSDATAFORMAT_TYPE_AUDIO);
TRELLANE_KIT_GUID(KSNODETYPE_ADC);
TRELLANE_KIT_GUID(KSNODETYPE_DAC);
TRELLANE_KIT_GUID(KSNODETYPE_LINE_CONNECTOR);
TRELLANE_KIT_GUID(KSNODETYPE_MICROPHONE);
TRELLANE_KIT_GUID(KSNODETYPE_MUTE);
TRELLANE_KIT_GUID(KSNODETYPE_SPDIF_INTERFACE);
TRELLANE_KIT_GUID(KSNODETYPE_SPEAKER);
TRELLANE_KIT_GUID(KSNODETYPE_SRC);
TRELLANE_KIT_GUID(KSNODETYPE_SUM);
TRELLANE_KIT_GUID(KSNODETYPE_SUPERMIX);
TRELLANE_KIT_GUID(KSNODETYPE_VOLUME);
TRELLANE_KIT_GUID(KSPROPSETID_Audio);
TRELLANE_KIT_GUID(KSPROPSETID_Pin);
TRELLANE_KIT_GUID(KSPROPSETID_Topology);
TRELLANE_KIT_GUID(KSPROPTYPESETID_General);
TRELLANE_KIT_GUID(PINNAME_VIDEO_CAPTURE);

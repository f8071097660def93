// Public kernel-streaming and wave records with their exact byte layouts, the property, pin and
// node identifiers the audio stack uses, and their public GUID values.
#pragma once

#include <cstddef>

#include "platform/guid.h"
#include "platform/nt_types.h"

// KSDATAFORMAT carries a 64-bit alignment member on the real platform, which is why
// KSDATARANGE_AUDIO (84 bytes of members) occupies 88.
typedef union alignas(8) _KSDATAFORMAT {
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16, "KSDATAFORMAT.MajorFormat");
static_assert(offsetof(KSDATAFORMAT, SubFormat) == 32, "KSDATAFORMAT.SubFormat");
static_assert(offsetof(KSDATAFORMAT, Specifier) == 48, "KSDATAFORMAT.Specifier");

typedef struct _KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64, "KSDATARANGE_AUDIO.MaximumChannels");
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80, "KSDATARANGE_AUDIO.MaximumSampleFrequency");

#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;

typedef struct {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;

// DirectSound buffer description as it follows a KSDATAFORMAT with the DSOUND specifier.
typedef struct {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC;
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 packed bytes");
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4, "WAVEFORMATEX.nSamplesPerSec");
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12, "WAVEFORMATEX.nBlockAlign");
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16, "WAVEFORMATEX.cbSize");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18, "WAVEFORMATEXTENSIBLE.Samples");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20, "WAVEFORMATEXTENSIBLE.dwChannelMask");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24, "WAVEFORMATEXTENSIBLE.SubFormat");
static_assert(sizeof(KSDSOUND_BUFFERDESC) == 26, "KSDSOUND_BUFFERDESC");

// The format a client sends at pin creation: the header, then the wave format (which may be an
// extensible one, cbSize 22, running past the end of this record).
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

// The DirectSound form: the header, the buffer description's flags and control words, then the
// wave format at offset 72.
typedef struct {
    KSDATAFORMAT DataFormat;
    KSDSOUND_BUFFERDESC BufferDesc;
} KSDATAFORMAT_DSOUND, *PKSDATAFORMAT_DSOUND;

static_assert(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) == 64, "KSDATAFORMAT_WAVEFORMATEX.WaveFormatEx");
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 88, "KSDATAFORMAT_WAVEFORMATEX is 82 bytes padded to 88");
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc) == 64, "KSDATAFORMAT_DSOUND.BufferDesc");
static_assert(offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) == 72, "KSDATAFORMAT_DSOUND wave format");
static_assert(sizeof(KSDATAFORMAT_DSOUND) == 96, "KSDATAFORMAT_DSOUND is 96 bytes");

#define KSAUDIO_SPEAKER_MONO 0x00000004
#define KSAUDIO_SPEAKER_STEREO 0x00000003
#define KSAUDIO_SPEAKER_QUAD 0x00000033
#define KSAUDIO_SPEAKER_5POINT1 0x0000003F
#define KSAUDIO_SPEAKER_7POINT1 0x000000FF

// The KS enumerations have an int's range, as they do on the target, so that a caller's undefined
// value is a value the callee can refuse rather than undefined behaviour of the host compiler.
typedef enum : INT {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE, *PKSSTATE;

// ---- Identifiers: properties, methods, events, pin interfaces and mediums ------------------

// One record serves as a property, method or event request header and as a pin interface or
// medium: a set GUID, an id in the set, and flags (for a property, the verb).
typedef struct {
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        alignas(8) LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER, KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT,
    KSPIN_INTERFACE, *PKSPIN_INTERFACE, KSPIN_MEDIUM, *PKSPIN_MEDIUM;
static_assert(sizeof(KSIDENTIFIER) == 24, "KSIDENTIFIER is 24 bytes");
static_assert(offsetof(KSIDENTIFIER, Id) == 16 && offsetof(KSIDENTIFIER, Flags) == 20, "KSIDENTIFIER members");

// Verbs of a property request (KSPROPERTY.Flags). TOPOLOGY says that a KSNODEPROPERTY header
// (with a node id) stands in place of the plain KSPROPERTY.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SERIALIZESET 0x00000800
#define KSPROPERTY_TYPE_UNSERIALIZESET 0x00001000
#define KSPROPERTY_TYPE_SERIALIZERAW 0x00002000
#define KSPROPERTY_TYPE_UNSERIALIZERAW 0x00004000
#define KSPROPERTY_TYPE_SERIALIZESIZE 0x00008000
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000
// In a topology connection's node field: the filter itself, the pin field then a filter pin id
// (user-mode clients know it by this name, the port class library as PCFILTER_NODE).
#define KSFILTER_NODE ((ULONG)-1)

// A property addressed to one node of a filter or pin.
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSNODEPROPERTY, *PKSNODEPROPERTY, KSP_NODE, *PKSP_NODE;
static_assert(sizeof(KSNODEPROPERTY) == 32, "KSNODEPROPERTY is 32 bytes");
static_assert(offsetof(KSNODEPROPERTY, NodeId) == 24, "KSNODEPROPERTY.NodeId");

// A node property with a channel: volume level and mute. Channel -1 on a set means all channels.
typedef struct {
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40, "KSNODEPROPERTY_AUDIO_CHANNEL is 40 bytes");
static_assert(offsetof(KSNODEPROPERTY_AUDIO_CHANNEL, Channel) == 32, "KSNODEPROPERTY_AUDIO_CHANNEL.Channel");

// A filter property about one pin factory (pin id in the instance).
typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    union {
        ULONG Reserved;
        ULONG Flags;
    };
} KSP_PIN, *PKSP_PIN;
static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN is 32 bytes");
static_assert(offsetof(KSP_PIN, PinId) == 24, "KSP_PIN.PinId");

// Header of a list of variable-size items (Size counts the header too).
typedef struct {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;
static_assert(sizeof(KSMULTIPLE_ITEM) == 8, "KSMULTIPLE_ITEM is 8 bytes");

// One edge of a filter's graph, as the topology property reports it.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;
static_assert(sizeof(KSTOPOLOGY_CONNECTION) == 16, "KSTOPOLOGY_CONNECTION is 16 bytes");

typedef struct {
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;
static_assert(sizeof(KSPIN_CINSTANCES) == 8, "KSPIN_CINSTANCES is 8 bytes");

// ---- Basic-support replies ----------------------------------------------------------------

// What a BASICSUPPORT request answers: the verbs the property takes, the value type, and how
// many member lists follow. DescriptionSize counts this record and everything after it.
typedef struct {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40, "KSPROPERTY_DESCRIPTION is 40 bytes");
static_assert(offsetof(KSPROPERTY_DESCRIPTION, PropTypeSet) == 8, "KSPROPERTY_DESCRIPTION.PropTypeSet");
static_assert(offsetof(KSPROPERTY_DESCRIPTION, MembersListCount) == 32, "KSPROPERTY_DESCRIPTION.MembersListCount");

typedef struct {
    ULONG MembersFlags;
    ULONG MembersSize;   // bytes of one member
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;
static_assert(sizeof(KSPROPERTY_MEMBERSHEADER) == 16, "KSPROPERTY_MEMBERSHEADER is 16 bytes");

#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

typedef union {
    struct {
        LONG SignedMinimum;
        LONG SignedMaximum;
    };
    struct {
        ULONG UnsignedMinimum;
        ULONG UnsignedMaximum;
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;
static_assert(sizeof(KSPROPERTY_BOUNDS_LONG) == 8, "KSPROPERTY_BOUNDS_LONG is 8 bytes");

typedef struct {
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16, "KSPROPERTY_STEPPING_LONG is 16 bytes");
static_assert(offsetof(KSPROPERTY_STEPPING_LONG, Bounds) == 8, "KSPROPERTY_STEPPING_LONG.Bounds");

// Value types named in KSPROPERTY_DESCRIPTION.PropTypeSet.Id (the variant type numbers).
#define VT_I4 3
#define VT_BOOL 11
#define VT_UI4 19

// ---- Jack description ---------------------------------------------------------------------

typedef enum : INT {
    eConnTypeUnknown = 0,
    eConnType3Point5mm,
    eConnTypeQuarter,
    eConnTypeAtapiInternal,
    eConnTypeRCA,
    eConnTypeOptical,
    eConnTypeOtherDigital,
    eConnTypeOtherAnalog,
    eConnTypeMultichannelAnalogDIN,
    eConnTypeXlrProfessional,
    eConnTypeRJ11Modem,
    eConnTypeCombination,
} EPcxConnectionType;

// Counting starts at 1 (rear), so front is 2.
typedef enum : INT {
    eGeoLocRear = 1,
    eGeoLocFront,
    eGeoLocLeft,
    eGeoLocRight,
    eGeoLocTop,
    eGeoLocBottom,
    eGeoLocRearPanel,
    eGeoLocRiser,
    eGeoLocInsideMobileLid,
    eGeoLocDrivebay,
    eGeoLocHDMI,
    eGeoLocOutsideMobileLid,
    eGeoLocATAPI,
} EPcxGeoLocation;

typedef enum : INT {
    eGenLocPrimaryBox = 0,
    eGenLocInternal,
    eGenLocSeparate,
    eGenLocOther,
} EPcxGenLocation;

// The platform spells this type's name with "Pxc".
typedef enum : INT {
    ePortConnJack = 0,
    ePortConnIntegratedDevice,
    ePortConnBothIntegratedAndJack,
    ePortConnUnknown,
} EPxcPortConnection;

// One jack; the reply to KSPROPERTY_JACK_DESCRIPTION is a KSMULTIPLE_ITEM followed by one of
// these per jack (36 bytes for one).
typedef struct {
    DWORD ChannelMapping;
    DWORD Color;  // 0x00RRGGBB with blue in the low byte; 0 when unknown
    EPcxConnectionType ConnectionType;
    EPcxGeoLocation GeoLocation;
    EPcxGenLocation GenLocation;
    EPxcPortConnection PortConnection;
    BOOL IsConnected;
} KSJACK_DESCRIPTION, *PKSJACK_DESCRIPTION;
static_assert(sizeof(EPcxConnectionType) == 4 && sizeof(EPxcPortConnection) == 4, "jack enums are 32-bit");
static_assert(sizeof(KSJACK_DESCRIPTION) == 28, "KSJACK_DESCRIPTION is 28 bytes");
static_assert(sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION) == 36, "one-jack reply is 36 bytes");

// ---- Pins ---------------------------------------------------------------------------------

typedef enum : INT {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT = 2,
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum : INT {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4,
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;
static_assert(sizeof(KSPIN_DATAFLOW) == 4 && sizeof(KSPIN_COMMUNICATION) == 4, "pin enums are 32-bit");

// A pin factory as kernel streaming sees it. 48 bytes on the 32-bit target; the union keeps
// the record 8-aligned.
typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        alignas(8) LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(KSPIN_DESCRIPTOR) == 48, "KSPIN_DESCRIPTOR is 48 bytes");
static_assert(offsetof(KSPIN_DESCRIPTOR, DataFlow) == 24, "KSPIN_DESCRIPTOR.DataFlow");
static_assert(offsetof(KSPIN_DESCRIPTOR, Category) == 32, "KSPIN_DESCRIPTOR.Category");
static_assert(offsetof(KSPIN_DESCRIPTOR, Reserved) == 40, "KSPIN_DESCRIPTOR.Reserved");
#endif

// ---- Pin creation ---------------------------------------------------------------------------

// What a client sends to create a pin: the interface and medium it connects through, the pin
// factory, the pin it connects to (NULL for a client's own buffers) and its priority. The data
// format follows the record directly. 64 bytes on the 32-bit target.
typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;
static_assert(sizeof(KSPRIORITY) == 8, "KSPRIORITY is 8 bytes");

#define KSPRIORITY_LOW 0x00000001
#define KSPRIORITY_NORMAL 0x40000000
#define KSPRIORITY_HIGH 0x80000000
#define KSPRIORITY_EXCLUSIVE 0xFFFFFFFF

typedef struct {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    PVOID PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;
static_assert(offsetof(KSPIN_CONNECT, Medium) == 24, "KSPIN_CONNECT.Medium");
static_assert(offsetof(KSPIN_CONNECT, PinId) == 48, "KSPIN_CONNECT.PinId");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(offsetof(KSPIN_CONNECT, Priority) == 56, "KSPIN_CONNECT.Priority");
static_assert(sizeof(KSPIN_CONNECT) == 64, "KSPIN_CONNECT is 64 bytes");
#endif

// The object-class text a pin-create name starts with: this, a backslash, then the
// KSPIN_CONNECT and the data format as binary.
#define KSSTRING_Pin_Text "{146F1A80-4791-11D0-A5D6-28DB04C10000}"
constexpr ULONG kKsPinStringChars = 38;

// The standard interface and medium a client's pin connects through.
#define KSINTERFACE_STANDARD_STREAMING 0
#define KSMEDIUM_TYPE_ANYINSTANCE 0

// ---- Streaming ----------------------------------------------------------------------------

typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;
static_assert(sizeof(KSTIME) == 16, "KSTIME is 16 bytes");

// One client buffer of a read or write stream request. 48 bytes on the 32-bit target (a
// 64-bit build carries a reserved word after OptionsFlags).
typedef struct {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    ULONG FrameExtent;  // bytes of Data
    ULONG DataUsed;     // bytes that hold audio: the writer's count, or what a read filled
    PVOID Data;
    ULONG OptionsFlags;
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8
    ULONG Reserved;
#endif
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;
static_assert(offsetof(KSSTREAM_HEADER, PresentationTime) == 8, "KSSTREAM_HEADER.PresentationTime");
static_assert(offsetof(KSSTREAM_HEADER, FrameExtent) == 32, "KSSTREAM_HEADER.FrameExtent");
static_assert(offsetof(KSSTREAM_HEADER, DataUsed) == 36, "KSSTREAM_HEADER.DataUsed");
static_assert(offsetof(KSSTREAM_HEADER, Data) == 40, "KSSTREAM_HEADER.Data");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(KSSTREAM_HEADER) == 48, "KSSTREAM_HEADER is 48 bytes");
#endif

#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200

// The play and write offsets of a pin, in bytes of its stream.
typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;
static_assert(sizeof(KSAUDIO_POSITION) == 16, "KSAUDIO_POSITION is 16 bytes");

// ---- Property ids -------------------------------------------------------------------------

// KSPROPSETID_Pin
#define KSPROPERTY_PIN_CINSTANCES 0
#define KSPROPERTY_PIN_CTYPES 1
#define KSPROPERTY_PIN_DATAFLOW 2
#define KSPROPERTY_PIN_DATARANGES 3
#define KSPROPERTY_PIN_DATAINTERSECTION 4
#define KSPROPERTY_PIN_INTERFACES 5
#define KSPROPERTY_PIN_MEDIUMS 6
#define KSPROPERTY_PIN_COMMUNICATION 7
#define KSPROPERTY_PIN_GLOBALCINSTANCES 8
#define KSPROPERTY_PIN_NECESSARYINSTANCES 9
#define KSPROPERTY_PIN_PHYSICALCONNECTION 10
#define KSPROPERTY_PIN_CATEGORY 11
#define KSPROPERTY_PIN_NAME 12
#define KSPROPERTY_PIN_CONSTRAINEDDATARANGES 13
#define KSPROPERTY_PIN_PROPOSEDATAFORMAT 14

// KSPROPSETID_Topology
#define KSPROPERTY_TOPOLOGY_CATEGORIES 0
#define KSPROPERTY_TOPOLOGY_NODES 1
#define KSPROPERTY_TOPOLOGY_CONNECTIONS 2
#define KSPROPERTY_TOPOLOGY_NAME 3

// KSPROPSETID_Audio (the ones this driver answers)
#define KSPROPERTY_AUDIO_CHANNEL_CONFIG 3
#define KSPROPERTY_AUDIO_VOLUMELEVEL 4
#define KSPROPERTY_AUDIO_POSITION 5
#define KSPROPERTY_AUDIO_SAMPLING_RATE 8
#define KSPROPERTY_AUDIO_MUTE 13
#define KSPROPERTY_AUDIO_CPU_RESOURCES 33
#define KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU 0x00000000
#define KSAUDIO_CPU_RESOURCES_HOST_CPU 0x7FFFFFFF

// KSPROPSETID_Connection (what the port answers on a pin)
#define KSPROPERTY_CONNECTION_STATE 0
#define KSPROPERTY_CONNECTION_PRIORITY 1
#define KSPROPERTY_CONNECTION_DATAFORMAT 2
#define KSPROPERTY_CONNECTION_ALLOCATORFRAMING 3

// KSPROPSETID_Jack
#define KSPROPERTY_JACK_DESCRIPTION 1

// The channel configuration value of KSPROPERTY_AUDIO_CHANNEL_CONFIG.
typedef struct {
    LONG ActiveSpeakerPositions;
} KSAUDIO_CHANNEL_CONFIG, *PKSAUDIO_CHANNEL_CONFIG;

// A GUID's value where a record is initialised at compile time (a data range in a table). The
// kit's GUID names are external constants whose values a static initialiser cannot read, so
// its tables spell the value through this macro; the stand-in's GUIDs are constants already.
#define STATICGUIDOF(guid) guid

// ---- Public GUID values -------------------------------------------------------------------

TRELLANE_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
TRELLANE_GUID(KSPROPSETID_Pin, 0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);
TRELLANE_GUID(KSPROPSETID_Topology, 0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
TRELLANE_GUID(KSPROPSETID_Connection, 0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
TRELLANE_GUID(KSINTERFACESETID_Standard, 0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
TRELLANE_GUID(KSMEDIUMSETID_Standard, 0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
TRELLANE_GUID(KSPROPSETID_Jack, 0x4509F757, 0x2D46, 0x4637, 0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B);
TRELLANE_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

TRELLANE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TRELLANE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TRELLANE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TRELLANE_GUID(PINNAME_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA);

TRELLANE_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x6DBA3190, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4);

TRELLANE_GUID(KSNODETYPE_VOLUME, 0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TRELLANE_GUID(KSNODETYPE_MUTE, 0x02B223C0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TRELLANE_GUID(KSNODETYPE_SUPERMIX, 0xE573ADC0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TRELLANE_GUID(KSNODETYPE_SRC, 0x9DB7B9E0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TRELLANE_GUID(KSNODETYPE_SUM, 0xDA441A60, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TRELLANE_GUID(KSNODETYPE_DAC, 0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TRELLANE_GUID(KSNODETYPE_ADC, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
TRELLANE_GUID(KSNODETYPE_SPEAKER, 0xDFF21CE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TRELLANE_GUID(KSNODETYPE_MICROPHONE, 0xDFF21BE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TRELLANE_GUID(KSNODETYPE_LINE_CONNECTOR, 0xDFF21FE3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TRELLANE_GUID(KSNODETYPE_SPDIF_INTERFACE, 0xDFF21FE5, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

TRELLANE_GUID(KSAUDFNAME_MASTER_VOLUME, 0x185FEDE3, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TRELLANE_GUID(KSAUDFNAME_MASTER_MUTE, 0x185FEDE4, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TRELLANE_GUID(KSAUDFNAME_LINE_VOLUME, 0x185FEDEB, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TRELLANE_GUID(KSAUDFNAME_LINE_MUTE, 0x185FEDEC, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TRELLANE_GUID(KSAUDFNAME_MIC_VOLUME, 0x185FEDED, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
TRELLANE_GUID(KSAUDFNAME_MIC_MUTE, 0x185FEDEE, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

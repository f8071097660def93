// COM-style port class interfaces the driver implements or calls, in their public method order,
// and the port class descriptor and automation records with their byte layouts.
#pragma once

#include "platform/guid.h"
#include "platform/kernel.h"
#include "platform/ks.h"
#include "platform/nt_types.h"

// The driver's objects and the port call each other through these tables only, so the method
// order is the binary contract: the same driver sources are to be built against the real kit,
// where a slot out of place calls the wrong method. Never reorder, never insert in the middle.
// Kernel COM returns NTSTATUS where user-mode COM returns HRESULT.

// Interface ids, with their public values: an id the suites exercise here is the id the real
// port class library passes. scripts/check_guids.py compares them with the kit's in CI.
TRELLANE_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
TRELLANE_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
TRELLANE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(IID_IPortWavePci, 0xB4C90A50, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(IID_IPortWavePciStream, 0xB4C90A51, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(IID_IMiniportWavePciStream, 0xB4C90A53, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(IID_IMiniportWavePci, 0xB4C90A52, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
TRELLANE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// Port classes for PcNewPort, under the same rule.
typedef GUID CLSID;
typedef const CLSID& REFCLSID;
TRELLANE_GUID(CLSID_PortWavePci, 0xB4C90A54, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
TRELLANE_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);

// ---- Types that only appear in signatures here --------------------------------------------
// Their full definitions belong to the I/O manager and registry parts of the stand-in. Whoever
// defines the enum must keep the underlying type INT, as declared here.

struct _DEVICE_OBJECT;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
struct _IRP;
typedef struct _IRP* PIRP;
// The same typedef as the I/O manager's (which includes this header).
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(struct _DRIVER_OBJECT* DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
struct _OBJECT_ATTRIBUTES;
typedef struct _OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;
typedef ULONG ACCESS_MASK;
typedef LONGLONG* PLONGLONG;
enum _DEVICE_REGISTRY_PROPERTY : INT;
typedef enum _DEVICE_REGISTRY_PROPERTY DEVICE_REGISTRY_PROPERTY;
// DMA transfer width and speed of a (system) DMA channel, as the HAL numbers them.
typedef enum _DMA_WIDTH : INT { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED : INT { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

struct _ADAPTER_OBJECT;
typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;

struct IResourceList;
typedef IResourceList* PRESOURCELIST;
struct IRegistryKey;
typedef IRegistryKey* PREGISTRYKEY;
struct IDmaChannel;
typedef IDmaChannel* PDMACHANNEL;

// Buffer requirements a stream reports to the port (public 24-byte layout).
typedef struct {
    union {
        ULONG OptionsFlags;
        ULONG RequirementsFlags;
    };
    POOL_TYPE PoolType;
    ULONG Frames;     // number of frames the allocator should provide
    ULONG FrameSize;  // bytes per frame
    union {
        ULONG FileAlignment;
        LONG FramePitch;
    };
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
static_assert(sizeof(POOL_TYPE) == 4, "POOL_TYPE is a 32-bit enum on the target");
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24, "KSALLOCATOR_FRAMING is 24 bytes");

// KSALLOCATOR_FRAMING.RequirementsFlags: the frames are system memory, and the whole framing
// is a preference the port may override.
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000
// KSALLOCATOR_FRAMING.FileAlignment: frames start on a 4-byte boundary.
#define FILE_LONG_ALIGNMENT 0x00000003

// ---- Descriptors and automation tables ----------------------------------------------------

// A miniport describes its filter with these records, mostly as constant tables. Every record
// holds pointers, so the byte layouts are asserted only for the 32-bit target; a host build has
// wider pointers and the port reads the records by member, never by offset.

struct IUnknown;
typedef IUnknown* PUNKNOWN;
struct _PCPROPERTY_REQUEST;
typedef struct _PCPROPERTY_REQUEST* PPCPROPERTY_REQUEST;
struct _PCMETHOD_REQUEST;
typedef struct _PCMETHOD_REQUEST* PPCMETHOD_REQUEST;
struct _PCEVENT_REQUEST;
typedef struct _PCEVENT_REQUEST* PPCEVENT_REQUEST;

// A property handler answers one request; the port calls it at PASSIVE_LEVEL.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

// The verbs an item takes; a request with a verb the item does not list never reaches its handler.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_RELATIONS KSPROPERTY_TYPE_RELATIONS
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE KSPROPERTY_TYPE_SERIALIZESIZE
#define PCPROPERTY_ITEM_FLAG_SERIALIZE \
    (PCPROPERTY_ITEM_FLAG_SERIALIZERAW | PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW | PCPROPERTY_ITEM_FLAG_SERIALIZESIZE)

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// Item sizes may exceed the item records (private data after each item); a table's items are
// stepped by its own size.
typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// What a property handler receives. MajorTarget is the miniport (the unknown given to the
// port's Init); MinorTarget the stream when the request is addressed to a pin instance, NULL
// for the filter; Node the node id, or ULONG(-1) when no node is addressed. Instance is what
// follows the KSPROPERTY (or KSNODEPROPERTY) header in the caller's request, Value the
// caller's data buffer; a handler that answers writes ValueSize to the bytes it returns.
typedef struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
} PCPROPERTY_REQUEST;

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// Instance limits: ULONG(-1) is unlimited, 0 means the pin cannot be opened. The global limit
// counts instances across every filter of this descriptor, the filter limit those of one filter.
typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

// A node's pin 0 is its output, pins 1.. its inputs. PCFILTER_NODE (KSFILTER_NODE in ks.h) in a
// node field stands for the filter itself, and the pin field is then a filter pin id.
#define PCFILTER_NODE ((ULONG)-1)

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

// PinSize and NodeSize step through the arrays; each is at least its record's size.
typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "PCCONNECTION_DESCRIPTOR is 16 bytes");
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
static_assert(sizeof(PCPROPERTY_ITEM) == 16, "PCPROPERTY_ITEM is 16 bytes");
static_assert(sizeof(PCAUTOMATION_TABLE) == 40, "PCAUTOMATION_TABLE is 40 bytes");
static_assert(sizeof(PCPROPERTY_REQUEST) == 40, "PCPROPERTY_REQUEST is 40 bytes");
static_assert(offsetof(PCPROPERTY_REQUEST, Verb) == 16, "PCPROPERTY_REQUEST.Verb");
static_assert(offsetof(PCPROPERTY_REQUEST, ValueSize) == 28, "PCPROPERTY_REQUEST.ValueSize");
static_assert(sizeof(PCNODE_DESCRIPTOR) == 16, "PCNODE_DESCRIPTOR is 16 bytes");
static_assert(sizeof(PCPIN_DESCRIPTOR) == 64, "PCPIN_DESCRIPTOR is 64 bytes");
static_assert(offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 16, "PCPIN_DESCRIPTOR.KsPinDescriptor");
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 48, "PCFILTER_DESCRIPTOR is 48 bytes");
#endif

#define SIZEOF_ARRAY(a) (sizeof(a) / sizeof((a)[0]))

// An automation table with properties only.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationName, PropertyTable)                                 \
    const PCAUTOMATION_TABLE AutomationName = {sizeof(PropertyTable[0]), SIZEOF_ARRAY(PropertyTable), \
                                               (const PCPROPERTY_ITEM*)PropertyTable,                 \
                                               0,                                                     \
                                               0,                                                     \
                                               NULL,                                                  \
                                               0,                                                     \
                                               0,                                                     \
                                               NULL,                                                  \
                                               0}

// ---- IUnknown -----------------------------------------------------------------------------

struct IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* PUNKNOWN;

// ---- Power --------------------------------------------------------------------------------

// A miniport that wants to hear of its device's power changes answers IID_IPowerNotify.
struct IPowerNotify : public IUnknown {
    virtual VOID STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE PowerState) = 0;
};
typedef IPowerNotify* PPOWERNOTIFY;

// ---- DMA channel --------------------------------------------------------------------------

// A DMA channel with its common buffer, as the WavePci port hands one out. A miniport with no
// hardware only holds it: it must have one to give the port from NewStream.
struct IDmaChannel : public IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG BufferSize,
                                                      PPHYSICAL_ADDRESS PhysicalAddressConstraint) = 0;
    virtual VOID STDMETHODCALLTYPE FreeBuffer() = 0;
    virtual ULONG STDMETHODCALLTYPE TransferCount() = 0;
    virtual ULONG STDMETHODCALLTYPE MaximumBufferSize() = 0;
    virtual ULONG STDMETHODCALLTYPE AllocatedBufferSize() = 0;
    virtual ULONG STDMETHODCALLTYPE BufferSize() = 0;
    virtual VOID STDMETHODCALLTYPE SetBufferSize(ULONG BufferSize) = 0;
    virtual PVOID STDMETHODCALLTYPE SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() = 0;
    virtual PADAPTER_OBJECT STDMETHODCALLTYPE GetAdapterObject() = 0;
    virtual VOID STDMETHODCALLTYPE CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
    virtual VOID STDMETHODCALLTYPE CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
};

// ---- Service sinks and groups -------------------------------------------------------------

// Something that wants to be called when its group is serviced.
struct IServiceSink : public IUnknown {
    virtual VOID STDMETHODCALLTYPE RequestService() = 0;
};
typedef IServiceSink* PSERVICESINK;

// A set of sinks serviced together; RequestService (inherited) services every member.
struct IServiceGroup : public IServiceSink {
    virtual NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK serviceSink) = 0;
    virtual VOID STDMETHODCALLTYPE RemoveMember(PSERVICESINK serviceSink) = 0;
    virtual VOID STDMETHODCALLTYPE SupportDelayedService() = 0;
    // ullDelay in 100 ns units; negative (as a signed value) means relative to now.
    virtual VOID STDMETHODCALLTYPE RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual VOID STDMETHODCALLTYPE CancelDelayedService() = 0;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---- Ports --------------------------------------------------------------------------------

struct IPort : public IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                            PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                                         PVOID PropertyBuffer, PULONG ResultLength) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                                      ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                                      POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                                      PULONG Disposition) = 0;
};
typedef IPort* PPORT;

struct IPortWavePci : public IPort {
    // The miniport's periodic "interrupt": the port services the group (and through it its
    // streams' mapping bookkeeping).
    virtual VOID STDMETHODCALLTYPE Notify(PSERVICEGROUP ServiceGroup) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(PDMACHANNEL* OutDmaChannel, PUNKNOWN OuterUnknown,
                                                           POOL_TYPE PoolType, PRESOURCELIST ResourceList,
                                                           BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses,
                                                           BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount,
                                                           DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed,
                                                           ULONG MaximumLength, ULONG DmaPort) = 0;
};
typedef IPortWavePci* PPORTWAVEPCI;

// ---- WavePci streams ----------------------------------------------------------------------

// The port's side of one stream: lends the client's buffers to the miniport stream as
// mappings, identified by a tag the miniport chooses. Callable at DISPATCH_LEVEL.
struct IPortWavePciStream : public IUnknown {
    // Fails when no mapping is available right now; the port then calls the stream's
    // MappingAvailable once more arrive.
    virtual NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress,
                                                  PULONG ByteCount, PULONG Flags) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID Tag) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE TerminatePacket() = 0;
};
typedef IPortWavePciStream* PPORTWAVEPCISTREAM;

// The miniport's side of one stream, called by the port.
struct IMiniportWavePciStream : public IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) = 0;
    // Byte position of the stream.
    virtual NTSTATUS STDMETHODCALLTYPE GetPosition(PULONGLONG Position) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG PhysicalPosition) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) = 0;
    // Drops the held mappings whose tags lie in FirstTag..LastTag (the range may wrap) without
    // releasing them; *MappingsRevoked counts only those the stream still held.
    virtual NTSTATUS STDMETHODCALLTYPE RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) = 0;
    virtual VOID STDMETHODCALLTYPE MappingAvailable() = 0;
    virtual VOID STDMETHODCALLTYPE Service() = 0;
};
typedef IMiniportWavePciStream* PMINIPORTWAVEPCISTREAM;

// ---- Miniports ----------------------------------------------------------------------------

struct IMiniport : public IUnknown {
    // The filter's description; the port reads it after the miniport's Init and keeps the
    // pointer, so the tables live as long as the miniport.
    virtual NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    // Proposes a format from the client's range and the pin's own matching range. With
    // OutputBufferLength 0 it only tells the size: *ResultantFormatLength and
    // STATUS_BUFFER_OVERFLOW. STATUS_NOT_IMPLEMENTED leaves the choice to the port.
    virtual NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                             PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                             PVOID ResultantFormat, PULONG ResultantFormatLength) = 0;
};
typedef IMiniport* PMINIPORT;

struct IMiniportWavePci : public IMiniport {
    // Called once by the port's Init, at PASSIVE_LEVEL. *ServiceGroup receives the group the
    // port should service for the whole miniport (NULL: the streams name their own).
    virtual NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                                            PSERVICEGROUP* ServiceGroup) = 0;
    // Creates a stream in KSSTATE_STOP at position 0. On success *Stream, *DmaChannel and
    // *ServiceGroup are written; the port releases *Stream and *ServiceGroup when the pin closes.
    virtual NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown,
                                                 POOL_TYPE PoolType, PPORTWAVEPCISTREAM PortStream, ULONG Pin,
                                                 BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                                 PSERVICEGROUP* ServiceGroup) = 0;
    virtual VOID STDMETHODCALLTYPE Service() = 0;
};
typedef IMiniportWavePci* PMINIPORTWAVEPCI;

struct IPortTopology : public IPort {};
typedef IPortTopology* PPORTTOPOLOGY;

struct IMiniportTopology : public IMiniport {
    // Called once by the port's Init, at PASSIVE_LEVEL.
    virtual NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                                            PPORTTOPOLOGY Port) = 0;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

// ---- Port class library calls -------------------------------------------------------------

// A new, uninitialised port of the class (CLSID_PortWavePci or CLSID_PortTopology) with one
// reference for the caller. PASSIVE_LEVEL.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// A new service group with one reference for the caller. PASSIVE_LEVEL.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

// ---- Resource lists -----------------------------------------------------------------------

// The hardware resources the system assigned to a device, as the library hands them to the
// adapter's start routine and the adapter hands them on to each port's Init. The records the
// list points at are the configuration manager's; nothing here reads them, so they stay opaque.
struct _CM_PARTIAL_RESOURCE_DESCRIPTOR;
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR* PCM_PARTIAL_RESOURCE_DESCRIPTOR;
struct _CM_RESOURCE_LIST;
typedef struct _CM_RESOURCE_LIST* PCM_RESOURCE_LIST;
typedef INT CM_RESOURCE_TYPE;

// The public value, like the ids at the top of this file.
TRELLANE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);

struct IResourceList : public IUnknown {
    virtual ULONG STDMETHODCALLTYPE NumberOfEntries() = 0;
    virtual ULONG STDMETHODCALLTYPE NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) = 0;
    // NULL when the list has no Index-th entry of the type.
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindTranslatedEntry(CM_RESOURCE_TYPE Type,
                                                                                  ULONG Index) = 0;
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindUntranslatedEntry(CM_RESOURCE_TYPE Type,
                                                                                    ULONG Index) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                                                PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type,
                                                          ULONG Index) = 0;
    virtual PCM_RESOURCE_LIST STDMETHODCALLTYPE TranslatedList() = 0;
    virtual PCM_RESOURCE_LIST STDMETHODCALLTYPE UntranslatedList() = 0;
};

// ---- Adapter power management -------------------------------------------------------------

struct _DEVICE_CAPABILITIES;
typedef struct _DEVICE_CAPABILITIES* PDEVICE_CAPABILITIES;

TRELLANE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1,
              0xB0);

// What an adapter registers with PcRegisterAdapterPowerManagement: the port class library
// calls it for the device's power requests, at PASSIVE_LEVEL.
struct IAdapterPowerManagement : public IUnknown {
    virtual VOID STDMETHODCALLTYPE PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// ---- Adapter driver and device ------------------------------------------------------------

struct _DRIVER_OBJECT;
// The library's part at the start of the functional device's extension; an adapter that asks
// for an extension of its own asks for at least this much and uses only what lies beyond it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
// The adapter's start routine: called by the port class library when the device's
// IRP_MN_START_DEVICE arrives, at PASSIVE_LEVEL, with the resources the system assigned.
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Installs the library's dispatch routine (PcDispatchIrp) in the entries of the driver object's
// table it serves (create, close, cleanup, device control, plug and play, power, system
// control), its own unload routine and the driver's AddDevice. A driver that puts its own
// routines in front keeps the library's unload and calls it from its own. PASSIVE_LEVEL, from
// DriverEntry.
NTSTATUS PcInitializeAdapterDriver(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// Creates the functional device object on the physical device, attaches it to the stack and
// keeps StartDevice for the start request. MaxObjects bounds the subdevices the device may
// register. DeviceExtensionSize 0 is the library's own part only; anything else must be at
// least PORT_CLASS_DEVICE_EXTENSION_SIZE. PASSIVE_LEVEL, from AddDevice.
NTSTATUS PcAddAdapterDevice(struct _DRIVER_OBJECT* DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// The library's own handling of a request on one of its devices; it completes (or passes
// down) the request. A start goes down first, then reaches StartDevice; a stop or a removal
// unregisters every subdevice, connection and the power registration (a removal then deletes
// the device); power requests for device states reach the registered IAdapterPowerManagement.
// PASSIVE_LEVEL.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Sends the request to the next lower device and waits for it to complete; the request then
// belongs to the caller again, who completes it. PASSIVE_LEVEL.
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Makes the initialised port reachable as a subdevice of the device under Name: an enabled
// KSCATEGORY_AUDIO interface (and one for each of the filter's own categories) with Name as its
// reference string; the library keeps a reference on the port until the device stops. Refuses a
// port not initialised, a name already registered, and a subdevice beyond MaxObjects
// (STATUS_INSUFFICIENT_RESOURCES). PASSIVE_LEVEL.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
// Records that pin FromPin of the subdevice FromUnknown is wired to pin ToPin of ToUnknown. Both
// unknowns must be ports registered as subdevices of the device and both pins pins of their
// filters, else STATUS_INVALID_PARAMETER. PASSIVE_LEVEL.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
// The library hands the device's power requests to the unknown's IAdapterPowerManagement, which
// it keeps (counted) until the device stops. PvContext is the functional device. PASSIVE_LEVEL.
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID PvContext);

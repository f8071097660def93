// COM-style port class interfaces the driver implements or calls, in their public method order.
#pragma once

#include "platform/guid.h"
#include "platform/kernel.h"
#include "platform/ks.h"
#include "platform/nt_types.h"

// The driver's objects and the port call each other through these tables only, so the method
// order is the binary contract: the same driver sources are to be built against the real kit,
// where a slot out of place calls the wrong method. Never reorder, never insert in the middle.
// Kernel COM returns NTSTATUS where user-mode COM returns HRESULT.

// Interface ids. The values are our own, fixed once: the stand-in only needs them to be
// distinct and stable. A build against the real kit takes the kit's ids instead.
TRELLANE_GUID(IID_IServiceSink, 0x98A3E11B, 0x0CD0, 0x4F34, 0xAE, 0x39, 0x3B, 0xBA, 0x9C, 0x20, 0x56, 0x2F);
TRELLANE_GUID(IID_IServiceGroup, 0xA3777E30, 0x25F5, 0x4FCB, 0x93, 0x84, 0xA0, 0xDC, 0x0D, 0xAF, 0x28, 0x09);
TRELLANE_GUID(IID_IPort, 0x2586EA79, 0x63C7, 0x4914, 0x9E, 0x8F, 0x64, 0x2E, 0x63, 0xD4, 0x22, 0xB9);
TRELLANE_GUID(IID_IPortWavePci, 0xFBA909FC, 0xA9BC, 0x422B, 0x80, 0x21, 0xE6, 0x49, 0x1E, 0x21, 0x08, 0x04);
TRELLANE_GUID(IID_IPortWavePciStream, 0x4B29BED3, 0x61C4, 0x419C, 0x8E, 0x18, 0xBD, 0x14, 0x4E, 0x92, 0x46, 0x9B);
TRELLANE_GUID(IID_IMiniportWavePciStream, 0x5D6F0E41, 0x3DCF, 0x4E19, 0x96, 0x75, 0x2C, 0x84, 0x00, 0x4D, 0x73,
              0xA1);

// ---- Types that only appear in signatures here --------------------------------------------
// Their full definitions belong to the I/O manager, registry and DMA parts of the stand-in.
// Whoever defines the enums must keep the underlying type INT, as declared here.

struct _DEVICE_OBJECT;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
struct _IRP;
typedef struct _IRP* PIRP;
struct _OBJECT_ATTRIBUTES;
typedef struct _OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;
typedef ULONG ACCESS_MASK;
typedef LONGLONG* PLONGLONG;
enum _DEVICE_REGISTRY_PROPERTY : INT;
typedef enum _DEVICE_REGISTRY_PROPERTY DEVICE_REGISTRY_PROPERTY;
enum _DMA_WIDTH : INT;
typedef enum _DMA_WIDTH DMA_WIDTH;
enum _DMA_SPEED : INT;
typedef enum _DMA_SPEED DMA_SPEED;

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

// ---- IUnknown -----------------------------------------------------------------------------

struct IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* PUNKNOWN;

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

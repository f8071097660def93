// The stand-in's ports: the WavePci port and the topology port, with what they share (the
// miniport they were initialised with, its filter description and the pin instance counts).
#pragma once

#include <functional>
#include <vector>

#include "platform/port_stream.h"
#include "platform/portcls.h"
#include "platform/thread_annotations.h"

namespace sim {

class DmaBus;

namespace port_detail {

// After the port called into a miniport at PASSIVE_LEVEL: the call must come back at
// PASSIVE_LEVEL holding no spin lock and no mutex it did not hold before. A miniport entry
// point that returns early past its lock release is reported here.
void CheckReturnedClean(const char* call, ULONG mutexesBefore);
// Mutexes the calling thread owns right now.
ULONG MutexesHeldHere();

}  // namespace port_detail
class Filter;

// A pin factory's instance limits as the port took them over at Init.
struct PinLimits {
    ULONG maxGlobal;  // ULONG(-1): unlimited
    ULONG maxFilter;  // ULONG(-1): unlimited
    ULONG minFilter;
};

// What both ports hold once initialised. The port reads the miniport's description once, right
// after the miniport's Init, and takes the pin instance limits over then: a miniport that
// changes its pin table later changes what the property requests report, not what the port
// enforces.
//
// Filters, pins and property requests are driven from one control thread at a time (the
// client's), at PASSIVE_LEVEL; only the instance counts are shared between filters.
class PortCore {
public:
    PortCore(PPORT port, bool wavePci);
    ~PortCore();
    PortCore(const PortCore&) = delete;
    PortCore& operator=(const PortCore&) = delete;

    // Init's common part: after the miniport's own Init, read and check its description.
    // Returns STATUS_INVALID_PARAMETER (with a verifier report) for a description the port
    // cannot use; the core then stays uninitialised.
    NTSTATUS TakeDescription(PUNKNOWN unknownMiniport, PMINIPORT miniport);
    // As the device's removal does: the port lets go of its miniport, which holds a reference
    // on the port, so that both can go. No filter may be open.
    void ReleaseMiniport();

    PPORT Port() const { return port_; }
    bool IsWavePci() const { return wavePci_; }
    bool Initialised() const { return miniport_ != nullptr; }
    PMINIPORT Miniport() const { return miniport_; }
    // The unknown given to Init: a property request's MajorTarget.
    PUNKNOWN UnknownMiniport() const { return unknownMiniport_; }
    const PCFILTER_DESCRIPTOR& Description() const { return *description_; }
    // The descriptor records stepped by the description's own sizes; the ids must be in range.
    const PCPIN_DESCRIPTOR& PinDescriptor(ULONG pinId) const;
    const PCNODE_DESCRIPTOR& NodeDescriptor(ULONG nodeId) const;
    PinLimits Limits(ULONG pinId) const { return limits_[pinId]; }

    // Global instance counts, across the port's filters.
    bool TakeGlobalInstance(ULONG pinId) EXCLUDES(lock_);
    void ReturnGlobalInstance(ULONG pinId) EXCLUDES(lock_);
    ULONG GlobalInstances(ULONG pinId) const EXCLUDES(lock_);

    void FilterOpened() EXCLUDES(lock_);
    void FilterClosed() EXCLUDES(lock_);
    ULONG OpenFilters() const EXCLUDES(lock_);

    // What the WavePci port passes to NewStream as the pool type.
    POOL_TYPE newStreamPoolType = NonPagedPool;
    // The bus the port asks for DMA channels, taken when the port was made.
    DmaBus* bus = nullptr;
    // The physical device under the device Init was given, when the library made that device:
    // DMA channels then come through that device's stack instead of from `bus`.
    PDEVICE_OBJECT physicalDevice = nullptr;
    // The WavePci miniport interface (WavePci ports only).
    PMINIPORTWAVEPCI wavePciMiniport = nullptr;

private:
    bool CheckDescription(const PCFILTER_DESCRIPTOR& description) const;

    PPORT port_;  // not counted: the core lives inside it
    bool wavePci_;
    PMINIPORT miniport_;        // counted
    PUNKNOWN unknownMiniport_;  // the same object, reached through the counted interface
    const PCFILTER_DESCRIPTOR* description_;
    std::vector<PinLimits> limits_;
    mutable port_detail::Lock lock_;
    std::vector<ULONG> globalInstances_ GUARDED_BY(lock_);
    ULONG openFilters_ GUARDED_BY(lock_);
};

// The WavePci port. Notify services the group it is given, then runs the test's hook, so a test
// can put its own code inside a tick. A port from Create (rather than PcNewPort) is one the
// engine's tests use bare: it is never initialised and holds no pool account.
class WavePciPort final : public IPortWavePci {
public:
    using NotifyHook = std::function<void(PSERVICEGROUP)>;

    // Returns the port with one reference for the caller.
    static WavePciPort* Create();
    // PcNewPort's port; nullptr when the pool account is refused.
    static WavePciPort* CreateAccounted();

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // PASSIVE_LEVEL. Asks the miniport for IMiniportWavePci, calls its Init with this port and
    // keeps the service group it hands back, then reads its description.
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                    PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                                 PVOID PropertyBuffer, PULONG ResultLength) override;
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                              ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                              POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                              PULONG Disposition) override;
    // IRQL <= DISPATCH_LEVEL.
    VOID STDMETHODCALLTYPE Notify(PSERVICEGROUP ServiceGroup) override EXCLUDES(lock_);
    // PASSIVE_LEVEL. On a port whose Init got a device PcAddAdapterDevice made, the channel wraps
    // a DMA adapter obtained through that device's stack (the bus interface, then its
    // GetDmaAdapter); otherwise it comes from the bus of SetDmaBus. Without a bus, an interface
    // or an adapter the call fails with STATUS_INSUFFICIENT_RESOURCES, as it does when the
    // system has no adapter to give.
    NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(PDMACHANNEL* OutDmaChannel, PUNKNOWN OuterUnknown,
                                                   POOL_TYPE PoolType, PRESOURCELIST ResourceList,
                                                   BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses,
                                                   BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount, DMA_WIDTH DmaWidth,
                                                   DMA_SPEED DmaSpeed, ULONG MaximumLength, ULONG DmaPort) override;

    // Runs after the group is serviced, on the notifying thread, outside the port's lock.
    void SetNotifyHook(NotifyHook hook) EXCLUDES(lock_);
    ULONG NotifyCount() const EXCLUDES(lock_);

    PortCore& Core() { return core_; }
    // The group the miniport's Init handed back (NULL when it handed none).
    PSERVICEGROUP InitServiceGroup() const { return initServiceGroup_; }
    // As the device's removal does: lets go of the miniport and the group its Init gave.
    void TearDown();

private:
    WavePciPort();
    ~WavePciPort();

    std::atomic<LONG> references_;
    port_detail::PoolAccount account_;
    PortCore core_;
    PSERVICEGROUP initServiceGroup_;  // counted
    mutable port_detail::Lock lock_;
    NotifyHook hook_ GUARDED_BY(lock_);
    ULONG notifyCount_ GUARDED_BY(lock_);
};

// The topology port: a filter description and property requests, no streams.
class TopologyPort final : public IPortTopology {
public:
    // PcNewPort's port with one reference for the caller; nullptr when the pool account is refused.
    static TopologyPort* CreateAccounted();

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // PASSIVE_LEVEL. Asks the miniport for IMiniportTopology, calls its Init with this port,
    // then reads its description.
    NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                    PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                                 PVOID PropertyBuffer, PULONG ResultLength) override;
    NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                              ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                              POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                              PULONG Disposition) override;

    PortCore& Core() { return core_; }
    void TearDown();

private:
    TopologyPort();
    ~TopologyPort();

    std::atomic<LONG> references_;
    port_detail::PoolAccount account_;
    PortCore core_;
};

// The core of a port made here; nullptr for anything else (a caller's own IPort).
PortCore* CoreOf(PPORT port);

}  // namespace sim

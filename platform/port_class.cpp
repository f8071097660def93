// The stand-in's ports (WavePci and topology), their shared core, and the library's creation
// calls PcNewPort and PcNewServiceGroup.
#include "platform/port_class.h"

#include <atomic>

#include "platform/port_adapter.h"
#include "platform/sim.h"
#include "platform/sim_port.h"
#include "platform/verifier.h"

namespace sim {
namespace {

using port_detail::Hold;

// The bus that SetDmaBus installs. PcNewPort copies it into each WavePci port as the port is made,
// so a later SetDmaBus changes only ports made after it. The pointer is atomic, so a store on one
// thread and a load on another do not race.
std::atomic<DmaBus*> installedBus{nullptr};

// This reports through the verifier and returns false when the IRQL is not PASSIVE_LEVEL. Every
// caller in this file ignores the result and goes on, so the report is the only effect.
bool CheckPassive(const char* call) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL) return true;
    VerifierFailure("%s called at IRQL %u; it runs at PASSIVE_LEVEL only", call, (unsigned)irql);
    return false;
}

// ULONG(-1), the all-ones value, marks an instance limit as absent. For example, a maxGlobal of
// ULONG(-1) lets TakeGlobalInstance count without bound.
bool Unlimited(ULONG count) { return count == (ULONG)-1; }

// The checks of one automation table; `where` names its owner for the report.
bool CheckAutomationTable(const PCAUTOMATION_TABLE* table, const char* where, ULONG index) {
    // A null table means its owner has no automation, and it passes.
    if (table == nullptr) return true;
    if (table->PropertyCount != 0) {
        if (table->Properties == nullptr) {
            VerifierFailure("%s %u: automation table with %u properties and no item array", where, index,
                            table->PropertyCount);
            return false;
        }
        // PropertyItemSize is the stride between items, not sizeof. It must hold a whole
        // PCPROPERTY_ITEM and be a multiple of 8. If the item were 24 bytes, strides 24 and 32
        // would pass, and 20 and 28 would fail.
        if (table->PropertyItemSize < sizeof(PCPROPERTY_ITEM) || table->PropertyItemSize % 8 != 0) {
            VerifierFailure("%s %u: property item size %u (at least %zu and a multiple of 8)", where, index,
                            table->PropertyItemSize, sizeof(PCPROPERTY_ITEM));
            return false;
        }
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(table->Properties);
        // Item i starts i * PropertyItemSize bytes into the array. A miniport whose items are
        // larger than PCPROPERTY_ITEM is therefore walked on its own layout.
        for (ULONG i = 0; i < table->PropertyCount; ++i) {
            const PCPROPERTY_ITEM* item = reinterpret_cast<const PCPROPERTY_ITEM*>(bytes + i * table->PropertyItemSize);
            if (item->Set == nullptr || item->Handler == nullptr) {
                VerifierFailure("%s %u: property item %u without a set or a handler", where, index, i);
                return false;
            }
        }
    }
    // Methods and events get only the array and minimum-size checks. There is no multiple-of-8
    // rule and no per-item check for them.
    if ((table->MethodCount != 0 && (table->Methods == nullptr || table->MethodItemSize < sizeof(PCMETHOD_ITEM))) ||
        (table->EventCount != 0 && (table->Events == nullptr || table->EventItemSize < sizeof(PCEVENT_ITEM)))) {
        VerifierFailure("%s %u: automation table with methods or events but no valid item array", where, index);
        return false;
    }
    return true;
}

// PCFILTER_NODE as the node means the endpoint is a pin of the filter itself, so the pin is
// checked against PinCount. Otherwise only the node is checked, against NodeCount. With 3 pins,
// (PCFILTER_NODE, 2) passes and (PCFILTER_NODE, 3) fails.
bool CheckEndpoint(ULONG node, ULONG pin, const PCFILTER_DESCRIPTOR& d, ULONG connection) {
    bool ok = node == PCFILTER_NODE ? pin < d.PinCount : node < d.NodeCount;
    if (!ok) VerifierFailure("connection %u names node %d pin %u, which the filter does not have", connection, (int)node, pin);
    return ok;
}

}  // namespace

// ---- Shared checks ------------------------------------------------------------------------

ULONG port_detail::MutexesHeldHere() {
    // This counts the HeldMutexes entries whose owner is the calling thread's Id. Mutexes held by
    // other threads do not count.
    ULONG self = KeGetCurrentThread()->Id;
    ULONG count = 0;
    for (const HeldMutex& held : HeldMutexes())
        if (held.ownerThreadId == self) ++count;
    return count;
}

// Only growth over mutexesBefore is reported, so mutexes the caller already held are excused. For
// example, 1 before and 2 after reports "1 more".
void port_detail::CheckReturnedClean(const char* call, ULONG mutexesBefore) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL) VerifierFailure("%s returned at IRQL %u, not at PASSIVE_LEVEL", call, (unsigned)irql);
    if (HeldSpinLocks() != 0) VerifierFailure("%s returned holding %u spin locks", call, HeldSpinLocks());
    ULONG mutexes = MutexesHeldHere();
    if (mutexes > mutexesBefore) VerifierFailure("%s returned holding %u more mutexes", call, mutexes - mutexesBefore);
}

// ---- PortCore -----------------------------------------------------------------------------

PortCore::PortCore(PPORT port, bool wavePci)
    : port_(port),
      wavePci_(wavePci),
      miniport_(nullptr),
      unknownMiniport_(nullptr),
      description_(nullptr),
      openFilters_(0) {}

// ReleaseMiniport also reports any filter still open at this point.
PortCore::~PortCore() {
    // Only a miniport that took no reference on its port lets the port go first.
    if (miniport_ != nullptr) ReleaseMiniport();
}

bool PortCore::CheckDescription(const PCFILTER_DESCRIPTOR& d) const {
    // The counts and arrays are checked before anything is dereferenced. A zero count with a null
    // array passes.
    if (d.PinCount != 0 && (d.Pins == nullptr || d.PinSize < sizeof(PCPIN_DESCRIPTOR) || d.PinSize % 8 != 0)) {
        VerifierFailure("filter description: %u pins of size %u (at least %zu and a multiple of 8)", d.PinCount,
                        d.PinSize, sizeof(PCPIN_DESCRIPTOR));
        return false;
    }
    if (d.NodeCount != 0 && (d.Nodes == nullptr || d.NodeSize < sizeof(PCNODE_DESCRIPTOR) || d.NodeSize % 8 != 0)) {
        VerifierFailure("filter description: %u nodes of size %u (at least %zu and a multiple of 8)", d.NodeCount,
                        d.NodeSize, sizeof(PCNODE_DESCRIPTOR));
        return false;
    }
    if ((d.ConnectionCount != 0 && d.Connections == nullptr) || (d.CategoryCount != 0 && d.Categories == nullptr)) {
        VerifierFailure("filter description: connections or categories counted but not given");
        return false;
    }
    // The filter's own table is reported with index 0.
    if (!CheckAutomationTable(d.AutomationTable, "filter", 0)) return false;
    const UCHAR* pins = reinterpret_cast<const UCHAR*>(d.Pins);
    for (ULONG i = 0; i < d.PinCount; ++i) {
        // Pin records are stepped by PinSize, in the same way as the property items.
        const PCPIN_DESCRIPTOR& pin = *reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + i * d.PinSize);
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        if (!CheckAutomationTable(pin.AutomationTable, "pin", i)) return false;
        if ((ks.InterfacesCount != 0 && ks.Interfaces == nullptr) || (ks.MediumsCount != 0 && ks.Mediums == nullptr) ||
            (ks.DataRangesCount != 0 && ks.DataRanges == nullptr)) {
            VerifierFailure("pin %u: interfaces, mediums or data ranges counted but not given", i);
            return false;
        }
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            // FormatSize must cover at least a KSDATARANGE, so the range's header fields can be
            // read in bounds.
            if (ks.DataRanges[r] == nullptr || ks.DataRanges[r]->FormatSize < sizeof(KSDATARANGE)) {
                VerifierFailure("pin %u: data range %u is missing or shorter than a KSDATARANGE", i, r);
                return false;
            }
        }
        if (ks.DataFlow != KSPIN_DATAFLOW_IN && ks.DataFlow != KSPIN_DATAFLOW_OUT) {
            VerifierFailure("pin %u: data flow %d", i, (int)ks.DataFlow);
            return false;
        }
        // Casting to ULONG turns a negative enum value into a large number, so it fails this same
        // test. Values up to and including KSPIN_COMMUNICATION_BRIDGE pass.
        if ((ULONG)ks.Communication > (ULONG)KSPIN_COMMUNICATION_BRIDGE) {
            VerifierFailure("pin %u: communication %d", i, (int)ks.Communication);
            return false;
        }
        // The minimum is compared only against a real maximum. Min 2 with max 1 fails, while min 2
        // with max ULONG(-1) passes.
        if (!Unlimited(pin.MaxFilterInstanceCount) && pin.MinFilterInstanceCount > pin.MaxFilterInstanceCount) {
            VerifierFailure("pin %u: needs %u instances but allows %u", i, pin.MinFilterInstanceCount,
                            pin.MaxFilterInstanceCount);
            return false;
        }
    }
    const UCHAR* nodes = reinterpret_cast<const UCHAR*>(d.Nodes);
    for (ULONG i = 0; i < d.NodeCount; ++i) {
        const PCNODE_DESCRIPTOR& node = *reinterpret_cast<const PCNODE_DESCRIPTOR*>(nodes + i * d.NodeSize);
        if (node.Type == nullptr) {
            VerifierFailure("node %u has no type", i);
            return false;
        }
        if (!CheckAutomationTable(node.AutomationTable, "node", i)) return false;
    }
    // Connections are indexed as a plain array, unlike pins and nodes, which use their declared
    // record sizes.
    for (ULONG i = 0; i < d.ConnectionCount; ++i) {
        const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
        if (!CheckEndpoint(c.FromNode, c.FromNodePin, d, i) || !CheckEndpoint(c.ToNode, c.ToNodePin, d, i)) return false;
    }
    return true;
}

// The description is fully checked before any member is written. A failure therefore leaves
// miniport_ null, and Initialised stays false. On success the core keeps the reference the
// caller's QueryInterface took, without adding one of its own.
NTSTATUS PortCore::TakeDescription(PUNKNOWN unknownMiniport, PMINIPORT miniport) {
    PPCFILTER_DESCRIPTOR description = nullptr;
    // Taken before the call, so CheckReturnedClean can tell mutexes the miniport left held from
    // ones already owned.
    ULONG mutexes = port_detail::MutexesHeldHere();
    NTSTATUS status = miniport->GetDescription(&description);
    port_detail::CheckReturnedClean("IMiniport::GetDescription", mutexes);
    // The miniport's own failure status is passed back unchanged, with no verifier report.
    if (!NT_SUCCESS(status)) return status;
    if (description == nullptr) {
        VerifierFailure("GetDescription succeeded without a description");
        return STATUS_INVALID_PARAMETER;
    }
    if (!CheckDescription(*description)) return STATUS_INVALID_PARAMETER;
    description_ = description;
    miniport_ = miniport;
    unknownMiniport_ = unknownMiniport;
    // The limits are copied now, so later edits to the pin table do not change what
    // TakeGlobalInstance enforces. Clearing first keeps one entry per pin.
    limits_.clear();
    for (ULONG i = 0; i < description->PinCount; ++i) {
        const PCPIN_DESCRIPTOR& pin = PinDescriptor(i);
        limits_.push_back({pin.MaxGlobalInstanceCount, pin.MaxFilterInstanceCount, pin.MinFilterInstanceCount});
    }
    // The instance counts are written under the lock, because the counting methods read them under
    // it. Each pin starts at zero.
    Hold hold(lock_);
    globalInstances_.assign(description->PinCount, 0);
    return STATUS_SUCCESS;
}

// Open filters are only reported; the miniport is still released. The release goes last, through a
// local copy, so no member is touched after the miniport lets go. That release may drop the last
// reference on the port that contains this core.
void PortCore::ReleaseMiniport() {
    if (OpenFilters() != 0) VerifierFailure("port torn down with %u filters open", OpenFilters());
    PMINIPORT miniport = miniport_;
    miniport_ = nullptr;
    wavePciMiniport = nullptr;
    unknownMiniport_ = nullptr;
    description_ = nullptr;
    if (miniport != nullptr) miniport->Release();
}

// There is no bounds check, so pinId must be below PinCount. The SIZE_T cast keeps the product
// from wrapping in 32 bits. For example, pin 3 with a PinSize of 64 sits at byte 192.
const PCPIN_DESCRIPTOR& PortCore::PinDescriptor(ULONG pinId) const {
    const UCHAR* pins = reinterpret_cast<const UCHAR*>(description_->Pins);
    return *reinterpret_cast<const PCPIN_DESCRIPTOR*>(pins + (SIZE_T)pinId * description_->PinSize);
}

const PCNODE_DESCRIPTOR& PortCore::NodeDescriptor(ULONG nodeId) const {
    const UCHAR* nodes = reinterpret_cast<const UCHAR*>(description_->Nodes);
    return *reinterpret_cast<const PCNODE_DESCRIPTOR*>(nodes + (SIZE_T)nodeId * description_->NodeSize);
}

// At the limit, this refuses without counting. With a limit of 2 and a count of 2 it returns
// false, and with ULONG(-1) it never refuses. pinId is not range-checked here.
bool PortCore::TakeGlobalInstance(ULONG pinId) {
    Hold hold(lock_);
    ULONG limit = limits_[pinId].maxGlobal;
    if (!Unlimited(limit) && globalInstances_[pinId] >= limit) return false;
    ++globalInstances_[pinId];
    return true;
}

// Nothing guards against going below zero. Each successful TakeGlobalInstance needs exactly one
// matching call here.
void PortCore::ReturnGlobalInstance(ULONG pinId) {
    Hold hold(lock_);
    --globalInstances_[pinId];
}

// Unlike the take and return calls, this answers 0 for an out-of-range id or for a core that has
// not been initialised.
ULONG PortCore::GlobalInstances(ULONG pinId) const {
    Hold hold(lock_);
    return pinId < globalInstances_.size() ? globalInstances_[pinId] : 0;
}

void PortCore::FilterOpened() {
    Hold hold(lock_);
    ++openFilters_;
}

// This must pair with FilterOpened; an unmatched call wraps the unsigned count.
void PortCore::FilterClosed() {
    Hold hold(lock_);
    --openFilters_;
}

ULONG PortCore::OpenFilters() const {
    Hold hold(lock_);
    return openFilters_;
}

// ---- WavePciPort --------------------------------------------------------------------------

WavePciPort* WavePciPort::Create() { return new WavePciPort(); }

// A refused account deletes the port directly. It still holds only its creator's reference, so no
// Release is needed.
WavePciPort* WavePciPort::CreateAccounted() {
    WavePciPort* port = new WavePciPort();
    if (!port->account_.Take("port class WavePci port")) {
        delete port;
        return nullptr;
    }
    return port;
}

// The count starts at 1, which is the reference handed to the creator.
WavePciPort::WavePciPort() : references_(1), core_(this, true), initServiceGroup_(nullptr), notifyCount_(0) {}

// This releases the Init group only if TearDown has not already taken it.
WavePciPort::~WavePciPort() {
    if (initServiceGroup_ != nullptr) initServiceGroup_->Release();
}

// All three interfaces yield the same pointer, and each success adds one reference. Any other id
// nulls *object and fails.
NTSTATUS WavePciPort::QueryInterface(REFIID interfaceId, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IPort) ||
        IsEqualGUID(interfaceId, IID_IPortWavePci)) {
        *object = static_cast<IPortWavePci*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG WavePciPort::AddRef() { return (ULONG)(references_.fetch_add(1) + 1); }

// left comes from the value fetch_sub returned, so only one of two concurrent releases can see
// zero and delete. A negative result is reported and the object is not deleted.
ULONG WavePciPort::Release() {
    LONG left = references_.fetch_sub(1) - 1;
    if (left < 0) VerifierFailure("WavePci port released more often than referenced");
    if (left == 0) delete this;
    return (ULONG)left;
}

// The order is: level check, re-init check, interface query, physical device, miniport Init, then
// description. The Irp argument is not used.
NTSTATUS WavePciPort::Init(PDEVICE_OBJECT DeviceObject, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                           PRESOURCELIST ResourceList) {
    CheckPassive("IPortWavePci::Init");
    // Initialised tracks miniport_, so Init is refused only after a successful one. A failed Init
    // leaves the port open to another attempt.
    if (core_.Initialised()) {
        VerifierFailure("Init of a WavePci port that is already initialised");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (UnknownMiniport == nullptr) {
        VerifierFailure("Init of a WavePci port without a miniport");
        return STATUS_INVALID_PARAMETER;
    }
    PMINIPORTWAVEPCI miniport = nullptr;
    // On success the core keeps this reference, and the failure path below releases it.
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWavePci, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status)) return status;
    if (miniport == nullptr) {
        VerifierFailure("QueryInterface for IMiniportWavePci succeeded without an interface");
        return STATUS_INVALID_PARAMETER;
    }
    // Known before the miniport's Init, which asks for its DMA channel.
    core_.physicalDevice = port_detail::AdapterPhysicalDevice(DeviceObject);
    PSERVICEGROUP group = nullptr;
    ULONG mutexes = port_detail::MutexesHeldHere();
    // The miniport may hand back a group even when its Init fails, so the failure path releases it
    // too.
    status = miniport->Init(UnknownAdapter, ResourceList, this, &group);
    port_detail::CheckReturnedClean("IMiniportWavePci::Init", mutexes);
    // TakeDescription runs only after the miniport's Init succeeded. A failure in either step goes
    // to the same cleanup.
    if (NT_SUCCESS(status)) status = core_.TakeDescription(UnknownMiniport, miniport);
    if (!NT_SUCCESS(status)) {
        if (group != nullptr) group->Release();
        miniport->Release();
        return status;
    }
    // This is set only on full success, and ReleaseMiniport clears it again.
    core_.wavePciMiniport = miniport;
    initServiceGroup_ = group;
    return STATUS_SUCCESS;
}

void WavePciPort::TearDown() {
    AddRef();  // the miniport's release may drop its own reference on this port
    // The field is cleared before the release, so the destructor cannot release the group a second
    // time. The group goes before the miniport.
    PSERVICEGROUP group = initServiceGroup_;
    initServiceGroup_ = nullptr;
    if (group != nullptr) group->Release();
    core_.ReleaseMiniport();
    Release();
}

// This is not implemented, and the out parameters are left untouched.
NTSTATUS WavePciPort::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS WavePciPort::NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                     ULONG, PULONG) {
    // The out pointer is nulled even though the call fails, so a caller that reads it sees null
    // rather than an unset value.
    if (OutRegistryKey != nullptr) *OutRegistryKey = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

// The count and a copy of the hook are taken under the lock. The group and the hook then run
// outside it, so the hook may call SetNotifyHook or NotifyCount without deadlocking. A later hook
// change does not affect a copy already taken. A null group is still counted, and the hook still
// runs.
VOID WavePciPort::Notify(PSERVICEGROUP ServiceGroup) {
    KIRQL irql = KeGetCurrentIrql();
    // A level above DISPATCH_LEVEL is reported, but the notification still proceeds.
    if (irql > DISPATCH_LEVEL) VerifierFailure("Notify called at IRQL %u", (unsigned)irql);
    NotifyHook hook;
    {
        Hold hold(lock_);
        ++notifyCount_;
        hook = hook_;
    }
    // Service is requested before the hook runs, so the hook runs inside the same tick, after the
    // group has been asked for service.
    if (ServiceGroup != nullptr) ServiceGroup->RequestService();
    if (hook) hook(ServiceGroup);
}

NTSTATUS WavePciPort::NewMasterDmaChannel(PDMACHANNEL* OutDmaChannel, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                          PRESOURCELIST ResourceList, BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses,
                                          BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount, DMA_WIDTH DmaWidth,
                                          DMA_SPEED DmaSpeed, ULONG MaximumLength, ULONG DmaPort) {
    // The out pointer is nulled right after its own check, so every failure below leaves
    // *OutDmaChannel null.
    CheckPassive("NewMasterDmaChannel");
    if (OutDmaChannel == nullptr) {
        VerifierFailure("NewMasterDmaChannel without an out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *OutDmaChannel = nullptr;
    // The channel object is touched at dispatch level by whoever programs the transfers.
    if (PoolType != NonPagedPool) {
        VerifierFailure("NewMasterDmaChannel with pool type %d: a DMA channel lives in non-paged pool", (int)PoolType);
        return STATUS_INVALID_PARAMETER;
    }
    // One request carries every argument, for both the device-stack path and the bus path.
    DmaChannelRequest request{OuterUnknown, PoolType,  ResourceList, ScatterGather, Dma32BitAddresses, Dma64BitAddresses,
                              IgnoreCount,  DmaWidth,  DmaSpeed,     MaximumLength, DmaPort};
    // When Init found an adapter device, the stack path is taken and the bus is ignored.
    if (core_.physicalDevice != nullptr) {
        // The stand-in's own channel does not aggregate; nothing here asks it to.
        if (OuterUnknown != nullptr) {
            VerifierFailure("NewMasterDmaChannel with an outer unknown: the stand-in does not aggregate DMA channels");
            return STATUS_INVALID_PARAMETER;
        }
        return port_detail::NewStackDmaChannel(core_.physicalDevice, request, OutDmaChannel);
    }
    // The bus was copied at PcNewPort. A port from Create never gets one, so it always lands on
    // STATUS_INSUFFICIENT_RESOURCES here.
    DmaBus* bus = core_.bus;
    if (bus == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = bus->NewMasterDmaChannel(request, OutDmaChannel);
    // A success status without a channel is reported and turned into
    // STATUS_INSUFFICIENT_RESOURCES, so callers never get success with a null pointer.
    if (NT_SUCCESS(status) && *OutDmaChannel == nullptr) {
        VerifierFailure("the bus gave a DMA channel status %08X without a channel", (unsigned)status);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
}

// Setting an empty function turns the hook off, because Notify calls it only when the function is
// non-empty.
void WavePciPort::SetNotifyHook(NotifyHook hook) {
    Hold hold(lock_);
    hook_ = std::move(hook);
}

ULONG WavePciPort::NotifyCount() const {
    Hold hold(lock_);
    return notifyCount_;
}

// ---- TopologyPort -------------------------------------------------------------------------

TopologyPort* TopologyPort::CreateAccounted() {
    // This follows the same accounting rule as the WavePci port: a refused account deletes the
    // port unreleased.
    TopologyPort* port = new TopologyPort();
    if (!port->account_.Take("port class topology port")) {
        delete port;
        return nullptr;
    }
    return port;
}

// A topology port keeps no bus, physical device or service group.
TopologyPort::TopologyPort() : references_(1), core_(this, false) {}

TopologyPort::~TopologyPort() = default;

NTSTATUS TopologyPort::QueryInterface(REFIID interfaceId, PVOID* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IPort) ||
        IsEqualGUID(interfaceId, IID_IPortTopology)) {
        *object = static_cast<IPortTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG TopologyPort::AddRef() { return (ULONG)(references_.fetch_add(1) + 1); }

ULONG TopologyPort::Release() {
    LONG left = references_.fetch_sub(1) - 1;
    if (left < 0) VerifierFailure("topology port released more often than referenced");
    if (left == 0) delete this;
    return (ULONG)left;
}

// DeviceObject is ignored here, so a topology core's physicalDevice stays null.
NTSTATUS TopologyPort::Init(PDEVICE_OBJECT, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                            PRESOURCELIST ResourceList) {
    CheckPassive("IPortTopology::Init");
    if (core_.Initialised()) {
        VerifierFailure("Init of a topology port that is already initialised");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (UnknownMiniport == nullptr) {
        VerifierFailure("Init of a topology port without a miniport");
        return STATUS_INVALID_PARAMETER;
    }
    PMINIPORTTOPOLOGY miniport = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status)) return status;
    if (miniport == nullptr) {
        VerifierFailure("QueryInterface for IMiniportTopology succeeded without an interface");
        return STATUS_INVALID_PARAMETER;
    }
    ULONG mutexes = port_detail::MutexesHeldHere();
    // The topology miniport's Init hands back no service group, so there is nothing to keep beyond
    // the description.
    status = miniport->Init(UnknownAdapter, ResourceList, this);
    port_detail::CheckReturnedClean("IMiniportTopology::Init", mutexes);
    if (NT_SUCCESS(status)) status = core_.TakeDescription(UnknownMiniport, miniport);
    // On either failure, the reference taken by QueryInterface is given back.
    if (!NT_SUCCESS(status)) miniport->Release();
    return status;
}

void TopologyPort::TearDown() {
    // The extra reference keeps the port alive while the miniport drops the reference it holds on
    // the port.
    AddRef();
    core_.ReleaseMiniport();
    Release();
}

NTSTATUS TopologyPort::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS TopologyPort::NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                      ULONG, PULONG) {
    if (OutRegistryKey != nullptr) *OutRegistryKey = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

// ---- Controls -----------------------------------------------------------------------------

PortCore* CoreOf(PPORT port) {
    // dynamic_cast selects the concrete port class. Any other IPort implementation yields nullptr.
    if (auto* wave = dynamic_cast<WavePciPort*>(port)) return &wave->Core();
    if (auto* topology = dynamic_cast<TopologyPort*>(port)) return &topology->Core();
    return nullptr;
}

// This affects only ports made by later PcNewPort calls.
void SetDmaBus(DmaBus* bus) { installedBus.store(bus); }

// A port not made here is reported and left unchanged.
void SetNewStreamPoolType(PPORT port, POOL_TYPE poolType) {
    PortCore* core = CoreOf(port);
    if (core == nullptr) {
        VerifierFailure("SetNewStreamPoolType on a port the stand-in did not make");
        return;
    }
    core->newStreamPoolType = poolType;
}

void TearDownPort(PPORT port) {
    // Returning the void call ends each branch there, so only an unknown port reaches the report.
    if (auto* wave = dynamic_cast<WavePciPort*>(port)) return wave->TearDown();
    if (auto* topology = dynamic_cast<TopologyPort*>(port)) return topology->TearDown();
    VerifierFailure("TearDownPort on a port the stand-in did not make");
}

}  // namespace sim

// ---- Library calls ------------------------------------------------------------------------

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    // The level check only reports; creation proceeds at any IRQL.
    sim::CheckPassive("PcNewPort");
    if (OutPort == nullptr) {
        sim::VerifierFailure("PcNewPort without an out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = nullptr;
    // Only the WavePci port takes the installed bus, read once at creation.
    if (IsEqualGUID(ClassId, CLSID_PortWavePci)) {
        sim::WavePciPort* port = sim::WavePciPort::CreateAccounted();
        if (port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        port->Core().bus = sim::installedBus.load();
        *OutPort = port;
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        sim::TopologyPort* port = sim::TopologyPort::CreateAccounted();
        if (port == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        *OutPort = port;
        return STATUS_SUCCESS;
    }
    // The stand-in has only the two port classes this driver uses.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    sim::CheckPassive("PcNewServiceGroup");
    if (OutServiceGroup == nullptr) {
        sim::VerifierFailure("PcNewServiceGroup without an out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *OutServiceGroup = nullptr;
    // An aggregated group is legal on the target, but nothing here needs one and the stand-in
    // does not build it: say so rather than hand out a group that ignores its outer object.
    if (OuterUnknown != nullptr) {
        sim::VerifierFailure("PcNewServiceGroup with an outer unknown: the stand-in does not aggregate service groups");
        return STATUS_INVALID_PARAMETER;
    }
    // A refused pool account comes back as nullptr, which is mapped to
    // STATUS_INSUFFICIENT_RESOURCES with *OutServiceGroup still null.
    sim::ServiceGroup* group = sim::ServiceGroup::CreateAccounted();
    if (group == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}

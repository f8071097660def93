// The port class library's adapter side: driver and device set-up, the library's dispatch of
// plug-and-play, power and kernel-streaming requests, synchronous forwarding, and the
// registration of subdevices, physical connections and adapter power management.
#include "platform/port_adapter.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/port_class.h"
#include "platform/port_ks_dispatch.h"
#include "platform/sim_adapter.h"
#include "platform/sim_io.h"
#include "platform/verifier.h"

namespace sim {
namespace {

using port_detail::PoolAccount;

// Reports a call at any IRQL but PASSIVE_LEVEL; the caller then refuses the call.
bool CheckPassive(const char* call) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL) return true;
    VerifierFailure("%s called at IRQL %u; it runs at PASSIVE_LEVEL only", call, (unsigned)irql);
    return false;
}


// UNICODE_STRING lengths are in bytes, so a Length of 10 becomes 5 characters. A null Buffer gives
// an empty string. The copy is bounded by Length, so the text needs no terminator.
std::u16string TextOf(const UNICODE_STRING& s) {
    return s.Buffer ? std::u16string(s.Buffer, s.Length / sizeof(WCHAR)) : std::u16string();
}

// ---- Records ------------------------------------------------------------------------------

struct DriverRecord {
    // The account is taken in PcInitializeAdapterDriver before the record enters drivers. If it
    // cannot be taken, initialisation fails with STATUS_INSUFFICIENT_RESOURCES.
    PoolAccount account;
};

// A record is made by each successful PcRegisterSubdevice. The name is matched ignoring case, both
// for lookups and for collisions. categories always starts with KSCATEGORY_AUDIO, followed by the
// filter's own categories without repeats.
struct Subdevice {
    std::u16string name;
    PPORT port = nullptr;  // counted
    std::vector<GUID> categories;
    std::vector<UNICODE_STRING> links;  // the I/O manager's pool blocks, one per category
    PoolAccount account;
};

// A connection keeps the subdevice names and pin numbers, not port pointers. PhysicalConnections
// hands out copies of record.
struct Connection {
    PhysicalConnection record;
    PoolAccount account;
};

// What the library keeps for one functional device. fdo, pdo, lower, startDevice and
// maxObjects are fixed from PcAddAdapterDevice on; the rest is guarded by recordsMutex.
struct AdapterDevice {
    // fdo is also the key in devices, and it is the pointer stored at the start of the device
    // extension.
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;
    // Set only from the adapter's StartDevice status and cleared by Unregister. A start that
    // arrives while it is set is reported, but it still runs.
    bool started = false;
    // Counts the calls made to the adapter's StartDevice routine. A start whose lower device or
    // resource list failed is not counted.
    ULONG startCalls = 0;
    // Reset to D0 before each adapter start. DispatchPower compares it with the requested state,
    // where a smaller enumerator means more power.
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
    PADAPTERPOWERMANAGEMENT power = nullptr;  // counted
    // Unregister relies on this order to tear ports down in reverse.
    std::vector<std::unique_ptr<Subdevice>> subdevices;  // registration order
    std::vector<std::unique_ptr<Connection>> connections;
    PoolAccount account;
};

// Guards both maps and every record's changing fields. Never held across a call out of the
// library (a miniport, the adapter, the I/O manager).
std::mutex recordsMutex;
// Records are owned by the maps through unique_ptr, so erasing an entry frees the record along
// with its account.
std::map<PDRIVER_OBJECT, std::unique_ptr<DriverRecord>> drivers;
// Keyed by the functional device that PcAddAdapterDevice created, not by the physical device.
std::map<PDEVICE_OBJECT, std::unique_ptr<AdapterDevice>> devices;

// The caller must hold recordsMutex. A device the library did not make gives null, with no report.
AdapterDevice* FindDeviceLocked(PDEVICE_OBJECT device) {
    auto it = devices.find(device);
    return it == devices.end() ? nullptr : it->second.get();
}

// The record of a device the library made; anything else is reported. The record lives until
// the device's removal, which the system never sends alongside another request to it.
AdapterDevice* DeviceOrReport(PDEVICE_OBJECT device, const char* call) {
    std::lock_guard<std::mutex> lock(recordsMutex);
    AdapterDevice* d = FindDeviceLocked(device);
    if (d == nullptr)
        VerifierFailure("%s on device %p, which is not a device PcAddAdapterDevice made", call, (void*)device);
    return d;
}

// The port behind an unknown; not counted for the caller (compared, never used).
PPORT PortBehind(PUNKNOWN unknown) {
    if (unknown == nullptr) return nullptr;
    PPORT port = nullptr;
    // QueryInterface adds a reference, which is dropped straight away. The pointer stays valid
    // because a registered port keeps its own reference, and an unregistered one only fails the
    // comparison.
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&port))) || port == nullptr)
        return nullptr;
    port->Release();
    return port;
}

// ---- The resource list --------------------------------------------------------------------

// The list a device on the simulated bus gets: the bus assigns no hardware, so it is empty,
// and it has no room for entries of its own.
class EmptyResourceList final
    : public port_detail::SingleInterfaceObject<EmptyResourceList, IResourceList, IID_IResourceList> {
public:
    static constexpr const char* kObjectName = "resource list";

    // Returns null when the pool account cannot be taken. StartDevice then fails the start with
    // STATUS_INSUFFICIENT_RESOURCES and never calls the adapter.
    static EmptyResourceList* Create() {
        EmptyResourceList* list = new EmptyResourceList();
        if (!list->account_.Take("port class resource list")) {
            // The destructor is private, so only the class itself can delete a list that never
            // reached its callers.
            delete list;
            return nullptr;
        }
        return list;
    }

    // Every count is zero whatever type is asked for, and the lookups below find nothing for any
    // index.
    ULONG STDMETHODCALLTYPE NumberOfEntries() override { return 0; }
    ULONG STDMETHODCALLTYPE NumberOfEntriesOfType(CM_RESOURCE_TYPE) override { return 0; }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindTranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
        return nullptr;
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindUntranslatedEntry(CM_RESOURCE_TYPE, ULONG) override {
        return nullptr;
    }
    // Both ways of adding refuse with STATUS_INSUFFICIENT_RESOURCES, because the list has no room
    // for entries.
    NTSTATUS STDMETHODCALLTYPE AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR, PCM_PARTIAL_RESOURCE_DESCRIPTOR) override {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS STDMETHODCALLTYPE AddEntryFromParent(IResourceList*, CM_RESOURCE_TYPE, ULONG) override {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // No CM_RESOURCE_LIST stands behind either view, so an adapter must handle null here.
    PCM_RESOURCE_LIST STDMETHODCALLTYPE TranslatedList() override { return nullptr; }
    PCM_RESOURCE_LIST STDMETHODCALLTYPE UntranslatedList() override { return nullptr; }

private:
    friend SingleInterfaceObject;
    EmptyResourceList() = default;
    ~EmptyResourceList() = default;

    PoolAccount account_;
};

// ---- Sending requests down ----------------------------------------------------------------

struct CompletionWait {
    // Lives on CallAndWait's stack. The completed flag, not the notification alone, lets the
    // waiter handle spurious wakeups and a completion that happens before it starts waiting.
    std::mutex lock;
    std::condition_variable done;
    bool completed = false;
};

// Installed for success, error and cancel alike, so every way the request can finish reaches this
// routine.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* wait = static_cast<CompletionWait*>(context);
    // Notified under the lock: the waiter owns `wait` and may return the moment it sees it set.
    std::lock_guard<std::mutex> guard(wait->lock);
    wait->completed = true;
    wait->done.notify_all();
    // The request goes back to whoever sent it down, who completes (or frees) it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Only the status is set; Information stays as the handler left it. After IofCompleteRequest the
// request must not be touched, so the status is returned from the local copy.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The lower driver reuses this driver's stack location. The status the caller put in IoStatus is
// what it sees, and its return value is passed straight back.
NTSTATUS PassDown(const AdapterDevice* d, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(d->lower, irp);
}

// A power request goes on only after the next one may start, and with PoCallDriver.
NTSTATUS PassPowerDown(const AdapterDevice* d, PIRP irp) {
    // The next power request is released before the call, because once PoCallDriver runs the
    // request may already be completed and freed.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(d->lower, irp);
}

// ---- Stop and removal ---------------------------------------------------------------------

bool AnyFilterOpen(AdapterDevice* d) {
    // Runs with recordsMutex held. A port that has no core counts as having no open filter.
    std::lock_guard<std::mutex> lock(recordsMutex);
    for (const auto& s : d->subdevices) {
        PortCore* core = CoreOf(s->port);
        if (core != nullptr && core->OpenFilters() != 0) return true;
    }
    return false;
}

// What a stop or a removal does to the device: its subdevices go (clients lose the way in
// first, then the ports let go of their miniports, the last registered first), the physical
// connections and the power registration with them. A later start begins from nothing.
void Unregister(AdapterDevice* d) {
    // Swapping the lists out under the lock lets the teardown below run without recordsMutex.
    // Anyone reading the record meanwhile already sees no subdevices, no connections and no power
    // registration.
    std::vector<std::unique_ptr<Subdevice>> subdevices;
    std::vector<std::unique_ptr<Connection>> connections;
    PADAPTERPOWERMANAGEMENT power;
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        subdevices.swap(d->subdevices);
        connections.swap(d->connections);
        power = d->power;
        d->power = nullptr;
        d->started = false;
    }
    // Every link of every subdevice is disabled before any port is torn down, so no port is taken
    // apart while another subdevice's link is still open to clients.
    for (auto& s : subdevices)
        for (UNICODE_STRING& link : s->links) IoSetDeviceInterfaceState(&link, FALSE);
    for (auto it = subdevices.rbegin(); it != subdevices.rend(); ++it) {
        Subdevice& s = **it;
        TearDownPort(s.port);
        // This drops the reference PcRegisterSubdevice kept. The link strings were allocated by
        // IoRegisterDeviceInterface and are freed here.
        s.port->Release();
        s.port = nullptr;
        for (UNICODE_STRING& link : s.links) RtlFreeUnicodeString(&link);
        s.links.clear();
    }
    // Connections hold only names, so clearing them releases no interfaces. The power interface is
    // released last, outside the lock.
    connections.clear();
    if (power != nullptr) power->Release();
}

// ---- Plug and play ------------------------------------------------------------------------

NTSTATUS StartDevice(AdapterDevice* d, PIRP irp) {
    bool started;
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        started = d->started;
    }
    // Only reported; the lower start and the adapter's StartDevice still run.
    if (started) VerifierFailure("IRP_MN_START_DEVICE for device %p, which is started", (void*)d->fdo);
    // The device below must be running before the adapter touches anything.
    NTSTATUS status = port_detail::ForwardAndWait(d->lower, irp);
    if (NT_SUCCESS(status)) {
        EmptyResourceList* resources = EmptyResourceList::Create();
        if (resources == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            {
                std::lock_guard<std::mutex> lock(recordsMutex);
                ++d->startCalls;
                d->powerState = PowerDeviceD0;
            }
            // The count taken before the call is given to CheckReturnedClean after it, so the
            // adapter's StartDevice is checked against the mutexes held at entry.
            ULONG mutexes = port_detail::MutexesHeldHere();
            status = d->startDevice(d->fdo, irp, resources);
            port_detail::CheckReturnedClean("StartDevice", mutexes);
            // The list is the library's: an adapter that keeps it past StartDevice takes a
            // reference of its own.
            resources->Release();
            std::lock_guard<std::mutex> lock(recordsMutex);
            // A failing adapter start leaves started false and completes the request with the
            // adapter's status, even though the lower device started.
            d->started = NT_SUCCESS(status);
        }
    }
    // Either way the request was held back by STATUS_MORE_PROCESSING_REQUIRED, so it must be
    // completed here.
    return Complete(irp, status);
}

// Subdevices and registrations go before the removal is passed down. The record is erased before
// IoDeleteDevice, so nothing finds a record whose device object is gone.
NTSTATUS RemoveDevice(AdapterDevice* d, PIRP irp) {
    Unregister(d);
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(d, irp);
    // fdo is copied out because d is freed by the erase below.
    PDEVICE_OBJECT fdo = d->fdo;
    IoDetachDevice(d->lower);
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        devices.erase(fdo);  // d is gone from here on
    }
    IoDeleteDevice(fdo);
    return status;
}

// The bus fills the record in first; then the adapter's power management may change it, and
// its status is the request's.
NTSTATUS QueryCapabilities(AdapterDevice* d, PIRP irp) {
    // If the bus fails, the adapter is not consulted and the bus's status completes the request.
    NTSTATUS status = port_detail::ForwardAndWait(d->lower, irp);
    if (!NT_SUCCESS(status)) return Complete(irp, status);
    PADAPTERPOWERMANAGEMENT power;
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        power = d->power;
        // The reference is taken under the lock so that a concurrent
        // PcRegisterAdapterPowerManagement, which releases the interface it replaces, cannot free
        // it during the call.
        if (power != nullptr) power->AddRef();
    }
    if (power != nullptr) {
        ULONG mutexes = port_detail::MutexesHeldHere();
        status = power->QueryDeviceCapabilities(IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities);
        port_detail::CheckReturnedClean("QueryDeviceCapabilities", mutexes);
        power->Release();
    }
    return Complete(irp, status);
}

NTSTATUS DispatchPnp(AdapterDevice* d, PIRP irp) {
    // Any minor code not listed below is passed down untouched, keeping the status already in the
    // request.
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(d, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A port cannot let go of its miniport under an open filter.
        if (AnyFilterOpen(d)) return Complete(irp, STATUS_DEVICE_BUSY);
        // Status is set to success before passing down, so the lower drivers see this device agree
        // to the query.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_STOP_DEVICE:
        // Stopping drops every registration before the stop goes down. A later start runs the
        // adapter's StartDevice again, and it must register its subdevices afresh.
        Unregister(d);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(d, irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(d, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(d, irp);
    default:
        return PassDown(d, irp);
    }
}

// ---- Power --------------------------------------------------------------------------------

// Tells every subdevice's miniport that answers IPowerNotify.
void NotifyMiniports(AdapterDevice* d, POWER_STATE state) {
    // References are taken under the lock so a concurrent Unregister cannot release a port
    // mid-notification. The calls themselves run outside the lock.
    std::vector<PPORT> ports;
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        for (const auto& s : d->subdevices) {
            s->port->AddRef();
            ports.push_back(s->port);
        }
    }
    for (PPORT port : ports) {
        PortCore* core = CoreOf(port);
        PPOWERNOTIFY notify = nullptr;
        // Ports not yet initialised, and miniports without IPowerNotify, are skipped silently.
        if (core != nullptr && core->Initialised() &&
            NT_SUCCESS(core->Miniport()->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify))) &&
            notify != nullptr) {
            notify->PowerChangeNotify(state);
            notify->Release();
        }
        port->Release();
    }
}

NTSTATUS DispatchPower(AdapterDevice* d, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = sl->MinorFunction;
    POWER_STATE state = sl->Parameters.Power.State;
    // Only device power states D0 to D3 are handled here. A system power request, for example,
    // fails the check and is passed down unchanged.
    bool deviceState = sl->Parameters.Power.Type == DevicePowerState && state.DeviceState >= PowerDeviceD0 &&
                       state.DeviceState <= PowerDeviceD3;
    if (!deviceState || (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER)) return PassPowerDown(d, irp);

    PADAPTERPOWERMANAGEMENT power;
    DEVICE_POWER_STATE current;
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        power = d->power;
        if (power != nullptr) power->AddRef();
        current = d->powerState;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (minor == IRP_MN_QUERY_POWER) {
        // With no power management registered, a query is accepted.
        if (power != nullptr) status = power->QueryPowerChangeState(state);
        if (power != nullptr) power->Release();
        if (!NT_SUCCESS(status)) {
            // A refused query is not passed down, so the next power request has to be released
            // here before completing.
            PoStartNextPowerIrp(irp);
            return Complete(irp, status);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassPowerDown(d, irp);
    }
    // Example: current D3 and target D0 gives 0 < 3, so this is power-up.
    if (state.DeviceState < current) {
        // Powering up: the device below comes on first, then the adapter, then the miniports.
        status = port_detail::ForwardAndWait(d->lower, irp);
        if (NT_SUCCESS(status)) {
            {
                std::lock_guard<std::mutex> lock(recordsMutex);
                d->powerState = state.DeviceState;
            }
            if (power != nullptr) power->PowerChangeState(state);
            NotifyMiniports(d, state);
        }
        if (power != nullptr) power->Release();
        PoStartNextPowerIrp(irp);
        return Complete(irp, status);
    }
    // An equal state, such as D0 to D0, takes neither branch: nothing is notified or recorded, and
    // the request is passed down with success.
    if (state.DeviceState > current) {
        // Powering down: the miniports, then the adapter, before the device below goes off.
        NotifyMiniports(d, state);
        if (power != nullptr) power->PowerChangeState(state);
        std::lock_guard<std::mutex> lock(recordsMutex);
        d->powerState = state.DeviceState;
    }
    if (power != nullptr) power->Release();
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassPowerDown(d, irp);
}

// ---- Kernel-streaming requests ------------------------------------------------------------

PPORT LookupSubdevice(PDEVICE_OBJECT device, const WCHAR* name, ULONG nameChars) {
    // Used as DispatchKsRequest's name resolver. The length bounds the name, so it needs no
    // terminator. The port returned carries no added reference.
    std::u16string wanted(name, nameChars);
    std::lock_guard<std::mutex> lock(recordsMutex);
    AdapterDevice* d = FindDeviceLocked(device);
    if (d == nullptr) return nullptr;
    for (const auto& s : d->subdevices)
        if (SameNameIgnoringCase(s->name, wanted)) return s->port;
    return nullptr;
}

// ---- The library's unload -----------------------------------------------------------------

VOID UnloadAdapterDriver(PDRIVER_OBJECT driver) {
    // A wrong IRQL is only reported; the unload goes on.
    CheckPassive("the port class library's unload routine");
    std::lock_guard<std::mutex> lock(recordsMutex);
    // Devices still present are only reported. Their records stay in devices.
    for (const auto& [fdo, d] : devices)
        if (fdo->DriverObject == driver)
            VerifierFailure("driver %p unloaded with its device %p still present (never removed)", (void*)driver,
                            (void*)fdo);
    // Erasing the driver record means a second unload for the same driver finds nothing and is
    // reported.
    if (drivers.erase(driver) == 0)
        VerifierFailure("the port class library's unload routine called for driver %p, which it does not serve "
                        "(called twice?)",
                        (void*)driver);
}

// The requests the library serves on its devices; the adapter may put its own routine in front
// of any of them and hand over to PcDispatchIrp.
constexpr UCHAR kServedRequests[] = {IRP_MJ_CREATE,         IRP_MJ_CLOSE, IRP_MJ_CLEANUP,        IRP_MJ_DEVICE_CONTROL,
                                     IRP_MJ_PNP,            IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL};

}  // namespace

// ---- For the ports ------------------------------------------------------------------------

PDEVICE_OBJECT port_detail::AdapterPhysicalDevice(PDEVICE_OBJECT device) {
    // A device the library did not make gives null, with no report, unlike the controls below.
    if (device == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(recordsMutex);
    AdapterDevice* d = FindDeviceLocked(device);
    return d ? d->pdo : nullptr;
}

// The caller must have filled in the next stack location. The request is never completed here; it
// returns to the caller with the lower driver's IoStatus.Status, not IoCallDriver's return value.
NTSTATUS port_detail::CallAndWait(PDEVICE_OBJECT target, PIRP irp) {
    CompletionWait wait;
    IoSetCompletionRoutine(irp, SignalCompletion, &wait, TRUE, TRUE, TRUE);
    NTSTATUS status = IoGetNextIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER ? PoCallDriver(target, irp)
                                                                                      : IoCallDriver(target, irp);
    // If the call did not pend, the completion routine has already run and there is nothing to
    // wait for.
    if (status == STATUS_PENDING) {
        std::unique_lock<std::mutex> guard(wait.lock);
        wait.done.wait(guard, [&] { return wait.completed; });
    }
    return irp->IoStatus.Status;
}

NTSTATUS port_detail::ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    // Copying the current location keeps the same parameters for the lower driver, and leaves the
    // next location ready for CallAndWait's completion routine.
    IoCopyCurrentIrpStackLocationToNext(irp);
    return CallAndWait(lower, irp);
}

// ---- Controls -----------------------------------------------------------------------------

PDEVICE_OBJECT AdapterDeviceOf(PDEVICE_OBJECT physicalDevice) {
    // A linear search that returns the first functional device above the physical device, or null
    // if there is none.
    std::lock_guard<std::mutex> lock(recordsMutex);
    for (const auto& [fdo, d] : devices)
        if (d->pdo == physicalDevice) return fdo;
    return nullptr;
}

bool IsAdapterDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(recordsMutex);
    return FindDeviceLocked(device) != nullptr;
}

namespace {

// Runs `read` on the device's record under the lock; reports a device the library did not make.
template <typename T, typename Read>
T ReadDevice(PDEVICE_OBJECT device, const char* control, T none, Read read) {
    std::lock_guard<std::mutex> lock(recordsMutex);
    AdapterDevice* d = FindDeviceLocked(device);
    if (d == nullptr) {
        VerifierFailure("%s on device %p, which is not a device PcAddAdapterDevice made", control, (void*)device);
        return none;
    }
    return read(*d);
}

}  // namespace

std::vector<RegisteredSubdevice> Subdevices(PDEVICE_OBJECT adapterDevice) {
    return ReadDevice(adapterDevice, "sim::Subdevices", std::vector<RegisteredSubdevice>(), [](AdapterDevice& d) {
        std::vector<RegisteredSubdevice> out;
        for (const auto& s : d.subdevices) {
            RegisteredSubdevice r{s->name, s->port, std::u16string(), s->categories, {}};
            for (const UNICODE_STRING& link : s->links) r.links.push_back(TextOf(link));
            // link is the first registered link, which comes from KSCATEGORY_AUDIO since
            // categories start with it. It is empty if the subdevice has no links.
            if (!r.links.empty()) r.link = r.links.front();
            out.push_back(r);
        }
        return out;
    });
}

std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT adapterDevice) {
    return ReadDevice(adapterDevice, "sim::PhysicalConnections", std::vector<PhysicalConnection>(),
                      [](AdapterDevice& d) {
                          std::vector<PhysicalConnection> out;
                          for (const auto& c : d.connections) out.push_back(c->record);
                          return out;
                      });
}

PUNKNOWN AdapterPowerUnknown(PDEVICE_OBJECT adapterDevice) {
    return ReadDevice(adapterDevice, "sim::AdapterPowerUnknown", PUNKNOWN(nullptr),
                      [](AdapterDevice& d) { return static_cast<PUNKNOWN>(d.power); });
}

DEVICE_POWER_STATE AdapterDevicePowerState(PDEVICE_OBJECT adapterDevice) {
    // An unknown device gives PowerDeviceUnspecified, which no record ever holds.
    return ReadDevice(adapterDevice, "sim::AdapterDevicePowerState", PowerDeviceUnspecified,
                      [](AdapterDevice& d) { return d.powerState; });
}

bool AdapterDeviceStarted(PDEVICE_OBJECT adapterDevice) {
    return ReadDevice(adapterDevice, "sim::AdapterDeviceStarted", false, [](AdapterDevice& d) { return d.started; });
}

ULONG StartDeviceCalls(PDEVICE_OBJECT adapterDevice) {
    return ReadDevice(adapterDevice, "sim::StartDeviceCalls", ULONG(0), [](AdapterDevice& d) { return d.startCalls; });
}

ULONG AdapterMaxObjects(PDEVICE_OBJECT adapterDevice) {
    return ReadDevice(adapterDevice, "sim::AdapterMaxObjects", ULONG(0), [](AdapterDevice& d) { return d.maxObjects; });
}

PDEVICE_OBJECT AdapterLowerDevice(PDEVICE_OBJECT adapterDevice) {
    return ReadDevice(adapterDevice, "sim::AdapterLowerDevice", PDEVICE_OBJECT(nullptr),
                      [](AdapterDevice& d) { return d.lower; });
}

PPORT FindSubdevice(PDEVICE_OBJECT adapterDevice, const std::u16string& name) {
    // The device is checked separately because LookupSubdevice gives null for an unknown device
    // without reporting it.
    if (!IsAdapterDevice(adapterDevice)) {
        VerifierFailure("sim::FindSubdevice on device %p, which is not a device PcAddAdapterDevice made",
                        (void*)adapterDevice);
        return nullptr;
    }
    return LookupSubdevice(adapterDevice, name.data(), (ULONG)name.size());
}

}  // namespace sim

// ---- Library calls ------------------------------------------------------------------------

using sim::AdapterDevice;
using sim::CheckPassive;
using sim::VerifierFailure;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName, PDRIVER_ADD_DEVICE AddDevice) {
    UNREFERENCED_PARAMETER(RegistryPathName);
    // RegistryPathName is not used. The call is refused at any IRQL other than PASSIVE_LEVEL.
    if (!CheckPassive("PcInitializeAdapterDriver")) return STATUS_INVALID_DEVICE_STATE;
    if (DriverObject == nullptr || AddDevice == nullptr) {
        VerifierFailure("PcInitializeAdapterDriver without a driver object or an AddDevice routine");
        return STATUS_INVALID_PARAMETER;
    }
    auto record = std::make_unique<sim::DriverRecord>();
    // The account is taken before the lock. A refused duplicate destroys this record on return.
    if (!record->account.Take("port class adapter driver")) return STATUS_INSUFFICIENT_RESOURCES;
    {
        std::lock_guard<std::mutex> lock(sim::recordsMutex);
        if (sim::drivers.count(DriverObject) != 0) {
            VerifierFailure("PcInitializeAdapterDriver called twice for driver %p", (void*)DriverObject);
            return STATUS_INVALID_DEVICE_STATE;
        }
        sim::drivers[DriverObject] = std::move(record);
    }
    // The dispatch routines are set only after the record is stored, so a refused call leaves the
    // driver object as it was.
    for (UCHAR major : sim::kServedRequests) DriverObject->MajorFunction[major] = PcDispatchIrp;
    DriverObject->DriverUnload = sim::UnloadAdapterDriver;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    if (!CheckPassive("PcAddAdapterDevice")) return STATUS_INVALID_DEVICE_STATE;
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr) {
        VerifierFailure("PcAddAdapterDevice without a driver object, a physical device or a StartDevice routine");
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> lock(sim::recordsMutex);
        if (sim::drivers.count(DriverObject) == 0) {
            VerifierFailure("PcAddAdapterDevice for driver %p, which never called PcInitializeAdapterDriver",
                            (void*)DriverObject);
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    // Zero asks for the library's own size. Any nonzero size smaller than that is refused.
    if (DeviceExtensionSize == 0) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        VerifierFailure("PcAddAdapterDevice with an extension of %u bytes; the library's own part is %u",
                        DeviceExtensionSize, (unsigned)PORT_CLASS_DEVICE_EXTENSION_SIZE);
        return STATUS_INVALID_PARAMETER;
    }
    auto record = std::make_unique<AdapterDevice>();
    if (!record->account.Take("port class adapter device")) return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT fdo = nullptr;
    // On failure, the unique_ptr frees the record and its account.
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (lower == nullptr) {
        IoDeleteDevice(fdo);
        return STATUS_UNSUCCESSFUL;
    }
    record->fdo = fdo;
    record->pdo = PhysicalDeviceObject;
    record->lower = lower;
    record->startDevice = StartDevice;
    record->maxObjects = MaxObjects;
    // The library's part of the extension leads with its record.
    *static_cast<AdapterDevice**>(fdo->DeviceExtension) = record.get();
    {
        std::lock_guard<std::mutex> lock(sim::recordsMutex);
        // From here on, dispatch and the controls can find the device.
        sim::devices[fdo] = std::move(record);
    }
    // DO_POWER_PAGABLE asks for power requests at PASSIVE_LEVEL, which PcDispatchIrp's
    // CheckPassive requires. Clearing DO_DEVICE_INITIALIZING last lets requests reach the device
    // only once it is set up.
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!CheckPassive("PcDispatchIrp")) return sim::Complete(Irp, STATUS_INVALID_DEVICE_STATE);
    AdapterDevice* d = sim::DeviceOrReport(DeviceObject, "PcDispatchIrp");
    if (d == nullptr) return sim::Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_DEVICE_CONTROL:
        // Kernel-streaming requests find their subdevice by name through LookupSubdevice, not
        // through d.
        return sim::port_detail::DispatchKsRequest(DeviceObject, Irp, sim::LookupSubdevice);
    case IRP_MJ_PNP:
        return sim::DispatchPnp(d, Irp);
    case IRP_MJ_POWER:
        return sim::DispatchPower(d, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return sim::PassDown(d, Irp);
    default:
        // Only reached for a major function outside kServedRequests that the adapter routed here
        // itself.
        return sim::Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (!CheckPassive("PcForwardIrpSynchronous")) return STATUS_INVALID_DEVICE_STATE;
    AdapterDevice* d = sim::DeviceOrReport(DeviceObject, "PcForwardIrpSynchronous");
    if (d == nullptr) return STATUS_INVALID_PARAMETER;
    // The request is not completed here; the caller gets it back, along with the lower driver's
    // status.
    return sim::port_detail::ForwardAndWait(d->lower, Irp);
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    if (!CheckPassive("PcRegisterSubdevice")) return STATUS_INVALID_DEVICE_STATE;
    AdapterDevice* d = sim::DeviceOrReport(DeviceObject, "PcRegisterSubdevice");
    if (d == nullptr) return STATUS_INVALID_PARAMETER;
    // An empty name or a missing unknown is refused without a report.
    if (Name == nullptr || Name[0] == 0 || Unknown == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string name(Name, wcslen(Name));
    PPORT port = nullptr;
    // The reference QueryInterface adds is kept only on success. Every refusal below releases it.
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IPort, reinterpret_cast<PVOID*>(&port))) || port == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Only an initialised port has a filter to offer.
    sim::PortCore* core = sim::CoreOf(port);
    if (core == nullptr || !core->Initialised()) {
        port->Release();
        return STATUS_INVALID_DEVICE_STATE;
    }
    {
        std::lock_guard<std::mutex> lock(sim::recordsMutex);
        NTSTATUS refusal = STATUS_SUCCESS;
        for (const auto& s : d->subdevices)
            if (sim::SameNameIgnoringCase(s->name, name)) refusal = STATUS_OBJECT_NAME_COLLISION;
        // A name collision, found ignoring case, takes priority over a full device. With
        // maxObjects 2, a third registration is refused; with maxObjects 0, every registration is
        // refused.
        if (NT_SUCCESS(refusal) && d->subdevices.size() >= d->maxObjects) refusal = STATUS_INSUFFICIENT_RESOURCES;
        if (!NT_SUCCESS(refusal)) {
            port->Release();
            return refusal;
        }
    }
    auto subdevice = std::make_unique<sim::Subdevice>();
    subdevice->name = name;
    subdevice->port = port;  // the reference QueryInterface took
    if (!subdevice->account.Take("port class subdevice")) {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Example: a filter listing AUDIO and RENDER ends up with [AUDIO, RENDER], not with AUDIO
    // twice.
    subdevice->categories.push_back(KSCATEGORY_AUDIO);
    const PCFILTER_DESCRIPTOR& description = core->Description();
    for (ULONG i = 0; i < description.CategoryCount; ++i) {
        bool listed = false;
        for (const GUID& c : subdevice->categories) listed = listed || IsEqualGUID(c, description.Categories[i]);
        if (!listed) subdevice->categories.push_back(description.Categories[i]);
    }
    UNICODE_STRING reference;
    // The subdevice name is the reference string for each of its interfaces.
    RtlInitUnicodeString(&reference, Name);
    NTSTATUS status = STATUS_SUCCESS;
    for (const GUID& category : subdevice->categories) {
        UNICODE_STRING link = {};
        status = IoRegisterDeviceInterface(d->pdo, &category, &reference, &link);
        if (!NT_SUCCESS(status)) break;
        subdevice->links.push_back(link);
        status = IoSetDeviceInterfaceState(&subdevice->links.back(), TRUE);
        if (!NT_SUCCESS(status)) {
            // The link that failed to enable is only freed. The loop below disables and frees the
            // ones enabled before it.
            RtlFreeUnicodeString(&subdevice->links.back());
            subdevice->links.pop_back();
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        for (UNICODE_STRING& link : subdevice->links) {
            IoSetDeviceInterfaceState(&link, FALSE);
            RtlFreeUnicodeString(&link);
        }
        port->Release();
        return status;
    }
    // The record is appended only once every interface is registered and enabled.
    std::lock_guard<std::mutex> lock(sim::recordsMutex);
    d->subdevices.push_back(std::move(subdevice));
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin) {
    if (!CheckPassive("PcRegisterPhysicalConnection")) return STATUS_INVALID_DEVICE_STATE;
    AdapterDevice* d = sim::DeviceOrReport(DeviceObject, "PcRegisterPhysicalConnection");
    if (d == nullptr) return STATUS_INVALID_PARAMETER;
    // Neither pointer is counted. A missing or non-port unknown gives null, and the lookup below
    // then fails.
    PPORT from = sim::PortBehind(FromUnknown);
    PPORT to = sim::PortBehind(ToUnknown);
    auto connection = std::make_unique<sim::Connection>();
    {
        std::lock_guard<std::mutex> lock(sim::recordsMutex);
        const sim::Subdevice* fromSubdevice = nullptr;
        const sim::Subdevice* toSubdevice = nullptr;
        for (const auto& s : d->subdevices) {
            if (from != nullptr && s->port == from) fromSubdevice = s.get();
            // Both ends may be the same subdevice.
            if (to != nullptr && s->port == to) toSubdevice = s.get();
        }
        // Both ends are registered subdevices, and each pin is one their filters have.
        if (fromSubdevice == nullptr || toSubdevice == nullptr) return STATUS_INVALID_PARAMETER;
        // CoreOf gives a core here because registration refused ports without an initialised core.
        // With 4 pins, valid pin numbers are 0 to 3.
        if (FromPin >= sim::CoreOf(from)->Description().PinCount || ToPin >= sim::CoreOf(to)->Description().PinCount)
            return STATUS_INVALID_PARAMETER;
        connection->record = {fromSubdevice->name, FromPin, toSubdevice->name, ToPin};
    }
    // Repeated identical connections are not detected; each successful call appends a new record.
    if (!connection->account.Take("port class physical connection")) return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> lock(sim::recordsMutex);
    d->connections.push_back(std::move(connection));
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID PvContext) {
    if (!CheckPassive("PcRegisterAdapterPowerManagement")) return STATUS_INVALID_DEVICE_STATE;
    // PvContext is taken as the functional device from PcAddAdapterDevice.
    AdapterDevice* d = sim::DeviceOrReport(static_cast<PDEVICE_OBJECT>(PvContext), "PcRegisterAdapterPowerManagement");
    if (d == nullptr) return STATUS_INVALID_PARAMETER;
    if (Unknown == nullptr) return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status)) return status;
    if (power == nullptr) {
        VerifierFailure("QueryInterface for IAdapterPowerManagement succeeded without an interface");
        return STATUS_INVALID_PARAMETER;
    }
    PADAPTERPOWERMANAGEMENT previous;
    {
        std::lock_guard<std::mutex> lock(sim::recordsMutex);
        previous = d->power;
        d->power = power;
    }
    // The interface it replaces is released outside the lock. Registering the same object twice
    // leaves exactly one reference held, since each QueryInterface adds one and the previous
    // registration's one is released here.
    if (previous != nullptr) previous->Release();
    return STATUS_SUCCESS;
}

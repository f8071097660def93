// The port class library's adapter side, driven by a small test driver of its own: driver and
// device set-up, start, stop and removal, subdevice, physical connection and power registration,
// power requests, synchronous forwarding, and the DMA channel obtained through the device stack.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/io_manager.h"
#include "platform/ks.h"
#include "platform/portcls.h"
#include "platform/sim.h"
#include "platform/sim_adapter.h"
#include "platform/sim_io.h"
#include "platform/sim_port.h"
#include "tests/support/harness.h"
#include "tests/support/port_class_doubles.h"

namespace {

using testsupport::ExpectVerifierFailures;
using testsupport::TopologyMiniportDouble;
using testsupport::WavePciMiniportDouble;

// The pool tag is four characters packed with the first in the low byte. FallbackPut frees with
// the same tag that FallbackGetDmaAdapter allocated with.
constexpr ULONG kTestTag = 'T' | ('a' << 8) | ('d' << 16) | ('p' << 24);

// Counts the requests the simulated bus has recorded so far with this major and minor code. A
// count taken inside a callback shows which requests reached the bus before the callback ran.
size_t CountBusRequests(PDEVICE_OBJECT bus, UCHAR major, UCHAR minor) {
    size_t n = 0;
    for (const sim::BusRequest& r : sim::BusRequests(bus))
        if (r.major == major && r.minor == minor) ++n;
    return n;
}

// ---- The adapter's power management -------------------------------------------------------

// Every power change the adapter and the miniports heard, in order, with the set-power requests
// the bus had seen by then: "adapter D3 after 0".
std::vector<std::string> powerLog;

// The state number is the offset from PowerDeviceD0, so ("adapter", PowerDeviceD3, 0) gives
// "adapter D3 after 0".
std::string PowerEntry(const char* who, DEVICE_POWER_STATE state, size_t busSetPowers) {
    return std::string(who) + " D" + std::to_string((int)state - (int)PowerDeviceD0) + " after " +
           std::to_string(busSetPowers);
}


// Records each call with how many set-power requests the bus had seen by then, so that a test
// can tell whether the adapter heard of a change before or after the device below.
class PowerDouble final : public IAdapterPowerManagement {
public:
    // Starts with one reference, owned by the test. The destructor is private, so the object is
    // only deleted by the Release that brings the count to zero.
    explicit PowerDouble(PDEVICE_OBJECT bus) : bus_(bus), references_(1) {}

    // IUnknown and IAdapterPowerManagement both give this object with a new reference. Anything
    // else gives null and STATUS_INVALID_PARAMETER.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override {
        if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IAdapterPowerManagement)) {
            *object = static_cast<IAdapterPowerManagement*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The count is a plain LONG, changed without atomics, because every call here comes from the
    // test's own threads in turn.
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = --references_;
        if (left == 0) delete this;
        return (ULONG)left;
    }
    // Each change is stored with the number of set-power requests the bus had already seen. That
    // count tells whether the adapter heard the change before or after the request went down.
    VOID STDMETHODCALLTYPE PowerChangeState(POWER_STATE NewState) override {
        changes.push_back({NewState.DeviceState, CountBusRequests(bus_, IRP_MJ_POWER, IRP_MN_SET_POWER)});
        powerLog.push_back(PowerEntry("adapter", NewState.DeviceState, changes.back().busSetPowersBefore));
    }
    // Each query is recorded, and the answer is whatever the test put in queryAnswer.
    NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE NewStateQuery) override {
        queries.push_back(NewStateQuery.DeviceState);
        return queryAnswer;
    }
    // Records the record as it arrives, then marks D1 as supported and gives its answer.
    NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override {
        capabilitiesSeen.push_back(*caps);
        // The count of capabilities queries the bus had seen when this was called, so that a test
        // can check the bus was asked first.
        busQueriesBeforeCapabilities = CountBusRequests(bus_, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
        caps->DeviceD1 = 1;
        return capabilitiesAnswer;
    }

    // TearDown expects this to be back at 1 once the library has let go of the registration.
    LONG References() const { return references_; }

    struct Change {
        DEVICE_POWER_STATE state;
        size_t busSetPowersBefore;
    };
    std::vector<Change> changes;
    std::vector<DEVICE_POWER_STATE> queries;
    NTSTATUS queryAnswer = STATUS_SUCCESS;
    std::vector<DEVICE_CAPABILITIES> capabilitiesSeen;
    size_t busQueriesBeforeCapabilities = 0;
    NTSTATUS capabilitiesAnswer = STATUS_SUCCESS;

private:
    // A private destructor, so that only Release can delete the object.
    ~PowerDouble() = default;
    PDEVICE_OBJECT bus_;
    LONG references_;
};

// ---- A miniport that hears power changes --------------------------------------------------

// The topology double behind IMiniportTopology, with IPowerNotify beside it.
class PowerAwareTopology final : public IMiniportTopology, public IPowerNotify {
public:
    // Wraps a fresh TopologyMiniportDouble and keeps its creation reference until the destructor
    // releases it. This object itself starts with one reference, owned by its creator.
    PowerAwareTopology(PDEVICE_OBJECT bus) : bus_(bus), inner_(TopologyMiniportDouble::Create()), references_(1) {}

    // IUnknown, IMiniport and IMiniportTopology all give the IMiniportTopology base, and
    // IPowerNotify gives the other base. Both share one reference count, so either pointer is
    // released the same way.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID interfaceId, PVOID* object) override {
        if (IsEqualGUID(interfaceId, IID_IUnknown) || IsEqualGUID(interfaceId, IID_IMiniport) ||
            IsEqualGUID(interfaceId, IID_IMiniportTopology)) {
            *object = static_cast<IMiniportTopology*>(this);
        } else if (IsEqualGUID(interfaceId, IID_IPowerNotify)) {
            *object = static_cast<IPowerNotify*>(this);
        } else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = --references_;
        if (left == 0) delete this;
        return (ULONG)left;
    }
    // GetDescription, DataRangeIntersection and Init all forward to the wrapped double, so only
    // power notification differs from a plain topology miniport.
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        return inner_->GetDescription(Description);
    }
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE Matching,
                                                     ULONG OutputBufferLength, PVOID ResultantFormat,
                                                     PULONG ResultantFormatLength) override {
        return inner_->DataRangeIntersection(PinId, DataRange, Matching, OutputBufferLength, ResultantFormat,
                                             ResultantFormatLength);
    }
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override {
        return inner_->Init(UnknownAdapter, ResourceList, Port);
    }
    // Logs the change as "miniport", with the set-power requests the bus had seen by then, into
    // the same log as the adapter's changes.
    VOID STDMETHODCALLTYPE PowerChangeNotify(POWER_STATE PowerState) override {
        powerLog.push_back(PowerEntry("miniport", PowerState.DeviceState,
                                      CountBusRequests(bus_, IRP_MJ_POWER, IRP_MN_SET_POWER)));
    }

private:
    ~PowerAwareTopology() { inner_->Release(); }
    PDEVICE_OBJECT bus_;
    TopologyMiniportDouble* inner_;
    LONG references_;
};

// ---- The driver's own bus interface -------------------------------------------------------

// What a driver answers the bus-interface query with when nothing below it does: a context with
// a reference count and DMA adapters of its own (no common buffer behind them).
struct FallbackBus {
    // Interface references taken and not yet dropped. TearDown expects zero.
    LONG references = 0;
    // Adapters handed out by FallbackGetDmaAdapter and not yet returned through FallbackPut.
    ULONG liveAdapters = 0;
    // Every description the fallback was asked for, including those it refused.
    std::vector<DEVICE_DESCRIPTION> asked;
    // When set, FallbackGetDmaAdapter returns null instead of an adapter.
    bool refuseAdapter = false;
};
// A single global, because the DMA callbacks receive only a context pointer or an adapter. SetUp
// resets it for each test.
FallbackBus fallback;

// Called as the adapter's PutDmaAdapter. It balances the count taken at allocation and frees the
// block with the allocation's tag.
VOID FallbackPut(PDMA_ADAPTER adapter) {
    --fallback.liveAdapters;
    ExFreePoolWithTag(adapter, kTestTag);
}
// Never provides a common buffer: it returns null with a zero address. This is why AllocateBuffer
// fails on a channel built on this adapter.
PVOID FallbackAllocateCommon(PDMA_ADAPTER, ULONG, PPHYSICAL_ADDRESS logical, BOOLEAN) {
    logical->QuadPart = 0;
    return nullptr;
}
VOID FallbackFreeCommon(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID, BOOLEAN) {}
ULONG FallbackAlignment(PDMA_ADAPTER) { return 4; }
// Members are positional: after Size come PutDmaAdapter, AllocateCommonBuffer and
// FreeCommonBuffer, GetDmaAlignment is the tenth, and any member not listed is zero-filled.
DMA_OPERATIONS fallbackOperations = {sizeof(DMA_OPERATIONS), FallbackPut, FallbackAllocateCommon, FallbackFreeCommon,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, FallbackAlignment, nullptr, nullptr,
                                     nullptr};

void FallbackReference(PVOID) { ++fallback.references; }
void FallbackDereference(PVOID) { --fallback.references; }
// Records the description and then either refuses or builds a bare DMA_ADAPTER that points at the
// operations above. The map-register count argument is never written.
PDMA_ADAPTER FallbackGetDmaAdapter(PVOID, PDEVICE_DESCRIPTION description, PULONG) {
    fallback.asked.push_back(*description);
    if (fallback.refuseAdapter) return nullptr;
    PDMA_ADAPTER adapter = static_cast<PDMA_ADAPTER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DMA_ADAPTER), kTestTag));
    adapter->Version = 1;
    adapter->Size = sizeof(DMA_ADAPTER);
    adapter->DmaOperations = &fallbackOperations;
    ++fallback.liveAdapters;
    return adapter;
}

// Overwrites the caller's interface buffer as a BUS_INTERFACE_STANDARD whose context is the global
// fallback record. It takes one reference for the requester, who must drop it through
// InterfaceDereference.
void FillFallback(PINTERFACE iface) {
    PBUS_INTERFACE_STANDARD bi = reinterpret_cast<PBUS_INTERFACE_STANDARD>(iface);
    *bi = {};
    bi->Size = sizeof(BUS_INTERFACE_STANDARD);
    bi->Version = 1;
    bi->Context = &fallback;
    bi->InterfaceReference = FallbackReference;
    bi->InterfaceDereference = FallbackDereference;
    bi->GetDmaAdapter = FallbackGetDmaAdapter;
    FallbackReference(&fallback);  // the caller's reference
}

// ---- The test driver ----------------------------------------------------------------------

// What the test driver is told to do and what it saw. The driver's routines are plain
// functions, as the system calls them, so they reach it through `testDriver`.
struct TestDriver {
    PDEVICE_OBJECT bus = nullptr;
    PowerDouble* power = nullptr;  // the test's reference; registered at start when set
    // Passed to PcAddAdapterDevice when the device is added, so a test must change it before Add.
    ULONG maxObjects = 2;
    bool registerConnections = true;
    NTSTATUS startAnswer = STATUS_SUCCESS;  // returned when everything registered
    bool answerBusInterface = false;        // the PnP override answers when nothing below does
    bool topologyHearsPower = false;        // the topology miniport answers IPowerNotify

    // StartDevice calls so far, across every start of the device.
    ULONG startCalls = 0;
    bool lowerStartedFirst = false;
    // Starts at all ones, so that the 0 the start test expects proves the value was written.
    ULONG resourceEntries = 0xFFFFFFFF;
    // Statuses of the power registration and of each subdevice registration in the last start. A
    // step that was skipped keeps its STATUS_SUCCESS.
    NTSTATUS powerStatus = STATUS_SUCCESS;
    NTSTATUS topologyStatus = STATUS_SUCCESS;
    NTSTATUS waveStatus = STATUS_SUCCESS;
    // One status for each physical connection attempted, in kConnections order. A failure ends the
    // list.
    std::vector<NTSTATUS> connectionStatuses;
    // Not counted: they live while their ports hold them (until a stop or removal).
    TopologyMiniportDouble* topology = nullptr;
    WavePciMiniportDouble* wave = nullptr;

    std::vector<NTSTATUS> forwarded;  // PcForwardIrpSynchronous results in the PnP override
    // For each forwarded request, whether it came back at this driver's own stack location.
    std::vector<bool> backAtOwnLocation;
};
// Points at the running fixture's TestDriver from SetUp until TearDown.
TestDriver* testDriver = nullptr;

// Writable arrays, because PcRegisterSubdevice takes a non-const PWSTR.
WCHAR kTopologyName[] = u"topo0";
WCHAR kWaveName[] = u"wave0";

// As an adapter registers a subdevice: a new port, its Init on the device, the registration,
// and the port's unknown for the connections.
NTSTATUS RegisterSubdevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources, REFCLSID portClass,
                           PUNKNOWN miniport, PWSTR name, PUNKNOWN* unknown) {
    *unknown = nullptr;
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (!NT_SUCCESS(status)) return status;
    // Init gets no service group. The resource list is the one the start received.
    status = port->Init(fdo, irp, miniport, nullptr, resources);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(fdo, name, port);
        // The miniport holds the port and the port its miniport; the library breaks that cycle
        // for its subdevices at a stop or removal, but a port that never became one is this
        // driver's to tear down.
        if (!NT_SUCCESS(status)) sim::TearDownPort(port);
    }
    // The caller gets its own IUnknown reference for the connections. The PcNewPort reference is
    // then dropped on every path: a registered port is still held by the library, and a failed one
    // was torn down above.
    if (NT_SUCCESS(status)) status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
    port->Release();
    return status;
}

// The connections: the topology's bridge pin 0 to the wave's render pin 1, the wave's bridge
// pin 2 to the topology's line-out pin 2, and one within the topology filter.
struct ConnectionRow {
    bool fromTopology;
    ULONG fromPin;
    bool toTopology;
    ULONG toPin;
};
// The third row connects the topology filter to itself, from pin 0 to pin 2.
constexpr ConnectionRow kConnections[] = {{true, 0, false, 1}, {false, 2, true, 2}, {true, 0, true, 2}};

NTSTATUS TestStartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources) {
    TestDriver& t = *testDriver;
    ++t.startCalls;
    // The bus's most recent request must be a start it completed successfully. That shows the
    // library sent the start down and waited for it before calling here.
    std::vector<sim::BusRequest> seen = sim::BusRequests(t.bus);
    t.lowerStartedFirst = !seen.empty() && seen.back().major == IRP_MJ_PNP &&
                          seen.back().minor == IRP_MN_START_DEVICE && seen.back().status == STATUS_SUCCESS;
    // The simulated bus assigns no hardware, so the start tests expect zero entries.
    t.resourceEntries = resources->NumberOfEntries();
    NTSTATUS status = STATUS_SUCCESS;
    // Power management is registered before any subdevice. If it fails, the subdevice
    // registrations and connections are skipped and its status is returned.
    if (t.power != nullptr) status = t.powerStatus = PcRegisterAdapterPowerManagement(t.power, fdo);
    // Both miniports are created for every start, each with one reference held in t until the
    // Release calls at the end. The ports take their own references while registered.
    t.topology = TopologyMiniportDouble::Create();
    t.wave = WavePciMiniportDouble::Create();
    PUNKNOWN topology = nullptr;
    PUNKNOWN wave = nullptr;
    PUNKNOWN topologyMiniport = t.topology;
    // When the topology must hear power changes, a PowerAwareTopology is registered in place of
    // t.topology. t.topology is then created and released unused.
    PowerAwareTopology* powerAware = t.topologyHearsPower ? new PowerAwareTopology(t.bus) : nullptr;
    if (powerAware != nullptr) topologyMiniport = static_cast<IMiniportTopology*>(powerAware);
    if (NT_SUCCESS(status))
        status = t.topologyStatus = RegisterSubdevice(fdo, irp, resources, CLSID_PortTopology, topologyMiniport,
                                                      kTopologyName, &topology);
    // The creation reference is dropped after the registration attempt. A registered port keeps
    // its own.
    if (powerAware != nullptr) powerAware->Release();
    if (NT_SUCCESS(status))
        status = t.waveStatus = RegisterSubdevice(fdo, irp, resources, CLSID_PortWavePci, t.wave, kWaveName, &wave);
    // Connections are tried in order, and the break at the top means none is tried after a failed
    // step. With registerConnections false, none is tried at all.
    for (const ConnectionRow& c : kConnections) {
        if (!NT_SUCCESS(status) || !t.registerConnections) break;
        status = PcRegisterPhysicalConnection(fdo, c.fromTopology ? topology : wave, c.fromPin,
                                              c.toTopology ? topology : wave, c.toPin);
        t.connectionStatuses.push_back(status);
    }
    // Only the IUnknown references obtained in RegisterSubdevice are dropped. The library's
    // registrations keep the ports alive.
    if (wave != nullptr) wave->Release();
    if (topology != nullptr) topology->Release();
    t.wave->Release();
    t.topology->Release();
    // startAnswer is returned only when every step succeeded; otherwise the first failing status
    // is.
    return NT_SUCCESS(status) ? t.startAnswer : status;
}

NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // maxObjects is read from the test driver here, at add time, not at start.
    return PcAddAdapterDevice(driver, pdo, TestStartDevice, testDriver->maxObjects, 0);
}

bool IsBusInterfaceQuery(PIO_STACK_LOCATION sl) {
    // A query with no interface type is never taken for the standard bus interface query.
    return sl->MinorFunction == IRP_MN_QUERY_INTERFACE && sl->Parameters.QueryInterface.InterfaceType != nullptr &&
           IsEqualGUID(*sl->Parameters.QueryInterface.InterfaceType, GUID_BUS_INTERFACE_STANDARD);
}

// The driver's PnP entry in front of the library's: the bus-interface query goes down first and
// is answered here when nothing below answers; everything else is the library's.
NTSTATUS TestPnp(PDEVICE_OBJECT fdo, PIRP irp) {
    TestDriver& t = *testDriver;
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // Every other request, and every request when answerBusInterface is off, goes straight to the
    // library's dispatch.
    if (!t.answerBusInterface || !IsBusInterfaceQuery(sl)) return PcDispatchIrp(fdo, irp);
    // Sends the request down and waits. The status is what the device below completed it with.
    NTSTATUS status = PcForwardIrpSynchronous(fdo, irp);
    t.forwarded.push_back(status);
    // After the synchronous forward, the request must be back at this driver's own stack location
    // for this device, so that it can be completed from here.
    t.backAtOwnLocation.push_back(IoGetCurrentIrpStackLocation(irp) == sl && sl->DeviceObject == fdo);
    // Only STATUS_NOT_SUPPORTED from below brings in the fallback interface. Any other status,
    // including the bus's success, is passed through unchanged.
    if (status == STATUS_NOT_SUPPORTED) {
        FillFallback(IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface.Interface);
        status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
    }
    irp->IoStatus.Status = status;
    // The request came back up to this driver, so this driver must complete it; the library never
    // sees it.
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A power request as the power manager sends it, to the top of the stack; returns the status it
// was completed with.
NTSTATUS SendPower(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
    PDEVICE_OBJECT top = device;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    // The top device's StackSize gives one stack location for every device on the stack.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // A driver that passes the request on without setting a status would leave this one, and the
    // caller would then read it.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The caller fills the next location, because IoCallDriver moves the request onto it before
    // calling the driver.
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_POWER;
    sl->MinorFunction = minor;
    sl->Parameters.Power.Type = type;
    sl->Parameters.Power.State = state;
    NTSTATUS returned = IoCallDriver(top, irp);
    NTSTATUS completed = irp->IoStatus.Status;
    IoFreeIrp(irp);
    // Reading the completed status and freeing the IRP right after IoCallDriver assumes the stack
    // finished before returning. A STATUS_PENDING return would fail this expectation.
    EXPECT_EQ(returned, completed);
    return completed;
}

POWER_STATE DeviceState(DEVICE_POWER_STATE state) {
    POWER_STATE p;
    p.DeviceState = state;
    return p;
}

// Returns the text after the last backslash. With no backslash, rfind gives npos and npos + 1
// wraps to 0, so the whole string comes back.
std::u16string Tail(const std::u16string& link) { return link.substr(link.rfind(u'\\') + 1); }

// Counts the enabled interfaces whose reference string matches exactly.
size_t EnabledInterfacesNamed(const std::u16string& reference) {
    size_t n = 0;
    for (const sim::DeviceInterface& i : sim::DeviceInterfaces())
        if (i.enabled && i.referenceString == reference) ++n;
    return n;
}

// The library's own objects alive now, by the kinds its pool accounts carry, beyond those alive
// when the test began (a leak of an earlier test is that test's failure).
ULONG LiveLibraryBlocks() {
    ULONG n = 0;
    // Only these six pool kinds count, so blocks belonging to the test's own doubles or to the
    // simulated system are ignored.
    for (const char* kind : {"port class subdevice", "port class physical connection", "port class DMA channel",
                             "port class resource list", "port class WavePci port", "port class topology port"})
        n += sim::PoolLiveBlocksOfKind(kind);
    return n;
}
ULONG libraryBlocksAtStart = 0;
// The library blocks made since SetUp took its baseline.
ULONG LibraryBlocks() { return LiveLibraryBlocks() - libraryBlocksAtStart; }

// Builds a driver object initialised by the library, with the test driver's PnP override
// installed, and a bare simulated bus device. Devices are added and started only when a test calls
// Add or AddAndStart.
class AdapterFixture : public testing::Test {
protected:
    void SetUp() override {
        // The fallback record and the power log are globals, so they are cleared for every test.
        fallback = FallbackBus();
        powerLog.clear();
        // The baseline is taken before this test creates anything.
        libraryBlocksAtStart = LiveLibraryBlocks();
        testDriver = &t;
        driver = sim::CreateDriverObject(u"\\Driver\\adaptertest");
        ASSERT_NE(driver, nullptr);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\adaptertest");
        ASSERT_EQ(PcInitializeAdapterDriver(driver, &path, TestAddDevice), STATUS_SUCCESS);
        // The library's unload is saved for TearDown, which needs it even after a test has
        // replaced DriverUnload.
        libraryUnload = driver->DriverUnload;
        // The override is installed after PcInitializeAdapterDriver, which has just put
        // PcDispatchIrp there. The override passes every request it does not handle to the
        // library.
        driver->MajorFunction[IRP_MJ_PNP] = TestPnp;
        bus = sim::CreateBusDevice();
        ASSERT_NE(bus, nullptr);
        t.bus = bus;
        // The double's single reference belongs to the test. It is registered only when a start
        // runs TestStartDevice.
        t.power = new PowerDouble(bus);
    }
    void TearDown() override {
        // The device is removed before the driver unloads, because an unload while a device is
        // present is reported.
        if (fdo != nullptr && sim::IsAdapterDevice(fdo)) sim::SendPnp(fdo, IRP_MN_REMOVE_DEVICE);
        if (libraryUnload != nullptr) libraryUnload(driver);
        if (t.power != nullptr) {
            // Once removal and unload are done, only the test's own reference may remain.
            EXPECT_EQ(t.power->References(), 1) << "the library let go of the power registration";
            t.power->Release();
        }
        sim::DeleteBusDevice(bus);
        sim::DeleteDriverObject(driver);
        sim::ResetDeviceInterfaces();
        // Every fallback interface reference and adapter handed out must have been returned by
        // now.
        EXPECT_EQ(fallback.references, 0);
        EXPECT_EQ(fallback.liveAdapters, 0u);
        testDriver = nullptr;
    }

    void Add() {
        // Calls AddDevice through the driver extension, as the PnP manager would. The new device
        // is then found through the bus it attached to.
        ASSERT_EQ(driver->DriverExtension->AddDevice(driver, bus), STATUS_SUCCESS);
        fdo = sim::AdapterDeviceOf(bus);
        ASSERT_NE(fdo, nullptr);
    }
    void AddAndStart() {
        ASSERT_NO_FATAL_FAILURE(Add());
        ASSERT_EQ(sim::SendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    }
    // Ports the test made itself, initialised on the device but not registered.
    PPORT NewTopologyPort() {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
        TopologyMiniportDouble* miniport = TopologyMiniportDouble::Create();
        // Init gets no IRP and no resource list. The port takes its own reference to the miniport,
        // so the creation reference is dropped right after.
        EXPECT_EQ(port->Init(fdo, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
        miniport->Release();
        return port;
    }
    // Lets go of a port NewTopologyPort made.
    static void DropPort(PPORT port) {
        // Breaks the port–miniport cycle first. Without that, the Release below would not free a
        // port that was never registered.
        sim::TearDownPort(port);
        port->Release();
    }

    // The state testDriver points at during the test.
    TestDriver t;
    PDRIVER_OBJECT driver = nullptr;
    PDRIVER_UNLOAD libraryUnload = nullptr;
    PDEVICE_OBJECT bus = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

// ---- Driver and device set-up -------------------------------------------------------------

TEST_F(AdapterFixture, InitializeInstallsTheLibraryDispatchAddDeviceAndUnload) {
    // These six request types go to the library's dispatch directly.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_POWER,
                        IRP_MJ_SYSTEM_CONTROL})
        EXPECT_EQ(driver->MajorFunction[major], PcDispatchIrp) << "function 0x" << std::hex << (int)major;
    EXPECT_EQ(driver->DriverExtension->AddDevice, TestAddDevice);
    EXPECT_NE(libraryUnload, nullptr);
    // The PnP entry is the test driver's override now; the library's was there before it.
    PDRIVER_OBJECT other = sim::CreateDriverObject(u"\\Driver\\other");
    PDRIVER_DISPATCH systemDefault = other->MajorFunction[IRP_MJ_READ];
    ASSERT_EQ(PcInitializeAdapterDriver(other, nullptr, TestAddDevice), STATUS_SUCCESS);
    EXPECT_EQ(other->MajorFunction[IRP_MJ_PNP], PcDispatchIrp);
    EXPECT_EQ(other->MajorFunction[IRP_MJ_READ], systemDefault) << "a request the library does not serve";
    // The second driver is unloaded with its own unload, which initialisation installed.
    other->DriverUnload(other);
    sim::DeleteDriverObject(other);
}


TEST_F(AdapterFixture, AddDeviceAttachesAReadyFunctionalDeviceOnThePhysicalOne) {
    ASSERT_NO_FATAL_FAILURE(Add());
    EXPECT_EQ(bus->AttachedDevice, fdo);
    EXPECT_EQ(sim::AdapterLowerDevice(fdo), bus);
    EXPECT_EQ(fdo->DriverObject, driver);
    // One stack location more than the bus, for the adapter's own device.
    EXPECT_EQ(fdo->StackSize, bus->StackSize + 1);
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u) << "a device still initialising gets no requests";
    EXPECT_NE(fdo->DeviceExtension, nullptr);
    EXPECT_EQ(sim::AdapterMaxObjects(fdo), 2u);
    EXPECT_FALSE(sim::AdapterDeviceStarted(fdo));
    EXPECT_EQ(sim::StartDeviceCalls(fdo), 0u);
    EXPECT_TRUE(sim::Subdevices(fdo).empty());
}

TEST_F(AdapterFixture, AnExtensionSmallerThanTheLibrarysPartIsRefused) {
    // Exactly one verifier failure is expected while this object lives.
    ExpectVerifierFailures expect(1);
    EXPECT_EQ(PcAddAdapterDevice(driver, bus, TestStartDevice, 2, PORT_CLASS_DEVICE_EXTENSION_SIZE - 1),
              STATUS_INVALID_PARAMETER);
    // No device is attached to the bus after the refusal.
    EXPECT_EQ(sim::AdapterDeviceOf(bus), nullptr);
}

// ---- Start --------------------------------------------------------------------------------

TEST_F(AdapterFixture, StartCallsStartDeviceOnlyAfterTheDeviceBelowCompletedTheStart) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    EXPECT_EQ(t.startCalls, 1u);
    EXPECT_TRUE(t.lowerStartedFirst);
    EXPECT_EQ(t.resourceEntries, 0u) << "the simulated bus assigns no hardware";
    EXPECT_TRUE(sim::AdapterDeviceStarted(fdo));
    EXPECT_EQ(sim::StartDeviceCalls(fdo), 1u);
    EXPECT_EQ(sim::AdapterDevicePowerState(fdo), PowerDeviceD0);
    // The resource list built for the start is released once StartDevice returns.
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class resource list"), 0u) << "the list is released after the start";
}

TEST_F(AdapterFixture, AStartDeviceFailureIsTheStartsStatus) {
    t.startAnswer = STATUS_DEVICE_NOT_READY;
    ASSERT_NO_FATAL_FAILURE(Add());
    IO_STATUS_BLOCK io = {};
    // The io block receives the status the start request completed with, which must equal the
    // returned one.
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_START_DEVICE, &io), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(io.Status, STATUS_DEVICE_NOT_READY);
    EXPECT_FALSE(sim::AdapterDeviceStarted(fdo));
}

// ---- Subdevices ---------------------------------------------------------------------------

TEST_F(AdapterFixture, SubdevicesAreRegisteredInOrderWithInterfacesNamedByTheirReferenceStrings) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    std::vector<sim::RegisteredSubdevice> subdevices = sim::Subdevices(fdo);
    ASSERT_EQ(subdevices.size(), 2u);
    // The order follows TestStartDevice: the topology is registered before the wave.
    const std::u16string names[] = {u"topo0", u"wave0"};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const sim::RegisteredSubdevice& s = subdevices[i];
        EXPECT_TRUE(s.name == names[i]);
        EXPECT_TRUE(Tail(s.link) == names[i]) << "the link ends in the reference string";
        ASSERT_FALSE(s.categories.empty());
        EXPECT_TRUE(IsEqualGUID(s.categories[0], KSCATEGORY_AUDIO));
        EXPECT_EQ(sim::FindSubdevice(fdo, names[i]), s.port);
        bool found = false;
        // Searches every device interface for the subdevice's link. Exactly one enabled
        // KSCATEGORY_AUDIO interface on the bus device is expected.
        for (const sim::DeviceInterface& i2 : sim::DeviceInterfaces())
            if (i2.link == s.link) {
                found = true;
                EXPECT_TRUE(i2.enabled);
                EXPECT_TRUE(IsEqualGUID(i2.classGuid, KSCATEGORY_AUDIO));
                EXPECT_EQ(i2.physicalDevice, bus) << "interfaces belong to the physical device";
            }
        EXPECT_TRUE(found);
    }
    // Names match without regard to case but must match in full, so a prefix or a longer name
    // finds nothing.
    EXPECT_EQ(sim::FindSubdevice(fdo, u"WAVE0"), subdevices[1].port) << "object names ignore case";
    EXPECT_EQ(sim::FindSubdevice(fdo, u"wave"), nullptr);
    EXPECT_EQ(sim::FindSubdevice(fdo, u"wave00"), nullptr);
}

TEST_F(AdapterFixture, RegisterSubdeviceRefusesWhatTheDeviceCannotTake) {
    // Room for one subdevice beyond the two a start registers, so that both the refusals and the
    // limit can be tried.
    t.maxObjects = 3;
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    PPORT fresh = NewTopologyPort();
    PPORT uninitialised = nullptr;
    ASSERT_EQ(PcNewPort(&uninitialised, CLSID_PortTopology), STATUS_SUCCESS);
    TopologyMiniportDouble* notAPort = TopologyMiniportDouble::Create();
    WCHAR third[] = u"third";
    // Collides with "topo0", since names are compared without regard to case.
    WCHAR duplicate[] = u"TOPO0";
    struct Case {
        const char* label;
        PWSTR name;
        PUNKNOWN unknown;
        NTSTATUS status;
    } cases[] = {
        {"the same name again (any case)", duplicate, fresh, STATUS_OBJECT_NAME_COLLISION},
        {"a port never initialised", third, uninitialised, STATUS_INVALID_DEVICE_STATE},
        {"not a port at all", third, notAPort, STATUS_INVALID_PARAMETER},
        {"no name", nullptr, fresh, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PcRegisterSubdevice(fdo, c.name, c.unknown), c.status);
        // Each refusal leaves both the subdevice count and the enabled interfaces as they were.
        EXPECT_EQ(sim::Subdevices(fdo).size(), 2u);
        EXPECT_EQ(EnabledInterfacesNamed(u"third"), 0u);
    }
    // The third fits within MaxObjects 3; a fourth does not.
    EXPECT_EQ(PcRegisterSubdevice(fdo, third, fresh), STATUS_SUCCESS);
    PPORT another = NewTopologyPort();
    WCHAR fourth[] = u"fourth";
    EXPECT_EQ(PcRegisterSubdevice(fdo, fourth, another), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::Subdevices(fdo).size(), 3u);
    EXPECT_EQ(EnabledInterfacesNamed(u"fourth"), 0u);
    // another was never registered, so the test tears it down itself.
    DropPort(another);
    fresh->Release();  // the library holds its own reference and tears it down at removal
    uninitialised->Release();
    notAPort->Release();
}

TEST_F(AdapterFixture, ASubdeviceTheLibraryCannotAccountForIsRefusedWithNothingLeftEnabled) {
    ASSERT_NO_FATAL_FAILURE(Add());
    // Accounting blocks of this kind cannot be allocated while this is on. The first registration
    // of the start, the topology, is refused.
    sim::FailKind("port class subdevice", true);
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_START_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
    sim::FailKind("port class subdevice", false);
    EXPECT_EQ(t.topologyStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(sim::Subdevices(fdo).empty());
    // A refused subdevice leaves no interface enabled.
    EXPECT_EQ(sim::EnabledInterfaceReport(), "");
}

// ---- Physical connections -----------------------------------------------------------------

TEST_F(AdapterFixture, PhysicalConnectionsAreRecordedByNameAndPin) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    std::vector<sim::PhysicalConnection> connections = sim::PhysicalConnections(fdo);
    ASSERT_EQ(connections.size(), 3u);
    struct Expected {
        std::u16string from;
        ULONG fromPin;
        std::u16string to;
        ULONG toPin;
    } expected[] = {{u"topo0", 0, u"wave0", 1}, {u"wave0", 2, u"topo0", 2}, {u"topo0", 0, u"topo0", 2}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(connections[i].fromName == expected[i].from);
        EXPECT_EQ(connections[i].fromPin, expected[i].fromPin);
        EXPECT_TRUE(connections[i].toName == expected[i].to);
        EXPECT_EQ(connections[i].toPin, expected[i].toPin);
    }
}

TEST_F(AdapterFixture, AConnectionToAnythingButARegisteredSubdeviceIsRefused) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    // The second registered subdevice is the wave port.
    PUNKNOWN wave = sim::Subdevices(fdo)[1].port;
    PPORT unregistered = NewTopologyPort();
    TopologyMiniportDouble* notAPort = TopologyMiniportDouble::Create();
    struct Case {
        const char* label;
        PUNKNOWN from;
        ULONG fromPin;
        PUNKNOWN to;
        ULONG toPin;
    } cases[] = {
        {"from a port never registered", unregistered, 0, wave, 1},
        {"to a port never registered", wave, 2, unregistered, 0},
        {"from something that is no port", notAPort, 0, wave, 1},
        {"to nothing", wave, 2, nullptr, 0},
        {"from a pin the filter lacks", wave, WavePciMiniportDouble::kPinCount, wave, 1},
        {"to a pin the filter lacks", wave, 2, wave, WavePciMiniportDouble::kPinCount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PcRegisterPhysicalConnection(fdo, c.from, c.fromPin, c.to, c.toPin), STATUS_INVALID_PARAMETER);
        // Each refusal leaves the three connections the start made.
        EXPECT_EQ(sim::PhysicalConnections(fdo).size(), 3u);
    }
    DropPort(unregistered);
    notAPort->Release();
}

// ---- Power --------------------------------------------------------------------------------

TEST_F(AdapterFixture, TheRegisteredPowerManagementHearsDeviceChangesOnTheRightSideOfTheBus) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    EXPECT_EQ(t.powerStatus, STATUS_SUCCESS);
    EXPECT_EQ(sim::AdapterPowerUnknown(fdo), static_cast<PUNKNOWN>(t.power));
    // One reference is the test's and one is the library's, held for as long as the registration
    // lasts.
    EXPECT_EQ(t.power->References(), 2) << "the library keeps a counted reference";

    EXPECT_EQ(sim::SendSetPower(fdo, DevicePowerState, DeviceState(PowerDeviceD3)), STATUS_SUCCESS);
    // A second D3 while already at D3 still goes to the bus but brings the adapter no call.
    EXPECT_EQ(sim::SendSetPower(fdo, DevicePowerState, DeviceState(PowerDeviceD3)), STATUS_SUCCESS);
    EXPECT_EQ(sim::SendSetPower(fdo, DevicePowerState, DeviceState(PowerDeviceD0)), STATUS_SUCCESS);
    EXPECT_EQ(CountBusRequests(bus, IRP_MJ_POWER, IRP_MN_SET_POWER), 3u) << "every request goes down";
    ASSERT_EQ(t.power->changes.size(), 2u) << "no change, no call";
    EXPECT_EQ(t.power->changes[0].state, PowerDeviceD3);
    // Powering down, the adapter was told before any set-power had reached the bus. Powering up,
    // it was told only after all three had.
    EXPECT_EQ(t.power->changes[0].busSetPowersBefore, 0u) << "powering down: the adapter before the bus";
    EXPECT_EQ(t.power->changes[1].state, PowerDeviceD0);
    EXPECT_EQ(t.power->changes[1].busSetPowersBefore, 3u) << "powering up: the bus before the adapter";
    EXPECT_EQ(sim::AdapterDevicePowerState(fdo), PowerDeviceD0);

    POWER_STATE working;
    working.SystemState = PowerSystemSleeping3;
    // A system power request does not reach the adapter as a device change.
    EXPECT_EQ(sim::SendSetPower(fdo, SystemPowerState, working), STATUS_SUCCESS);
    EXPECT_EQ(t.power->changes.size(), 2u) << "a system state is no device state";
}

TEST_F(AdapterFixture, AQueryPowerTheAdapterRefusesNeverReachesTheBus) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    struct Case {
        const char* label;
        NTSTATUS answer;
        size_t busQueries;
    } cases[] = {{"accepted", STATUS_SUCCESS, 1}, {"refused", STATUS_DEVICE_BUSY, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        t.power->queryAnswer = c.answer;
        EXPECT_EQ(SendPower(fdo, IRP_MN_QUERY_POWER, DevicePowerState, DeviceState(PowerDeviceD3)), c.answer);
        EXPECT_EQ(CountBusRequests(bus, IRP_MJ_POWER, IRP_MN_QUERY_POWER), c.busQueries);
    }
    // The adapter was asked both times, with the D3 each request named.
    ASSERT_EQ(t.power->queries.size(), 2u);
    EXPECT_EQ(t.power->queries[0], PowerDeviceD3);
    EXPECT_TRUE(t.power->changes.empty()) << "a query changes nothing";
}

// The capabilities go to the bus first, which fills them in; the adapter's power management then
// sees the bus's answer, may change it, and its status is the request's.
TEST_F(AdapterFixture, ACapabilitiesQueryReachesTheAdapterAfterTheBusFilledItIn) {
    ASSERT_NO_FATAL_FAILURE(Add());
    struct Case {
        const char* label;
        // When set, the device is started first, which registers the power management.
        bool started;  // with the power management registered
        NTSTATUS adapterAnswer;
        NTSTATUS status;
        size_t adapterCalls;
    } cases[] = {
        {"before the start: the bus alone answers", false, STATUS_SUCCESS, STATUS_SUCCESS, 0},
        {"accepted by the adapter", true, STATUS_SUCCESS, STATUS_SUCCESS, 1},
        {"refused by the adapter", true, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.started && !sim::AdapterDeviceStarted(fdo)) {
            ASSERT_EQ(sim::SendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        }
        t.power->capabilitiesAnswer = c.adapterAnswer;
        // Bus queries before this request, so that exactly one more must follow.
        const size_t busQueries = CountBusRequests(bus, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
        DEVICE_CAPABILITIES caps = sim::PreparedCapabilities();
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(sim::SendQueryCapabilities(fdo, &caps, &io), c.status);
        EXPECT_EQ(io.Status, c.status);
        EXPECT_EQ(CountBusRequests(bus, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES), busQueries + 1);
        EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0) << "the bus's answer";
        EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);
        ASSERT_EQ(t.power->capabilitiesSeen.size(), c.adapterCalls);
        if (c.adapterCalls == 0) {
            // Without a registered power management, DeviceD1 stays as the bus left it.
            EXPECT_EQ(caps.DeviceD1, 0u);
            continue;
        }
        EXPECT_EQ(t.power->busQueriesBeforeCapabilities, busQueries + 1) << "the bus before the adapter";
        const DEVICE_CAPABILITIES& seen = t.power->capabilitiesSeen.back();
        EXPECT_EQ(seen.DeviceState[PowerSystemWorking], PowerDeviceD0) << "the adapter saw the bus's answer";
        EXPECT_EQ(seen.Size, sizeof(DEVICE_CAPABILITIES));
        EXPECT_EQ(seen.Version, 1);
        EXPECT_EQ(caps.DeviceD1, 1u) << "the adapter's change is in the answer";
    }
}

TEST_F(AdapterFixture, PowerRegistrationNeedsTheInterfaceAndTheLibrarysDevice) {
    ASSERT_NO_FATAL_FAILURE(Add());
    TopologyMiniportDouble* noPower = TopologyMiniportDouble::Create();
    // An object without IAdapterPowerManagement is refused with no verifier failure, and nothing
    // is registered.
    EXPECT_EQ(PcRegisterAdapterPowerManagement(noPower, fdo), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::AdapterPowerUnknown(fdo), nullptr);
    {
        ExpectVerifierFailures expect(1);
        // A device that is not the library's is refused and also counted as a verifier failure.
        EXPECT_EQ(PcRegisterAdapterPowerManagement(t.power, bus), STATUS_INVALID_PARAMETER);
    }
    // Neither refusal kept a reference to the power double.
    EXPECT_EQ(t.power->References(), 1);
    noPower->Release();
}

// ---- Stop, start again, removal -----------------------------------------------------------

TEST_F(AdapterFixture, StopThenStartGivesACleanDevice) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    std::vector<sim::RegisteredSubdevice> before = sim::Subdevices(fdo);
    ASSERT_EQ(before.size(), 2u);
    // The query is answered first, as before any stop.
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    // The stop went down to the bus once.
    EXPECT_EQ(CountBusRequests(bus, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), 1u);
    EXPECT_FALSE(sim::AdapterDeviceStarted(fdo));
    EXPECT_TRUE(sim::Subdevices(fdo).empty());
    EXPECT_TRUE(sim::PhysicalConnections(fdo).empty());
    EXPECT_EQ(sim::AdapterPowerUnknown(fdo), nullptr);
    EXPECT_EQ(t.power->References(), 1);
    EXPECT_EQ(sim::EnabledInterfaceReport(), "") << "no client finds a stopped device";
    EXPECT_EQ(sim::FindSubdevice(fdo, u"topo0"), nullptr);
    EXPECT_EQ(LibraryBlocks(), 0u) << "ports, subdevices, connections and the DMA channel are gone";
    EXPECT_EQ(sim::LiveDmaAdapters(bus), 0u);
    // The DMA channel's adapter and bus interface went back at the stop.
    EXPECT_EQ(sim::BusInterfaceReferences(bus), 0);

    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(t.startCalls, 2u);
    std::vector<sim::RegisteredSubdevice> after = sim::Subdevices(fdo);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(after[i].name == before[i].name);
        // A restart enables the same interface links again instead of making new ones.
        EXPECT_TRUE(after[i].link == before[i].link) << "the same interface, enabled again";
        EXPECT_EQ(EnabledInterfacesNamed(after[i].name), 1u);
    }
    EXPECT_EQ(sim::PhysicalConnections(fdo).size(), 3u);
    // The new start registered the power management again, so the library holds a reference once
    // more.
    EXPECT_EQ(t.power->References(), 2);
}

TEST_F(AdapterFixture, AStopOrRemovalQueryIsRefusedWhileAFilterIsOpen) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    sim::PortCore* core = sim::CoreOf(sim::Subdevices(fdo)[1].port);
    // Marks a filter as open on the wave port, which is enough to refuse both queries.
    core->FilterOpened();
    for (UCHAR minor : {(UCHAR)IRP_MN_QUERY_STOP_DEVICE, (UCHAR)IRP_MN_QUERY_REMOVE_DEVICE}) {
        SCOPED_TRACE((int)minor);
        EXPECT_EQ(sim::SendPnp(fdo, minor), STATUS_DEVICE_BUSY);
        // A refused query is answered here and never sent down.
        EXPECT_EQ(CountBusRequests(bus, IRP_MJ_PNP, minor), 0u);
    }
    core->FilterClosed();
    // With the filter closed, the removal query passes.
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
}

TEST_F(AdapterFixture, RemovalUnregistersEverythingThenDetachesAndDeletesTheDevice) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(CountBusRequests(bus, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE), 1u) << "the removal went down first";
    EXPECT_FALSE(sim::IsAdapterDevice(fdo));
    EXPECT_EQ(sim::AdapterDeviceOf(bus), nullptr);
    EXPECT_EQ(bus->AttachedDevice, nullptr);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_EQ(sim::EnabledInterfaceReport(), "");
    EXPECT_EQ(t.power->References(), 1);
    EXPECT_EQ(LibraryBlocks(), 0u);
    EXPECT_EQ(sim::PoolLiveBlocksOfKind("port class adapter device"), 0u);
    // Cleared so that TearDown does not try to remove the device a second time.
    fdo = nullptr;
}

TEST_F(AdapterFixture, UnloadWithADeviceStillPresentIsReported) {
    ASSERT_NO_FATAL_FAILURE(Add());
    {
        ExpectVerifierFailures expect(1);
        // Unloading with the device still present counts one verifier failure.
        libraryUnload(driver);
    }
    // The library's unload has now run once, so TearDown must not call it again.
    libraryUnload = nullptr;
    sim::SendPnp(fdo, IRP_MN_REMOVE_DEVICE);
    fdo = nullptr;
    ExpectVerifierFailures expect(1);
    // Both calls go through the same unload; after the first, the driver's record is no longer
    // there, so the second is reported as well.
    driver->DriverUnload(driver);  // the record went with the first call: a second is reported
}

// ---- Synchronous forwarding ---------------------------------------------------------------

TEST_F(AdapterFixture, ForwardIrpSynchronousGivesTheLowerStatusAndTheRequestBack) {
    // Set before Add, so the override answers from the device's first request on.
    t.answerBusInterface = true;
    ASSERT_NO_FATAL_FAILURE(Add());
    struct Case {
        const char* label;
        bool busAnswers;
        NTSTATUS forwarded;
        bool fallbackUsed;
    } cases[] = {{"the bus answers", true, STATUS_SUCCESS, false},
                 {"the bus refuses", false, STATUS_NOT_SUPPORTED, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        t.forwarded.clear();
        t.backAtOwnLocation.clear();
        // Decides whether the bus itself answers the interface query.
        sim::SetBusAnswersInterface(bus, c.busAnswers);
        BUS_INTERFACE_STANDARD bi = {};
        IO_STATUS_BLOCK io = {};
        EXPECT_EQ(sim::SendQueryInterface(fdo, GUID_BUS_INTERFACE_STANDARD, sizeof bi, 1,
                                          reinterpret_cast<PINTERFACE>(&bi), &io),
                  STATUS_SUCCESS);
        ASSERT_EQ(t.forwarded.size(), 1u);
        EXPECT_EQ(t.forwarded[0], c.forwarded);
        // The forwarded status equals what the bus completed the request with.
        EXPECT_EQ(sim::BusRequests(bus).back().status, c.forwarded) << "what the bus completed it with";
        EXPECT_TRUE(t.backAtOwnLocation[0]) << "the request is at the caller's own stack location again";
        // The fallback context appears only when the bus refused.
        EXPECT_EQ(bi.Context == &fallback, c.fallbackUsed);
        ASSERT_NE(bi.InterfaceDereference, nullptr);
        // Drops the requester's reference from whichever interface answered. Both the bus and the
        // fallback must end at zero.
        bi.InterfaceDereference(bi.Context);
    }
    EXPECT_EQ(sim::BusInterfaceReferences(bus), 0);
}

// ---- DMA channels through the device stack ------------------------------------------------

TEST_F(AdapterFixture, TheWavePortsDmaChannelComesFromTheBusThroughTheStack) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    ASSERT_NE(t.wave->dmaChannel, nullptr);
    // The wave port's channel came from one interface query down the stack.
    EXPECT_EQ(CountBusRequests(bus, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE), 1u);
    std::vector<DEVICE_DESCRIPTION> asked = sim::DmaAdapterRequests(bus);
    ASSERT_EQ(asked.size(), 1u);
    // The description's version is at most DEVICE_DESCRIPTION_VERSION1.
    EXPECT_LE(asked[0].Version, (ULONG)DEVICE_DESCRIPTION_VERSION1);
    EXPECT_TRUE(asked[0].Master);
    EXPECT_TRUE(asked[0].ScatterGather);
    EXPECT_EQ(asked[0].MaximumLength, 65536u) << "the length the miniport asked for";
    EXPECT_EQ(t.wave->dmaChannel->MaximumBufferSize(), 65536u);
    EXPECT_EQ(sim::LiveDmaAdapters(bus), 1u);
    // The channel holds the interface for as long as it exists.
    EXPECT_EQ(sim::BusInterfaceReferences(bus), 1) << "the channel holds the interface";
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    // Stopping the device freed the channel, which returned the adapter and the interface
    // reference.
    EXPECT_EQ(sim::LiveDmaAdapters(bus), 0u) << "the adapter went back with the channel";
    EXPECT_EQ(sim::BusInterfaceReferences(bus), 0);
}

TEST_F(AdapterFixture, TheDriversOwnBusInterfaceAnswersWhenTheBusHasNone) {
    t.answerBusInterface = true;
    // The bus refuses the query, so only the test driver's override can answer it.
    sim::SetBusAnswersInterface(bus, false);
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    ASSERT_NE(t.wave->dmaChannel, nullptr);
    ASSERT_EQ(t.forwarded.size(), 1u) << "the query reached the top of the stack: the driver's override";
    EXPECT_EQ(t.forwarded[0], STATUS_NOT_SUPPORTED);
    ASSERT_EQ(fallback.asked.size(), 1u);
    EXPECT_TRUE(fallback.asked[0].Master);
    EXPECT_TRUE(fallback.asked[0].ScatterGather);
    EXPECT_EQ(fallback.asked[0].MaximumLength, 65536u);
    EXPECT_EQ(fallback.liveAdapters, 1u);
    // One adapter and one interface reference are held by the channel until removal.
    EXPECT_EQ(fallback.references, 1);
    PHYSICAL_ADDRESS none = {};
    EXPECT_EQ(t.wave->dmaChannel->AllocateBuffer(4096, &none), STATUS_INSUFFICIENT_RESOURCES)
        << "an adapter with no common buffer gives the channel none";
    // Removal releases the channel, which returns the fallback adapter and its interface
    // reference.
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    fdo = nullptr;
    EXPECT_EQ(fallback.liveAdapters, 0u);
    EXPECT_EQ(fallback.references, 0);
}

TEST_F(AdapterFixture, WithoutAnInterfaceOrAnAdapterTheChannelAndSoTheStartFail) {
    struct Case {
        const char* label;
        bool driverAnswers;
        bool refuseAdapter;
    } cases[] = {{"nobody answers the query", false, false}, {"the adapter is refused", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        t.answerBusInterface = c.driverAnswers;
        fallback.refuseAdapter = c.refuseAdapter;
        sim::SetBusAnswersInterface(bus, false);
        // Each case adds a fresh device and removes it at the end, so the next case can add one to
        // the same bus.
        ASSERT_NO_FATAL_FAILURE(Add());
        EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_START_DEVICE), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(t.waveStatus, STATUS_INSUFFICIENT_RESOURCES);
        // When the adapter was refused, the interface reference taken for the query was given
        // back.
        EXPECT_EQ(fallback.references, 0) << "the interface went back when the adapter did not come";
        EXPECT_EQ(fallback.liveAdapters, 0u);
        EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(LibraryBlocks(), 0u);
        fdo = nullptr;
    }
}

// ---- IRQL ---------------------------------------------------------------------------------

TEST_F(AdapterFixture, EveryCallIsRefusedAbovePassiveLevel) {
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    PUNKNOWN topology = sim::Subdevices(fdo)[0].port;
    PUNKNOWN wave = sim::Subdevices(fdo)[1].port;
    WCHAR name[] = u"late";
    PDRIVER_OBJECT other = sim::CreateDriverObject(u"\\Driver\\late");
    // The library refuses the call above passive level before looking at this IRP.
    PIRP spare = IoAllocateIrp(fdo->StackSize, FALSE);  // refused before it is looked at
    struct Case {
        const char* label;
        std::function<NTSTATUS()> call;
    } cases[] = {
        {"PcInitializeAdapterDriver",
         [&] { return PcInitializeAdapterDriver(other, nullptr, TestAddDevice); }},
        {"PcAddAdapterDevice", [&] { return PcAddAdapterDevice(driver, bus, TestStartDevice, 2, 0); }},
        {"PcRegisterSubdevice", [&] { return PcRegisterSubdevice(fdo, name, topology); }},
        {"PcRegisterPhysicalConnection", [&] { return PcRegisterPhysicalConnection(fdo, topology, 0, wave, 1); }},
        {"PcRegisterAdapterPowerManagement", [&] { return PcRegisterAdapterPowerManagement(t.power, fdo); }},
        {"PcForwardIrpSynchronous", [&] { return PcForwardIrpSynchronous(fdo, spare); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NTSTATUS status;
        {
            // Each call must count exactly one verifier failure. The IRQL is lowered again before
            // the status is checked.
            ExpectVerifierFailures expect(1);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            status = c.call();
            KeLowerIrql(old);
        }
        // Every call fails at DISPATCH_LEVEL, and the checks below show that none left anything
        // behind.
        EXPECT_FALSE(NT_SUCCESS(status));
    }
    EXPECT_EQ(sim::Subdevices(fdo).size(), 2u);
    EXPECT_EQ(sim::PhysicalConnections(fdo).size(), 3u);
    EXPECT_EQ(sim::AdapterDeviceOf(bus), fdo) << "no second device";
    EXPECT_EQ(t.power->References(), 2) << "still the one registration";
    // The refused initialisation installed no unload on the other driver.
    EXPECT_EQ(other->DriverUnload, nullptr);
    sim::DeleteDriverObject(other);
    IoFreeIrp(spare);
}

TEST_F(AdapterFixture, MiniportsHearPowerChangesOnTheFarSideOfTheAdapter) {
    // The topology is registered as a PowerAwareTopology, whose notifications go to the shared
    // log.
    t.topologyHearsPower = true;
    ASSERT_NO_FATAL_FAILURE(AddAndStart());
    EXPECT_EQ(sim::SendSetPower(fdo, DevicePowerState, DeviceState(PowerDeviceD3)), STATUS_SUCCESS);
    EXPECT_EQ(sim::SendSetPower(fdo, DevicePowerState, DeviceState(PowerDeviceD0)), STATUS_SUCCESS);
    // Going down, the miniports stop before the adapter and both before the bus; coming up, the
    // bus first, then the adapter, then the miniports.
    const std::vector<std::string> expected = {"miniport D3 after 0", "adapter D3 after 0", "adapter D0 after 2",
                                               "miniport D0 after 2"};
    EXPECT_EQ(powerLog, expected);
}

// ---- A device below that answers later ----------------------------------------------------

// A filter between the adapter's device and the bus that answers a start later, from a thread of
// its own, as a lower driver waiting for its hardware does; everything else it passes down.
PDEVICE_OBJECT filterLower = nullptr;
// The thread that sends the start down. The test joins it.
std::thread filterThread;

// A start is marked pending, its stack location copied to the next one, and sent down from a new
// thread. The dispatch returns STATUS_PENDING before the device below may have seen it. Every
// other request skips this device's location and goes down at once.
NTSTATUS FilterDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MajorFunction == IRP_MJ_PNP && sl->MinorFunction == IRP_MN_START_DEVICE) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        filterThread = std::thread([irp] { IoCallDriver(filterLower, irp); });
        return STATUS_PENDING;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(filterLower, irp);
}

TEST_F(AdapterFixture, AStartTheDeviceBelowAnswersLaterIsWaitedForBeforeStartDevice) {
    PDRIVER_OBJECT filterDriver = sim::CreateDriverObject(u"\\Driver\\latefilter");
    // Every request type goes to FilterDispatch.
    for (PDRIVER_DISPATCH& f : filterDriver->MajorFunction) f = FilterDispatch;
    PDEVICE_OBJECT filter = nullptr;
    ASSERT_EQ(IoCreateDevice(filterDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter), STATUS_SUCCESS);
    // The filter sits on the bus, and its initialising flag is cleared so that it can receive
    // requests. The adapter's device is then added on top of the filter.
    filterLower = IoAttachDeviceToDeviceStack(filter, bus);
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_NO_FATAL_FAILURE(Add());
    EXPECT_EQ(sim::AdapterLowerDevice(fdo), filter);
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    // Waits for the filter's thread, which owns the start while the request goes down.
    if (filterThread.joinable()) filterThread.join();
    EXPECT_EQ(t.startCalls, 1u);
    // StartDevice must have waited for the bus's answer, which came from the filter's thread.
    EXPECT_TRUE(t.lowerStartedFirst) << "StartDevice ran before the bus had answered";
    EXPECT_EQ(sim::SendPnp(fdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    fdo = nullptr;
    // IoDetachDevice takes the lower device, so this detaches the filter from the bus before the
    // filter is deleted.
    IoDetachDevice(bus);
    IoDeleteDevice(filter);
    sim::DeleteDriverObject(filterDriver);
}

}  // namespace

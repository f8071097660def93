// An adapter device for the control channel without the driver's boot.
#include "tests/support/control_rig.h"

#include <string>

#include "config/registry_store.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"
#include "driver/cable_params_apply.h"
#include "driver/device_state.h"
#include "driver/request.h"
#include "platform/port_stream.h"
#include "platform/sim_io.h"
#include "platform/sim_registry.h"
#include "platform/verifier.h"
#include "support/pool.h"
#include "support/subdevice_name.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

namespace testsupport {

// Reset to zero by every rig's constructor, so it counts only requests passed on since the current
// rig was built; being static, two rigs alive at once share it.
ULONG ControlRig::passedOn = 0;

namespace {

const char kServicePath[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellane";

// What the port class library would do with a request that is not the channel's: here it
// refuses them all, and the rig counts them.
NTSTATUS PassOn(PIRP irp) {
    ++ControlRig::passedOn;
    CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The driver's dispatch overrides in their smallest form: the channel first, and the open
// handle count kept as the driver keeps it.
NTSTATUS RigCreate(PDEVICE_OBJECT, PIRP irp) {
    NTSTATUS status = ControlChannelOpen(irp);
    // A status other than STATUS_MORE_PROCESSING_REQUIRED means the channel took the request; only
    // STATUS_SUCCESS counts as an open handle, and any other status goes back to the caller
    // uncounted.
    if (status == STATUS_MORE_PROCESSING_REQUIRED) return PassOn(irp);
    if (status == STATUS_SUCCESS) InterlockedIncrement(&g_driver.openHandleCount);
    return status;
}

NTSTATUS RigClose(PDEVICE_OBJECT, PIRP irp) {
    // Close uses a lookup rather than an open, and decrements only on STATUS_SUCCESS, mirroring
    // the increment in RigCreate.
    NTSTATUS status = ControlChannelLookup(irp);
    if (status == STATUS_MORE_PROCESSING_REQUIRED) return PassOn(irp);
    if (status == STATUS_SUCCESS) InterlockedDecrement(&g_driver.openHandleCount);
    return status;
}

NTSTATUS RigCleanupAndControl(PDEVICE_OBJECT, PIRP irp) {
    // Shared by cleanup and device control because neither changes the open handle count.
    NTSTATUS status = ControlChannelLookup(irp);
    if (status == STATUS_MORE_PROCESSING_REQUIRED) return PassOn(irp);
    return status;
}

// The result points into `text` without copying, so `text` must outlive it and must not be
// resized; Length is in bytes with no terminator, e.g. 10 characters give Length 20.
UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING s;
    s.Buffer = text.data();
    s.Length = s.MaximumLength = (USHORT)(text.size() * sizeof(WCHAR));
    return s;
}

}  // namespace

ControlRig::ControlRig(const Options& optionsIn) : options(optionsIn), adapter(nullptr) {
    passedOn = 0;
    sim::ResetRegistry();
    // Widens each char of the path to a UTF-16 unit; the -1 drops the array's terminating NUL so
    // that Length covers only the text.
    std::u16string service(kServicePath, kServicePath + sizeof kServicePath - 1);
    UNICODE_STRING registryPath = Counted(service);
    // Started before anything else because BuildAdapter's LoadCableParams reads parameters through
    // this store.
    if (!NT_SUCCESS(RegistryStoreStart(&registryPath))) sim::VerifierFailure("control rig: registry store");

    g_driver = DriverState();
    g_driver.params = DriverParams();
    // Set after the reset so the cable count comes only from the options.
    g_driver.params.numCables = options.cableCount;

    driver = sim::CreateDriverObject(u"\\Driver\\trellane");
    driver->MajorFunction[IRP_MJ_CREATE] = RigCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = RigClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = RigCleanupAndControl;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RigCleanupAndControl;
    physicalDevice = sim::CreateBusDevice();
    device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &device)))
        sim::VerifierFailure("control rig: adapter device");
    IoAttachDeviceToDeviceStack(device, physicalDevice);
    // Cleared after attaching so the device accepts requests once it is on the stack.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_driver.physicalDevice = physicalDevice;
    g_driver.deviceAdded = TRUE;

    // The channel starts before its interface is registered, and the interface is enabled only
    // after BuildAdapter, so it becomes visible only once g_driver.adapter is set.
    ControlChannelStart();
    if (!NT_SUCCESS(IoRegisterDeviceInterface(physicalDevice, &ControlDeviceInterface, nullptr,
                                              &g_driver.controlInterfaceLink)))
        sim::VerifierFailure("control rig: control interface");
    BuildAdapter();
    IoSetDeviceInterfaceState(&g_driver.controlInterfaceLink, TRUE);
}

ControlRig::~ControlRig() {
    while (!streams_.empty()) CloseStream(streams_.back().stream.get());
    // The link is disabled before its string is freed, since disabling needs the name.
    IoSetDeviceInterfaceState(&g_driver.controlInterfaceLink, FALSE);
    RtlFreeUnicodeString(&g_driver.controlInterfaceLink);
    // A test may already have called DropAdapter, leaving adapter null.
    if (adapter != nullptr) DropAdapter();
    ControlChannelStop();
    IoDetachDevice(physicalDevice);
    IoDeleteDevice(device);
    sim::DeleteBusDevice(physicalDevice);
    sim::DeleteDriverObject(driver);
    sim::ResetDeviceInterfaces();
    // Cleared so the next rig or test starts from a default driver state; the registry store stops
    // last, mirroring the constructor's first step.
    g_driver = DriverState();
    g_driver.params = DriverParams();
    RegistryStoreStop();
}

void ControlRig::BuildAdapter() {
    adapter = PoolNew<Adapter>(nullptr);
    adapter->deviceObject = device;
    for (ULONG i = 0; i < options.cableCount; ++i) {
        Cable* cable = PoolNew<Cable>(i, adapter);
        WaveMiniport* wave = PoolNew<WaveMiniport>(nullptr, &cable->spinLock, &cable->mutex, i);
        TopologyMiniport* topology = PoolNew<TopologyMiniport>(cable, i, &cable->spinLock, &cable->mutex);
        cable->wave = wave;
        cable->topology = topology;
        wave->cable = cable;
        // Every cable's wave miniport points at the same counter, so it counts open streams across
        // the whole adapter.
        wave->openStreamCount = &adapter->openStreamCount;
        if (!NT_SUCCESS(topology->AllocateLines(1))) sim::VerifierFailure("control rig: topology line");
        // The tick notifies a port and the port services a group; the rig's streams never run
        // long enough to need more than that they exist.
        ports_.push_back(sim::WavePciPort::Create());
        // Kept in ports_ and groups_ so that DropAdapter can release them once the cables are
        // gone.
        groups_.push_back(sim::ServiceGroup::Create());
        wave->bus.port = ports_.back();
        wave->bus.serviceGroup = groups_.back();
        cable->LinkMiniports();
        cable->mutex.Acquire();
        // Parameters are loaded under the cable mutex; with the store freshly reset, the empty
        // registry supplies them.
        LoadCableParams(cable);
        cable->mutex.Release();
        adapter->cables.append(cable);
        // Pushed in index order, so cables[i] is the cable built with index i.
        cables.push_back(cable);

        bool withInterface = true;
        // A cable gets an interface unless its index appears in the list, e.g. with two cables and
        // {1}, only cable 0 is registered.
        for (ULONG without : options.cablesWithoutTopologyInterface) withInterface &= without != i;
        if (withInterface) {
            std::u16string reference(topology->subdeviceName);
            UNICODE_STRING ref = Counted(reference);
            UNICODE_STRING link = {0, 0, nullptr};
            if (!NT_SUCCESS(IoRegisterDeviceInterface(physicalDevice, &KSCATEGORY_AUDIO, &ref, &link)))
                sim::VerifierFailure("control rig: topology interface");
            IoSetDeviceInterfaceState(&link, TRUE);
            // Kept so that DropAdapter can disable and free each link.
            topologyLinks_.push_back(link);
        }
    }
    // g_driver.adapter changes only between holding and releasing the channel's requests, the same
    // bracket DropAdapter uses when it clears it.
    ControlChannelHoldRequests();
    g_driver.adapter = adapter;  // the creation reference
    ControlChannelReleaseRequests();
}

void ControlRig::DropAdapter() {
    if (!streams_.empty()) sim::VerifierFailure("control rig: adapter dropped with streams open");
    ControlChannelHoldRequests();
    g_driver.adapter = nullptr;
    ControlChannelReleaseRequests();
    for (UNICODE_STRING& link : topologyLinks_) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    topologyLinks_.clear();
    while (ListNode* node = adapter->cables.popFront()) PoolDelete(static_cast<Cable*>(node));
    cables.clear();
    for (auto* port : ports_) port->Release();
    for (auto* group : groups_) group->Release();
    ports_.clear();
    groups_.clear();
    // Nulled so the destructor does not drop the adapter a second time.
    adapter->NonDelegatingRelease();
    adapter = nullptr;
}

TestStream* ControlRig::OpenStream(ULONG cableIndex, bool capture, const WAVEFORMATEXTENSIBLE& format) {
    // at() throws std::out_of_range for an index past the cables built.
    Cable* cable = cables.at(cableIndex);
    CableBus* bus = &cable->wave->bus;
    auto stream = std::make_unique<TestStream>(bus, capture);
    cable->mutex.Acquire();
    // Only a format the cable accepts leads to the timer request, the list join and the count;
    // otherwise the unique_ptr destroys the stream when this method returns null.
    NTSTATUS status = SetStreamFormat(&stream->path, format);
    if (NT_SUCCESS(status)) {
        RequestTimerResolution(bus);
        JoinStreamList(bus, &stream->path);
        InterlockedIncrement(&adapter->openStreamCount);
    }
    cable->mutex.Release();
    if (!NT_SUCCESS(status)) return nullptr;
    streams_.push_back({cable, std::move(stream)});
    return streams_.back().stream.get();
}

NTSTATUS ControlRig::AcquireStream(TestStream* stream) {
    for (OpenStreamRecord& r : streams_) {
        if (r.stream.get() != stream) continue;
        CableBus* bus = &r.cable->wave->bus;
        // Locks are taken in this order (cable mutex, data path, stream path lock) and released in
        // reverse; CloseStream uses the same order.
        r.cable->mutex.Acquire();
        HoldDataPath(bus);
        NTSTATUS status = AttachStream(&stream->path);
        if (NT_SUCCESS(status)) {
            stream->path.lock.Acquire();
            // The state becomes KSSTATE_ACQUIRE only if AttachStream succeeded; after a failure it
            // stays KSSTATE_STOP.
            stream->path.state = KSSTATE_ACQUIRE;
            stream->path.lock.Release();
        }
        ReleaseDataPath(bus);
        r.cable->mutex.Release();
        return status;
    }
    // Returned for a stream this rig never opened or has already closed.
    return STATUS_INVALID_PARAMETER;
}

void ControlRig::CloseStream(TestStream* stream) {
    for (size_t i = 0; i < streams_.size(); ++i) {
        OpenStreamRecord& r = streams_[i];
        if (r.stream.get() != stream) continue;
        CableBus* bus = &r.cable->wave->bus;
        // Only a stream that left KSSTATE_STOP was attached, so only such a stream is detached.
        if (stream->path.state != KSSTATE_STOP) {
            r.cable->mutex.Acquire();
            HoldDataPath(bus);
            DetachStream(&stream->path);
            stream->path.lock.Acquire();
            stream->path.state = KSSTATE_STOP;
            stream->path.lock.Release();
            ReleaseDataPath(bus);
            r.cable->mutex.Release();
        }
        stream->port->RevokeOutstanding();
        ReleaseStreamSlot(bus, &stream->path);
        ReturnAllMappings(&stream->path);
        InterlockedDecrement(&adapter->openStreamCount);
        // Erasing the record destroys the TestStream, so the caller's pointer dangles after this;
        // a pointer not found is ignored.
        streams_.erase(streams_.begin() + i);
        return;
    }
}

}  // namespace testsupport

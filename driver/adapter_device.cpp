// The adapter device: AddDevice, StartDevice with cable creation, cable teardown, and the
// plug-and-play override with its fallback bus interface.
#include "driver/adapter_device.h"

#include "config/parameters.h"
#include "control/control_channel.h"
#include "control/control_protocol.h"
#include "driver/adapter.h"
#include "driver/bus_interface.h"
#include "driver/cable.h"
#include "driver/cable_params_apply.h"
#include "driver/device_state.h"
#include "support/pool.h"
#include "topology/topology_miniport.h"
#include "topology/topology_miniport_table.h"
#include "wave/wave_miniport.h"

namespace {

// What a miniport that keeps a reference on its port must do when that port was initialised
// but never registered (see RegisterSubdevice); null for a miniport that keeps none.
typedef VOID (*ReleaseUnregisteredPortRoutine)(PUNKNOWN miniport);

VOID ReleaseUnregisteredWavePort(PUNKNOWN miniport) {
    static_cast<WaveMiniport*>(static_cast<IMiniportWavePci*>(miniport))->ReleasePortOfFailedStart();
}

// A new port of the class, initialised with the miniport and registered under `name`; *unknown
// gets the port's IUnknown (counted) when every step succeeded. The status of the last step
// performed.
NTSTATUS RegisterSubdevice(PDEVICE_OBJECT device, PIRP irp, Adapter* adapter, PWSTR name, REFCLSID portClass,
                           PUNKNOWN miniport, ReleaseUnregisteredPortRoutine releaseUnregisteredPort,
                           PUNKNOWN* unknown) {
    PAGED_CODE();
    *unknown = nullptr;
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, portClass);
    if (NT_SUCCESS(status)) status = port->Init(device, irp, miniport, adapter->AsUnknown(), adapter->resourceList);
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(device, name, port);
        // A registered port is the library's to tear down (it releases the miniport first, and
        // the miniport's destruction then its port). One that never got registered has nobody
        // to break the port <-> miniport reference pair but us: our release below must be the
        // port's last, or the port, the miniport and what they hold outlive the driver.
        if (!NT_SUCCESS(status) && releaseUnregisteredPort != nullptr) releaseUnregisteredPort(miniport);
    }
    if (NT_SUCCESS(status)) status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
    // The registration keeps its own reference to a registered port.
    if (port != nullptr) port->Release();
    return status;
}

// Wiring of each cable's two filters, by the pin ids their descriptors give, in this order: the
// topology filter's capture bridge to the wave filter's capture bridge, the wave filter's render
// bridge to the topology filter's render bridge, and the topology filter's capture bridge to its
// own render bridge. The audio stack reads these to join the two filters into one endpoint.
NTSTATUS RegisterConnections(PDEVICE_OBJECT device, PUNKNOWN topologyPort, PUNKNOWN wavePort) {
    NTSTATUS status = PcRegisterPhysicalConnection(device, topologyPort, kTopologyPinCaptureBridge, wavePort,
                                                   kWavePinCaptureBridge);
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, wavePort, kWavePinRenderBridge, topologyPort,
                                              kTopologyPinRenderBridge);
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, topologyPort, kTopologyPinCaptureBridge, topologyPort,
                                              kTopologyPinRenderBridge);
    return status;
}

// The cable's two miniports, its parameters, its two subdevices and their connections. On
// failure the miniports stay with the cable, whose teardown (which always follows a failed
// start) unlinks and releases them; subdevices registered by then stay with the port class
// library, whose ports keep the miniports alive with their back pointers cleared.
NTSTATUS StartCable(Cable* cable, Adapter* adapter, PDEVICE_OBJECT device, PIRP irp) {
    PAGED_CODE();
    cable->wave = PoolNew<WaveMiniport>(nullptr, &cable->spinLock, &cable->mutex, cable->index);
    if (cable->wave == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    cable->wave->cable = cable;
    // Each wave stream counts itself in the adapter's open stream count and holds the adapter.
    cable->wave->adapter = adapter->AsUnknown();
    cable->wave->openStreamCount = &adapter->openStreamCount;
    cable->topology = PoolNew<TopologyMiniport>(cable, cable->index, &cable->spinLock, &cable->mutex);
    if (cable->topology == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    cable->LinkMiniports();

    // The parameters go in before the ports' Init, which builds the filters from them.
    cable->mutex.Acquire();
    LoadCableParams(cable);
    cable->mutex.Release();

    PUNKNOWN topologyPort = nullptr;
    PUNKNOWN wavePort = nullptr;
    // The topology miniport keeps no reference on its port; the wave miniport does.
    NTSTATUS status = RegisterSubdevice(device, irp, adapter, cable->topology->subdeviceName, CLSID_PortTopology,
                                        static_cast<IMiniportTopology*>(cable->topology), nullptr, &topologyPort);
    if (NT_SUCCESS(status))
        status = RegisterSubdevice(device, irp, adapter, cable->wave->subdeviceName, CLSID_PortWavePci,
                                   static_cast<IMiniportWavePci*>(cable->wave), ReleaseUnregisteredWavePort,
                                   &wavePort);
    if (NT_SUCCESS(status)) status = RegisterConnections(device, topologyPort, wavePort);
    if (wavePort != nullptr) wavePort->Release();
    if (topologyPort != nullptr) topologyPort->Release();
    return status;
}

// Cables 0 .. numCables - 1 in order; on the first failure every cable of this start goes.
NTSTATUS CreateCables(Adapter* adapter, PDEVICE_OBJECT device, PIRP irp) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = 0; index < g_driver.params.numCables; ++index) {
        Cable* cable = PoolNew<Cable>(index, adapter);
        if (cable == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        adapter->cables.append(cable);
        status = StartCable(cable, adapter, device, irp);
        if (!NT_SUCCESS(status)) break;
    }
    if (!NT_SUCCESS(status)) DestroyAllCables(adapter);
    return status;
}

}  // namespace

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    PAGED_CODE();
    if (g_driver.deviceAdded) return STATUS_DEVICE_ALREADY_ATTACHED;
    g_driver.physicalDevice = physicalDeviceObject;
    NTSTATUS status = STATUS_SUCCESS;
    // A failed AddDevice may be retried: the link from an earlier try is still ours.
    if (g_driver.controlInterfaceLink.Buffer == nullptr)
        status = IoRegisterDeviceInterface(physicalDeviceObject, &ControlDeviceInterface, nullptr,
                                           &g_driver.controlInterfaceLink);
    if (!NT_SUCCESS(status)) return status;
    status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 2 * g_driver.params.numCables, 0);
    if (!NT_SUCCESS(status)) return status;  // the link stays until unload
    g_driver.deviceAdded = TRUE;
    return status;
}

VOID DestroyAllCables(Adapter* adapter) {
    PAGED_CODE();
    for (ListNode* node = adapter->cables.popFront(); node != nullptr; node = adapter->cables.popFront())
        PoolDelete(static_cast<Cable*>(node));
}

// The module's adapter changes only with the control channel's requests held: a request in
// progress finishes first, and every later one sees the new value.
static VOID PublishAdapter(Adapter* adapter) {
    PAGED_CODE();
    ControlChannelHoldRequests();
    g_driver.adapter = adapter;
    ControlChannelReleaseRequests();
}

VOID ReleaseCurrentAdapter() {
    PAGED_CODE();
    Adapter* adapter = g_driver.adapter;
    if (adapter == nullptr) return;
    // From here on requests find no adapter (control opens go to the port class library, other
    // control requests find no cable), so none can reach the cables that are going.
    PublishAdapter(nullptr);
    DestroyAllCables(adapter);
    adapter->NonDelegatingRelease();
}

NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
    PAGED_CODE();
    // A start after a stop builds everything afresh. The earlier adapter's cables go first, so
    // that the new ones can take the same subdevice names, and the control interface is
    // switched off while no adapter serves it.
    if (g_driver.adapter != nullptr) {
        if (g_driver.controlInterfaceLink.Buffer != nullptr)
            IoSetDeviceInterfaceState(&g_driver.controlInterfaceLink, FALSE);
        ReleaseCurrentAdapter();
    }

    Adapter* adapter = PoolNew<Adapter>(nullptr);
    if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    adapter->deviceObject = deviceObject;
    adapter->resourceList = resourceList;
    adapter->powerState = PowerDeviceD0;
    NTSTATUS status = PcRegisterAdapterPowerManagement(adapter->AsUnknown(), deviceObject);
    if (NT_SUCCESS(status)) {
        adapter->NonDelegatingAddRef();  // the module's reference
        // The adapter is handed to the module once its cables are made: a control request
        // from a handle that outlived an earlier start never finds a cable half started.
        // Nothing the cables' creation calls reads the module's adapter. A failure leaves the
        // module's reference and an empty cable list until unload or the next start.
        status = CreateCables(adapter, deviceObject, irp);
        PublishAdapter(adapter);
        if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&g_driver.controlInterfaceLink, TRUE);
    }
    adapter->NonDelegatingRelease();  // the construction reference; frees it when registration failed
    return status;
}

NTSTATUS NTAPI PnpDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) {
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE && stack->Parameters.QueryInterface.InterfaceType != nullptr &&
        IsEqualGUIDAligned(*stack->Parameters.QueryInterface.InterfaceType, GUID_BUS_INTERFACE_STANDARD)) {
        NTSTATUS status = PcForwardIrpSynchronous(deviceObject, irp);
        // Nothing below the device is a bus: the driver is the bus for its port.
        if (status == STATUS_NOT_SUPPORTED) return AnswerBusInterfaceQuery(irp);
        // Answered below, successfully or not. The answer is the caller's; handing the request
        // on to the library would send it down a second time and fill the caller's interface
        // again, taking a reference nobody would drop.
        irp->IoStatus.Status = status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    return PcDispatchIrp(deviceObject, irp);
}

// Adapter: the device-wide record — device, resources, power state, cables, stream count — and
// the power management the port class library calls on it.
#pragma once

#include "platform/portcls.h"
#include "support/locked_list.h"
#include "support/unknown.h"

// One per device start. The port class library holds it as IAdapterPowerManagement (registered
// at start) and as every port's unknown adapter; the module holds one reference while it is the
// device's current adapter and each Cable one more.
class Adapter : public IAdapterPowerManagement, public Unknown {
public:
    explicit Adapter(PUNKNOWN outer);
    // Frees no cable: whoever tears the device down empties the list first.
    ~Adapter() override;

    IMP_UNKNOWN_FORWARDING

    // IID_IUnknown and IID_IAdapterPowerManagement give the IAdapterPowerManagement interface
    // with a reference added; any other id: null and STATUS_INVALID_PARAMETER.
    NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) override;

    // ---- IAdapterPowerManagement (PASSIVE_LEVEL, from the port class library) ----
    // Remembers a device state D0..D3 that differs from the stored one. There is no hardware
    // to power: streams and timers carry on as they are.
    VOID STDMETHODCALLTYPE PowerChangeState(POWER_STATE NewState) override;
    // Any state is fine with a device that has nothing to lose.
    NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    // The capabilities the bus reported stay as they are.
    NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // The adapter as the port class library takes it (power registration, every port's Init).
    PUNKNOWN AsUnknown() { return static_cast<IAdapterPowerManagement*>(this); }

    PDEVICE_OBJECT deviceObject;      // the functional device object given at start
    PRESOURCELIST resourceList;       // as given at start; handed to every port's Init
    DEVICE_POWER_STATE powerState;    // PowerDeviceD0 at creation
    // Control handles and the mutex their requests run under are not here: they belong to the
    // control channel, which lives from driver entry to unload, so that a handle opened before a
    // restart of the device (a new adapter) is still the channel's afterwards.
    LockedList cables;                // "Cables": in creation order, index 0 first
    LONG volatile openStreamCount;    // wave streams on all cables; interlocked, read unlocked
};

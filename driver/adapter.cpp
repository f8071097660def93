// Adapter: the device-wide record and its power management.
#include "driver/adapter.h"

Adapter::Adapter(PUNKNOWN outer)
    : Unknown(outer),
      deviceObject(nullptr),
      resourceList(nullptr),
      powerState(PowerDeviceD0),
      cables("Cables"),
      clients("Clients"),
      openStreamCount(0) {}

Adapter::~Adapter() {}

NTSTATUS STDMETHODCALLTYPE Adapter::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown) || IsEqualGUIDAligned(interfaceId, IID_IAdapterPowerManagement)) {
        *object = AsUnknown();
        AsUnknown()->AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

VOID STDMETHODCALLTYPE Adapter::PowerChangeState(POWER_STATE NewState) {
    DEVICE_POWER_STATE state = NewState.DeviceState;
    if (state != powerState && state >= PowerDeviceD0 && state <= PowerDeviceD3) powerState = state;
}

NTSTATUS STDMETHODCALLTYPE Adapter::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    UNREFERENCED_PARAMETER(NewStateQuery);
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE Adapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    return STATUS_SUCCESS;
}

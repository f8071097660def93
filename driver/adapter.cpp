// Adapter: the device-wide record and its power management.
#include "driver/adapter.h"

Adapter::Adapter(PUNKNOWN outer)
    : Unknown(outer),
      deviceObject(nullptr),
      resourceList(nullptr),
      powerState(PowerDeviceD0),
      cables("Cables"),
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
    // The request's value is read as the 32-bit word it is: a value outside the enumeration
    // must not be loaded as one.
    INT state;
    static_assert(sizeof state == sizeof NewState, "a power state is one 32-bit word");
    RtlCopyMemory(&state, &NewState, sizeof state);
    if (state != (INT)powerState && state >= (INT)PowerDeviceD0 && state <= (INT)PowerDeviceD3)
        powerState = (DEVICE_POWER_STATE)state;
}

NTSTATUS STDMETHODCALLTYPE Adapter::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    UNREFERENCED_PARAMETER(NewStateQuery);
    return STATUS_SUCCESS;
}

NTSTATUS STDMETHODCALLTYPE Adapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    return STATUS_SUCCESS;
}

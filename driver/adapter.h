// Adapter: the device-wide record — device, resources, power state, mutex, cables, clients, stream count.
#pragma once

#include "platform/portcls.h"
#include "support/locked_list.h"
#include "support/mutex.h"
#include "support/unknown.h"

// One per device. Its behaviour (start, power, cable creation) builds on this record.
class Adapter : public Unknown {
public:
    explicit Adapter(PUNKNOWN outer);
    // Frees no cable or client: whoever tears the device down empties both lists first.
    ~Adapter() override;

    PDEVICE_OBJECT deviceObject;      // the functional device object given at start
    PRESOURCELIST resourceList;       // as given at start; handed to every port's Init
    DEVICE_POWER_STATE powerState;    // PowerDeviceD0 at creation
    Mutex mutex;                      // the client list and every control-channel request
    LockedList cables;                // "Cables": in creation order, index 0 first
    LockedList clients;               // "Clients"
    LONG volatile openStreamCount;    // wave streams on all cables; interlocked, read unlocked
};

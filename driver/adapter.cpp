// Adapter: the device-wide record.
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

// The driver's module-level state.
#include "driver/device_state.h"

DriverState g_driver;

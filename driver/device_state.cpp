// The driver's module-level state.
#include "driver/device_state.h"

// Constant-initialised (zero bytes, then the parameters' defaults): the kernel runs no static
// constructors, so an instance that needed one would start as zero bytes only.
constinit DriverState g_driver{};

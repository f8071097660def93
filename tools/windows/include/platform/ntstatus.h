// The Windows command line build's platform/ntstatus.h: the system's own declarations, through the one prelude.
#pragma once

#include "trellane_user.h"

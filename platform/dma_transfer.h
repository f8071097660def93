// The transfer side of a DMA adapter's operations. Its types now sit with the operations record
// in platform/io_manager.h, which types every slot as the kit does; this header remains for the
// files that name it.
#pragma once

#include "platform/io_manager.h"

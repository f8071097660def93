// The kernel image build's platform/timer.h: the kit's own declarations, through the one image prelude.
#pragma once

#include "trellane_kit.h"

// The kernel image build's platform/thread_annotations.h: the kit's own declarations, through the one image prelude.
#pragma once

#include "trellane_kit.h"

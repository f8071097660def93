// The C++ run-time pieces a kernel image has to bring itself: the global operator delete.
//
// A class with a virtual destructor gets a deleting destructor in its vtable, and the compiler
// makes that call the global operator delete (g++ the sized form, clang 14 the unsized one)
// although the driver never writes a delete-expression: its objects end in PoolDelete. The
// kernel image links no C++ library, so these two must be here, and since every driver object
// comes from the pool, the pool takes the block back. There is deliberately no global operator
// new: a `new` in driver code then fails to link the image, which is the rule (PoolNew only).
//
// A host program must not link them (they would take over every delete of the C++ library's
// own allocations), so they exist only when the kernel image is built; the build compiles
// this file that way as well so that it keeps compiling.
#if defined(TRELLANE_KERNEL_IMAGE)

#include <cstddef>

#include "support/pool.h"

void operator delete(void* block) noexcept { PoolFree(block); }
void operator delete(void* block, std::size_t) noexcept { PoolFree(block); }

#endif

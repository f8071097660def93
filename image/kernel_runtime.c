/* The C++ run-time hook a kernel image has to bring itself besides operator delete
 * (support/kernel_runtime.cpp): the routine a pure virtual call lands in. Only a call through a
 * half-built or half-destroyed object reaches it, a driver bug that must stop the machine
 * at once rather than run on with a broken object. It is C so that its name is the plain one
 * the compiler's vtables refer to. */
#include <wdm.h>

/* The driver's own bug check code ("TRL" and 1): no public code names this fault. */
#define TRELLANE_PURE_VIRTUAL_BUGCHECK 0x54524C01u

void __cxa_pure_virtual(void) { KeBugCheckEx(TRELLANE_PURE_VIRTUAL_BUGCHECK, 0, 0, 0, 0); }

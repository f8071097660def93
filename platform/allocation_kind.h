// PlatformNoteAllocationKind: what the next pool allocation of the calling thread is for.
#pragma once

// The driver's blocks all carry one pool tag. So that a test can fail only one kind of block
// (only mapping records, only mix buffers) and a leak report can say what leaked, the support
// library names the kind just before it calls ExAllocatePoolWithTag, whose signature stays the
// kernel's. The stand-in's pool takes the name for the thread's next allocation; `kind` must
// be a string of static storage. The kernel has no such call and needs none: built for the
// real kernel, the call is an empty inline and compiles away.
#if defined(TRELLANE_REAL_KERNEL)
inline void PlatformNoteAllocationKind(const char*) {}
#else
void PlatformNoteAllocationKind(const char* kind);
#endif

// The kernel image's platform: the kit's kernel, port class and kernel-streaming headers that
// mingw-w64 ships, then the few names the driver's sources use that those headers leave out.
//
// Every platform/xxx.h that a driver folder includes resolves, in the image build, to a file
// of image/include/platform/ that includes only this header, so the driver compiles against
// the kit's own records, constants and call shapes and nothing of the Linux stand-in. What is
// added below is written here from what the driver expects; nothing is taken from the kit.
#pragma once

#if !defined(TRELLANE_KERNEL_IMAGE)
#error "image/include is for the kernel image build only"
#endif

// ---- Names the kit's headers expect from elsewhere ----------------------------------------
// They come from headers of the full kit that mingw-w64 does not ship, or from its compiler.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW
#endif

// The version number of NT 6.0 in the kit's NTDDI_ scheme (a public value), which the
// kernel-streaming headers compare against without defining it.
#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA 0x06000000
#endif

// The compiler's intrinsics header and wdm.h both define the interlocked bit-test routines.
// The intrinsics header is read first, on its own; wdm.h's copies are then read under other
// names that nothing calls.
#include <intrin.h>
#define InterlockedBitTestAndSet TrellaneKitUnusedBitTestAndSet
#define InterlockedBitTestAndReset TrellaneKitUnusedBitTestAndReset
#include <wdm.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset

// Kernel-streaming records in this headers' set are declared in terms of TCHAR, which only the
// user-mode headers define; the driver is built for 16-bit characters throughout.
typedef WCHAR TCHAR;

// portcls.h names two records of the real-time audio interfaces in their method lists that no
// header of this set declares. The driver implements none of those interfaces; the records are
// declared here as public documentation describes them so that the declarations compile.
typedef struct {
    ULONG FifoSize;      // bytes
    ULONG ChipsetDelay;  // 100 ns units
    ULONG CodecDelay;    // 100 ns units
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;
typedef struct {
    PVOID Register;
    ULONG Width;  // bits
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;

#include <portcls.h>
#include <ks.h>
#include <ksmedia.h>
#include <wdmguid.h>

// ---- What the driver's sources add to the platform ----------------------------------------

// 16-bit string literals: the kit's wide literals are 16-bit on this target.
#define W16(s) L##s

// Bounded formatting from the kernel's run-time library (exported by ntoskrnl.exe; the kit
// declares them in its C headers, which a kernel image does not use here).
extern "C" int __cdecl _snprintf(char* buffer, size_t count, const char* format, ...);
extern "C" int __cdecl _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);

// Single, untorn accesses without ordering (NoFence), ordered against later accesses
// (Acquire) or earlier ones (Release). Aligned 32-bit and pointer accesses are atomic on x86;
// the builtins keep the compiler from splitting, merging or moving them.
inline LONG ReadNoFence(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteNoFence(LONG volatile* target, LONG value) { __atomic_store_n(target, value, __ATOMIC_RELAXED); }
inline LONG ReadAcquire(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline VOID WriteRelease(LONG volatile* target, LONG value) { __atomic_store_n(target, value, __ATOMIC_RELEASE); }
inline PVOID ReadPointerNoFence(PVOID const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WritePointerNoFence(PVOID volatile* target, PVOID value) {
    __atomic_store_n(target, value, __ATOMIC_RELAXED);
}
inline PVOID ReadPointerAcquire(PVOID const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline VOID WritePointerRelease(PVOID volatile* target, PVOID value) {
    __atomic_store_n(target, value, __ATOMIC_RELEASE);
}
inline LONG ReadLongAcquire(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
inline LONG ReadLongNoFence(LONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteLongNoFence(LONG volatile* target, LONG value) { __atomic_store_n(target, value, __ATOMIC_RELAXED); }
inline ULONG ReadULongNoFence(ULONG const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteULongNoFence(ULONG volatile* target, ULONG value) { __atomic_store_n(target, value, __ATOMIC_RELAXED); }
inline UCHAR ReadUCharNoFence(UCHAR const volatile* source) { return __atomic_load_n(source, __ATOMIC_RELAXED); }
inline VOID WriteUCharNoFence(UCHAR volatile* target, UCHAR value) { __atomic_store_n(target, value, __ATOMIC_RELAXED); }

// Cache-line prefetch hint (a compiler builtin on this target).
#define PF_TEMPORAL_LEVEL_1 0
#define PreFetchCacheLine(level, address) __builtin_prefetch((const void*)(address), 0, 3)

// A run of terminated 16-bit strings ending with an empty one (the device interface list).
typedef WCHAR* PZZWSTR;

// The jack property set (public values), which this header set does not carry.
DEFINE_GUID(KSPROPSETID_Jack, 0x4509F757, 0x2D46, 0x4637, 0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B);
#define KSPROPERTY_JACK_DESCRIPTION 1

// The stand-in's pool takes a name for the next allocation; the kernel has no such call.
inline void PlatformNoteAllocationKind(const char*) {}

// The thread-safety annotations are checked by clang on the host build only.
#define CAPABILITY(x)
#define SCOPED_CAPABILITY
#define GUARDED_BY(x)
#define PT_GUARDED_BY(x)
#define ACQUIRED_BEFORE(...)
#define ACQUIRED_AFTER(...)
#define REQUIRES(...)
#define REQUIRES_SHARED(...)
#define ACQUIRE(...)
#define RELEASE(...)
#define TRY_ACQUIRE(...)
#define EXCLUDES(...)
#define ASSERT_CAPABILITY(x)
#define RETURN_CAPABILITY(x)
#define NO_THREAD_SAFETY_ANALYSIS

// A GUID the driver defines for itself (its control interface), with internal linkage so
// that every file that names it has the same constant.
#define TRELLANE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

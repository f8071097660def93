// Kernel integer types with the target platform's widths, the 16-bit string literal macro and IRQL levels.
#pragma once

#include <cstddef>
#include <cstdint>

// The driver targets 32-bit x86 where ULONG/LONG are 32 bits and WCHAR is 16 bits. The host's
// `long` and `wchar_t` differ on Linux, so the driver never names them; these typedefs are the
// only way driver code spells an integer width.
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int32_t BOOL;  // a 32-bit truth value in records (not BOOLEAN, which is 8 bits)
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef char16_t WCHAR;
typedef void VOID;
typedef void* PVOID;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef ULONGLONG* PULONGLONG;
typedef int32_t NTSTATUS;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG/LONG are 32-bit on the target");
static_assert(sizeof(USHORT) == 2 && sizeof(WCHAR) == 2, "USHORT/WCHAR are 16-bit on the target");
static_assert(sizeof(ULONGLONG) == 8 && sizeof(LONGLONG) == 8, "64-bit integers");
static_assert(sizeof(UCHAR) == 1 && sizeof(BOOLEAN) == 1, "8-bit integers");

#define TRUE 1
#define FALSE 0

// 16-bit string literal. On the real kit this would be L"..."; here u"..." has the same width.
#define W16(s) u##s

#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

#define STDMETHODCALLTYPE
#define NTAPI
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER layout");

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// UNICODE_STRING, 16-bit string routines and bounded formatting.
#pragma once

#include "platform/nt_types.h"

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes of Buffer
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
// Frees a Buffer that the system allocated from pool for the caller.
VOID RtlFreeUnicodeString(PUNICODE_STRING string);

SIZE_T wcslen(PCWSTR s);
INT wcscmp(PCWSTR a, PCWSTR b);
PCWSTR wcsrchr(PCWSTR s, WCHAR c);

// Bounded formatting, as the kernel's runtime does it. count is the buffer size in characters
// and nothing is ever written past it. When the text and its terminator fit, the text is
// written terminated and its length returned. When the text fits exactly (count characters),
// it is written WITHOUT a terminator and count is returned. When it does not fit, the first
// count characters are written, again without a terminator, and the return is negative. So a
// caller that needs a terminated string formats into one character less than its buffer and
// terminates the last character itself. Conversions: %d %i %u %x %X %c %s %S %%, with flags '0'
// '-', a width, a precision ('.n' or '.*'), and the length prefixes l, h, ll and I64. As on the
// target platform, %s takes a string of the format's own width and %S one of the other width.
INT _snprintf(CHAR* buffer, SIZE_T count, const CHAR* format, ...);
INT _snwprintf(WCHAR* buffer, SIZE_T count, const WCHAR* format, ...);

// UNICODE_STRING, 16-bit string routines and bounded formatting.
#include "platform/strings.h"

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "platform/kernel.h"

// Buffer is pointed at the caller's own characters rather than a copy, so source must outlive the
// string. A null source gives an empty string with a null Buffer.
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
    if (source == nullptr) {
        destination->Length = destination->MaximumLength = 0;
        destination->Buffer = nullptr;
        return;
    }
    SIZE_T chars = wcslen(source);
    // Capping at 0x7FFE characters keeps both lengths inside a USHORT: 0x7FFE * 2 = 0xFFFC bytes
    // for Length, and 0xFFFE with the terminator for MaximumLength.
    if (chars > 0x7FFE) chars = 0x7FFE;
    destination->Length = (USHORT)(chars * sizeof(WCHAR));
    destination->MaximumLength = (USHORT)(destination->Length + sizeof(WCHAR));
    destination->Buffer = const_cast<PWSTR>(source);
}

// Only ASCII a to z are folded; every other code unit, accented letters included, compares as it
// stands.
static WCHAR UpcaseChar(WCHAR c) { return (c >= u'a' && c <= u'z') ? (WCHAR)(c - 32) : c; }

// Compares code units up to the shorter length. The result is the difference of the first pair
// that differs, otherwise the difference in length. For example, "ab" against "abc" gives 2 - 3 =
// -1, and case-insensitive "a" against "B" gives 'A' - 'B' = -1. Lengths are in bytes, so an odd
// trailing byte is ignored, and no terminator is needed.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    SIZE_T na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
    SIZE_T n = na < nb ? na : nb;
    for (SIZE_T i = 0; i < n; ++i) {
        WCHAR ca = a->Buffer[i], cb = b->Buffer[i];
        if (caseInsensitive) {
            ca = UpcaseChar(ca);
            cb = UpcaseChar(cb);
        }
        if (ca != cb) return (LONG)ca - (LONG)cb;
    }
    return (LONG)na - (LONG)nb;
}

// Frees only a non-null Buffer and then leaves the string empty, so a second call frees nothing.
VOID RtlFreeUnicodeString(PUNICODE_STRING string) {
    if (string->Buffer) ExFreePool(string->Buffer);
    string->Buffer = nullptr;
    string->Length = string->MaximumLength = 0;
}

SIZE_T wcslen(PCWSTR s) {
    SIZE_T n = 0;
    while (s[n]) ++n;
    return n;
}

// Stops at the first difference or at the end of a. If b ends first, its zero differs from *a, so
// the loop stops there too.
INT wcscmp(PCWSTR a, PCWSTR b) {
    while (*a && *a == *b) ++a, ++b;
    return (INT)*a - (INT)*b;
}

// The test for c comes before the test for the end, so searching for 0 returns the terminator's
// address. The result is null only when c never occurs.
PCWSTR wcsrchr(PCWSTR s, WCHAR c) {
    PCWSTR found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (!*s) return found;
    }
}

namespace {

// Keeps writing within count characters and records an overflow instead of writing past it. The
// return paths of Format rely on both used and overflow.
template <typename Out>
struct Sink {
    Out* buffer;
    SIZE_T count;
    SIZE_T used = 0;
    bool overflow = false;
    void Put(uint32_t c) {
        if (used < count) buffer[used++] = (Out)c;
        else overflow = true;
    }
};

// A null string prints "(null)". A precision bounds how many characters are read, so an
// unterminated string is read only that far. Going through the unsigned type keeps a UTF-8 byte
// such as 0xC3 as 0xC3 instead of sign-extending it. Narrow text written to wide output is widened
// byte by byte, not decoded.
template <typename Out, typename Str>
void PutString(Sink<Out>& sink, const Str* s, int precision, int width, bool left) {
    static const Str kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!s) s = kNull;
    int len = 0;
    while (s[len] && (precision < 0 || len < precision)) ++len;
    if (!left)
        for (int i = len; i < width; ++i) sink.Put(' ');
    for (int i = 0; i < len; ++i) sink.Put((uint32_t)(std::make_unsigned_t<Str>)s[i]);
    if (left)
        for (int i = len; i < width; ++i) sink.Put(' ');
}

template <typename Out>
INT Format(Out* buffer, SIZE_T count, const Out* format, va_list args) {
    // A null buffer fails before the format is read. With count 0, any character overflows and
    // gives -1, while an empty format returns 0 and writes nothing.
    if (buffer == nullptr) return -1;
    Sink<Out> sink{buffer, count};
    for (const Out* f = format; *f; ++f) {
        if (*f != '%') {
            sink.Put((uint32_t)*f);
            continue;
        }
        ++f;
        bool zero = false, left = false;
        for (;; ++f) {
            if (*f == '0') zero = true;
            else if (*f == '-') left = true;
            else break;
        }
        int width = 0;
        while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
        int precision = -1;
        // Precision only bounds the %s and %S strings; the integer conversions never read it. A
        // '.' with no digits means precision 0.
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                precision = va_arg(args, int);
                ++f;
            } else {
                precision = 0;
                while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
            }
        }
        // Only ll and I64 change how integers are read; l and h matter only to %s and %S. So %lu
        // still reads an unsigned int.
        bool wide64 = false, longPrefix = false, shortPrefix = false;
        if (*f == 'l') {
            ++f;
            if (*f == 'l') ++f, wide64 = true;
            else longPrefix = true;
        } else if (*f == 'h') {
            ++f, shortPrefix = true;
        } else if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
            f += 3, wide64 = true;
        }
        Out conv = *f;
        // A format that ends inside a conversion, such as "abc%" or "%l", stops the output without
        // writing the partial conversion.
        if (conv == 0) break;
        switch (conv) {
            case '%':
                sink.Put('%');
                break;
            case 'c':
                sink.Put((uint32_t)va_arg(args, int));
                break;
            case 's':
            case 'S': {
                // %s is the format's own width unless h/l say otherwise; %S the other width.
                bool narrow = (sizeof(Out) == 1) == (conv == 's');
                // A prefix overrides the s/S rule, so in _snwprintf "%hs" takes a char string and
                // "%ls" a WCHAR one.
                if (shortPrefix) narrow = true;
                if (longPrefix) narrow = false;
                if (narrow) PutString(sink, va_arg(args, const char*), precision, width, left);
                else PutString(sink, va_arg(args, const char16_t*), precision, width, left);
                break;
            }
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X': {
                uint64_t magnitude;
                bool negative = false;
                if (conv == 'd' || conv == 'i') {
                    int64_t v = wide64 ? va_arg(args, long long) : (int64_t)va_arg(args, int);
                    negative = v < 0;
                    // Negating in unsigned arithmetic gives the magnitude of INT64_MIN,
                    // 9223372036854775808, without signed overflow.
                    magnitude = negative ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
                } else {
                    magnitude = wide64 ? va_arg(args, unsigned long long) : (uint64_t)va_arg(args, unsigned int);
                }
                unsigned base = (conv == 'x' || conv == 'X') ? 16 : 10;
                const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
                // 24 characters hold the 20 decimal digits of the largest 64-bit value.
                char text[24];
                int n = 0;
                // Digits come out least significant first and are written in reverse below. The
                // do-while makes 0 print as "0".
                do {
                    text[n++] = digits[magnitude % base];
                    magnitude /= base;
                } while (magnitude);
                // The sign counts toward the width, and '0' pads after the sign. With width 5, -42
                // gives "-0042" with '0', "  -42" without, and "-42  " with '-', which takes
                // precedence over '0'.
                int len = n + (negative ? 1 : 0);
                if (!left && !zero)
                    for (int i = len; i < width; ++i) sink.Put(' ');
                if (negative) sink.Put('-');
                if (!left && zero)
                    for (int i = len; i < width; ++i) sink.Put('0');
                while (n) sink.Put((uint32_t)text[--n]);
                if (left)
                    for (int i = len; i < width; ++i) sink.Put(' ');
                break;
            }
            default:
                // An unknown conversion is written as it stands rather than guessed at.
                sink.Put('%');
                sink.Put((uint32_t)conv);
                break;
        }
    }
    if (sink.overflow) return -1;
    // Only a text shorter than the buffer is terminated; one that fills it exactly is not.
    if (sink.used < count) buffer[sink.used] = 0;
    return (INT)sink.used;
}

}  // namespace

INT _snprintf(CHAR* buffer, SIZE_T count, const CHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // The va_list is handed over once and read only by Format; va_end follows before returning.
    INT r = Format<CHAR>(buffer, count, format, args);
    va_end(args);
    return r;
}

INT _snwprintf(WCHAR* buffer, SIZE_T count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    INT r = Format<WCHAR>(buffer, count, format, args);
    va_end(args);
    return r;
}

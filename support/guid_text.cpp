// FormatGuid: GUID text through the bounded formatters.
#include "support/guid_text.h"

#include "platform/strings.h"

// Both forms feed Data1, Data2 and Data3 as numbers, then the eight bytes of Data4 in memory
// order; the 16-bit members are widened because a variadic argument is at least an int.
//
// The bounded formatters leave a text that fills their count unterminated, so each form
// formats into one character less than the buffer and terminates the last one itself: the
// result is a terminated string whatever the text's length.

PCHAR FormatGuid(PCHAR buffer, const GUID* guid, BOOLEAN uppercase) {
    buffer[kGuidTextChars - 1] = 0;
    if (guid == nullptr) {
        _snprintf(buffer, kGuidTextChars - 1, "*** zero GUID address ***");
        return buffer;
    }
    const UCHAR* b = guid->Data4;
    _snprintf(buffer, kGuidTextChars - 1,
              uppercase ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                        : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
              guid->Data1, (ULONG)guid->Data2, (ULONG)guid->Data3, (ULONG)b[0], (ULONG)b[1], (ULONG)b[2],
              (ULONG)b[3], (ULONG)b[4], (ULONG)b[5], (ULONG)b[6], (ULONG)b[7]);
    return buffer;
}

PWCHAR FormatGuid(PWCHAR buffer, const GUID* guid, BOOLEAN uppercase) {
    buffer[kGuidTextChars - 1] = 0;
    if (guid == nullptr) {
        _snwprintf(buffer, kGuidTextChars - 1, W16("*** zero GUID address ***"));
        return buffer;
    }
    const UCHAR* b = guid->Data4;
    _snwprintf(buffer, kGuidTextChars - 1,
               uppercase ? W16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X")
                         : W16("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"),
               guid->Data1, (ULONG)guid->Data2, (ULONG)guid->Data3, (ULONG)b[0], (ULONG)b[1], (ULONG)b[2],
               (ULONG)b[3], (ULONG)b[4], (ULONG)b[5], (ULONG)b[6], (ULONG)b[7]);
    return buffer;
}

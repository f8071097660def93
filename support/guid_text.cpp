// FormatGuid: GUID text through the bounded formatters.
#include "support/guid_text.h"

#include "platform/strings.h"

// Both forms feed Data1, Data2 and Data3 as numbers, then the eight bytes of Data4 in memory
// order; the 16-bit members are widened because a variadic argument is at least an int.

PCHAR FormatGuid(PCHAR buffer, const GUID* guid, BOOLEAN uppercase) {
    if (guid == nullptr) {
        _snprintf(buffer, kGuidTextChars, "*** zero GUID address ***");
        return buffer;
    }
    const UCHAR* b = guid->Data4;
    _snprintf(buffer, kGuidTextChars,
              uppercase ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                        : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
              guid->Data1, (ULONG)guid->Data2, (ULONG)guid->Data3, (ULONG)b[0], (ULONG)b[1], (ULONG)b[2],
              (ULONG)b[3], (ULONG)b[4], (ULONG)b[5], (ULONG)b[6], (ULONG)b[7]);
    return buffer;
}

PWCHAR FormatGuid(PWCHAR buffer, const GUID* guid, BOOLEAN uppercase) {
    if (guid == nullptr) {
        _snwprintf(buffer, kGuidTextChars, W16("*** zero GUID address ***"));
        return buffer;
    }
    const UCHAR* b = guid->Data4;
    _snwprintf(buffer, kGuidTextChars,
               uppercase ? W16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X")
                         : W16("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x"),
               guid->Data1, (ULONG)guid->Data2, (ULONG)guid->Data3, (ULONG)b[0], (ULONG)b[1], (ULONG)b[2],
               (ULONG)b[3], (ULONG)b[4], (ULONG)b[5], (ULONG)b[6], (ULONG)b[7]);
    return buffer;
}

// Endpoint names: name GUIDs and their media category entries in the registry.
#include "topology/endpoint_names.h"

#include "config/registry_store.h"
#include "platform/kernel.h"
#include "support/guid_text.h"

const CHAR kMediaCategoriesKeyPath[] = TRELLANE_MEDIA_CATEGORIES_KEY_PATH;

namespace {

// Only Data1 and Data2 change from one name to the next.
constexpr GUID kNameGuidTemplate = {0x00000000, 0x0000, 0x11DB, {0xBC, 0x7A, 0x00, 0x00, 0x1B, 0x40, 0xB0, 0x67}};
constexpr ULONG kNameGuidData1 = 0x30000000;
constexpr USHORT kNameGuidData2 = 0x3030;

// "<media categories>\{<guid>}" into path[kKeyPathMaxChars + 1], terminated. The GUID is
// written in lower case: the registry compares names without case, but a person reading
// the key list sees one spelling.
NTSTATUS BuildEntryPath(CHAR* path, const GUID& guid) {
    CHAR guidText[kGuidTextChars];
    FormatGuid(guidText, &guid, FALSE);
    INT n = _snprintf(path, kKeyPathMaxChars, "%s\\{%s}", kMediaCategoriesKeyPath, guidText);
    // A negative count is a cut text; an exact fit leaves no terminator, which we add.
    if (n < 0) return STATUS_NAME_TOO_LONG;
    path[n] = 0;
    return STATUS_SUCCESS;
}

}  // namespace

GUID NameGuidFor(ULONG code) {
    GUID guid = kNameGuidTemplate;
    guid.Data1 = kNameGuidData1 | code;
    guid.Data2 = kNameGuidData2;
    return guid;
}

NTSTATUS FormatEndpointText(CHAR* text, const CHAR* base, ULONG number) {
    INT n = _snprintf(text, kEndpointTextMaxChars, "%s %u", base, number);
    if (n < 0) {
        text[0] = 0;
        return STATUS_NAME_TOO_LONG;
    }
    text[n] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RegisterEndpointName(const GUID& guid, const CHAR* text) {
    PAGED_CODE();
    CHAR path[kKeyPathMaxChars + 1];
    NTSTATUS status = BuildEntryPath(path, guid);
    if (!NT_SUCCESS(status)) return status;

    // The value as the system reads it: UTF-16 with its terminator. The text is ASCII, so
    // widening it character by character is exact.
    WCHAR name[kEndpointTextMaxChars + 1];
    ULONG chars = 0;
    while (chars < kEndpointTextMaxChars && text[chars] != 0) {
        name[chars] = (WCHAR)(UCHAR)text[chars];
        ++chars;
    }
    name[chars] = 0;
    const ULONG display = 0;

    HANDLE key = nullptr;
    status = CreateKeyPath(path, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) {
        // The store hands out no handle on failure; should one come back all the same, the
        // key behind it is incomplete and goes.
        if (key != nullptr) DeleteOpenKey(key);
        return status;
    }
    status = SetValueData(key, "Name", REG_SZ, name, (chars + 1) * sizeof(WCHAR));
    if (NT_SUCCESS(status)) status = SetValueData(key, "Display", REG_BINARY, &display, sizeof display);
    if (!NT_SUCCESS(status)) {
        // An entry with a name and no display flag (or neither) is worse than none: the
        // system would show it half-configured. DeleteOpenKey closes the handle too.
        DeleteOpenKey(key);
        return status;
    }
    ZwClose(key);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteEndpointName(const GUID& guid) {
    PAGED_CODE();
    CHAR path[kKeyPathMaxChars + 1];
    NTSTATUS status = BuildEntryPath(path, guid);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key = nullptr;
    status = OpenKeyPath(path, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    return DeleteOpenKey(key);
}

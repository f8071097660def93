// Endpoint names: the name GUID of a topology line's connector pin and the media category entry
// that gives it a friendly text from NT 6.0 on.
#pragma once

#include "platform/guid.h"
#include "platform/nt_types.h"

// The system looks a connector pin's Name GUID up under this key to name the endpoint.
#define TRELLANE_MEDIA_CATEGORIES_KEY_PATH "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories"
extern const CHAR kMediaCategoriesKeyPath[];

// A display text has at most this many characters, terminator not counted.
constexpr ULONG kEndpointTextMaxChars = 31;

// {30000000 | code - 3030 - 11DB - BC7A-00001B40B067}: the line type's name code plus the
// cable's 0-based index. The codes of the line types are 0x1000 apart and indexes stay below
// 0x100, so two lines of the driver never share a GUID.
GUID NameGuidFor(ULONG code);

// "<base> <number>" in ASCII into text[kEndpointTextMaxChars + 1], terminated.
// STATUS_NAME_TOO_LONG when it would pass kEndpointTextMaxChars (never cut: a cut name could
// show one cable under another's number).
NTSTATUS FormatEndpointText(CHAR* text, const CHAR* base, ULONG number);

// Passive level, no lock. Creates (or opens) "<media categories>\{<guid in lower case>}" with
// any missing parent, then writes "Name" (REG_SZ, the text widened to UTF-16 with its
// terminator) and "Display" (REG_BINARY, 4 zero bytes). When a write fails the key is deleted
// again, so no entry with only some of its values stays behind; the status is the failure's.
// Every handle it opens is closed on every path.
NTSTATUS RegisterEndpointName(const GUID& guid, const CHAR* text);

// Passive level, no lock. Deletes the entry of the GUID; the open's or the deletion's status.
NTSTATUS DeleteEndpointName(const GUID& guid);

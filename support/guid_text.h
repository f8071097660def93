// FormatGuid: a GUID as 36 characters of text, in narrow or wide characters.
#pragma once

#include "platform/guid.h"
#include "platform/nt_types.h"

// Callers give at least this many characters; 36 and the terminator are used.
constexpr ULONG kGuidTextChars = 50;

// Writes the GUID as 8-4-4-4-12 hexadecimal digits with hyphens and no braces (callers add
// them), lower or upper case, into buffer and returns buffer. A null guid writes
// "*** zero GUID address ***" instead; a GUID whose bytes are all zero is still written as
// digits. The narrow form suits registry key paths, which the driver builds as narrow text;
// the wide form suits names handed straight to the kernel.
PCHAR FormatGuid(PCHAR buffer, const GUID* guid, BOOLEAN uppercase);
PWCHAR FormatGuid(PWCHAR buffer, const GUID* guid, BOOLEAN uppercase);

// GUID record, comparison, and the well-known GUIDs the driver names.
#pragma once

#include "platform/nt_types.h"

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
// IsEqualGUIDAligned's byte comparison depends on this: padding bytes could differ between two
// GUIDs with equal fields.
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

// Interface ids are plain GUIDs, and REFGUID and REFIID pass either by const reference.
typedef GUID IID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;

// GUIDs are compared as 16 bytes, never member by member with padding in mind.
bool IsEqualGUIDAligned(const GUID& a, const GUID& b);
// Forwards to IsEqualGUIDAligned, so both names give the same result.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return IsEqualGUIDAligned(a, b); }

// Each GUID becomes an inline constexpr variable, so every file that includes this header shares
// one constant and needs no separate definition.
#define TRELLANE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

TRELLANE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
// The C0 byte is the first element of Data4, the same value kit_guids.cpp defines for the image
// build.
TRELLANE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Kernel-streaming data format GUIDs.
TRELLANE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// The PCM and float subtypes differ only in Data1 and share their last twelve bytes with
// KSDATAFORMAT_TYPE_AUDIO.
TRELLANE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
TRELLANE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
TRELLANE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
TRELLANE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3);
TRELLANE_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0F6417D6, 0xC318, 0x11D0, 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
TRELLANE_GUID(KSDATAFORMAT_TYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);

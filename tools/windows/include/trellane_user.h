// The Windows command line's platform: the user-mode system headers that mingw-w64 ships, then
// the few names the shared sources (the protocol records, the commands) use that those headers
// leave out.
//
// Every platform/xxx.h that a shared source includes resolves, in this build, to a file of
// tools/windows/include/platform/ that includes only this header, so the commands compile
// against the system's own records and constants and nothing of the Linux stand-in.
#pragma once

#if !defined(TRELLANE_WINDOWS_TOOL)
#error "tools/windows/include is for the Windows command line build only"
#endif

// The status codes come from ntstatus.h, whose full list the user-mode headers would otherwise
// clash with (winnt.h defines a few of them itself unless told not to).
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <winioctl.h>

// User mode has no NTSTATUS type outside the native headers; its definition is public.
typedef LONG NTSTATUS;
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#include <ntstatus.h>

#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

// The driver's own GUIDs (the control interface class) as constants of this program.
#define TRELLANE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// The jack property set (public values), which this header set does not carry.
TRELLANE_GUID(KSPROPSETID_Jack, 0x4509F757, 0x2D46, 0x4637, 0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B);
#ifndef KSPROPERTY_JACK_DESCRIPTION
#define KSPROPERTY_JACK_DESCRIPTION 1
#endif

// The kernel's name for a GUID comparison, which the shared sources use.
inline bool IsEqualGUIDAligned(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

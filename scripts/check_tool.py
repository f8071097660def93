#!/usr/bin/env python3
"""Checks the headers of the Windows command line trellane.exe.

What it must be to run on a bare 32-bit Windows: a PE32 image for i386 of the console subsystem,
importing from system DLLs only (the compiler's own libraries are linked in, so nothing of the
build has to travel beside it), with address-space randomisation and no-execute marked.

Usage: check_tool.py EXE
Exit status 0 when every check holds, 1 otherwise.
"""
import sys

from check_image import DLL_DYNAMIC_BASE, DLL_NX_COMPAT, Image, check_pe32_i386, checker

# The DLLs every Windows from NT 5.0 on has: kernel32 (files, device requests), the C run-time
# msvcrt, setupapi (the device lists) and advapi32 (the registry, security).
ALLOWED_IMPORTS = {"kernel32.dll", "msvcrt.dll", "setupapi.dll", "advapi32.dll"}
SUBSYSTEM_WINDOWS_CUI = 3


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[0], "rb") as f:
        image = Image(f.read())
    failures = []
    check = checker(failures)
    if not check_pe32_i386(image, check):
        return 1
    check(image.subsystem == SUBSYSTEM_WINDOWS_CUI, "console subsystem (%d)" % image.subsystem)
    for flag, name in ((DLL_DYNAMIC_BASE, "dynamic base"), (DLL_NX_COMPAT, "NX compatible")):
        check(image.dll_characteristics & flag != 0, "marked %s (0x%04x)" % (name, image.dll_characteristics))
    dlls = image.imports()
    unexpected = sorted({d for d in dlls if d.lower() not in ALLOWED_IMPORTS})
    check(bool(dlls) and not unexpected,
          "imports only from %s (%s)" % (", ".join(sorted(ALLOWED_IMPORTS)), ", ".join(dlls) or "none"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Checks the headers of the kernel image trellane.sys and sets its checksum.

What a loader of 32-bit kernel drivers relies on: a PE32 image for i386 of the native subsystem,
marked as a WDM driver, relocatable (base relocations present, not stripped), with a valid
checksum, importing from ntoskrnl.exe, hal.dll and portcls.sys only and exporting nothing.

Usage: check_image.py [--set-checksum] IMAGE
With --set-checksum the checksum field is computed and written first; without it a stale or
missing checksum is a failure. Exit status 0 when every check holds, 1 otherwise.
"""
import struct
import sys

ALLOWED_IMPORTS = {"ntoskrnl.exe", "hal.dll", "portcls.sys"}
MACHINE_I386 = 0x014C
MAGIC_PE32 = 0x010B
SUBSYSTEM_NATIVE = 1
FILE_RELOCS_STRIPPED = 0x0001
FILE_EXECUTABLE_IMAGE = 0x0002
DLL_DYNAMIC_BASE = 0x0040
DLL_NX_COMPAT = 0x0100
DLL_WDM_DRIVER = 0x2000
DIR_EXPORT, DIR_IMPORT, DIR_BASERELOC = 0, 1, 5


def pe_checksum(data, checksum_offset):
    """The image checksum: 16-bit one's-complement-style sum of the file's words, the checksum
    field itself counted as zero, folded to 16 bits, plus the file length."""
    total = 0
    length = len(data)
    padded = data + (b"\0" if length % 2 else b"")
    for i in range(0, len(padded), 2):
        if checksum_offset <= i < checksum_offset + 4:
            continue
        total += padded[i] | (padded[i + 1] << 8)
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + length) & 0xFFFFFFFF


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = self.pe + 4
        (self.machine, self.section_count, _, _, _, self.optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        self.opt = coff + 20
        self.magic = struct.unpack_from("<H", data, self.opt)[0]
        if self.magic != MAGIC_PE32:
            return
        self.checksum_offset = self.opt + 64
        self.checksum = struct.unpack_from("<I", data, self.checksum_offset)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, self.opt + 68)
        self.directory_count = struct.unpack_from("<I", data, self.opt + 92)[0]
        self.directories = [struct.unpack_from("<II", data, self.opt + 96 + 8 * i)
                            for i in range(self.directory_count)]
        table = self.opt + self.optional_size
        self.sections = []
        for i in range(self.section_count):
            raw_name, vsize, va, rsize, rptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((raw_name.rstrip(b"\0").decode("latin-1"), va, max(vsize, rsize), rptr, rsize))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, va, size, rptr, rsize in self.sections:
            if va <= rva < va + size and rva - va < rsize:
                return rptr + rva - va
        raise ValueError("RVA 0x%x is in no section" % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def imports(self):
        rva, size = self.directory(DIR_IMPORT)
        names = []
        if rva == 0:
            return names
        at = self.offset(rva)
        while True:
            lookup, _, _, name_rva, thunk = struct.unpack_from("<IIIII", self.data, at)
            if lookup == 0 and name_rva == 0 and thunk == 0:
                return names
            names.append(self.c_string(name_rva))
            at += 20


def checker(failures):
    """A check that prints its verdict and keeps the failures."""

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    return check


def check_pe32_i386(image, check):
    """What every image here must be first; False when the rest cannot be read."""
    check(image.machine == MACHINE_I386, "machine i386 (0x%04x)" % image.machine)
    check(image.magic == MAGIC_PE32, "PE32 optional header (magic 0x%04x)" % image.magic)
    if image.magic != MAGIC_PE32:
        return False
    check(image.characteristics & FILE_EXECUTABLE_IMAGE != 0, "executable image")
    return True


def main(argv):
    set_checksum = "--set-checksum" in argv
    paths = [a for a in argv if not a.startswith("--")]
    if len(paths) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    path = paths[0]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    image = Image(bytes(data))
    failures = []
    check = checker(failures)
    if not check_pe32_i386(image, check):
        return 1
    check(image.subsystem == SUBSYSTEM_NATIVE, "native subsystem (%d)" % image.subsystem)
    for flag, name in ((DLL_WDM_DRIVER, "WDM driver"), (DLL_DYNAMIC_BASE, "dynamic base"),
                       (DLL_NX_COMPAT, "NX compatible")):
        check(image.dll_characteristics & flag != 0, "marked %s (0x%04x)" % (name, image.dll_characteristics))
    reloc_rva, reloc_size = image.directory(DIR_BASERELOC)
    check(reloc_rva != 0 and reloc_size > 0 and image.characteristics & FILE_RELOCS_STRIPPED == 0,
          "base relocations present (%d bytes)" % reloc_size)
    dlls = image.imports()
    unexpected = sorted({d for d in dlls if d.lower() not in ALLOWED_IMPORTS})
    check(bool(dlls) and not unexpected,
          "imports only from %s (%s)" % (", ".join(sorted(ALLOWED_IMPORTS)), ", ".join(dlls) or "none"))
    export_rva, _ = image.directory(DIR_EXPORT)
    check(export_rva == 0, "exports nothing")

    expected = pe_checksum(bytes(data), image.checksum_offset)
    if set_checksum and image.checksum != expected:
        struct.pack_into("<I", data, image.checksum_offset, expected)
        with open(path, "wb") as f:
            f.write(data)
        print("set  checksum 0x%08x (was 0x%08x)" % (expected, image.checksum))
        image.checksum = expected
    check(image.checksum == expected, "checksum 0x%08x (computed 0x%08x)" % (image.checksum, expected))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

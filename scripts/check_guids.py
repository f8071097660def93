#!/usr/bin/env python3
"""Compares the GUIDs the Linux stand-in defines with the kit's, as the kernel image uses them.

The stand-in's values are read from its TRELLANE_GUID lines (platform/*.h). The kit's are read
from the image build's object that defines them (kit_guids.cpp.obj: one section per GUID, as
the kit's headers and our STATIC_ definitions lay them out). A GUID that both name must have
the same 16 bytes, so that an id the tests exercise is the id the real system passes.

Usage: check_guids.py PLATFORM_DIR KIT_GUIDS_OBJECT [OBJDUMP]
"""
import glob
import re
import struct
import subprocess
import sys

# A definition (not the macro's own #define line): the name, then ten numbers.
GUID_LINE = re.compile(r"^TRELLANE_GUID\(\s*(\w+)\s*,([^;]*)\)\s*;", re.S | re.M)


def stand_in_guids(platform_dir):
    guids = {}
    for path in sorted(glob.glob(platform_dir + "/*.h")):
        with open(path) as f:
            text = f.read()
        for name, args in GUID_LINE.findall(text):
            values = [int(v.strip(), 0) for v in args.split(",")]
            if len(values) != 11:
                raise ValueError("%s: %s has %d fields" % (path, name, len(values)))
            guids[name] = struct.pack("<IHH8B", *values)
    return guids


def kit_guids(obj, objdump):
    """Every external data symbol of the object -> the 16 bytes at its address."""
    def run(*args):
        return subprocess.run([objdump, *args, obj], check=True, capture_output=True, text=True).stdout

    names = {}  # 1-based section number -> section name
    for line in run("-h").splitlines():
        m = re.match(r"\s*(\d+) (\S+)\s+[0-9a-f]{8} ", line)
        if m:
            names[int(m.group(1)) + 1] = m.group(2)
    contents = {}
    section = None
    for line in run("-s").splitlines():
        m = re.match(r"Contents of section (\S+):", line)
        if m:
            section = m.group(1)
            contents[section] = bytearray()
            continue
        m = re.match(r" [0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})", line + " ")
        if m and section:
            contents[section] += bytes.fromhex(m.group(1).replace(" ", ""))
    guids = {}
    for line in run("-t").splitlines():
        # [n](sec  S)(fl 0x00)(ty  0)(scl   2) (nx 0) 0xVALUE _name   (storage class 2: external)
        m = re.match(r"\[\s*\d+\]\(sec\s+(\d+)\).*\(scl\s+2\) \(nx \d+\) 0x([0-9a-f]+) _(\w+)$", line)
        if not m:
            continue
        section = names.get(int(m.group(1)))
        if section is None or section not in contents:
            continue
        at = int(m.group(2), 16)
        raw = bytes(contents[section][at:at + 16])
        if len(raw) == 16:
            guids[m.group(3)] = raw
    return guids


def text(raw):
    d1, d2, d3 = struct.unpack_from("<IHH", raw)
    tail = raw[8:].hex().upper()
    return "{%08X-%04X-%04X-%s-%s}" % (d1, d2, d3, tail[:4], tail[4:])


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    objdump = argv[2] if len(argv) == 3 else "i686-w64-mingw32-objdump"
    ours = stand_in_guids(argv[0])
    kit = kit_guids(argv[1], objdump)
    shared = sorted(set(ours) & set(kit))
    differ = [n for n in shared if ours[n] != kit[n]]
    for name in differ:
        print("FAIL %s: stand-in %s, kit %s" % (name, text(ours[name]), text(kit[name])))
    if not shared:
        print("check_guids: no GUID in common (wrong object?)", file=sys.stderr)
        return 2
    print("check_guids: %d GUIDs compared, %d differ" % (len(shared), len(differ)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

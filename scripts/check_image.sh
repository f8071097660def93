#!/usr/bin/env bash
# Checks the kernel image trellane.sys of an image build (image/CMakeLists.txt) and sets its
# checksum:
#   - headers (scripts/check_image.py): PE32 for i386, native subsystem, WDM driver, base
#     relocations, only ntoskrnl.exe, hal.dll and portcls.sys imported, nothing exported, and
#     the checksum, computed and written before it is checked;
#   - the GUIDs the Linux stand-in defines have the kit's values (scripts/check_guids.py);
#   - no static constructors or destructors: nothing runs them in the kernel, so an object that
#     needs one would start as zero bytes. No linked input may bring a .ctors, .dtors,
#     .init_array or .fini_array entry (read from the link map), and no initialiser function
#     may be left in the image;
#   - the Windows command line trellane.exe beside it (scripts/check_tool.py): PE32 for i386,
#     console subsystem, importing from system DLLs only;
#   - no x87, MMX or SSE instruction outside the vector kernel files, as the host build's
#     check_no_vector.sh does for its objects: in the image, such an instruction may only sit in
#     a function that a kernel object defines for itself or in a listed kernel entry point. This
#     covers everything linked, the compiler's run-time helpers included.
# Usage: scripts/check_image.sh [image-build-dir]
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-image}
image="$build/trellane.sys"
map="$build/trellane.map"
tool="$build/trellane.exe"
objdump=i686-w64-mingw32-objdump
nm=i686-w64-mingw32-nm
kernel_objects=(sample_converter_sse41.cpp.obj mix_sse2.cpp.obj)
cxxfilt=i686-w64-mingw32-c++filt
kernel_entries=(MixSaturating16Sse2)

for f in "$image" "$map" "$tool" "$build/trellane.inf"; do
    [ -f "$f" ] || { echo "check_image: $f is missing (build the image first)" >&2; exit 2; }
done
status=0

echo "-- headers"
python3 "$scripts/check_image.py" --set-checksum "$image" || status=1

echo "-- the Windows command line"
python3 "$scripts/check_tool.py" "$tool" || status=1

echo "-- GUIDs of the stand-in against the kit's"
guids_obj=$(find "$build" -name kit_guids.cpp.obj -print -quit)
python3 "$scripts/check_guids.py" "$scripts/../platform" "$guids_obj" || status=1

echo "-- static constructors"
# An input section line of the map: " .ctors  0xADDRESS  0xSIZE  object".
ctors=$(awk '$1 ~ /^\.(ctors|dtors|init_array|fini_array)(\.|$)/ && NF >= 4 && $3 ~ /^0x/ && $3 !~ /^0x0+$/ { print $1, $4 }' "$map")
initialisers=$($nm "$image" | awk '$3 ~ /_GLOBAL__sub_[ID]_/ { print $3 }')
if [ -n "$ctors$initialisers" ]; then
    echo "FAIL static constructors or destructors in the image:"
    { echo "$ctors"; echo "$initialisers"; } | sed '/^$/d; s/^/    /'
    status=1
else
    echo "ok   none"
fi

echo "-- vector and x87 instructions"
allowed=$(mktemp)
trap 'rm -f "$allowed"' EXIT
>"$allowed"
for name in "${kernel_objects[@]}"; do
    obj=$(find "$build" -name "$name" -print -quit)
    [ -n "$obj" ] || { echo "check_image: $name is missing under $build" >&2; exit 2; }
    # Functions local to the kernel file (reached through the pointers its selection hands out).
    $nm "$obj" | awk '$2 == "t" { print $3 }' >>"$allowed"
    # The kernel file's entry points that the driver calls inside the save bracket.
    for symbol in $($nm "$obj" | awk '$2 == "T" { print $3 }'); do
        demangled=$(echo "$symbol" | $cxxfilt)
        if [[ " ${kernel_entries[*]} " == *" ${demangled%%(*} "* ]]; then echo "$symbol" >>"$allowed"; fi
    done
done
hits=$($objdump -d --no-show-raw-insn "$image" | awk -f "$scripts/vector_instructions.awk" |
       awk -F'\t' 'NR == FNR { ok[$1] = 1; next } !($1 in ok)' "$allowed" - || true)
if [ -n "$hits" ]; then
    echo "FAIL vector or x87 instructions outside the kernel files' own functions:"
    echo "$hits" | head -n 10 | sed 's/^/    /'
    echo "    ($(echo "$hits" | wc -l) in all)"
    status=1
else
    kernels=$($objdump -d --no-show-raw-insn "$image" | awk -f "$scripts/vector_instructions.awk" | cut -f1 | sort -u | wc -l)
    echo "ok   only in the kernel files' own functions ($kernels functions)"
fi

if [ "$status" -eq 0 ]; then
    echo "check_image: $image passed"
fi
exit $status

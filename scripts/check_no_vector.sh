#!/usr/bin/env bash
# Fails when driver code outside the vector kernel files uses an x87, MMX or SSE/AVX register.
#
# The kernel does not save those registers for a driver; only code inside a
# KeSaveFloatingPointState bracket may touch them, and the cable pass also runs without the
# bracket when the save fails. So every object of the driver libraries is disassembled and:
#   - an object other than a vector kernel file may contain no such instruction at all;
#   - in a vector kernel file, such instructions may appear only in functions local to the file
#     (reached through the pointers its selection hands out) and in the entry points listed
#     below, which the driver calls only inside the bracket. A weak (inline or template)
#     function with them is refused: the linker may pick that copy for a general-register
#     file's calls too. The selection routines, which run outside the bracket, must have none.
# Usage: scripts/check_no_vector.sh [build-dir]   (a g++ or clang build of the driver libraries)
set -euo pipefail
build=${1:-build}
libs=(support config control wave_format topology_line topology engine wave_miniport driver_records driver)
kernel_objects=(sample_converter_sse41.cpp.o mix_sse2.cpp.o)
kernel_entries=(MixSaturating16Sse2)

scripts=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "function<TAB>instruction" for every instruction of an object that uses the x87, MMX,
# SSE or AVX state: a vector or x87 register operand, or an x87/MMX/SSE-state mnemonic (x87
# memory forms name no register).
vector_instructions() {
    objdump -d --no-show-raw-insn "$1" | awk -f "$scripts/vector_instructions.awk"
}

status=0
found=0
for lib in "${libs[@]}"; do
    archive="$build/libtrellane_$lib.a"
    if [ ! -f "$archive" ]; then
        echo "check_no_vector: $archive is missing (build the driver libraries first)" >&2
        exit 2
    fi
    dir="$work/$lib"
    mkdir -p "$dir"
    abs=$(realpath "$archive")
    (cd "$dir" && ar x "$abs")
    for obj in "$dir"/*.o; do
        found=$((found + 1))
        name=$(basename "$obj")
        hits=$(vector_instructions "$obj")
        [ -z "$hits" ] && continue
        if [[ " ${kernel_objects[*]} " != *" $name "* ]]; then
            echo "FAIL $lib/$name: vector or x87 instructions in a general-register file:"
            echo "$hits" | head -n 10 | sed 's/^/    /'
            echo "    ($(echo "$hits" | wc -l) in all)"
            status=1
            continue
        fi
        # In a kernel file: look at the binding of each function that has such instructions.
        nm "$obj" >"$work/symbols"
        for fn in $(echo "$hits" | cut -f1 | sort -u); do
            binding=$(awk -v s="$fn" '$3 == s && !seen { print $2; seen = 1 }' "$work/symbols")
            demangled=$(echo "$fn" | c++filt)
            plain=${demangled%%(*}
            case "$binding" in
                t) ;;  # local to the kernel file
                T)
                    if [[ " ${kernel_entries[*]} " != *" $plain "* ]]; then
                        echo "FAIL $lib/$name: $demangled is not a kernel entry point but uses vector registers"
                        status=1
                    fi
                    ;;
                *)
                    echo "FAIL $lib/$name: $demangled (binding $binding) uses vector registers and may be"
                    echo "     linked in place of a general-register copy of the same inline function"
                    status=1
                    ;;
            esac
        done
    done
done
if [ "$found" -eq 0 ]; then
    echo "check_no_vector: no objects found under $build" >&2
    exit 2
fi
if [ "$status" -eq 0 ]; then
    echo "check_no_vector: $found driver objects, vector registers only in the kernel files' own functions"
fi
exit $status

// GetSystemRoutine: widen the name, then MmGetSystemRoutineAddress.
#include "support/system_routine.h"

#include "platform/kernel.h"
#include "platform/strings.h"
#include "support/pool.h"

PVOID GetSystemRoutine(PCSTR asciiName) {
    PAGED_CODE();
    SIZE_T length = 0;
    while (asciiName[length] != 0) ++length;
    // A counted string holds at most 0x7FFF characters; no exported name comes near that.
    if (length > 0x7FFE) return nullptr;
    // Exactly the name and its terminator; the bounded formatter cannot write past it.
    SIZE_T chars = length + 1;
    PWCHAR wide = static_cast<PWCHAR>(PoolAlloc(chars * sizeof(WCHAR), 0));
    if (wide == nullptr) return nullptr;
    PVOID routine = nullptr;
    if (_snwprintf(wide, chars, W16("%S"), asciiName) == (INT)length) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, wide);
        routine = MmGetSystemRoutineAddress(&name);
    }
    PoolFree(wide);
    return routine;
}

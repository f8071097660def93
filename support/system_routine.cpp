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
    // Exactly the name and its terminator. The name fills the count it is formatted into, which
    // the bounded formatter leaves unterminated, so the terminator is written here.
    PWCHAR wide = static_cast<PWCHAR>(PoolAlloc((length + 1) * sizeof(WCHAR), 0, PoolKind::RoutineName));
    if (wide == nullptr) return nullptr;
    PVOID routine = nullptr;
    wide[length] = 0;
    if (_snwprintf(wide, length, W16("%S"), asciiName) == (INT)length) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, wide);
        routine = MmGetSystemRoutineAddress(&name);
    }
    PoolFree(wide);
    return routine;
}

// LibraryStart / LibraryExit: the WDM version and vector feature probes and the "AtExit" list.
#include "support/library.h"

#include "platform/kernel.h"
#include "support/list.h"
#include "support/pool.h"
#include "support/processor_features.h"

ULONG osVersion = 0;

namespace {

struct ExitEntry : ListNode {
    LibraryExitRoutine routine;

    explicit ExitEntry(LibraryExitRoutine r) : routine(r) {}
};

// Touched only from driver load and unload, which the system serialises: no lock.
BOOLEAN started = FALSE;
List* exitList = nullptr;  // "AtExit"

// Newest first: a system answers TRUE for every WDM version up to its own, so the first
// answer is the system's.
struct Probe {
    UCHAR major;
    UCHAR minor;
    ULONG ntVersion;
};
constexpr Probe kProbes[] = {
    {6, 0x00, 0x0600},  // NT 6.0
    {1, 0x30, 0x0502},  // NT 5.2
    {1, 0x20, 0x0501},  // NT 5.1
    {1, 0x10, 0x0500},  // NT 5.0
};

VOID FreeExitList(BOOLEAN runRoutines) {
    if (exitList == nullptr) return;
    while (ListNode* node = exitList->popFront()) {
        ExitEntry* entry = static_cast<ExitEntry*>(node);
        if (runRoutines) entry->routine();
        PoolDelete(entry);
    }
    PoolDelete(exitList);
    exitList = nullptr;
}

}  // namespace

BOOLEAN LibraryStart() {
    if (started) return TRUE;
    ULONG found = 0;
    for (const Probe& probe : kProbes) {
        if (IoIsWdmVersionAvailable(probe.major, probe.minor)) {
            found = probe.ntVersion;
            break;
        }
    }
    if (found == 0) return FALSE;
    osVersion = found;
    // The vector kernels are chosen from this answer; probing here keeps the first tick free
    // of it.
    VectorFeatures();
    exitList = PoolNew<List>(PoolKind::ExitList);
    if (exitList == nullptr) return FALSE;
    started = TRUE;
    return TRUE;
}

VOID LibraryExit() { FreeExitList(TRUE); }

BOOLEAN LibraryAtExit(LibraryExitRoutine routine) {
    if (exitList == nullptr) return FALSE;
    ExitEntry* entry = PoolNew<ExitEntry>(PoolKind::ExitEntry, routine);
    if (entry == nullptr) return FALSE;
    exitList->append(entry);
    return TRUE;
}

VOID LibraryResetForImageLoad() {
    FreeExitList(FALSE);
    started = FALSE;
    osVersion = 0;
    VectorFeaturesResetForImageLoad();
}

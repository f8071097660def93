// Paged pool blocks in pages of their own, trimmed on every raise to dispatch level, and the
// fault handler that pages them back in below dispatch level and stops the test above it.
#include "platform/paged_pool.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/sim.h"
#include "platform/verifier.h"

namespace sim::detail {
namespace {

// One live paged block. The fault handler reads slots without a lock (it may interrupt a
// thread that holds one), so a slot is published by storing regionBegin last, with release
// order, and withdrawn by clearing regionBegin first; the other fields stay put while it is set.
struct Slot {
    std::atomic<uintptr_t> regionBegin;  // first byte of the mapping; 0 while the slot is free
    uintptr_t regionEnd;                 // one past the guard page
    uintptr_t pagesEnd;                  // one past the block's own pages (the guard page starts here)
    uintptr_t block;
    SIZE_T size;
    ULONG tag;
    const char* kind;
    ULONGLONG serial;
};

// Far more paged blocks than the driver ever has live at once; the handler scans only up to
// the highest slot ever used.
constexpr size_t kSlotCount = 4096;
Slot slots[kSlotCount];
std::atomic<size_t> slotsUsed{0};

// Serialises allocation, free and trim: a trim must never protect pages that a free has just
// unmapped (and someone else may already have mapped again).
std::mutex slotsLock;

// Set when a block became accessible (new, or paged back in) since the last trim.
std::atomic<bool> pagesResident{false};
std::atomic<ULONGLONG> pageIns{0};

struct sigaction previousAction;
std::once_flag handlerInstalled;

size_t PageBytes() {
    static const size_t bytes = (size_t)sysconf(_SC_PAGESIZE);
    return bytes;
}

void TagText(ULONG tag, char out[5]) {
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        out[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    out[4] = 0;
}

// The bug check of the target: the report goes straight to the standard error stream (the
// handler may have interrupted anything, so no lock and no allocation), then the process ends.
[[noreturn]] void StopTheTest(const Slot& slot, uintptr_t address, const char* what, KIRQL irql) {
    char tag[5];
    TagText(slot.tag, tag);
    char text[400];
    int n = std::snprintf(text, sizeof text,
                          "VERIFIER FAILURE: paged pool block %p (tag '%s', kind %s, %zu bytes, allocation #%llu) %s "
                          "at address %p at IRQL %u\n",
                          (void*)slot.block, tag, slot.kind ? slot.kind : "unnamed", slot.size,
                          (unsigned long long)slot.serial, what, (void*)address, (unsigned)irql);
    if (n > 0) {
        size_t length = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
        ssize_t ignored = write(STDERR_FILENO, text, length);
        (void)ignored;
    }
    std::abort();
}

// A fault that is not ours goes to whoever handled the signal before us: the sanitizers' own
// reporter, or the default action (the fault repeats once we return and ends the process).
void PassOn(int signal, siginfo_t* info, void* context) {
    if (previousAction.sa_flags & SA_SIGINFO) {
        if (previousAction.sa_sigaction != nullptr) {
            previousAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    size_t used = slotsUsed.load(std::memory_order_acquire);
    for (size_t i = 0; i < used; ++i) {
        const Slot& slot = slots[i];
        uintptr_t begin = slot.regionBegin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= slot.regionEnd) continue;
        KIRQL irql = IrqlForFaultHandler();
        if (address >= slot.pagesEnd) StopTheTest(slot, address, "overrun: touched past its end", irql);
        if (irql >= DISPATCH_LEVEL) StopTheTest(slot, address, "touched while paged out: pageable memory", irql);
        // Demand paging: below dispatch level the touch brings the pages back and goes on.
        mprotect(reinterpret_cast<void*>(begin), slot.pagesEnd - begin, PROT_READ | PROT_WRITE);
        pagesResident.store(true, std::memory_order_release);
        pageIns.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    PassOn(signal, info, context);
}

// Installed on first use, after the sanitizers have installed theirs, so that we can pass on
// what is not ours.
void InstallHandler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousAction);
}

}  // namespace

PVOID AllocatePagedBlock(SIZE_T size, ULONG tag, const char* kind, ULONGLONG serial) {
    std::call_once(handlerInstalled, InstallHandler);
    const size_t page = PageBytes();
    // The block ends at its last page, rounded to the 16 bytes a pool block is aligned to, so
    // that an overrun beyond that reaches the guard page.
    size_t rounded = size == 0 ? 16 : (size + 15) / 16 * 16;
    size_t pagesBytes = (rounded + page - 1) / page * page;
    void* mapped = mmap(nullptr, pagesBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    uintptr_t region = reinterpret_cast<uintptr_t>(mapped);
    mprotect(reinterpret_cast<void*>(region + pagesBytes), page, PROT_NONE);
    uintptr_t block = region + pagesBytes - rounded;
    // Fresh pool is not zeroed; done before the block is published, so no trim can catch it.
    std::memset(reinterpret_cast<void*>(region), 0xCD, pagesBytes);

    bool placed = false;
    {
        std::lock_guard<std::mutex> guard(slotsLock);
        for (size_t i = 0; i < kSlotCount; ++i) {
            Slot& slot = slots[i];
            if (slot.regionBegin.load(std::memory_order_relaxed) != 0) continue;
            slot.regionEnd = region + pagesBytes + page;
            slot.pagesEnd = region + pagesBytes;
            slot.block = block;
            slot.size = size;
            slot.tag = tag;
            slot.kind = kind;
            slot.serial = serial;
            slot.regionBegin.store(region, std::memory_order_release);
            if (i + 1 > slotsUsed.load(std::memory_order_relaxed)) slotsUsed.store(i + 1, std::memory_order_release);
            placed = true;
            break;
        }
    }
    if (!placed) {
        munmap(mapped, pagesBytes + page);
        VerifierFailure("more than %zu paged pool blocks live at once", kSlotCount);
        return nullptr;
    }
    pagesResident.store(true, std::memory_order_release);
    return reinterpret_cast<PVOID>(block);
}

void FreePagedBlock(PVOID block) {
    uintptr_t begin = 0, end = 0;
    {
        std::lock_guard<std::mutex> guard(slotsLock);
        size_t used = slotsUsed.load(std::memory_order_relaxed);
        for (size_t i = 0; i < used; ++i) {
            Slot& slot = slots[i];
            uintptr_t region = slot.regionBegin.load(std::memory_order_relaxed);
            if (region == 0 || slot.block != reinterpret_cast<uintptr_t>(block)) continue;
            slot.regionBegin.store(0, std::memory_order_release);
            begin = region;
            end = slot.regionEnd;
            break;
        }
        if (begin != 0) munmap(reinterpret_cast<void*>(begin), end - begin);
    }
    if (begin == 0) VerifierFailure("paged pool block %p has no pages of its own", block);
}

void TrimPagedPool() {
    // A plain read first: the tick raises to dispatch level all the time, and mostly there is
    // nothing to trim (always, with the light pool of the benchmarks).
    if (!pagesResident.load(std::memory_order_acquire)) return;
    if (!pagesResident.exchange(false, std::memory_order_acq_rel)) return;
    std::lock_guard<std::mutex> guard(slotsLock);
    size_t used = slotsUsed.load(std::memory_order_relaxed);
    for (size_t i = 0; i < used; ++i) {
        const Slot& slot = slots[i];
        uintptr_t region = slot.regionBegin.load(std::memory_order_relaxed);
        if (region != 0) mprotect(reinterpret_cast<void*>(region), slot.pagesEnd - region, PROT_NONE);
    }
}

}  // namespace sim::detail

namespace sim {

ULONGLONG PagedPoolPageIns() { return detail::pageIns.load(); }

}  // namespace sim

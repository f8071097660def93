// Pool allocation with per-tag and per-kind accounting, leak reports, misuse detection and
// fault injection; paged blocks live in pages of their own (platform/paged_pool.cpp).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/allocation_kind.h"
#include "platform/kernel.h"
#include "platform/paged_pool.h"
#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "platform/verifier.h"

namespace {

struct Block {
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    ULONGLONG serial;
    const char* kind;  // what the support library said the block is for; null when unnamed
};

struct PoolState {
    std::mutex lock;
    std::unordered_map<void*, Block> live;
    std::unordered_set<void*> freed;  // freed addresses not yet handed out again
    ULONGLONG serial = 0;
    ULONGLONG attempts = 0;
    ULONGLONG injected = 0;
    ULONG failCountdown = 0;
    bool failAll = false;
    std::unordered_set<ULONG> failTags;
    std::set<std::string> failKinds;
    std::map<std::string, ULONG> kindCountdowns;  // kind -> allocations of it left until the failing one
    std::map<std::string, ULONGLONG> kindAttempts;
};

// Set by PlatformNoteAllocationKind, taken by the thread's next allocation.
thread_local const char* notedKind = nullptr;

// Patterns, the freed-range check and the bookkeeping behind leak reports and double-free
// detection cost more than the driver's own work on the tick path; benchmarks switch to the
// light pool to measure the driver rather than the verifier. A light block carries a small
// header with a magic value instead of an entry in the table of live blocks.
std::atomic<bool> verifying{true};
bool Verifying() { return verifying.load(std::memory_order_relaxed); }

struct LightHeader {
    ULONGLONG magic;
    ULONG tag;
    ULONG type;  // POOL_TYPE
};
constexpr ULONGLONG kLightMagic = 0x4C69676874506F6FULL;
std::atomic<ULONGLONG> lightLive{0};

PVOID LightAllocate(SIZE_T numberOfBytes, ULONG tag, POOL_TYPE type) {
    auto* header = static_cast<LightHeader*>(std::malloc(sizeof(LightHeader) + numberOfBytes));
    if (!header) return nullptr;
    *header = LightHeader{kLightMagic, tag, (ULONG)type};
    lightLive.fetch_add(1, std::memory_order_relaxed);
    return header + 1;
}

void LightFree(PVOID block, KIRQL irql) {
    LightHeader* header = static_cast<LightHeader*>(block) - 1;
    if (header->magic != kLightMagic) {
        sim::VerifierFailure("freeing %p, which is not a light pool block (or was freed before)", block);
        return;
    }
    if (header->type == PagedPool && irql > APC_LEVEL)
        sim::VerifierFailure("paged pool block %p freed at IRQL %u", block, irql);
    header->magic = 0;
    lightLive.fetch_sub(1, std::memory_order_relaxed);
    std::free(header);
}

PoolState& Pool() {
    static PoolState* state = new PoolState;  // never destroyed: blocks may be freed at exit
    return *state;
}

std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return s;
}

std::string KindText(const char* kind) { return kind ? kind : "unnamed"; }

// Under the pool lock: whether fault injection refuses this allocation.
bool Refuse(PoolState& pool, ULONG tag, const char* kind) {
    bool fail = pool.failAll || pool.failTags.count(tag) != 0;
    if (pool.failCountdown != 0 && --pool.failCountdown == 0) fail = true;
    if (kind != nullptr) {
        ++pool.kindAttempts[kind];
        if (pool.failKinds.count(kind) != 0) fail = true;
        auto countdown = pool.kindCountdowns.find(kind);
        if (countdown != pool.kindCountdowns.end() && --countdown->second == 0) {
            pool.kindCountdowns.erase(countdown);
            fail = true;
        }
    }
    return fail;
}

}  // namespace

void PlatformNoteAllocationKind(const char* kind) { notedKind = kind; }

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
    const char* kind = notedKind;
    notedKind = nullptr;
    KIRQL irql = KeGetCurrentIrql();
    if (numberOfBytes == 0)
        sim::VerifierFailure("zero-byte pool allocation (tag '%s', kind %s)", TagText(tag).c_str(),
                             KindText(kind).c_str());
    if (poolType == PagedPool && irql > APC_LEVEL) sim::VerifierFailure("paged pool allocated at IRQL %u", irql);
    if (irql > DISPATCH_LEVEL) sim::VerifierFailure("pool allocated at IRQL %u", irql);
    if (tag == 0) sim::VerifierFailure("pool allocated with tag 0");
    if (!Verifying()) return LightAllocate(numberOfBytes, tag, poolType);
    PoolState& pool = Pool();
    ULONGLONG serial;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        ++pool.attempts;
        if (Refuse(pool, tag, kind)) {
            ++pool.injected;
            return nullptr;
        }
        serial = pool.serial++;
    }
    // A zero-byte request (reported above) still gets a distinct block so that frees pair up.
    // Fresh pool is not zeroed; a recognisable pattern makes reads of unset fields visible.
    void* p;
    if (poolType == PagedPool) {
        p = sim::detail::AllocatePagedBlock(numberOfBytes, tag, kind, serial);
    } else {
        p = std::malloc(numberOfBytes ? numberOfBytes : 1);
        if (p) std::memset(p, 0xCD, numberOfBytes);
    }
    if (!p) return nullptr;
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.freed.erase(p);
    pool.live[p] = Block{numberOfBytes, tag, poolType, serial, kind};
    return p;
}

VOID ExFreePoolWithTag(PVOID block, ULONG tag) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL) sim::VerifierFailure("pool freed at IRQL %u", irql);
    if (block == nullptr) {
        sim::VerifierFailure("ExFreePool of a null pointer");
        return;
    }
    if (!Verifying()) return LightFree(block, irql);
    PoolState& pool = Pool();
    std::unique_lock<std::mutex> guard(pool.lock);
    auto it = pool.live.find(block);
    if (it == pool.live.end()) {
        bool twice = pool.freed.count(block) != 0;
        guard.unlock();
        sim::VerifierFailure(twice ? "pool block %p freed twice" : "freeing %p, which is not a pool block", block);
        return;
    }
    if (tag != 0 && it->second.tag != tag) {
        ULONG had = it->second.tag;
        guard.unlock();
        sim::VerifierFailure("pool block %p freed with tag %08x, allocated with %08x", block, tag, had);
        return;
    }
    Block freed = it->second;
    pool.live.erase(it);
    pool.freed.insert(block);
    guard.unlock();
    if (freed.type == PagedPool && irql > APC_LEVEL)
        sim::VerifierFailure("paged pool block %p (tag '%s', kind %s) freed at IRQL %u", block,
                             TagText(freed.tag).c_str(), KindText(freed.kind).c_str(), irql);
    sim::detail::CheckFreedRange(block, freed.size);
    if (freed.type == PagedPool) {
        // Unmapped rather than filled: the bytes may be paged out, and any later touch faults.
        sim::detail::FreePagedBlock(block);
        return;
    }
    std::memset(block, 0xDD, freed.size);
    std::free(block);
}

VOID ExFreePool(PVOID block) { ExFreePoolWithTag(block, 0); }

namespace sim {

ULONGLONG PoolSerial() {
    std::lock_guard<std::mutex> guard(Pool().lock);
    return Pool().serial;
}

ULONG PoolLiveBlocks() {
    std::lock_guard<std::mutex> guard(Pool().lock);
    return (ULONG)Pool().live.size();
}

ULONG PoolLiveBlocksSince(ULONGLONG mark) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    ULONG n = 0;
    for (auto& [p, b] : Pool().live) n += b.serial >= mark;
    return n;
}

SIZE_T PoolLiveBytes() {
    std::lock_guard<std::mutex> guard(Pool().lock);
    SIZE_T n = 0;
    for (auto& [p, b] : Pool().live) n += b.size;
    return n;
}

ULONG PoolLiveBlocksForTag(ULONG tag) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    ULONG n = 0;
    for (auto& [p, b] : Pool().live) n += b.tag == tag;
    return n;
}

SIZE_T PoolLiveBytesForTag(ULONG tag) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    SIZE_T n = 0;
    for (auto& [p, b] : Pool().live)
        if (b.tag == tag) n += b.size;
    return n;
}

std::string PoolLeakReport(ULONGLONG mark) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    std::map<ULONGLONG, Block> ordered;
    for (auto& [p, b] : Pool().live)
        if (b.serial >= mark) ordered[b.serial] = b;
    std::string report;
    for (auto& [serial, b] : ordered) {
        report += "  leaked: tag '" + TagText(b.tag) + "' " + std::to_string(b.size) + " bytes " +
                  (b.type == PagedPool ? "paged" : "nonpaged") + ", allocation #" + std::to_string(serial) +
                  (b.kind ? std::string(", kind ") + b.kind : std::string()) + "\n";
    }
    return report;
}

void SetPoolVerification(bool on) {
    // Blocks of one kind must be freed as that kind: switch only while no block is live.
    if (PoolLiveBlocks() != 0 || lightLive.load() != 0)
        VerifierFailure("pool verification switched while blocks are live");
    verifying.store(on);
}

void FailNthAllocation(ULONG n) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    Pool().failCountdown = n;
}

void FailAllAllocations(bool on) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    Pool().failAll = on;
}

void FailTag(ULONG tag, bool on) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    if (on) Pool().failTags.insert(tag);
    else Pool().failTags.erase(tag);
}

void FailKind(const char* kind, bool on) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    if (on) Pool().failKinds.insert(kind);
    else Pool().failKinds.erase(kind);
}

void FailNthOfKind(const char* kind, ULONG n) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    if (n == 0) Pool().kindCountdowns.erase(kind);
    else Pool().kindCountdowns[kind] = n;
}

ULONGLONG PoolAttemptsOfKind(const char* kind) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    auto it = Pool().kindAttempts.find(kind);
    return it == Pool().kindAttempts.end() ? 0 : it->second;
}

ULONG PoolLiveBlocksOfKind(const char* kind) {
    std::lock_guard<std::mutex> guard(Pool().lock);
    ULONG n = 0;
    for (auto& [p, b] : Pool().live) n += b.kind != nullptr && std::strcmp(b.kind, kind) == 0;
    return n;
}

void ResetFaults() {
    std::lock_guard<std::mutex> guard(Pool().lock);
    Pool().failCountdown = 0;
    Pool().failAll = false;
    Pool().failTags.clear();
    Pool().failKinds.clear();
    Pool().kindCountdowns.clear();
}

ULONGLONG PoolAttempts() {
    std::lock_guard<std::mutex> guard(Pool().lock);
    return Pool().attempts;
}

ULONGLONG PoolInjectedFailures() {
    std::lock_guard<std::mutex> guard(Pool().lock);
    return Pool().injected;
}

}  // namespace sim

// Pool allocation with per-tag accounting, leak reports, misuse detection and fault injection.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel.h"
#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "platform/verifier.h"

namespace {

struct Block {
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    ULONGLONG serial;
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
};

// Patterns, the freed-range check and the bookkeeping behind leak reports and double-free
// detection cost more than the driver's own work on the tick path; benchmarks switch to the
// light pool to measure the driver rather than the verifier. A light block carries a small
// header with a magic value instead of an entry in the table of live blocks.
std::atomic<bool> verifying{true};
bool Verifying() { return verifying.load(std::memory_order_relaxed); }

struct LightHeader {
    ULONGLONG magic;
    ULONG tag;
    ULONG reserved;
};
constexpr ULONGLONG kLightMagic = 0x4C69676874506F6FULL;
std::atomic<ULONGLONG> lightLive{0};

PVOID LightAllocate(SIZE_T numberOfBytes, ULONG tag) {
    auto* header = static_cast<LightHeader*>(std::malloc(sizeof(LightHeader) + numberOfBytes));
    if (!header) return nullptr;
    *header = LightHeader{kLightMagic, tag, 0};
    lightLive.fetch_add(1, std::memory_order_relaxed);
    return header + 1;
}

void LightFree(PVOID block) {
    LightHeader* header = static_cast<LightHeader*>(block) - 1;
    if (header->magic != kLightMagic) {
        sim::VerifierFailure("freeing %p, which is not a light pool block (or was freed before)", block);
        return;
    }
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

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
    KIRQL irql = KeGetCurrentIrql();
    if (poolType == PagedPool && irql > APC_LEVEL) sim::VerifierFailure("paged pool allocated at IRQL %u", irql);
    if (irql > DISPATCH_LEVEL) sim::VerifierFailure("pool allocated at IRQL %u", irql);
    if (tag == 0) sim::VerifierFailure("pool allocated with tag 0");
    if (!Verifying()) return LightAllocate(numberOfBytes, tag);
    PoolState& pool = Pool();
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        ++pool.attempts;
        bool fail = pool.failAll || pool.failTags.count(tag) != 0;
        if (pool.failCountdown != 0 && --pool.failCountdown == 0) fail = true;
        if (fail) {
            ++pool.injected;
            return nullptr;
        }
    }
    // Zero-byte requests still get a distinct block so that frees pair up.
    void* p = std::malloc(numberOfBytes ? numberOfBytes : 1);
    if (!p) return nullptr;
    // Fresh pool is not zeroed; a recognisable pattern makes reads of unset fields visible.
    std::memset(p, 0xCD, numberOfBytes);
    std::lock_guard<std::mutex> guard(pool.lock);
    pool.freed.erase(p);
    pool.live[p] = Block{numberOfBytes, tag, poolType, pool.serial++};
    return p;
}

VOID ExFreePoolWithTag(PVOID block, ULONG tag) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) sim::VerifierFailure("pool freed at IRQL %u", KeGetCurrentIrql());
    if (block == nullptr) {
        sim::VerifierFailure("ExFreePool of a null pointer");
        return;
    }
    if (!Verifying()) return LightFree(block);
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
    SIZE_T size = it->second.size;
    pool.live.erase(it);
    pool.freed.insert(block);
    guard.unlock();
    sim::detail::CheckFreedRange(block, size);
    std::memset(block, 0xDD, size);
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
                  (b.type == PagedPool ? "paged" : "nonpaged") + ", allocation #" + std::to_string(serial) + "\n";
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

void ResetFaults() {
    std::lock_guard<std::mutex> guard(Pool().lock);
    Pool().failCountdown = 0;
    Pool().failAll = false;
    Pool().failTags.clear();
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

// Processor identification of the stand-in: the host's own cpuid, less the features a test hid,
// and ExIsProcessorFeaturePresent answering as the simulated system would.
#include <atomic>

#include "platform/kernel.h"
#include "platform/sim.h"

namespace {

// One bit of cpuid leaf 1 per vector set the driver may ask about.
struct FeatureBit {
    ULONG feature;       // PF_* number
    int registerIndex;   // 2 = ECX, 3 = EDX
    int bit;
    ULONG firstSystem;   // oldest NT version whose ExIsProcessorFeaturePresent knows the number
};
constexpr ULONG kNoSupportedSystem = 0xFFFF;
constexpr FeatureBit kFeatureBits[] = {
    {PF_MMX_INSTRUCTIONS_AVAILABLE, 3, 23, 0x0500},
    {PF_XMMI_INSTRUCTIONS_AVAILABLE, 3, 25, 0x0500},
    {PF_XMMI64_INSTRUCTIONS_AVAILABLE, 3, 26, 0x0501},
    {PF_SSE3_INSTRUCTIONS_AVAILABLE, 2, 0, 0x0600},
    {PF_SSE4_1_INSTRUCTIONS_AVAILABLE, 2, 19, kNoSupportedSystem},
};

// Bit i set: kFeatureBits[i] is hidden.
std::atomic<ULONG> hiddenFeatures{0};

const FeatureBit* Find(ULONG feature) {
    for (const FeatureBit& f : kFeatureBits)
        if (f.feature == feature) return &f;
    return nullptr;
}

void HostCpuid(int cpuInfo[4], int function) {
    unsigned a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(function), "c"(0));
    cpuInfo[0] = (int)a;
    cpuInfo[1] = (int)b;
    cpuInfo[2] = (int)c;
    cpuInfo[3] = (int)d;
}

}  // namespace

VOID __cpuid(int cpuInfo[4], int function) {
    HostCpuid(cpuInfo, function);
    if (function != 1) return;
    ULONG hidden = hiddenFeatures.load();
    for (ULONG i = 0; i < sizeof kFeatureBits / sizeof kFeatureBits[0]; ++i)
        if (hidden & (1u << i)) cpuInfo[kFeatureBits[i].registerIndex] &= ~(1 << kFeatureBits[i].bit);
}

BOOLEAN ExIsProcessorFeaturePresent(ULONG processorFeature) {
    const FeatureBit* f = Find(processorFeature);
    if (f == nullptr || sim::SystemVersion() < f->firstSystem) return FALSE;
    int info[4];
    __cpuid(info, 0);
    if (info[0] < 1) return FALSE;
    __cpuid(info, 1);
    return (info[f->registerIndex] >> f->bit) & 1 ? TRUE : FALSE;
}

namespace sim {

void HideProcessorFeature(ULONG processorFeature, bool hidden) {
    const FeatureBit* f = Find(processorFeature);
    if (f == nullptr) return;
    ULONG bit = 1u << (ULONG)(f - kFeatureBits);
    if (hidden) hiddenFeatures.fetch_or(bit);
    else hiddenFeatures.fetch_and(~bit);
}

void ShowAllProcessorFeatures() { hiddenFeatures.store(0); }

}  // namespace sim

// VectorFeatures: the vector instruction sets the driver's kernels may use, probed once per image.
#include "support/processor_features.h"

#include "platform/kernel.h"

namespace {

// kProbed plus the kVector* bits, or 0 before the first probe. Two processors that probe at
// the same time write the same answer, so an untorn write without a lock is enough.
constexpr LONG kProbed = 0x40000000;
LONG volatile vectorFeatures = 0;

constexpr int kCpuidEcxSse41 = 1 << 19;

LONG Probe() {
    LONG features = kProbed;
    // SSE2 is asked of the system, not the processor: it answers TRUE only when it also saves
    // the XMM registers with a thread's floating-point state, which the save bracket relies on.
    if (!ExIsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE)) return features;
    features |= kVectorSse2;
    // The systems this driver runs on predate the SSE4.1 feature number, so the processor is
    // asked. SSE4.1 works on the same XMM registers, which the system saves since SSE2 is on.
    int info[4];
    __cpuid(info, 0);
    if (info[0] >= 1) {
        __cpuid(info, 1);
        if (info[2] & kCpuidEcxSse41) features |= kVectorSse41;
    }
    return features;
}

}  // namespace

ULONG VectorFeatures() {
    LONG features = ReadNoFence(&vectorFeatures);
    if (features == 0) {
        features = Probe();
        WriteNoFence(&vectorFeatures, features);
    }
    return (ULONG)(features & ~kProbed);
}

VOID VectorFeaturesResetForImageLoad() { WriteNoFence(&vectorFeatures, 0); }

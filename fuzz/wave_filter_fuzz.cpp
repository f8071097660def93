// Fuzz target: arbitrary property requests (verbs, sets, ids, nodes, instances, value sizes) to a
// cable's wave filter and its pins through the port, and arbitrary client data ranges to the
// miniport's format proposal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/sim.h"
#include "tests/support/wave_rig.h"

using namespace testsupport;

namespace {

// One cable's wave filter with a render pin (attached, so a rate set reaches its converter) and
// a capture pin open, made once: the requests change only controls, never what a later request
// may reach. Never torn down: the process ends with it.
struct Target {
    Target() : rig(new WaveRig()) {
        render = rig->Open(kWavePinRender, DataFormat(48000, 16, 2, true));
        capture = rig->Open(kWavePinCapture, DataFormat(44100, 24, 2, false, true));
        if (render == nullptr || capture == nullptr) std::abort();
        if (!NT_SUCCESS(rig->StepTo(render, KSSTATE_PAUSE))) std::abort();
    }
    WaveRig* rig;
    WavePinHandle* render;
    WavePinHandle* capture;
};

// The sets the filter's tables and the port know, and one nobody knows.
const GUID* const kSets[] = {&KSPROPSETID_Audio, &KSPROPSETID_Pin, &KSPROPSETID_Topology, &KSPROPTYPESETID_General};

using Cursor = FuzzInput;

// Input: target (filter, render pin, capture pin), set selector, id, flags, node id, value size,
// the value's bytes (as many as the input still has, the rest zero), then the instance. The flags
// are the caller's verbatim; TOPOLOGY in them makes a node request.
void PropertyRequest(Target& t, Cursor& in) {
    uint8_t to = in.Byte() % 3;
    const GUID& set = *kSets[in.Byte() % (sizeof kSets / sizeof kSets[0])];
    ULONG id = in.Byte();
    ULONG flags = in.Word();
    ULONG node = in.Word();
    ULONG valueSize = in.Byte();
    // Exactly the caller's size, so AddressSanitizer sees any write past it.
    std::vector<UCHAR> value(valueSize);
    for (ULONG i = 0; i < valueSize && in.size != 0; ++i) value[i] = in.Byte();

    KSPROPERTY header;
    std::memset(&header, 0, sizeof header);
    header.Set = set;
    header.Id = id;
    header.Flags = flags;
    std::vector<UCHAR> request(sizeof header);
    std::memcpy(request.data(), &header, sizeof header);
    if (flags & KSPROPERTY_TYPE_TOPOLOGY) {
        const ULONG nodeWords[2] = {node, 0};
        const UCHAR* p = reinterpret_cast<const UCHAR*>(nodeWords);
        request.insert(request.end(), p, p + sizeof nodeWords);
    }
    request.insert(request.end(), in.data, in.data + in.size);

    PVOID v = valueSize ? value.data() : nullptr;
    if (to == 0) t.rig->filter->Property(request.data(), (ULONG)request.size(), v, valueSize);
    else (to == 1 ? t.render : t.capture)->pin->Property(request.data(), (ULONG)request.size(), v, valueSize);
}

// Input: output buffer length (2 bytes), then the client range. The range sits in a block of
// exactly its stated size (clamped to what the input holds), as the port passes it.
void Intersection(Target& t, Cursor& in) {
    ULONG outputLength = in.Byte() | (ULONG)in.Byte() << 8;
    if (in.size < sizeof(ULONG)) return;
    ULONG claimed;
    std::memcpy(&claimed, in.data, sizeof claimed);
    if (claimed > in.size || claimed < sizeof(ULONG)) claimed = (ULONG)in.size;
    void* range = std::malloc(claimed);
    if (range == nullptr) return;
    std::memcpy(range, in.data, claimed);
    std::memcpy(range, &claimed, sizeof claimed);
    std::vector<UCHAR> out(outputLength);
    ULONG resultLength = 0;
    NTSTATUS status = t.rig->wave->DataRangeIntersection(kWavePinRender, static_cast<PKSDATARANGE>(range), nullptr,
                                                         outputLength, outputLength ? out.data() : nullptr,
                                                         &resultLength);
    std::free(range);
    if (status == STATUS_SUCCESS) {
        // A proposal always opens a pin.
        std::vector<UCHAR> format(out.begin(), out.begin() + resultLength);
        WavePinHandle* pin = t.rig->Open(kWavePinCapture, format, &status);
        if (pin == nullptr) std::abort();
        t.rig->Close(pin);
    } else if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL && status != STATUS_NO_MATCH) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    Cursor in{data, size};
    if (in.Byte() % 2 == 0) PropertyRequest(target, in);
    else Intersection(target, in);
    // Every request comes back with the locks it took given back, at the IRQL it came in at.
    if (sim::HeldSpinLocks() != 0 || KeGetCurrentIrql() != PASSIVE_LEVEL || !sim::HeldMutexes().empty()) std::abort();
    return 0;
}

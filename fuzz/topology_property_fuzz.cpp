// Fuzz target: arbitrary property requests (verbs, sets, ids, nodes, instances, value sizes) to a cable's topology filter through the port.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "driver/adapter.h"
#include "driver/cable.h"
#include "platform/sim.h"
#include "platform/sim_port.h"
#include "support/pool.h"
#include "topology/topology_miniport.h"

namespace {

// One cable's topology (all three source lines), its port and an open filter, made once: the
// requests change only the lines' controls, never what a later request may reach.
struct Target {
    Target() {
        adapter = PoolNew<Adapter>(nullptr);
        cable = PoolNew<Cable>(0u, adapter);
        topology = PoolNew<TopologyMiniport>(cable, 0u, &cable->spinLock, &cable->mutex);
        cable->topology = topology;
        if (!NT_SUCCESS(PcNewPort(&port, CLSID_PortTopology))) std::abort();
        if (!NT_SUCCESS(port->Init(nullptr, nullptr, static_cast<IMiniportTopology*>(topology), nullptr, nullptr)))
            std::abort();
        if (!NT_SUCCESS(sim::OpenFilter(port, &filter))) std::abort();
    }
    Adapter* adapter;
    Cable* cable;
    TopologyMiniport* topology;
    PPORT port = nullptr;
    sim::Filter* filter = nullptr;
};

// The sets the filter's tables and the port know, and one nobody knows.
const GUID* const kSets[] = {&KSPROPSETID_Audio, &KSPROPSETID_Jack, &KSPROPSETID_Pin, &KSPROPSETID_Topology,
                             &KSPROPTYPESETID_General};

// Input: set selector, id, flags (4 bytes), node id (4 bytes), value size, then the instance.
// The flags are the caller's verbatim, so single verbs, several at once, none and unknown bits
// all arrive; TOPOLOGY in them makes a node request.
using Cursor = FuzzInput;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    Cursor in{data, size};
    const GUID& set = *kSets[in.Byte() % (sizeof kSets / sizeof kSets[0])];
    ULONG id = in.Byte();
    ULONG flags = in.Word();
    ULONG node = in.Word();
    ULONG valueSize = in.Byte();

    std::vector<UCHAR> request(sizeof(KSPROPERTY));
    KSPROPERTY header;
    std::memset(&header, 0, sizeof header);
    header.Set = set;
    header.Id = id;
    header.Flags = flags;
    std::memcpy(request.data(), &header, sizeof header);
    if (flags & KSPROPERTY_TYPE_TOPOLOGY) {
        const ULONG nodeWords[2] = {node, 0};
        const UCHAR* p = reinterpret_cast<const UCHAR*>(nodeWords);
        request.insert(request.end(), p, p + sizeof nodeWords);
    }
    request.insert(request.end(), in.data, in.data + in.size);

    // Exactly the caller's size, so AddressSanitizer sees any write past it.
    std::vector<UCHAR> value(valueSize);
    target.filter->Property(request.data(), (ULONG)request.size(), valueSize ? value.data() : nullptr, valueSize);

    // Every request comes back with the locks it took given back, at the IRQL it came in at.
    if (sim::HeldSpinLocks() != 0 || KeGetCurrentIrql() != PASSIVE_LEVEL || !sim::HeldMutexes().empty()) std::abort();
    return 0;
}

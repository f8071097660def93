// Fuzz target: arbitrary device-control requests (codes, input lengths and contents, output
// lengths) on a read-only or a read/write control handle of an adapter device with two cables.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "control/control_protocol.h"
#include "host/control_client.h"
#include "platform/sim.h"
#include "platform/sim_io.h"
#include "tests/support/control_rig.h"

using namespace testsupport;

namespace {

// The device, both handles and a stream on cable 1 (so that the in-use refusals are reachable
// beside the changes on cable 0), made once. Requests change settings and the registry, never
// what a later request may reach. Never torn down: the process ends with it.
struct Target {
    Target() : rig(new ControlRig()) {
        reader = host::ControlClient::Open(rig->physicalDevice, host::ControlAccess::Read).release();
        writer = host::ControlClient::Open(rig->physicalDevice, host::ControlAccess::ReadWrite).release();
        if (reader == nullptr || writer == nullptr) std::abort();
        if (rig->OpenStream(1, false, Pcm(192000, 16, 2)) == nullptr) std::abort();
    }
    ControlRig* rig;
    host::ControlClient* reader;
    host::ControlClient* writer;
};

const ULONG kCodes[] = {IOCTL_CABLE_GET_DRIVER_INFO,         IOCTL_CABLE_GET_CABLE_INFO,
                        IOCTL_CABLE_SET_CABLE_COUNT,         IOCTL_CABLE_SET_VOLUME_CONTROL,
                        IOCTL_CABLE_SET_MS_PER_INTERRUPT,    IOCTL_CABLE_SET_FORMAT_LIMITS,
                        IOCTL_CABLE_SET_FORMAT_LIMITING,     IOCTL_CABLE_SET_MAX_INSTANCES,
                        IOCTL_CABLE_SET_SOURCE_LINE_TYPES,   IOCTL_CABLE_SET_CONNECTED_SOURCE_LINES,
                        IOCTL_CABLE_SET_CLOCK_CORRECTION};
constexpr uint8_t kRawCode = 0xF0;

struct Cursor {
    const uint8_t* data;
    size_t size;
    uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t Word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= (uint32_t)Byte() << (8 * i);
        return w;
    }
};

}  // namespace

// Input: flags (bit 0: the read-only handle), a code selector (below 0xF0 one of the protocol's
// codes; from 0xF0 on a 4-byte code follows, made METHOD_BUFFERED as the I/O path requires),
// the output length, then the request's input bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target target;
    Cursor in{data, size};
    const bool readOnly = (in.Byte() & 1) != 0;
    const uint8_t selector = in.Byte();
    const ULONG code = selector < kRawCode ? kCodes[selector % (sizeof kCodes / sizeof kCodes[0])]
                                           : (in.Word() & ~(ULONG)3);
    const ULONG outputLength = in.Byte();
    const std::vector<UCHAR> input(in.data, in.data + in.size);

    host::ControlClient* client = readOnly ? target.reader : target.writer;
    // The system buffer is exactly max(input, output) bytes, so AddressSanitizer sees any
    // access past it; a reply longer than the output buffer is a verifier report.
    host::RawReply reply = client->Send(code, input, outputLength);
    sim::ClearCompletions();  // the stand-in's record of them would only grow

    // Only the two reading requests reply, and only in full.
    if (NT_SUCCESS(reply.status)) {
        const ULONG_PTR expected = code == IOCTL_CABLE_GET_DRIVER_INFO  ? sizeof(DriverInfoReply)
                                   : code == IOCTL_CABLE_GET_CABLE_INFO ? sizeof(CableInfoReply)
                                                                        : 0;
        if (reply.information != expected) std::abort();
        if (readOnly && code != IOCTL_CABLE_GET_DRIVER_INFO && code != IOCTL_CABLE_GET_CABLE_INFO) std::abort();
    } else if (reply.information != 0) {
        std::abort();
    }
    // Every request comes back with the locks it took given back, at the IRQL it came in at.
    if (sim::HeldSpinLocks() != 0 || KeGetCurrentIrql() != PASSIVE_LEVEL || !sim::HeldMutexes().empty()) std::abort();
    return 0;
}

// Fuzz target: arbitrary device-control requests (codes, input lengths and contents, output
// lengths) on a read-only or a read/write control handle of the booted driver with two cables.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "control/control_protocol.h"
#include "host/audio_client.h"
#include "host/control_client.h"
#include "host/machine.h"
#include "platform/sim.h"
#include "platform/sim_io.h"
#include "platform/sim_registry.h"
#include "wave/wave_miniport.h"

namespace {

// The machine, both handles and a render pin on cable 1 (so that the in-use refusals are
// reachable beside the changes on cable 0), made once. Requests change settings and the
// registry, never what a later request may reach. Unloaded when the process exits, as the
// leak check would otherwise find the port class library's objects with nothing pointing at
// them; an unload that leaves anything behind is a finding too.
struct Target {
    Target() {
        host::MachineOptions options;
        options.prepareRegistry = [] {
            sim::RegistrySetDword("\\Registry\\Machine\\Software\\Morvell\\Trellane\\4", "Number of cables", 2);
        };
        machine = new host::Machine(options);
        if (!NT_SUCCESS(machine->Boot())) std::abort();
        reader = host::ControlClient::Open(machine->Pdo(), host::ControlAccess::Read).release();
        writer = host::ControlClient::Open(machine->Pdo(), host::ControlAccess::ReadWrite).release();
        if (reader == nullptr || writer == nullptr) std::abort();
        audio = new host::AudioClient(machine->Top(), machine->Pdo());
        std::unique_ptr<host::AudioFilter> wave;
        std::unique_ptr<host::AudioPin> pin;
        if (!NT_SUCCESS(audio->OpenFilter(u"wave2", &wave))) std::abort();
        if (!NT_SUCCESS(wave->CreatePin(kWavePinRender, host::WaveFormat(192000, 16, 2), &pin))) std::abort();
        filter = wave.release();
        render = pin.release();
        std::atexit(Unload);
    }
    static void Unload();
    host::Machine* machine;
    host::ControlClient* reader;
    host::ControlClient* writer;
    host::AudioClient* audio;
    host::AudioFilter* filter;
    host::AudioPin* render;
};

Target* target;

void Target::Unload() {
    delete target->render;
    delete target->filter;
    delete target->audio;
    delete target->reader;
    delete target->writer;
    if (!target->machine->Unload().Clean()) std::abort();
    delete target->machine;
}

const ULONG kCodes[] = {IOCTL_CABLE_GET_DRIVER_INFO,         IOCTL_CABLE_GET_CABLE_INFO,
                        IOCTL_CABLE_SET_CABLE_COUNT,         IOCTL_CABLE_SET_VOLUME_CONTROL,
                        IOCTL_CABLE_SET_MS_PER_INTERRUPT,    IOCTL_CABLE_SET_FORMAT_LIMITS,
                        IOCTL_CABLE_SET_FORMAT_LIMITING,     IOCTL_CABLE_SET_MAX_INSTANCES,
                        IOCTL_CABLE_SET_SOURCE_LINE_TYPES,   IOCTL_CABLE_SET_CONNECTED_SOURCE_LINES,
                        IOCTL_CABLE_SET_CLOCK_CORRECTION};
constexpr uint8_t kRawCode = 0xF0;

using Cursor = FuzzInput;

}  // namespace

// The stand-in's pool remembers freed addresses until they are handed out again (that is how
// it tells a double free), so every request ends with more allocations than frees and libFuzzer
// would scan the whole heap for leaks after each input, a hundred times slower than the request.
// Its per-input scan is switched off unless the command line asks for it; the leak check at exit
// (after the machine's own unload report) still runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0) return 0;
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char noPerInputLeakScan[] = "-detect_leaks=0";
    args.push_back(noPerInputLeakScan);
    args.push_back(nullptr);
    *argc = (int)args.size() - 1;
    *argv = args.data();
    return 0;
}

// Input: flags (bit 0: the read-only handle), a code selector (below 0xF0 one of the protocol's
// codes; from 0xF0 on a 4-byte code follows, made METHOD_BUFFERED as the I/O path requires),
// the output length, then the request's input bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Target instance;
    target = &instance;
    Cursor in{data, size};
    const bool readOnly = (in.Byte() & 1) != 0;
    const uint8_t selector = in.Byte();
    const ULONG code = selector < kRawCode ? kCodes[selector % (sizeof kCodes / sizeof kCodes[0])]
                                           : (in.Word() & ~(ULONG)3);
    const ULONG outputLength = in.Byte();
    const std::vector<UCHAR> input(in.data, in.data + in.size);

    host::ControlClient* client = readOnly ? target->reader : target->writer;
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

// Fuzz target: boots the driver on a registry holding arbitrary values (any name of the
// driver's or another, any type, any length, in the product key, the Parameters key or a
// cable's subkey), then unloads it. Whatever the registry holds, the boot either succeeds with a
// cable count and cable parameters inside their ranges or fails cleanly, and the unload leaves
// no pool block, registry handle or enabled interface behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "config/parameters.h"
#include "driver/cable_lookup.h"
#include "driver/cable_params_apply.h"
#include "driver/device_state.h"
#include "host/machine.h"
#include "platform/registry.h"
#include "platform/sim_registry.h"

namespace {

const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";
const std::string kParameters = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Trellane\\Parameters";

// The names the driver reads, and one it does not.
const char* const kNames[] = {"Number of cables",
                              "Maximum instances",
                              "Milliseconds per interrupt",
                              "Minimum sampling rate",
                              "Maximum sampling rate",
                              "Minimum bits per sample",
                              "Maximum bits per sample",
                              "Minimum number of channels",
                              "Maximum number of channels",
                              "Stream format limiting",
                              "Volume control",
                              "Source line types mask",
                              "Connected source lines mask",
                              "Clock correction",
                              "Unknown value"};
// Where a value lands below either key: the key itself or a cable's subkey, including numbers
// no cable has.
const char* const kSubkeys[] = {"", "\\Cable 1", "\\Cable 2", "\\Cable 3", "\\Cable 0", "\\Cable 257", "\\cable 1",
                                "\\Cable 01"};
const ULONG kTypes[] = {REG_DWORD, REG_DWORD, REG_DWORD, REG_SZ, REG_BINARY, 11 /* REG_QWORD */};

using Cursor = FuzzInput;

// Input: records of key and subkey selector, name, type, length, then that many data bytes.
// A REG_DWORD record of length byte 0 is exactly 4 bytes; others take the length given (up to
// 255, and a high bit adds 512 so that values past what a read takes turn up too).
struct Value {
    std::string key;
    std::string name;
    ULONG type;
    std::vector<UCHAR> data;
};

std::vector<Value> Parse(Cursor in) {
    std::vector<Value> values;
    while (in.size >= 4 && values.size() < 64) {
        uint8_t where = in.Byte();
        Value v;
        v.key = ((where & 1) ? kParameters : kProduct) + kSubkeys[(where >> 1) % (sizeof kSubkeys / sizeof kSubkeys[0])];
        v.name = kNames[in.Byte() % (sizeof kNames / sizeof kNames[0])];
        uint8_t typeByte = in.Byte();
        v.type = kTypes[typeByte % (sizeof kTypes / sizeof kTypes[0])];
        size_t length = in.Byte();
        if (v.type == REG_DWORD && length == 0) length = 4;
        if (typeByte & 0x80) length += 512;
        for (size_t i = 0; i < length; ++i) v.data.push_back(in.Byte());
        values.push_back(std::move(v));
    }
    return values;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "registry_load_fuzz: %s\n", what);
    std::abort();
}

void CheckCables() {
    if (g_driver.params.numCables < kMinCables || g_driver.params.numCables > kMaxCables) Fail("cable count out of range");
    for (ULONG index = 0; index < g_driver.params.numCables; ++index) {
        Cable* cable = FindCable(g_driver.adapter, index);
        if (cable == nullptr) Fail("a cable is missing");
        CableParams p = CableParamsOf(cable);
        if (!NT_SUCCESS(CheckMaxInstances(p.maxInstances)) || !NT_SUCCESS(CheckMsPerInterrupt(p.msPerInterrupt)) ||
            !NT_SUCCESS(CheckFormatLimits(p.limits)) || !NT_SUCCESS(CheckFormatLimiting(p.formatLimiting)) ||
            !NT_SUCCESS(CheckVolumeControl(p.volumeControl)) ||
            !NT_SUCCESS(CheckSourceLineTypes(p.sourceLineTypesMask)) ||
            !NT_SUCCESS(CheckConnectedSourceLines(p.connectedSourceLinesMask, p.sourceLineTypesMask)) ||
            !NT_SUCCESS(CheckClockCorrection(p.clockCorrection)))
            Fail("a cable runs with a parameter outside its rules");
    }
    if (FindCable(g_driver.adapter, g_driver.params.numCables) != nullptr) Fail("a cable too many");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Value> values = Parse(Cursor{data, size});
    host::MachineOptions options;
    options.prepareRegistry = [&values] {
        for (const Value& v : values) sim::RegistrySetValue(v.key, v.name, v.type, v.data);
    };
    host::Machine machine(options);
    NTSTATUS status = machine.Boot();
    if (NT_SUCCESS(status)) CheckCables();
    host::UnloadReport report = machine.Unload();
    if (!report.Clean()) Fail(report.Describe().c_str());
    return 0;
}

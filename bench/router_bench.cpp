// How fast the router moves audio on the virtual clock: seconds of cable time routed per second
// of processor time, through the whole booted driver (requests, port, ticks, conversion), for one
// render and one capture stream, and for a 44.1 kHz stream recorded at 48 kHz.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "host/machine.h"
#include "host/router.h"
#include "platform/sim_clock.h"
#include "platform/sim_registry.h"

namespace {

const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";

void RouteFast(benchmark::State& state) {
    const uint32_t playRate = (uint32_t)state.range(0);
    sim::UseVirtualClock();
    host::MachineOptions options;
    options.prepareRegistry = [] {
        const std::string key = kProduct + "\\Cable 1";
        sim::RegistrySetDword(key, "Stream format limiting", 1);
        sim::RegistrySetDword(key, "Minimum sampling rate", 8000);
        sim::RegistrySetDword(key, "Maximum sampling rate", 192000);
        sim::RegistrySetDword(key, "Minimum bits per sample", 8);
        sim::RegistrySetDword(key, "Maximum bits per sample", 32);
        sim::RegistrySetDword(key, "Minimum number of channels", 1);
        sim::RegistrySetDword(key, "Maximum number of channels", 8);
    };
    auto machine = std::make_unique<host::Machine>(options);
    if (machine->Boot() != STATUS_SUCCESS) {
        state.SkipWithError("the machine did not boot");
        return;
    }
    host::RouteOptions route;
    host::SignalSource sine;
    route.renders.push_back(host::RenderStream{1, "", sine, host::PcmFormat{playRate, 16, 2}, 0});
    route.captures.push_back(host::CaptureStream{1, "", host::PcmFormat{48000, 16, 2}, false});
    route.seconds = 10;
    double cableSeconds = 0;
    for (auto _ : state) {
        host::RouteSummary summary = host::Route(*machine, route);
        if (!summary.ok) {
            state.SkipWithError(summary.error.c_str());
            break;
        }
        cableSeconds += summary.cableSeconds;
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(cableSeconds, benchmark::Counter::kIsRate);
    host::UnloadReport report = machine->Unload();
    if (!report.Clean()) state.SkipWithError(report.Describe().c_str());
}
BENCHMARK(RouteFast)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

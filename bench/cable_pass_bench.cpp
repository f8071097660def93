// Cost of the cable pass: whole 7 ms ticks through RunCablePass with mappings always at hand,
// for one busy cable and for 256 cables, beside memcpy of the bytes the streams move.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/sim.h"
#include "tests/support/cable_fixture.h"

using testsupport::CableRig;
using testsupport::Pcm;

namespace {

constexpr ULONG kTickMs = 7;
constexpr double kTickSeconds = kTickMs / 1000.0;

// A port that always has the next mapping: successive 4 KB pieces of one buffer, round and
// round, so the benchmark measures the pass and not a client.
class LoopingPort final : public IPortWavePciStream {
public:
    LoopingPort() : data_(1 << 16) {
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = (UCHAR)(i * 7 + 3);
    }
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE GetMapping(PVOID, PPHYSICAL_ADDRESS physical, PVOID* virtualAddress, PULONG byteCount,
                                          PULONG flags) override {
        physical->QuadPart = 0;
        *virtualAddress = data_.data() + offset_;
        *byteCount = kPiece;
        *flags = 0;
        offset_ = (offset_ + kPiece) % data_.size();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ReleaseMapping(PVOID) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE TerminatePacket() override { return STATUS_SUCCESS; }

private:
    static constexpr ULONG kPiece = 4096;
    std::vector<UCHAR> data_;
    size_t offset_ = 0;
};

struct BenchStream {
    BenchStream(CableBus* bus, bool capture) : path(bus, &port, capture) {}
    LoopingPort port;
    StreamPath path;
};

// A cable with running streams fed by looping ports.
class BusyCable {
public:
    BusyCable(ULONG renders, ULONG captures) {
        // The cable runs at 48 kHz s16 stereo whatever format its first stream has.
        CableBus& bus = rig_.bus();
        bus.minRate = bus.maxRate = 48000;
        bus.minBits = bus.maxBits = 16;
        bus.minChannels = bus.maxChannels = 2;
        for (ULONG i = 0; i < renders + captures; ++i) {
            bool capture = i >= renders;
            auto s = std::make_unique<BenchStream>(&rig_.bus(), capture);
            rig_.cable->mutex.Acquire();
            SetStreamFormat(&s->path, capture ? Pcm(48000, 16, 2) : Pcm(44100, 16, 2));
            JoinStreamList(&rig_.bus(), &s->path);
            HoldDataPath(&rig_.bus());
            AttachStream(&s->path);
            s->path.state = KSSTATE_RUN;
            ReleaseDataPath(&rig_.bus());
            rig_.cable->mutex.Release();
            streamBytesPerTick_ += capture ? 336 * 4 : 309 * 4;
            streams_.push_back(std::move(s));
        }
    }
    ~BusyCable() {
        for (auto& s : streams_) {
            rig_.cable->mutex.Acquire();
            HoldDataPath(&rig_.bus());
            s->path.state = KSSTATE_STOP;
            DetachStream(&s->path);
            ReleaseDataPath(&rig_.bus());
            rig_.cable->mutex.Release();
            ReleaseStreamSlot(&rig_.bus(), &s->path);
            ReturnAllMappings(&s->path);
        }
    }
    void Tick() { RunCablePass(&rig_.bus(), 336 * rig_.bus().cableFormat.Format.nBlockAlign); }
    ULONG StreamBytesPerTick() const { return streamBytesPerTick_; }
    CableRig& rig() { return rig_; }

private:
    CableRig rig_;
    std::vector<std::unique_ptr<BenchStream>> streams_;
    ULONG streamBytesPerTick_ = 0;
};

void Report(benchmark::State& state, ULONG cables, ULONG bytesPerTick) {
    double ticks = (double)state.iterations();
    // CPU seconds per second of audio moved on every cable (the fraction of one core).
    state.counters["core_per_audio_s"] =
        benchmark::Counter(ticks * kTickSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cables"] = cables;
    state.SetBytesProcessed((int64_t)(ticks * bytesPerTick));
}

// One cable at 48 kHz with N render streams at 44.1 kHz and 8 capture streams at 48 kHz.
void BM_OneCablePass(benchmark::State& state) {
    BusyCable busy((ULONG)state.range(0), 8);
    for (auto _ : state) busy.Tick();
    Report(state, 1, busy.StreamBytesPerTick());
}
BENCHMARK(BM_OneCablePass)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

// 256 cables at 48 kHz, each with 2 render streams at 44.1 kHz and 2 capture streams at 48 kHz.
void BM_256CablePasses(benchmark::State& state) {
    std::vector<std::unique_ptr<BusyCable>> cables;
    for (int i = 0; i < 256; ++i) cables.push_back(std::make_unique<BusyCable>(2, 2));
    for (auto _ : state)
        for (auto& c : cables) c->Tick();
    Report(state, 256, 256 * cables[0]->StreamBytesPerTick());
}
BENCHMARK(BM_256CablePasses)->Unit(benchmark::kMillisecond);

// memcpy of the bytes the streams of one tick move (each stream's share as one copy), the
// yardstick for the two above.
void BM_MemcpyOfStreamBytes(benchmark::State& state) {
    const ULONG renders = (ULONG)state.range(0), captures = (ULONG)state.range(1), cables = (ULONG)state.range(2);
    const ULONG perTick = cables * (renders * 309 * 4 + captures * 336 * 4);
    std::vector<UCHAR> from(perTick, 1), to(perTick, 0);
    for (auto _ : state) {
        size_t at = 0;
        for (ULONG c = 0; c < cables; ++c) {
            for (ULONG r = 0; r < renders; ++r, at += 309 * 4) std::memcpy(&to[at], &from[at], 309 * 4);
            for (ULONG k = 0; k < captures; ++k, at += 336 * 4) std::memcpy(&to[at], &from[at], 336 * 4);
        }
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    Report(state, cables, perTick);
}
BENCHMARK(BM_MemcpyOfStreamBytes)
    ->Args({1, 8, 1})
    ->Args({8, 8, 1})
    ->Args({32, 8, 1})
    ->Args({2, 2, 256})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Measure the driver, not the stand-in's pool patterns and checks.
    sim::SetPoolVerification(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Converter throughput on the common stream/cable pairs, beside two copies of the same output bytes and a linear resampler library.
//
// Every converter job runs in 20 ms passes, as the tick does; the vector runs bracket each
// pass with KeSaveFloatingPointState as the stream transfer does. The source of a pass is
// one 20 ms block converted again and again, as warm in the cache as the cable's mix buffer
// is when the capture streams convert it right after the mix (and as the copies' source is);
// the converter's state carries on from pass to pass as if the block repeated.
//
// The memory ceiling of a job is Sse2Copy: a plain loop of 16-byte loads and stores (the
// widest the 32-bit target allows) over exactly the output bytes of one pass. glibc's memcpy
// of the same bytes runs beside it for reference; it may use wider registers than the target
// has. scripts/bench_table.py turns the programs' JSON into the table of ratios and goals.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <samplerate.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/sample_converter.h"
#include "platform/kernel.h"
#include "wave/wave_format.h"

namespace {

struct Side {
    ULONG rate;      // Hz
    ULONG bits;      // container bits
    ULONG channels;
};

struct Job {
    const char* name;
    Side in, out;
    bool gains;
};

const Job kJobs[] = {
    {"a_44k1_s16x2_to_48k_s16x2", {44100, 16, 2}, {48000, 16, 2}, false},
    {"b_48k_s16x2_to_48k_s24x2", {48000, 16, 2}, {48000, 24, 2}, false},
    {"c_96k_s32x2_to_48k_s16x2", {96000, 32, 2}, {48000, 16, 2}, false},
    {"d_48k_s16x2_to_44k1_s16x1", {48000, 16, 2}, {44100, 16, 1}, false},
    {"e_48k_s16x2_identical_gains", {48000, 16, 2}, {48000, 16, 2}, true},
};

constexpr ULONG kPassesPerSecond = 50;  // 20 ms passes

ULONG BlockOf(const Side& s) { return s.channels * (s.bits / 8); }
ULONG PassFramesOut(const Job& job) { return job.out.rate / kPassesPerSecond; }
ULONG PassBytesOut(const Job& job) { return PassFramesOut(job) * BlockOf(job.out); }

WAVEFORMATEXTENSIBLE MakeFormat(const Side& s) {
    WAVEFORMATEXTENSIBLE f;
    BuildWaveFormat(&f, s.rate, s.bits, s.channels, 0, 0xFFFFFFFF);
    return f;
}

// One pass (20 ms) of a loud two-tone signal with a little noise, in the source format.
std::vector<UCHAR> MakeSignal(const Side& s) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-300, 300);
    const ULONG bytes = s.bits / 8;
    const ULONG frames = s.rate / kPassesPerSecond;
    std::vector<UCHAR> out((size_t)frames * BlockOf(s));
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG c = 0; c < s.channels; ++c) {
            double t = (double)f / s.rate;
            double v = 0.45 * std::sin(2 * M_PI * (440 + 110 * c) * t) + 0.3 * std::sin(2 * M_PI * 3150 * t);
            int32_t w = (int32_t)(v * 2147483647.0) + noise(rng) * 65536;
            uint32_t u = (uint32_t)w;
            UCHAR* p = &out[((size_t)f * s.channels + c) * bytes];
            if (bytes == 1) p[0] = (UCHAR)((u >> 24) ^ 0x80);
            for (ULONG b = 0; bytes > 1 && b < bytes; ++b) p[b] = (UCHAR)(u >> (32 - 8 * bytes + 8 * b));
        }
    }
    return out;
}

void ConverterPasses(benchmark::State& state, const Job& job, bool vector) {
    SampleConverter converter;
    if (!converter.Configure(MakeFormat(job.in), MakeFormat(job.out))) {
        state.SkipWithError("Configure refused the formats");
        return;
    }
    const GainRatio gains[kMaxChannels] = {{11585, 16384}, {14189, 16384}, {1, 1}, {1, 1},
                                           {1, 1},         {1, 1},         {1, 1}, {1, 1}};
    const std::vector<UCHAR> signal = MakeSignal(job.in);
    const ULONG passIn = job.in.rate / kPassesPerSecond * BlockOf(job.in);
    const ULONG passOut = PassBytesOut(job);
    std::vector<UCHAR> dst(passOut);
    uint64_t framesOut = 0;
    for (auto _ : state) {
        ULONG consumed = 0, produced = 0;
        KFLOATING_SAVE save;
        if (vector && !NT_SUCCESS(KeSaveFloatingPointState(&save))) vector = false;
        converter.Convert(signal.data(), passIn, job.gains ? gains : nullptr, dst.data(), passOut, &consumed,
                          &produced, vector);
        if (vector) KeRestoreFloatingPointState(&save);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        framesOut += produced / BlockOf(job.out);
    }
    state.counters["out_frames_per_s"] = benchmark::Counter((double)framesOut, benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)(framesOut * BlockOf(job.out)));
}

void MemcpyPasses(benchmark::State& state, const Job& job) {
    const ULONG bytes = PassBytesOut(job);
    std::vector<UCHAR> src(bytes, 0x5A), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["out_frames_per_s"] =
        benchmark::Counter((double)state.iterations() * PassFramesOut(job), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
}

// The memory ceiling: one pass's output bytes copied with 16-byte loads and stores, four to a
// step so that the loop's own counting does not hide the memory's pace (one register per step
// runs at the loop's rate, which the converter's unrolled kernels outrun); then 16-byte steps
// and single bytes for the tail. No prefetch, no streaming stores.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))  // keep it a loop, not a memcpy call
#endif
void CopySse2(UCHAR* dst, const UCHAR* src, size_t bytes) {
    auto load = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at)); };
    auto store = [&](size_t at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), v); };
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        __m128i a = load(i), b = load(i + 16), c = load(i + 32), d = load(i + 48);
        store(i, a);
        store(i + 16, b);
        store(i + 32, c);
        store(i + 48, d);
    }
    for (; i + 16 <= bytes; i += 16) store(i, load(i));
    for (; i < bytes; ++i) dst[i] = src[i];
}

void Sse2CopyPasses(benchmark::State& state, const Job& job) {
    const ULONG bytes = PassBytesOut(job);
    std::vector<UCHAR> src(bytes, 0x5A), dst(bytes);
    for (auto _ : state) {
        CopySse2(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["out_frames_per_s"] =
        benchmark::Counter((double)state.iterations() * PassFramesOut(job), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
}

// Job (a) the way an application would use the library: 16-bit in, floats through the
// linear converter, 16-bit out, in the same 20 ms passes.
void LibsamplerateLinearPasses(benchmark::State& state) {
    const Job& job = kJobs[0];
    const std::vector<UCHAR> signal = MakeSignal(job.in);
    const long passFramesIn = job.in.rate / kPassesPerSecond;
    const long passFramesOut = PassFramesOut(job) + 2;
    int error = 0;
    SRC_STATE* src = src_new(SRC_LINEAR, 2, &error);
    if (src == nullptr) {
        state.SkipWithError(src_strerror(error));
        return;
    }
    std::vector<short> in16(passFramesIn * 2), out16(passFramesOut * 2);
    std::vector<float> inF(passFramesIn * 2), outF(passFramesOut * 2);
    std::memcpy(in16.data(), signal.data(), passFramesIn * 4);
    uint64_t framesOut = 0;
    for (auto _ : state) {
        src_short_to_float_array(in16.data(), inF.data(), (int)(passFramesIn * 2));
        SRC_DATA data{};
        data.data_in = inF.data();
        data.data_out = outF.data();
        data.input_frames = passFramesIn;
        data.output_frames = passFramesOut;
        data.src_ratio = (double)job.out.rate / job.in.rate;
        data.end_of_input = 0;
        src_process(src, &data);
        src_float_to_short_array(outF.data(), out16.data(), (int)(data.output_frames_gen * 2));
        benchmark::DoNotOptimize(out16.data());
        benchmark::ClobberMemory();
        framesOut += data.output_frames_gen;
    }
    src_delete(src);
    state.counters["out_frames_per_s"] = benchmark::Counter((double)framesOut, benchmark::Counter::kIsRate);
}

void RegisterAll() {
    for (const Job& job : kJobs) {
        const Job* j = &job;
        benchmark::RegisterBenchmark((std::string("Convert/") + job.name + "/vector").c_str(),
                                     [j](benchmark::State& s) { ConverterPasses(s, *j, true); });
        benchmark::RegisterBenchmark((std::string("Convert/") + job.name + "/scalar").c_str(),
                                     [j](benchmark::State& s) { ConverterPasses(s, *j, false); });
        benchmark::RegisterBenchmark((std::string("Sse2Copy/") + job.name).c_str(),
                                     [j](benchmark::State& s) { Sse2CopyPasses(s, *j); });
        benchmark::RegisterBenchmark((std::string("Memcpy/") + job.name).c_str(),
                                     [j](benchmark::State& s) { MemcpyPasses(s, *j); });
    }
    benchmark::RegisterBenchmark("Libsamplerate/linear/a_44k1_s16x2_to_48k_s16x2", LibsamplerateLinearPasses);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

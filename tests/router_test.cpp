// The router on a booted machine: generated signals and files played through cables and recorded,
// compared with the audio model; the summary's counts, positions and levels against values worked
// out by hand; files that cannot be read or written; and one route on the real clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>

#include "host/audio_file.h"
#include "host/machine.h"
#include "host/router.h"
#include "host/signals.h"
#include "platform/sim_clock.h"
#include "platform/sim_registry.h"
#include "tests/support/audio_model.h"
#include "tests/support/virtual_clock_test.h"

using namespace testsupport;
using host::PcmFormat;
using host::SignalKind;
using host::SignalSource;

namespace {

const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";

// Ticks of 7 ms: 336 frames at 48 kHz.
constexpr uint32_t kTickFrames48k = 336;

// Every cable admits any format in wide limits (limiting mode 1), so that streams of different
// rates share a cable and the cable takes the first stream's format unclamped.
void WideLimits(uint32_t cables) {
    sim::RegistrySetDword(kProduct, "Number of cables", cables);
    for (uint32_t c = 1; c <= cables; ++c) {
        const std::string key = kProduct + "\\Cable " + std::to_string(c);
        sim::RegistrySetDword(key, "Stream format limiting", 1);
        sim::RegistrySetDword(key, "Minimum sampling rate", 8000);
        sim::RegistrySetDword(key, "Maximum sampling rate", 192000);
        sim::RegistrySetDword(key, "Minimum bits per sample", 8);
        sim::RegistrySetDword(key, "Maximum bits per sample", 32);
        sim::RegistrySetDword(key, "Minimum number of channels", 1);
        sim::RegistrySetDword(key, "Maximum number of channels", 8);
    }
}

model::Layout LayoutOf(const PcmFormat& f) { return model::Layout{f.rate, f.bits / 8, f.channels}; }

SignalSource Sine(double hz, double amplitude) {
    SignalSource s;
    s.kind = SignalKind::Sine;
    s.frequencyHz = hz;
    s.amplitude = amplitude;
    return s;
}

SignalSource Noise(uint64_t seed, double amplitude) {
    SignalSource s;
    s.kind = SignalKind::Noise;
    s.seed = seed;
    s.amplitude = amplitude;
    return s;
}

std::string TempDir() {
    std::string dir = std::filesystem::temp_directory_path() / ("router_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? SIZE_MAX : n;
}

bool AllSilent(const std::vector<uint8_t>& bytes, size_t from, uint32_t bits = 16) {
    const uint8_t silence = bits == 8 ? 0x80 : 0x00;
    for (size_t i = from; i < bytes.size(); ++i)
        if (bytes[i] != silence) return false;
    return true;
}

class RouterTest : public VirtualClockTest {
protected:
    void Boot(uint32_t cables = 1, host::Clock clock = host::Clock::Virtual) {
        host::MachineOptions options;
        options.clock = clock;
        options.prepareRegistry = [cables] { WideLimits(cables); };
        machine = std::make_unique<host::Machine>(options);
        ASSERT_EQ(machine->Boot(), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (machine) {
            host::UnloadReport report = machine->Unload();
            EXPECT_TRUE(report.Clean()) << report.Describe();
            machine.reset();
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        VirtualClockTest::TearDown();
    }
    std::unique_ptr<host::Machine> machine;
    std::string dir = TempDir();
};

// ---- Audio through the driver against the model -----------------------------------------------

// A signal played in one format and recorded in another: the capture pin opens first and sets
// the cable to its own format, so the render stream's converter is the only conversion, and the
// recording is the model's conversion of the played signal from the very first frame (both pins
// run at one instant with the render buffers queued before, so the first tick already mixes them
// in), then silence once the render stream has ended. The model stops one frame short of the
// end where the rate changes (its last frame would need a source frame past the end); whatever
// the driver makes of that frame, everything after it is silence.
TEST_F(RouterTest, ASignalRecordedInAnotherFormatIsTheModelsConversion) {
    Boot();
    struct Row {
        const char* label;
        PcmFormat played, recorded;
        uint64_t playedFrames, modelFrames;
    } rows[] = {
        {"44.1 kHz into 48 kHz", {44100, 16, 2}, {48000, 16, 2}, 4410, 4799},
        {"16 into 24 bits", {48000, 16, 2}, {48000, 24, 2}, 4800, 4800},
        {"24-bit stereo into 8-bit mono at half the rate", {48000, 24, 2}, {24000, 8, 1}, 4800, 2400},
        {"32-bit mono at 32 kHz into 16-bit stereo at 48 kHz", {32000, 32, 1}, {48000, 16, 2}, 3200, 4799},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const SignalSource sine = Sine(997, 0.7);
        host::RouteOptions options;
        options.renders.push_back(
            host::RenderStream{1, "", sine, row.played, (double)row.playedFrames / row.played.rate});
        options.captures.push_back(host::CaptureStream{1, "", row.recorded, true});
        options.seconds = 0.15;
        host::RouteSummary summary = host::Route(*machine, options);
        ASSERT_TRUE(summary.ok) << summary.error;
        ASSERT_EQ(summary.streams.size(), 2u);

        const std::vector<uint8_t> signal = host::GenerateSignal(sine, row.played, 0, row.playedFrames);
        const std::vector<uint8_t> expected =
            model::Convert(signal, LayoutOf(row.played), LayoutOf(row.recorded), nullptr);
        const uint32_t frameBytes = row.recorded.FrameBytes();
        ASSERT_EQ(expected.size(), row.modelFrames * frameBytes);
        const std::vector<uint8_t>& got = summary.streams[1].recording;
        ASSERT_EQ(got.size(), (size_t)std::llround(0.15 * row.recorded.rate) * frameBytes);
        const std::vector<uint8_t> head(got.begin(), got.begin() + (ptrdiff_t)expected.size());
        EXPECT_EQ(FirstDifference(head, expected), SIZE_MAX) << "bytes of the converted signal";
        EXPECT_TRUE(AllSilent(got, expected.size() + frameBytes, row.recorded.bits))
            << "silence after the render stream ended";
        ASSERT_TRUE(summary.streams[1].offsetFrames.has_value());
        EXPECT_EQ(*summary.streams[1].offsetFrames, 0) << "the recording starts with the first frame played";
    }
}

// Two render streams on one cable are added with saturation (0.8 + 0.8 of full scale clips), and
// a second cable routed at the same time hears only its own stream.
TEST_F(RouterTest, TwoRenderStreamsMixAndASecondCableStaysApart) {
    Boot(2);
    const PcmFormat f{48000, 16, 2};
    host::RouteOptions options;
    options.renders.push_back(host::RenderStream{1, "", Sine(1000, 0.8), f, 0.1});
    options.renders.push_back(host::RenderStream{1, "", Noise(7, 0.8), f, 0.1});
    options.renders.push_back(host::RenderStream{2, "", Noise(9, 0.3), f, 0.1});
    options.captures.push_back(host::CaptureStream{1, "", f, true});
    options.captures.push_back(host::CaptureStream{2, "", f, true});
    options.seconds = 0.15;
    host::RouteSummary summary = host::Route(*machine, options);
    ASSERT_TRUE(summary.ok) << summary.error;
    ASSERT_EQ(summary.streams.size(), 5u);

    const uint32_t frames = 4800;
    std::vector<uint8_t> mix1 = host::GenerateSignal(Sine(1000, 0.8), f, 0, frames);
    model::MixInto(mix1, host::GenerateSignal(Noise(7, 0.8), f, 0, frames), 2);
    const std::vector<uint8_t> mix2 = host::GenerateSignal(Noise(9, 0.3), f, 0, frames);
    struct Row {
        const char* label;
        size_t stream;
        const std::vector<uint8_t>& expected;
    } rows[] = {{"cable 1: sine + noise, clipped", 3, mix1}, {"cable 2: its noise alone", 4, mix2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::vector<uint8_t>& got = summary.streams[row.stream].recording;
        ASSERT_GE(got.size(), row.expected.size());
        EXPECT_EQ(FirstDifference(std::vector<uint8_t>(got.begin(), got.begin() + (ptrdiff_t)row.expected.size()),
                                  row.expected),
                  SIZE_MAX);
        EXPECT_TRUE(AllSilent(got, row.expected.size()));
    }
    bool clipped = false;
    for (int32_t s : host::UnpackSamples(mix1.data(), mix1.size(), 16)) clipped = clipped || s == 32767 || s == -32768;
    EXPECT_TRUE(clipped) << "the mix reaches the saturation it is meant to test";
}

// ---- The summary against hand-worked values -----------------------------------------------------

// 0.5 s of a 1 kHz sine at half scale, 48 kHz, into a 0.6 s recording (28800 frames). Ticks come
// every 7 ms (336 frames) from the pins' start: the tick at 595 ms leaves the recording short,
// the one at 602 ms fills it, and the route stops there, so both positions stand at 86 ticks =
// 28896 frames, which is also what 602 ms give. A half-scale peak is round(0.5 * 32767) = 16384
// = -6.0206 dBFS; a sine over whole periods has an RMS of peak / sqrt(2), 3.0103 dB lower; the
// recording's RMS is that over 24000 of its 28800 frames.
TEST_F(RouterTest, SummaryCountsPositionsAndLevelsAreTheHandWorkedOnes) {
    Boot();
    const PcmFormat f{48000, 16, 2};
    host::RouteOptions options;
    options.renders.push_back(host::RenderStream{1, "", Sine(1000, 0.5), f, 0.5});
    options.captures.push_back(host::CaptureStream{1, "", f, false});
    options.seconds = 0.6;
    std::vector<double> progress;
    options.progress = [&progress](double fraction) { progress.push_back(fraction); };
    host::RouteSummary summary = host::Route(*machine, options);
    ASSERT_TRUE(summary.ok) << summary.error;
    ASSERT_EQ(summary.streams.size(), 2u);
    const host::StreamSummary& render = summary.streams[0];
    const host::StreamSummary& capture = summary.streams[1];

    const double peak = 20 * std::log10(16384.0 / 32768.0);
    const double sineRms = peak - 10 * std::log10(2.0);
    const double recordedRms = sineRms + 10 * std::log10(24000.0 / 28800.0);
    struct Row {
        const char* label;
        const host::StreamSummary& stream;
        uint64_t frames, position, expectedPosition;
        double peakDbfs, rmsDbfs;
    } rows[] = {
        {"render", render, 24000, 28896, 28896, peak, sineRms},
        {"capture", capture, 28800, 28896, 28896, peak, recordedRms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.stream.frames, row.frames);
        EXPECT_EQ(row.stream.underruns, 0u);
        EXPECT_EQ(row.stream.overruns, 0u);
        EXPECT_EQ(row.stream.finalPositionFrames, row.position);
        EXPECT_EQ(row.stream.expectedPositionFrames, row.expectedPosition);
        ASSERT_EQ(row.stream.levels.size(), 2u);
        for (const host::ChannelLevel& level : row.stream.levels) {
            ASSERT_TRUE(level.peakDbfs && level.rmsDbfs);
            EXPECT_NEAR(*level.peakDbfs, row.peakDbfs, 1e-9);
            EXPECT_NEAR(*level.rmsDbfs, row.rmsDbfs, 0.001);
        }
    }
    EXPECT_NEAR(summary.cableSeconds, 0.602, 1e-9);
    EXPECT_TRUE(summary.fast);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]) << "progress moves on";

    const std::string text = host::SummaryText(summary);
    EXPECT_NE(text.find("frames 28800, overruns 0, position 28896 of 28896 expected"), std::string::npos) << text;
    EXPECT_NE(text.find("ch1 peak -6.02 dBFS, rms -9.03 dBFS"), std::string::npos) << text;
    const std::string json = host::SummaryJson(summary);
    EXPECT_NE(json.find("\"direction\": \"capture\", \"cable\": 1, \"source\": \"\", \"rate\": 48000, \"bits\": 16, "
                        "\"channels\": 2, \"frames\": 28800"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"offset_frames\": 0, \"offset_ms\": 0.0000"), std::string::npos) << json;
}

// A silent stream has no level (minus infinity), shown as -inf and null.
TEST_F(RouterTest, SilenceHasNoLevel) {
    Boot();
    const PcmFormat f{48000, 16, 1};
    SignalSource silence;
    silence.kind = SignalKind::Silence;
    host::RouteOptions options;
    options.renders.push_back(host::RenderStream{1, "", silence, f, 0.05});
    options.captures.push_back(host::CaptureStream{1, "", f, false});
    host::RouteSummary summary = host::Route(*machine, options);
    ASSERT_TRUE(summary.ok) << summary.error;
    for (const host::StreamSummary& s : summary.streams) {
        ASSERT_EQ(s.levels.size(), 1u);
        EXPECT_FALSE(s.levels[0].peakDbfs.has_value());
        EXPECT_FALSE(s.levels[0].rmsDbfs.has_value());
    }
    EXPECT_FALSE(summary.streams[1].offsetFrames.has_value()) << "nothing audible, no offset";
    EXPECT_NE(host::SummaryText(summary).find("peak -inf dBFS"), std::string::npos);
    EXPECT_NE(host::SummaryJson(summary).find("{\"peak_dbfs\": null, \"rms_dbfs\": null}"), std::string::npos);
}

// Steps of 21 ms (three ticks) with one 5 ms buffer in flight: the render pin runs dry and the
// capture pin runs out of room in every one of the ten steps, and each buffer submitted after
// that fails to catch the position up again, so each step counts once. With the usual four
// 10 ms buffers per 10 ms step neither happens (the summary rows above check that).
TEST_F(RouterTest, StarvedPinsCountTheirUnderrunsAndOverruns) {
    Boot();
    const PcmFormat f{48000, 16, 2};
    host::RouteOptions options;
    options.renders.push_back(host::RenderStream{1, "", Sine(1000, 0.5), f, 0.2});
    options.captures.push_back(host::CaptureStream{1, "", f, false});
    options.seconds = 0.21;
    options.bufferMs = 5;
    options.buffersInFlight = 1;
    options.fastStepMs = 21;
    host::RouteSummary summary = host::Route(*machine, options);
    ASSERT_TRUE(summary.ok) << summary.error;
    for (const host::StreamSummary& s : summary.streams) {
        SCOPED_TRACE(s.capture ? "capture" : "render");
        EXPECT_EQ(s.capture ? s.overruns : s.underruns, 10u);
        EXPECT_EQ(s.frames, 10u * 240u) << "one 5 ms buffer played or recorded per step";
        EXPECT_EQ(s.finalPositionFrames, 30u * kTickFrames48k) << "the position ran on regardless";
    }
}

// ---- Files ------------------------------------------------------------------------------------

// A recording written to a WAV file reads back as the bytes the capture pin returned, and a file
// played on a cable comes out as it went in.
TEST_F(RouterTest, AFilePlaysThroughAndTheRecordingFileHoldsWhatWasRecorded) {
    Boot();
    const PcmFormat f{48000, 16, 2};
    const std::string source = dir + "/source.wav";
    const std::vector<uint8_t> noise = host::GenerateSignal(Noise(3, 0.5), f, 0, 4800);
    ASSERT_TRUE(host::WriteWavFile(source, f, noise).ok);

    host::RouteOptions options;
    host::RenderStream play;
    play.file = source;
    play.format = PcmFormat{96000, 16, 1};  // a file plays at its own rate and channels
    options.renders.push_back(play);
    options.captures.push_back(host::CaptureStream{1, dir + "/take.wav", f, true});
    bool seenEarly = false;
    options.progress = [&](double fraction) {
        if (fraction < 1.0) seenEarly = seenEarly || std::filesystem::exists(dir + "/take.wav");
    };
    host::RouteSummary summary = host::Route(*machine, options);
    EXPECT_FALSE(seenEarly) << "the recording takes its name only when it is complete";
    ASSERT_TRUE(summary.ok) << summary.error;
    EXPECT_EQ(summary.streams[0].format, f) << "a file plays at its own rate and channels";
    EXPECT_EQ(summary.streams[0].frames, 4800u);

    host::AudioData take;
    host::AudioStatus read = host::ReadAudioFile(dir + "/take.wav", 16, &take);
    ASSERT_TRUE(read.ok) << read.message;
    EXPECT_EQ(take.format, f);
    EXPECT_EQ(take.bytes, summary.streams[1].recording);
    const std::vector<uint8_t> head(take.bytes.begin(), take.bytes.begin() + (ptrdiff_t)noise.size());
    EXPECT_EQ(FirstDifference(head, noise), SIZE_MAX);
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().extension(), ".wav") << "no temporary file left: " << entry.path();
}

// A file of 441 silent frames (10 ms at 44.1 kHz) and then a sine, whose own first frame is
// silent too, recorded at 48 kHz: the last silent frame played, frame 441, lies at 441 / 44100 s
// = exactly 480 recorded frames, so the recording's first audible frame is 481, and the offset,
// which the router expects there too, is 0.
TEST_F(RouterTest, ALeadingSilenceMovesTheRecordedOnsetByItsLength) {
    Boot();
    const PcmFormat played{44100, 16, 2}, recorded{48000, 16, 2};
    std::vector<uint8_t> file(441 * 4, 0);
    const std::vector<uint8_t> sine = host::GenerateSignal(Sine(1000, 0.5), played, 0, 4410);
    file.insert(file.end(), sine.begin(), sine.end());
    ASSERT_TRUE(host::WriteWavFile(dir + "/late.wav", played, file).ok);

    host::RouteOptions options;
    host::RenderStream play;
    play.file = dir + "/late.wav";
    play.format = PcmFormat{0, 16, 0};
    options.renders.push_back(play);
    options.captures.push_back(host::CaptureStream{1, "", recorded, true});
    host::RouteSummary summary = host::Route(*machine, options);
    ASSERT_TRUE(summary.ok) << summary.error;
    const std::vector<uint8_t>& got = summary.streams[1].recording;
    EXPECT_TRUE(AllSilent(std::vector<uint8_t>(got.begin(), got.begin() + 481 * 4), 0)) << "silent up to frame 480";
    EXPECT_FALSE(AllSilent(std::vector<uint8_t>(got.begin() + 481 * 4, got.begin() + 482 * 4), 0)) << "frame 481 sounds";
    ASSERT_TRUE(summary.streams[1].offsetFrames.has_value());
    EXPECT_EQ(*summary.streams[1].offsetFrames, 0);
}

// Every depth a recording can have survives a write and a read unchanged, the unsigned 8-bit
// samples and the sign bit of the wider ones included.
TEST(AudioFileTest, EveryDepthSurvivesAWriteAndARead) {
    const std::string dir = TempDir();
    for (uint32_t bits : {8u, 16u, 24u, 32u}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        const PcmFormat f{44100, bits, 3};
        const int32_t top = (int32_t)((1ll << (bits - 1)) - 1), bottom = -top - 1;
        std::vector<int32_t> samples = {0, top, bottom, 1, -1, top / 3, bottom / 5, 12, -12};
        const std::vector<uint8_t> bytes = host::PackSamples(samples, bits);
        ASSERT_EQ(host::UnpackSamples(bytes.data(), bytes.size(), bits), samples);
        const std::string path = dir + "/d" + std::to_string(bits) + ".wav";
        ASSERT_TRUE(host::WriteWavFile(path, f, bytes).ok);
        host::AudioData back;
        host::AudioStatus read = host::ReadAudioFile(path, bits, &back);
        ASSERT_TRUE(read.ok) << read.message;
        EXPECT_EQ(back.format, f);
        EXPECT_EQ(back.bytes, bytes);
    }
    // 8-bit silence is 128 in the bytes.
    EXPECT_EQ(host::PackSamples({0, -128, 127}, 8), (std::vector<uint8_t>{0x80, 0x00, 0xFF}));
    std::filesystem::remove_all(dir);
}

// A floating-point file is read with 1.0 at full scale, and louder samples saturate instead of
// wrapping round.
TEST(AudioFileTest, AFloatingPointFileIsScaledAndSaturated) {
    const std::string dir = TempDir();
    const std::string path = dir + "/float.wav";
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    const float samples[] = {0.5f, -0.25f, 1.0f, 1.5f, -2.0f, 0.0f};
    ASSERT_EQ(sf_writef_float(file, samples, 6), 6);
    sf_close(file);

    host::AudioData audio;
    host::AudioStatus read = host::ReadAudioFile(path, 16, &audio);
    ASSERT_TRUE(read.ok) << read.message;
    EXPECT_EQ(audio.format, (PcmFormat{22050, 16, 1}));
    const std::vector<int32_t> got = host::UnpackSamples(audio.bytes.data(), audio.bytes.size(), 16);
    ASSERT_EQ(got.size(), 6u);
    const int32_t expected[] = {16384, -8192, 32767, 32767, -32768, 0};
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1) << "sample " << i << " (" << samples[i] << ")";
    std::filesystem::remove_all(dir);
}

// What goes wrong with files and cables is said in words, before any audio moves, and nothing is
// left behind.
TEST_F(RouterTest, BadFilesPathsAndCablesGiveTheirMessage) {
    Boot();
    const std::string garbage = dir + "/garbage.wav";
    std::ofstream(garbage) << "this is not audio at all";
    const PcmFormat f{48000, 16, 2};
    struct Row {
        const char* label;
        host::RouteOptions options;
        std::vector<std::string> says;
    };
    auto render = [&](std::string file, uint32_t cable = 1) {
        host::RouteOptions o;
        host::RenderStream r;
        r.cable = cable;
        r.file = std::move(file);
        r.format = PcmFormat{0, 16, 0};
        if (r.file.empty()) {
            r.signal = Sine(1000, 0.5);
            r.format = f;
            r.seconds = 0.05;
        }
        o.renders.push_back(r);
        return o;
    };
    auto capture = [&](std::string file, uint32_t cable = 1) {
        host::RouteOptions o = render("");
        o.captures.push_back(host::CaptureStream{cable, std::move(file), f, false});
        return o;
    };
    Row rows[] = {
        {"missing file", render(dir + "/none.wav"), {dir + "/none.wav", "cannot read as audio"}},
        {"not audio", render(garbage), {garbage, "cannot read as audio"}},
        {"no such directory", capture(dir + "/no/such/dir/take.wav"),
         {dir + "/no/such/dir/take.wav", "cannot create the recording"}},
        {"a directory as the file", capture(dir), {dir, "cannot create the recording: it is a directory"}},
        {"no such cable", capture("", 3), {"cable 3", "no such cable"}},
        {"no such cable, with a recording started", capture(dir + "/lost.wav", 3), {"cable 3", "no such cable"}},
        {"nine channels", render(dir + "/nine.wav"), {dir + "/nine.wav", "9 channels (at most 8 can be played)"}},
    };
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 9;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* nine = sf_open((dir + "/nine.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(nine, nullptr);
        const short frame[9] = {};
        ASSERT_EQ(sf_writef_short(nine, frame, 1), 1);
        sf_close(nine);
    }
    for (Row& row : rows) {
        SCOPED_TRACE(row.label);
        host::RouteSummary summary = host::Route(*machine, row.options);
        EXPECT_FALSE(summary.ok);
        for (const std::string& part : row.says) EXPECT_NE(summary.error.find(part), std::string::npos) << summary.error;
        EXPECT_NE(host::SummaryJson(summary).find("\"ok\": false"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/no")) << "nothing created on the way";
    EXPECT_FALSE(std::filesystem::exists(dir + "/lost.wav")) << "a route that failed leaves no recording";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(entry.path().extension(), ".wav") << "no temporary file left: " << entry.path();
}

// ---- Signals --------------------------------------------------------------------------------------

// Values worked out by hand: a 1 kHz sine at 48 kHz is 0 at frame 0, its peak at frame 12 (a
// quarter period), 0 at 24, minus the peak at 36, and peak / sqrt(2) in size at every odd eighth
// of the period; 8-bit silence is 0x80; the same noise seed
// gives the same noise, any stretch of a signal equals that stretch of the whole.
TEST(SignalsTest, ValuesAreTheHandWorkedOnesAndAnyStretchMatchesTheWhole) {
    const PcmFormat mono16{48000, 16, 1};
    const std::vector<int32_t> sine = [&] {
        std::vector<uint8_t> b = host::GenerateSignal(Sine(1000, 0.5), mono16, 0, 48);
        return host::UnpackSamples(b.data(), b.size(), 16);
    }();
    struct Row {
        const char* label;
        size_t frame;
        int32_t value;
    } rows[] = {{"start", 0, 0}, {"quarter", 12, 16384}, {"half", 24, 0}, {"three quarters", 36, -16384},
                // 16384 * sin(pi / 4) = 11585.24: one row in each eighth of the period
                {"one eighth", 6, 11585}, {"three eighths", 18, 11585}, {"five eighths", 30, -11585},
                {"seven eighths", 42, -11585},
                // sin(2 pi / 48) * 16384 = 2138.5..., rounded half away from zero
                {"first step", 1, (int32_t)std::lround(16384 * std::sin(2 * M_PI / 48))}};
    for (const Row& row : rows) EXPECT_EQ(sine[row.frame], row.value) << row.label;
    // And every frame of the period against the host's own sine.
    for (int k = 0; k < 48; ++k) EXPECT_EQ(sine[k], (int32_t)std::lround(16384 * std::sin(2 * M_PI * k / 48))) << k;

    SignalSource silence;
    silence.kind = SignalKind::Silence;
    EXPECT_EQ(host::GenerateSignal(silence, PcmFormat{8000, 8, 2}, 5, 3), std::vector<uint8_t>(6, 0x80));

    const PcmFormat stereo24{44100, 24, 2};
    SignalSource sweep;
    sweep.kind = SignalKind::Sweep;
    sweep.frequencyHz = 100;
    sweep.endFrequencyHz = 10000;
    sweep.sweepSeconds = 0.01;
    for (const SignalSource& shape : {Sine(441.5, 0.9), Noise(11, 1.0), sweep}) {
        SCOPED_TRACE(host::DescribeSignal(shape));
        const std::vector<uint8_t> whole = host::GenerateSignal(shape, stereo24, 0, 1000);
        const std::vector<uint8_t> part = host::GenerateSignal(shape, stereo24, 400, 300);
        EXPECT_EQ(std::vector<uint8_t>(whole.begin() + 400 * 6, whole.begin() + 700 * 6), part);
        EXPECT_EQ(host::GenerateSignal(shape, stereo24, 0, 1000), whole) << "the same every time";
        for (int32_t s : host::UnpackSamples(whole.data(), whole.size(), 24))
            ASSERT_LE(std::abs(s), (int32_t)std::lround(shape.amplitude * 8388607)) << "within the amplitude";
    }
    EXPECT_NE(host::GenerateSignal(Noise(1, 0.5), stereo24, 0, 64), host::GenerateSignal(Noise(2, 0.5), stereo24, 0, 64));

    // A sweep's frequency rises: fewer sign changes in its first tenth than in its last.
    SignalSource slow = sweep;
    slow.sweepSeconds = 1.0;
    slow.logarithmic = false;
    const std::vector<uint8_t> b = host::GenerateSignal(slow, mono16, 0, 48000);
    const std::vector<int32_t> s = host::UnpackSamples(b.data(), b.size(), 16);
    auto crossings = [&](size_t from, size_t to) {
        int n = 0;
        for (size_t i = from + 1; i < to; ++i) n += (s[i - 1] < 0) != (s[i] < 0);
        return n;
    };
    // A linear sweep from 100 Hz to 10 kHz spends its first tenth at 100..1090 Hz (about 595 Hz
    // on average, 119 crossings) and its last at 9010..10000 Hz (1901 crossings).
    EXPECT_NEAR(crossings(0, 4800), 119, 3);
    EXPECT_NEAR(crossings(43200, 48000), 1901, 3);
}

// ---- The real clock ----------------------------------------------------------------------------

// The only test that takes real time: one second routed on the real clock records one second of
// audio, within a tick's worth of frames, and plays what it was given. The machine may be busy
// (sanitizers, other builds), so a tenth of a second of buffers stays in flight, and the
// position is only held to about a second: a tick that runs late moves more at once.
TEST_F(RouterTest, OneSecondOnTheRealClockRecordsOneSecond) {
    Boot(1, host::Clock::Real);
    const PcmFormat f{48000, 16, 2};
    host::RouteOptions options;
    options.renders.push_back(host::RenderStream{1, "", Sine(1000, 0.5), f, 0});
    options.captures.push_back(host::CaptureStream{1, "", f, false});
    options.seconds = 1.0;
    options.buffersInFlight = 10;
    host::RouteSummary summary = host::Route(*machine, options);
    ASSERT_TRUE(summary.ok) << summary.error;
    EXPECT_FALSE(summary.fast);
    const host::StreamSummary& capture = summary.streams[1];
    EXPECT_NEAR((double)capture.frames, 48000.0, kTickFrames48k) << host::SummaryText(summary);
    EXPECT_NEAR((double)capture.finalPositionFrames, 48000.0, 48000 / 20) << host::SummaryText(summary);
    ASSERT_TRUE(capture.levels[0].peakDbfs.has_value());
    EXPECT_NEAR(*capture.levels[0].peakDbfs, 20 * std::log10(0.5), 0.01);
}

}  // namespace

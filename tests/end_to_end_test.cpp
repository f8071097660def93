// The whole driver on the booted machine and the virtual clock, driven only through requests:
// the audio client plays and records, the control client reads and changes the cables, and
// every recording is checked sample by sample against the independent audio model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/parameters.h"
#include "host/audio_client.h"
#include "host/control_client.h"
#include "host/machine.h"
#include "platform/sim.h"
#include "platform/sim_adapter.h"
#include "platform/sim_clock.h"
#include "platform/sim_io.h"
#include "platform/sim_registry.h"
#include "tests/support/audio_model.h"
#include "tests/support/virtual_clock_test.h"
#include "topology/topology_miniport_table.h"
#include "wave/wave_miniport.h"

using testsupport::VirtualClockTest;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";

// What a test stores for one cable before the driver loads.
struct CableSettings {
    FormatLimitSet limits;
    ULONG formatLimiting;
    ULONG volumeControl;
};

void StoreCable(ULONG index, const CableSettings& s) {
    const std::string key = kProduct + "\\Cable " + std::to_string(index + 1);
    sim::RegistrySetDword(key, kMinSampleRateValue, s.limits.minSampleRate);
    sim::RegistrySetDword(key, kMaxSampleRateValue, s.limits.maxSampleRate);
    sim::RegistrySetDword(key, kMinBitsPerSampleValue, s.limits.minBitsPerSample);
    sim::RegistrySetDword(key, kMaxBitsPerSampleValue, s.limits.maxBitsPerSample);
    sim::RegistrySetDword(key, kMinChannelsValue, s.limits.minChannels);
    sim::RegistrySetDword(key, kMaxChannelsValue, s.limits.maxChannels);
    sim::RegistrySetDword(key, kFormatLimitingValue, s.formatLimiting);
    sim::RegistrySetDword(key, kVolumeControlValue, s.volumeControl);
}

// Limiting by the configured limits; rates 8..48 kHz, 16 to 24 bits, one or two channels.
const CableSettings kWideCable = {{8000, 48000, 16, 24, 1, 2}, 1, 0};
// The cable itself runs at 32 kHz 16-bit stereo, but with no limiting any stream format comes
// in: the cable format is the first stream's, clamped into the limits.
const CableSettings kClampedCable = {{32000, 32000, 16, 16, 2, 2}, 0, 0};

// Buffers stay with the fixture until their pins are closed: one destroyed while the driver
// still holds its request is a verifier failure, even when the test stops early.
using BufferStore = std::vector<std::unique_ptr<host::PendingBuffer>>;

// The recording of one capture pin: buffers submitted in order, read back in order.
struct Recorder {
    std::vector<host::PendingBuffer*> buffers;

    void Submit(BufferStore& store, host::AudioPin& pin, ULONG count, ULONG bytes) {
        for (ULONG i = 0; i < count; ++i) {
            store.push_back(pin.Read(bytes));
            buffers.push_back(store.back().get());
            EXPECT_EQ(buffers.back()->SendStatus(), STATUS_PENDING);
        }
    }
    // The bytes of the buffers completed so far (completion runs in order); each completed
    // buffer must have succeeded and be full.
    Bytes Recorded() const {
        Bytes out;
        for (const auto& b : buffers) {
            if (!b->Done()) break;
            EXPECT_EQ(b->Status(), STATUS_SUCCESS);
            EXPECT_EQ(b->DataUsed(), b->Data().size());
            out.insert(out.end(), b->Data().begin(), b->Data().begin() + b->DataUsed());
        }
        return out;
    }
    size_t Completed() const {
        size_t n = 0;
        while (n < buffers.size() && buffers[n]->Done()) ++n;
        return n;
    }
};

// Every byte of `got` against the start of `expected`, naming the first difference.
void ExpectPrefix(const Bytes& got, const Bytes& expected, const char* what) {
    ASSERT_LE(got.size(), expected.size()) << what << ": recorded past what the model can say";
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << what << ": first difference at byte " << i << " of " << got.size();
}

class EndToEnd : public VirtualClockTest {
protected:
    void TearDown() override {
        Shutdown();
        VirtualClockTest::TearDown();
    }

    void Boot(ULONG cables, const std::vector<CableSettings>& settings) {
        host::MachineOptions options;
        options.prepareRegistry = [cables, settings] {
            sim::RegistrySetDword(kProduct, kNumCablesValue, cables);
            for (ULONG i = 0; i < settings.size(); ++i) StoreCable(i, settings[i]);
        };
        machine_ = std::make_unique<host::Machine>(options);
        ASSERT_EQ(machine_->Boot(), STATUS_SUCCESS);
        audio_ = std::make_unique<host::AudioClient>(machine_->Top(), machine_->Pdo());
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        control_ = host::ControlClient::Open(machine_->Pdo(), host::ControlAccess::ReadWrite, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }

    // Closes every handle the test still holds, unloads, and wants the unload clean.
    void Shutdown() {
        pins_.clear();
        buffers_.clear();
        filters_.clear();
        control_.reset();
        audio_.reset();
        if (machine_) {
            host::UnloadReport report = machine_->Unload();
            EXPECT_TRUE(report.Clean()) << report.Describe();
            machine_.reset();
        }
    }

    std::unique_ptr<host::AudioFilter>& Filter(const std::u16string& name) {
        filters_.emplace_back();
        EXPECT_EQ(audio_->OpenFilter(name, &filters_.back()), STATUS_SUCCESS) << "open of a filter";
        return filters_.back();
    }
    // A pin on the cable's wave filter, stepped to `state`.
    host::AudioPin* OpenPin(const std::u16string& wave, ULONG pinId, const std::vector<UCHAR>& format,
                            KSSTATE state = KSSTATE_PAUSE) {
        auto& filter = Filter(wave);
        if (!filter) return nullptr;
        pins_.emplace_back();
        EXPECT_EQ(filter->CreatePin(pinId, format, &pins_.back()), STATUS_SUCCESS);
        if (!pins_.back()) return nullptr;
        EXPECT_EQ(pins_.back()->SetState(state), STATUS_SUCCESS);
        return pins_.back().get();
    }

    static void Ticks(ULONG count, ULONG ms = 7) {
        for (ULONG i = 0; i < count; ++i) sim::Advance(sim::Ms(ms));
    }

    host::ControlClient& control() { return *control_; }
    host::PendingBuffer* Play(host::AudioPin& pin, const Bytes& bytes) {
        buffers_.push_back(pin.Write(bytes));
        EXPECT_EQ(buffers_.back()->SendStatus(), STATUS_PENDING);
        return buffers_.back().get();
    }

    std::unique_ptr<host::Machine> machine_;
    std::unique_ptr<host::AudioClient> audio_;
    std::unique_ptr<host::ControlClient> control_;
    // Pins before filters when closed: the system never closes a filter under its pins.
    std::vector<std::unique_ptr<host::AudioFilter>> filters_;
    std::vector<std::unique_ptr<host::AudioPin>> pins_;
    BufferStore buffers_;
};

model::Layout LayoutOfFormat(const std::vector<UCHAR>& dataFormat) {
    WAVEFORMATEXTENSIBLE w;
    std::memcpy(&w, dataFormat.data() + sizeof(KSDATAFORMAT), sizeof w);
    return model::LayoutOf(w);
}

// ---- Two cables at once ------------------------------------------------------------------------

// Each cable converts twice (render format -> cable format -> capture format) in formats of its
// own, both at the same time. The expectation of each recording is built from that cable's own
// signal only, so a byte of the other cable's audio in it, a lost tick or a shifted frame fails.
TEST_F(EndToEnd, TwoCablesConvertTheirOwnFormatsAtOnceWithoutCrosstalk) {
    Boot(2, {kWideCable, kClampedCable});
    struct Route {
        const char* label;
        std::u16string wave;
        std::vector<UCHAR> renderFormat, captureFormat;
        model::Layout cable;  // worked out by hand from the limits
        uint32_t seed;
        ULONG captureFrames;  // per buffer
    } routes[] = {
        // Mode 1 admits both formats; the render pin attaches first and the cable takes its format.
        {"cable 1: 44.1 kHz 16-bit stereo into 48 kHz 24-bit mono", u"wave1", host::WaveFormat(44100, 16, 2),
         host::WaveFormat(48000, 24, 1), {44100, 2, 2}, 11, 3000},
        // Mode 0 admits anything; the cable is the render format clamped to 32 kHz 16-bit stereo.
        {"cable 2: 48 kHz 32-bit 4 channels into 22.05 kHz 8-bit stereo", u"wave2", host::WaveFormat(48000, 32, 4),
         host::WaveFormat(22050, 8, 2), {32000, 2, 2}, 12, 2000},
    };
    constexpr ULONG kTicks = 100;  // 700 ms
    struct Running {
        host::AudioPin* render;
        host::AudioPin* capture;
        Bytes signal;
        host::PendingBuffer* played;
        Recorder recorder;
        ULONG buffers;
    };
    std::vector<Running> running(2);
    for (size_t r = 0; r < 2; ++r) {
        const Route& route = routes[r];
        SCOPED_TRACE(route.label);
        Running& run = running[r];
        run.render = OpenPin(route.wave, kWavePinRender, route.renderFormat);
        run.capture = OpenPin(route.wave, kWavePinCapture, route.captureFormat);
        ASSERT_TRUE(run.render && run.capture);
        const model::Layout lr = LayoutOfFormat(route.renderFormat), lo = LayoutOfFormat(route.captureFormat);
        // More than the ticks play, so the render stream never runs dry.
        run.signal = model::Ramp(lr, lr.rate * (kTicks + 20) * 7 / 1000, route.seed);
        run.played = Play(*run.render, run.signal);
        // Room for less than the ticks record (less the converters' look-ahead frames).
        run.buffers = lo.rate * kTicks * 7 / 1000 / route.captureFrames - 1;
        run.recorder.Submit(buffers_, *run.capture, run.buffers, route.captureFrames * lo.FrameBytes());
    }
    for (Running& run : running) {
        ASSERT_EQ(run.render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(run.capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    Ticks(kTicks);

    for (size_t r = 0; r < 2; ++r) {
        const Route& route = routes[r];
        SCOPED_TRACE(route.label);
        Running& run = running[r];
        auto info = control().GetCableInfo((ULONG)r);
        ASSERT_EQ(info.status, STATUS_SUCCESS);
        EXPECT_EQ(info.value.renderStreams, 1u);
        EXPECT_EQ(info.value.captureStreams, 1u);
        EXPECT_EQ(model::LayoutOf(info.value.cableFormat).rate, route.cable.rate);
        EXPECT_EQ(model::LayoutOf(info.value.cableFormat).bytes, route.cable.bytes);
        EXPECT_EQ(model::LayoutOf(info.value.cableFormat).channels, route.cable.channels);

        const model::Layout lr = LayoutOfFormat(route.renderFormat), lo = LayoutOfFormat(route.captureFormat);
        const Bytes expected =
            model::Convert(model::Convert(run.signal, lr, route.cable, nullptr), route.cable, lo, nullptr);
        EXPECT_EQ(run.recorder.Completed(), run.buffers) << "every capture buffer filled";
        const Bytes got = run.recorder.Recorded();
        EXPECT_EQ(got.size(), (size_t)run.buffers * route.captureFrames * lo.FrameBytes());
        ExpectPrefix(got, expected, route.label);
        EXPECT_FALSE(run.played->Done()) << "the signal outlasts the ticks";
    }
}

// ---- Clock correction ---------------------------------------------------------------------------

// The correction set through the control channel while a stream plays changes how many frames
// the cable moves per second of the virtual clock: rate x correction, to within one frame over a
// window of 1000 ticks (7 s).
TEST_F(EndToEnd, AClockCorrectionSetWhileStreamingChangesTheFlowRate) {
    Boot(1, {kWideCable});
    const std::vector<UCHAR> format = host::WaveFormat(48000, 16, 2);
    host::AudioPin* render = OpenPin(u"wave1", kWavePinRender, format);
    ASSERT_NE(render, nullptr);
    constexpr ULONG kWindowMs = 7000;
    struct Step {
        const char* label;
        ULONG correction;  // 16.16
    } steps[] = {
        {"nominal", 0x10000},
        {"fastest (110 %)", kHighestClockCorrection},
        {"slowest (90 %)", kLowestClockCorrection},
        {"back to nominal", 0x10000},
    };
    // Enough audio for every window at the fastest rate, and some.
    const model::Layout l{48000, 2, 2};
    const Bytes signal = model::Ramp(l, 48000 * 40, 3);
    host::PendingBuffer* played = Play(*render, signal);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Ticks(3);  // the stream is under way

    auto Frames = [&] {
        KSAUDIO_POSITION position{};
        EXPECT_EQ(render->GetPosition(&position), STATUS_SUCCESS);
        return position.PlayOffset / l.FrameBytes();
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        ASSERT_EQ(control().SetClockCorrection(0, step.correction), STATUS_SUCCESS);
        EXPECT_EQ(control().GetCableInfo(0).value.clockCorrection, step.correction);
        const ULONGLONG before = Frames();
        Ticks(kWindowMs / 7);
        const double moved = (double)(Frames() - before);
        const double expected = 48000.0 * step.correction / 65536.0 * kWindowMs / 1000.0;
        EXPECT_NEAR(moved, expected, 1.0) << "frames per virtual second: " << moved * 1000.0 / kWindowMs;
        RecordProperty(std::string("framesPerSecond_") + std::to_string(step.correction),
                       std::to_string(moved * 1000.0 / kWindowMs));
    }
    EXPECT_FALSE(played->Done());
}

// A correction changed twice while a recorder runs on a converted format: the ticks move more or
// fewer frames, but never drop or repeat one, so the recording is still the model's, whole.
TEST_F(EndToEnd, ACorrectionChangeMidStreamNeitherDropsNorRepeatsAFrame) {
    Boot(1, {kWideCable});
    const std::vector<UCHAR> fr = host::WaveFormat(48000, 16, 2), fc = host::WaveFormat(44100, 24, 1);
    host::AudioPin* render = OpenPin(u"wave1", kWavePinRender, fr);
    host::AudioPin* capture = OpenPin(u"wave1", kWavePinCapture, fc);
    ASSERT_TRUE(render && capture);
    const model::Layout lr = LayoutOfFormat(fr), lc = LayoutOfFormat(fc);
    const Bytes signal = model::Ramp(lr, 48000, 41);  // one second: more than the 150 ticks use
    Play(*render, signal);
    Recorder recorder;
    // 150 ticks move at least 0.9 x 1.05 s of cable audio: room for somewhat less.
    const ULONG captureFrames = 1000, buffers = 40;
    recorder.Submit(buffers_, *capture, buffers, captureFrames * lc.FrameBytes());
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Ticks(50);
    ASSERT_EQ(control().SetClockCorrection(0, kHighestClockCorrection), STATUS_SUCCESS);
    Ticks(50);
    ASSERT_EQ(control().SetClockCorrection(0, kLowestClockCorrection), STATUS_SUCCESS);
    Ticks(50);
    EXPECT_EQ(recorder.Completed(), buffers);
    ExpectPrefix(recorder.Recorded(), model::Convert(signal, lr, lc, nullptr), "across the changes");
}

// Which second format a cable takes while a first stream holds the cable format, by limiting
// mode: none (any format within the absolute bounds), the configured limits, or the cable
// format itself. A refused pin leaves no stream behind.
TEST_F(EndToEnd, TheLimitingModeDecidesWhichSecondFormatTheCableTakes) {
    struct Row {
        const char* label;
        ULONG mode;
        std::vector<UCHAR> second;  // a capture pin's format
        bool admitted;
    } rows[] = {
        {"mode 0: 96 kHz 32-bit 4 channels, outside the limits", 0, host::WaveFormat(96000, 32, 4), true},
        {"mode 1: the same, refused", 1, host::WaveFormat(96000, 32, 4), false},
        {"mode 1: 44.1 kHz 24-bit mono, inside the limits", 1, host::WaveFormat(44100, 24, 1), true},
        {"mode 1: 8-bit, below the limits", 1, host::WaveFormat(48000, 8, 2), false},
        {"mode 2: 44.1 kHz 24-bit mono, not the cable format", 2, host::WaveFormat(44100, 24, 1), false},
        {"mode 2: the cable format", 2, host::WaveFormat(48000, 16, 2), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableSettings settings = kWideCable;
        settings.formatLimiting = row.mode;
        Boot(1, {settings});
        ASSERT_NE(OpenPin(u"wave1", kWavePinRender, host::WaveFormat(48000, 16, 2), KSSTATE_ACQUIRE), nullptr);
        auto& filter = Filter(u"wave1");
        ASSERT_NE(filter, nullptr);
        std::unique_ptr<host::AudioPin> pin;
        const NTSTATUS status = filter->CreatePin(kWavePinCapture, row.second, &pin);
        if (row.admitted) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            ASSERT_NE(pin, nullptr);
            EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        } else {
            EXPECT_LT(status, 0);
            EXPECT_EQ(pin, nullptr);
        }
        EXPECT_EQ(control().GetCableInfo(0).value.captureStreams, row.admitted ? 1u : 0u);
        pin.reset();
        Shutdown();
        if (HasFatalFailure()) return;
    }
}

// ---- Two render streams, one capture ------------------------------------------------------------

// Two loud render streams on one cable, one in the cable format and one converted into it, are
// added with saturation in the cable format, and the sum is converted for the recorder.
TEST_F(EndToEnd, TwoRenderStreamsMixWithSaturationIntoOneCapture) {
    Boot(1, {kWideCable});
    const std::vector<UCHAR> fa = host::WaveFormat(48000, 16, 2), fb = host::WaveFormat(32000, 24, 1),
                             fc = host::WaveFormat(44100, 24, 2);
    host::AudioPin* a = OpenPin(u"wave1", kWavePinRender, fa);  // first: the cable takes its format
    host::AudioPin* b = OpenPin(u"wave1", kWavePinRender, fb);
    host::AudioPin* capture = OpenPin(u"wave1", kWavePinCapture, fc);
    ASSERT_TRUE(a && b && capture);
    const model::Layout la = LayoutOfFormat(fa), lb = LayoutOfFormat(fb), lc = LayoutOfFormat(fc);
    const model::Layout cable{48000, 2, 2};
    constexpr ULONG kTicks = 60;
    const Bytes sa = model::Ramp(la, la.rate * (kTicks + 10) * 7 / 1000, 21);
    const Bytes sb = model::Ramp(lb, lb.rate * (kTicks + 10) * 7 / 1000, 22);
    Play(*a, sa);
    Play(*b, sb);
    Recorder recorder;
    const ULONG captureFrames = 1000, buffers = lc.rate * kTicks * 7 / 1000 / captureFrames - 1;
    recorder.Submit(buffers_, *capture, buffers, captureFrames * lc.FrameBytes());
    for (host::AudioPin* pin : {a, b, capture}) ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Ticks(kTicks);

    const Bytes ca = model::Convert(sa, la, cable, nullptr), cb = model::Convert(sb, lb, cable, nullptr);
    Bytes mix(ca.begin(), ca.begin() + std::min(ca.size(), cb.size()));
    model::MixInto(mix, cb, cable.bytes);
    // The signals are loud enough that the sum leaves the 16-bit range often in what is recorded.
    const size_t recordedCableFrames = (size_t)buffers * captureFrames * cable.rate / lc.rate;
    const std::vector<int32_t> wa = model::Widen(ca, cable), wb = model::Widen(cb, cable);
    size_t saturated = 0;
    for (size_t i = 0; i < recordedCableFrames * cable.channels; ++i) {
        const int64_t sum = (int64_t)(wa[i] >> 16) + (wb[i] >> 16);
        saturated += sum > 32767 || sum < -32768;
    }
    EXPECT_GT(saturated, recordedCableFrames / 10) << "the case must exercise the saturation";

    const Bytes expected = model::Convert(mix, cable, lc, nullptr);
    EXPECT_EQ(recorder.Completed(), buffers);
    ExpectPrefix(recorder.Recorded(), expected, "the mix");
    EXPECT_EQ(control().GetCableInfo(0).value.renderStreams, 2u);
}

// ---- Volume and mute of the topology filter -----------------------------------------------------

// The output line's volume and mute nodes, set through property requests on the topology filter
// before the streams run, scale the cable's audio (in the cable format, before the recorder's
// conversion) exactly when the cable has volume control on.
TEST_F(EndToEnd, TopologyVolumeAndMuteScaleTheRecordingWithVolumeControlOn) {
    // Ratios worked out by hand from the level rule: -6 dB is 16384/32720, -12 dB 16384/65350.
    const GainRatio unity = {1, 1}, minus6 = {16384, 32720}, minus12 = {16384, 65350}, silent = {0, 1};
    struct Row {
        const char* label;
        ULONG volumeControl;
        LONG levelLeft, levelRight;  // 1/65536 dB
        bool muteLeft, muteRight;
        GainRatio left, right;  // expected cable gains
    } rows[] = {
        {"-6 dB left, -12 dB right", 1, (LONG)0xFFFA0000, (LONG)0xFFF40000, false, false, minus6, minus12},
        {"left muted, right at -6 dB", 1, 0, (LONG)0xFFFA0000, true, false, silent, minus6},
        {"volume control off: the same settings do nothing", 0, (LONG)0xFFFA0000, (LONG)0xFFF40000, true, false,
         unity, unity},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        CableSettings settings = kWideCable;
        settings.volumeControl = row.volumeControl;
        Boot(1, {settings});
        EXPECT_EQ(control().GetCableInfo(0).value.volumeControl, row.volumeControl != 0);

        auto& topology = Filter(u"topo1");
        ASSERT_NE(topology, nullptr);
        ASSERT_EQ(topology->SetVolume(kTopologyNodeMasterVolume, 0, row.levelLeft), STATUS_SUCCESS);
        ASSERT_EQ(topology->SetVolume(kTopologyNodeMasterVolume, 1, row.levelRight), STATUS_SUCCESS);
        ASSERT_EQ(topology->SetMute(kTopologyNodeMasterMute, 0, row.muteLeft), STATUS_SUCCESS);
        ASSERT_EQ(topology->SetMute(kTopologyNodeMasterMute, 1, row.muteRight), STATUS_SUCCESS);
        LONG level = 0;
        ASSERT_EQ(topology->GetVolume(kTopologyNodeMasterVolume, 1, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, row.levelRight);

        const std::vector<UCHAR> fr = host::WaveFormat(48000, 16, 2), fc = host::WaveFormat(44100, 24, 2);
        host::AudioPin* render = OpenPin(u"wave1", kWavePinRender, fr);
        host::AudioPin* capture = OpenPin(u"wave1", kWavePinCapture, fc);
        ASSERT_TRUE(render && capture);
        const model::Layout lr = LayoutOfFormat(fr), lc = LayoutOfFormat(fc);
        constexpr ULONG kTicks = 40;
        const Bytes signal = model::Ramp(lr, lr.rate * (kTicks + 10) * 7 / 1000, 31);
        host::PendingBuffer* played = Play(*render, signal);
        Recorder recorder;
        const ULONG captureFrames = 1000, buffers = lc.rate * kTicks * 7 / 1000 / captureFrames - 1;
        recorder.Submit(buffers_, *capture, buffers, captureFrames * lc.FrameBytes());
        ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        Ticks(kTicks);

        Bytes cable = signal;  // the render format is the cable format
        const GainRatio gains[8] = {row.left, row.right, unity, unity, unity, unity, unity, unity};
        model::ApplyCableGain(cable, lr, gains);
        const Bytes expected = model::Convert(cable, lr, lc, nullptr);
        EXPECT_EQ(recorder.Completed(), buffers);
        ExpectPrefix(recorder.Recorded(), expected, row.label);
        EXPECT_FALSE(played->Done());
        Shutdown();
        if (HasFatalFailure()) return;
    }
}

// ---- A start that fails between a port's Init and its registration ----------------------------

// The registration of the n-th subdevice fails after its port was made and initialised with the
// miniport; the start fails, and what the driver let go of must all be gone at the unload. The
// wave miniport holds a reference on its port and the port one on the miniport, so a port the
// library never took over is the case that shows whether that pair is freed.
TEST_F(EndToEnd, AStartFailingBetweenPortInitAndRegistrationUnloadsClean) {
    struct Row {
        const char* label;
        const char* kind;  // the library's allocation that fails
        ULONG nth;         // 1-based; subdevices register as topo1, wave1, topo2, wave2
        std::vector<std::u16string> registered;  // what the library holds when the start fails
    } rows[] = {
        {"registration of cable 1's topology port", "port class subdevice", 1, {}},
        {"registration of cable 1's wave port", "port class subdevice", 2, {u"topo1"}},
        {"registration of cable 2's wave port", "port class subdevice", 4, {u"topo1", u"wave1", u"topo2"}},
        // Inside the wave port's Init: the miniport has taken its reference on the port when
        // its DMA channel is refused, and the port's Init fails.
        {"cable 1's wave port Init", "port class DMA channel", 1, {u"topo1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        sim::UseVirtualClock();
        host::MachineOptions options;
        options.prepareRegistry = [row] {
            sim::RegistrySetDword(kProduct, kNumCablesValue, 2);
            sim::FailNthOfKind(row.kind, row.nth);
        };
        machine_ = std::make_unique<host::Machine>(options);
        EXPECT_EQ(machine_->Boot(), STATUS_INSUFFICIENT_RESOURCES);
        sim::ResetFaults();
        std::vector<std::u16string> names;
        for (const sim::RegisteredSubdevice& s : sim::Subdevices(sim::AdapterDeviceOf(machine_->Pdo())))
            names.push_back(s.name);
        EXPECT_EQ(names, row.registered);
        Shutdown();
    }
}

// ---- Capabilities ----------------------------------------------------------------------------

// The system's capabilities query passes the driver's power management on the way back up; the
// driver has no power of its own to describe and leaves the bus's answer as it was.
TEST_F(EndToEnd, ACapabilitiesQueryGetsTheBussAnswerThroughTheDriver) {
    Boot(1, {kWideCable});
    DEVICE_CAPABILITIES caps = sim::PreparedCapabilities();
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(sim::SendQueryCapabilities(machine_->Top(), &caps, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    // What the bus device fills in, written out by hand.
    DEVICE_CAPABILITIES expected = sim::PreparedCapabilities();
    expected.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    expected.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (INT s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) expected.DeviceState[s] = PowerDeviceD3;
    expected.SurpriseRemovalOK = 1;
    EXPECT_EQ(std::memcmp(&caps, &expected, sizeof caps), 0);
}

}  // namespace

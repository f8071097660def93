// Routing files and generated signals through the cables with the audio client, and the summary
// of what every stream did.
#include "host/router.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "host/audio_client.h"
#include "platform/sim_clock.h"
#include "wave/wave_miniport.h"

namespace host {

namespace {

constexpr double k100nsPerSecond = 1e7;
// How long past its duration a route waits for its recordings' last ticks: longer than the
// longest tick period.
constexpr ULONGLONG kFinishGrace100ns = 100 * 10000;

std::string StatusText(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", (unsigned)status);
    return text;
}

// ---- Measurements ---------------------------------------------------------------------------

// Peak and mean square per channel over every frame it is shown.
class LevelMeter {
public:
    explicit LevelMeter(const PcmFormat& format) : format_(format), peak_(format.channels), squares_(format.channels) {}
    void Add(const uint8_t* bytes, size_t byteCount) {
        std::vector<int32_t> s = UnpackSamples(bytes, byteCount - byteCount % format_.FrameBytes(), format_.bits);
        for (size_t i = 0; i < s.size(); ++i) {
            const int64_t v = s[i];
            const uint32_t c = (uint32_t)(i % format_.channels);
            peak_[c] = std::max(peak_[c], v < 0 ? -v : v);
            squares_[c] += (double)v * (double)v;
        }
        frames_ += s.size() / format_.channels;
    }
    std::vector<ChannelLevel> Levels() const {
        const double fullScale = std::ldexp(1.0, (int)format_.bits - 1);
        std::vector<ChannelLevel> levels(format_.channels);
        for (uint32_t c = 0; c < format_.channels; ++c) {
            if (peak_[c] == 0) continue;  // silence: both stay absent
            levels[c].peakDbfs = 20.0 * std::log10((double)peak_[c] / fullScale);
            levels[c].rmsDbfs = 10.0 * std::log10(squares_[c] / (double)frames_ / (fullScale * fullScale));
        }
        return levels;
    }

private:
    PcmFormat format_;
    std::vector<int64_t> peak_;    // largest magnitude seen
    std::vector<double> squares_;  // sum of squared samples
    uint64_t frames_ = 0;
};

// The first audible frame of a stream: one with a sample at -60 dBFS or more (for 8-bit samples
// any sample off silence). Summarise says why an onset and not a correlation.
class OnsetFinder {
public:
    explicit OnsetFinder(const PcmFormat& format)
        : format_(format), threshold_(std::max<int64_t>(1, (int64_t(1) << (format.bits - 1)) / 1000)) {}
    void Add(const uint8_t* bytes, size_t byteCount) {
        if (first_) return;
        std::vector<int32_t> s = UnpackSamples(bytes, byteCount - byteCount % format_.FrameBytes(), format_.bits);
        for (size_t i = 0; i < s.size(); ++i) {
            const int64_t v = s[i];
            if ((v < 0 ? -v : v) >= threshold_) {
                first_ = seen_ + i / format_.channels;
                return;
            }
        }
        seen_ += s.size() / format_.channels;
    }
    std::optional<uint64_t> First() const { return first_; }

private:
    PcmFormat format_;
    int64_t threshold_;
    uint64_t seen_ = 0;
    std::optional<uint64_t> first_;
};

// ---- Per-stream state -------------------------------------------------------------------------

struct InFlight {
    std::unique_ptr<PendingBuffer> buffer;
    uint64_t frames;  // frames written, or room for frames to read
};

struct Pin {
    Pin(const PcmFormat& f, uint32_t cableNumber, bool isCapture)
        : format(f), cable(cableNumber), capture(isCapture), meter(f), onset(f) {}
    PcmFormat format;
    uint32_t cable;
    bool capture;
    std::string source;
    std::unique_ptr<AudioPin> pin;
    std::deque<InFlight> inFlight;
    uint64_t bufferFrames = 0;
    uint64_t submittedFrames = 0;  // written, or room given for reading
    uint64_t doneFrames = 0;       // played, or recorded
    uint32_t shortfalls = 0;       // runs dry (render) or lost audio (capture)
    bool short_ = false;           // at the last look the position was past what was submitted
    bool fedSinceLook = false;     // buffers were submitted since the last look at the position
    uint64_t lastPositionFrames = 0;
    ULONGLONG runTime100ns = 0;
    ULONGLONG pauseTime100ns = 0;
    uint64_t finalPositionFrames = 0;
    LevelMeter meter;
    OnsetFinder onset;
    // Frames the stream plays (the source's length) or records (the route's duration).
    uint64_t totalFrames = 0;
    // Render.
    bool isFile = false;
    AudioData file;
    SignalSource signal;
    // Capture.
    std::unique_ptr<WavWriter> writer;
    bool keep = false;
    std::vector<uint8_t> recording;
};

class Router {
public:
    Router(Machine& machine, const RouteOptions& options) : machine_(machine), options_(options) {}
    RouteSummary Run();

private:
    bool Prepare();
    bool PrepareRender(const RenderStream& stream);
    bool PrepareCapture(const CaptureStream& stream);
    bool OpenPins();
    bool StartPins();
    void Drive();
    bool Service();
    bool Reap(Pin& pin);
    bool TopUp(Pin& pin);
    bool CheckPosition(Pin& pin);
    bool RecordingsComplete() const;
    void StopPins();
    void Summarise();
    void Fail(const std::string& message) {
        if (summary_.error.empty()) summary_.error = message;
    }
    double Fraction() const;

    Machine& machine_;
    const RouteOptions& options_;
    RouteSummary summary_;
    ULONGLONG duration100ns_ = 0;
    ULONGLONG start100ns_ = 0;
    // Filters before pins: the pins (declared after) close first.
    std::unique_ptr<AudioClient> client_;
    std::map<uint32_t, std::unique_ptr<AudioFilter>> filters_;
    std::vector<std::unique_ptr<Pin>> pins_;  // renders, then captures, in the order given
};

bool Router::PrepareRender(const RenderStream& stream) {
    auto pin = std::make_unique<Pin>(stream.format, stream.cable, false);
    if (!stream.file.empty()) {
        pin->isFile = true;
        pin->source = stream.file;
        AudioStatus read = ReadAudioFile(stream.file, stream.format.bits, &pin->file);
        if (!read.ok) return Fail(read.message), false;
        // The file plays at its own rate and channels: converting them is the driver's work.
        const PcmFormat own = pin->file.format;
        pin->format = own;
        pin->totalFrames = pin->file.Frames();
        if (stream.seconds > 0)
            pin->totalFrames = std::min<uint64_t>(pin->totalFrames, (uint64_t)std::llround(stream.seconds * own.rate));
    } else {
        pin->signal = stream.signal;
        pin->source = DescribeSignal(stream.signal);
        std::string bad = CheckSignalSource(stream.signal, stream.format.rate);
        if (!bad.empty()) return Fail("cable " + std::to_string(stream.cable) + " " + pin->source + ": " + bad), false;
        if (stream.seconds > 0) {
            pin->totalFrames = (uint64_t)std::llround(stream.seconds * stream.format.rate);
        } else if (options_.seconds > 0) {
            pin->totalFrames = (uint64_t)std::llround(options_.seconds * stream.format.rate);
        } else {
            return Fail(pin->source + ": a signal needs a duration (its own or the route's)"), false;
        }
    }
    std::string bad = CheckPcmFormat(pin->format);
    if (!bad.empty()) return Fail(pin->source + ": " + bad), false;
    pin->meter = LevelMeter(pin->format);
    pin->onset = OnsetFinder(pin->format);
    pins_.push_back(std::move(pin));
    return true;
}

bool Router::PrepareCapture(const CaptureStream& stream) {
    auto pin = std::make_unique<Pin>(stream.format, stream.cable, true);
    pin->source = stream.file;
    pin->keep = stream.keepInMemory;
    std::string bad = CheckPcmFormat(stream.format);
    if (!bad.empty()) return Fail("capture from cable " + std::to_string(stream.cable) + ": " + bad), false;
    if (!stream.file.empty()) {
        // Opened now, so that a path that cannot be written fails before any audio is routed.
        AudioStatus opened = WavWriter::Open(stream.file, stream.format, &pin->writer);
        if (!opened.ok) return Fail(opened.message), false;
    }
    pins_.push_back(std::move(pin));
    return true;
}

bool Router::Prepare() {
    if (!machine_.Started()) return Fail("the machine is not started"), false;
    if (options_.renders.empty() && options_.captures.empty()) return Fail("nothing to route"), false;
    if (options_.bufferMs == 0 || options_.buffersInFlight == 0)
        return Fail("buffers must last at least 1 ms and at least one must be in flight"), false;
    for (const RenderStream& r : options_.renders)
        if (!PrepareRender(r)) return false;
    for (const CaptureStream& c : options_.captures)
        if (!PrepareCapture(c)) return false;

    double seconds = options_.seconds;
    if (seconds <= 0) {
        for (const auto& pin : pins_)
            if (!pin->capture) seconds = std::max(seconds, (double)pin->totalFrames / pin->format.rate);
        if (seconds <= 0) return Fail("the route needs a duration"), false;
        seconds += options_.tailMs / 1000.0;
    }
    duration100ns_ = (ULONGLONG)std::llround(seconds * k100nsPerSecond);
    for (auto& pin : pins_) {
        pin->bufferFrames = std::max<uint64_t>(1, (uint64_t)pin->format.rate * options_.bufferMs / 1000);
        // A recording holds exactly the route's duration: its read buffers add up to that.
        if (pin->capture) pin->totalFrames = (uint64_t)std::llround(seconds * pin->format.rate);
    }
    return true;
}

// Each cable's wave filter once; capture pins first, so that a capture stream fixes the cable's
// format where the limiting mode lets the first stream decide it.
bool Router::OpenPins() {
    client_ = std::make_unique<AudioClient>(machine_.Top(), machine_.Pdo());
    for (auto& pin : pins_) {
        if (filters_.count(pin->cable) != 0) continue;
        std::u16string name = u"wave";
        for (char ch : std::to_string(pin->cable)) name += (char16_t)ch;
        std::unique_ptr<AudioFilter> filter;
        NTSTATUS status = pin->cable == 0 ? STATUS_OBJECT_NAME_NOT_FOUND : client_->OpenFilter(name, &filter);
        if (!NT_SUCCESS(status)) {
            Fail("cable " + std::to_string(pin->cable) + " cannot be opened (" +
                 (status == STATUS_OBJECT_NAME_NOT_FOUND ? std::string("no such cable") : StatusText(status)) + ")");
            return false;
        }
        filters_[pin->cable] = std::move(filter);
    }
    for (bool capture : {true, false}) {
        for (auto& pin : pins_) {
            if (pin->capture != capture) continue;
            const PcmFormat& f = pin->format;
            NTSTATUS status = filters_[pin->cable]->CreatePin(capture ? kWavePinCapture : kWavePinRender,
                                                             WaveFormat(f.rate, f.bits, f.channels), &pin->pin);
            if (!NT_SUCCESS(status)) {
                Fail("cable " + std::to_string(pin->cable) + " refused a " + (capture ? "capture" : "render") +
                     " stream of " + DescribePcmFormat(f) + " (" + StatusText(status) + ")");
                return false;
            }
        }
    }
    return true;
}

// PAUSE with the first buffers queued, then RUN, capture pins first.
bool Router::StartPins() {
    for (bool capture : {true, false}) {
        for (auto& pin : pins_) {
            if (pin->capture != capture) continue;
            NTSTATUS status = pin->pin->SetState(KSSTATE_PAUSE);
            if (!NT_SUCCESS(status))
                return Fail("cable " + std::to_string(pin->cable) + " would not prepare a stream of " +
                            DescribePcmFormat(pin->format) + " (" + StatusText(status) + ")"),
                       false;
            if (!TopUp(*pin)) return false;
        }
    }
    for (bool capture : {true, false}) {
        for (auto& pin : pins_) {
            if (pin->capture != capture) continue;
            NTSTATUS status = pin->pin->SetState(KSSTATE_RUN);
            pin->runTime100ns = sim::Now();
            if (!NT_SUCCESS(status))
                return Fail("cable " + std::to_string(pin->cable) + " would not run a stream (" + StatusText(status) +
                            ")"),
                       false;
        }
    }
    start100ns_ = pins_.front()->runTime100ns;
    for (auto& pin : pins_) start100ns_ = std::min(start100ns_, pin->runTime100ns);
    return true;
}

// Takes the buffers the driver gave back, oldest first (a pin completes its buffers in order).
bool Router::Reap(Pin& pin) {
    while (!pin.inFlight.empty() && pin.inFlight.front().buffer->Done()) {
        InFlight done = std::move(pin.inFlight.front());
        pin.inFlight.pop_front();
        const NTSTATUS status = done.buffer->Status();
        const uint64_t frames = done.buffer->DataUsed() / pin.format.FrameBytes();
        const uint8_t* data = done.buffer->Data().data();
        const size_t bytes = frames * pin.format.FrameBytes();
        if (pin.capture) {
            // A cancelled read (the stop) still carries what was recorded into it.
            pin.meter.Add(data, bytes);
            pin.onset.Add(data, bytes);
            if (pin.writer) {
                AudioStatus written = pin.writer->Append(data, bytes);
                if (!written.ok) Fail(written.message);
            }
            if (pin.keep) pin.recording.insert(pin.recording.end(), data, data + bytes);
            pin.doneFrames += frames;
        } else if (status == STATUS_SUCCESS) {
            // A write the stop cancelled says nothing of how much of it was played: only the
            // buffers the driver completed count as played.
            pin.meter.Add(data, bytes);
            pin.doneFrames += frames;
        }
        if (status != STATUS_SUCCESS && status != STATUS_CANCELLED) {
            Fail("cable " + std::to_string(pin.cable) + " failed a buffer (" + StatusText(status) + ")");
            return false;
        }
    }
    return summary_.error.empty();
}

// Keeps buffersInFlight buffers queued: render pins while their source lasts.
bool Router::TopUp(Pin& pin) {
    const uint32_t frameBytes = pin.format.FrameBytes();
    while (pin.inFlight.size() < options_.buffersInFlight) {
        std::unique_ptr<PendingBuffer> buffer;
        const uint64_t frames = std::min(pin.bufferFrames, pin.totalFrames - pin.submittedFrames);
        if (frames == 0) break;
        if (pin.capture) {
            buffer = pin.pin->Read((ULONG)(frames * frameBytes));
        } else {
            std::vector<uint8_t> bytes;
            if (pin.isFile) {
                const auto first = pin.file.bytes.begin() + (ptrdiff_t)(pin.submittedFrames * frameBytes);
                bytes.assign(first, first + (ptrdiff_t)(frames * frameBytes));
            } else {
                bytes = GenerateSignal(pin.signal, pin.format, pin.submittedFrames, frames);
            }
            pin.onset.Add(bytes.data(), bytes.size());
            buffer = pin.pin->Write(bytes);
        }
        const NTSTATUS sent = buffer->SendStatus();
        pin.inFlight.push_back(InFlight{std::move(buffer), frames});
        if (!NT_SUCCESS(sent)) {
            Fail("cable " + std::to_string(pin.cable) + " refused a buffer (" + StatusText(sent) + ")");
            return false;
        }
        pin.submittedFrames += frames;
        pin.fedSinceLook = true;
    }
    return true;
}

// What a client can see of a stream running short: its position passing the audio it was given
// (render) or the room it was given (capture). A stretch counts once however often it is looked
// at; a buffer submitted that does not catch the position up starts another (the pin ran dry
// again at its end). A stream whose source or recording is complete is not short, it has ended.
bool Router::CheckPosition(Pin& pin) {
    KSAUDIO_POSITION position{};
    NTSTATUS status = pin.pin->GetPosition(&position);
    if (!NT_SUCCESS(status)) {
        Fail("cable " + std::to_string(pin.cable) + " gave no position (" + StatusText(status) + ")");
        return false;
    }
    const uint64_t frames = position.PlayOffset / pin.format.FrameBytes();
    pin.lastPositionFrames = frames;
    const bool ended = pin.submittedFrames == pin.totalFrames;
    const bool isShort = !ended && frames > pin.submittedFrames;
    if (isShort && (!pin.short_ || pin.fedSinceLook)) ++pin.shortfalls;
    pin.short_ = isShort;
    pin.fedSinceLook = false;
    return true;
}

bool Router::Service() {
    for (auto& pin : pins_) {
        if (!Reap(*pin) || !CheckPosition(*pin) || !TopUp(*pin)) return false;
    }
    return true;
}

double Router::Fraction() const {
    const ULONGLONG now = sim::Now();
    if (now >= start100ns_ + duration100ns_) return 1.0;
    return (double)(now - start100ns_) / (double)duration100ns_;
}

bool Router::RecordingsComplete() const {
    for (const auto& pin : pins_)
        if (pin->capture && pin->lastPositionFrames < pin->totalFrames) return false;
    return true;
}

// Moves the route on to its end: on the virtual clock by advancing it a step at a time, on the
// real clock by looking at the buffers every millisecond until the cable time has passed. The
// cable moves audio in whole ticks, so at the end the recordings may still lack part of a tick:
// the route goes on, a millisecond at a time, until their positions reach their length (and
// so their last buffers are full), or kFinishGrace100ns passed, for a pin that lost audio.
void Router::Drive() {
    const ULONGLONG end = start100ns_ + duration100ns_;
    const ULONGLONG step = sim::Ms(options_.fastStepMs != 0 ? options_.fastStepMs : options_.bufferMs);
    double reported = -1;
    for (;;) {
        const ULONGLONG now = sim::Now();
        const bool due = now >= end;
        if (due && (RecordingsComplete() || now >= end + kFinishGrace100ns)) break;
        if (summary_.fast) {
            sim::Advance(due ? sim::Ms(1) : std::min(step, end - now));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(due ? 1000 : std::min<ULONGLONG>(1000, (end - now) / 10)));
        }
        if (!Service()) return;
        const double fraction = Fraction();
        if (options_.progress && fraction - reported >= 0.005) {
            options_.progress(fraction);
            reported = fraction;
        }
    }
}

// Capture pins pause first (their positions hold and nothing more is recorded), then the render
// pins; then everything stops, which gives back every buffer still queued.
void Router::StopPins() {
    for (bool capture : {true, false}) {
        for (auto& pin : pins_) {
            if (pin->capture != capture || !pin->pin) continue;
            if (pin->runTime100ns != 0) {
                pin->pin->SetState(KSSTATE_PAUSE);
                pin->pauseTime100ns = sim::Now();
                KSAUDIO_POSITION position{};
                if (NT_SUCCESS(pin->pin->GetPosition(&position)))
                    pin->finalPositionFrames = position.PlayOffset / pin->format.FrameBytes();
            }
        }
    }
    for (auto& pin : pins_) {
        if (!pin->pin) continue;
        pin->pin->SetState(KSSTATE_STOP);
        for (InFlight& f : pin->inFlight) {
            // On the real clock the cancellation may finish on another thread.
            if (!f.buffer->Done() && !summary_.fast) f.buffer->Wait();
        }
        Reap(*pin);
        if (!pin->inFlight.empty()) Fail("cable " + std::to_string(pin->cable) + " kept a buffer after the stop");
        pin->pin.reset();
    }
}

// The offset from an onset: the first audible frame recorded against the capture frame where
// the first audible frame played into the cable would land with no delay at all, both placed on
// the cable's time line by their pins' run instants. Rate conversion, mixing, gains and channel
// mapping all keep an onset where it is, while a sample-by-sample correlation would need both
// sides at one rate and one mix; and an onset costs nothing while streaming. The price: a source
// must start audibly (a generated signal does), and the answer is good to the frame.
//
// Where the rates differ, the converter draws a straight line between neighbouring played
// frames, so a recorded frame is already off silence when it lies anywhere after the last
// silent played frame: that is the frame the onset is expected at. A source audible from its
// first frame has no silent frame before it; its onset lands on the first recorded frame at or
// after its start.
// Worked in integers (100 ns units times the two rates), so that an onset that falls exactly on a
// recorded frame is placed on it and not a rounding error to either side.
// A 32-bit build has no 128-bit integer; there the sums are worked in the x87's long double,
// whose 64-bit mantissa holds them exactly while they stay below 2^64 (a start gap of a second
// between pins at 192 kHz on both sides makes 3.7e17), and a quotient then lies at least
// 1/denominator from the next integer, far more than the division's rounding.
#if defined(__SIZEOF_INT128__)
using Wide = __int128;
static int64_t FloorDiv(Wide n, Wide d) { return (int64_t)(n >= 0 ? n / d : -((-n + d - 1) / d)); }
#else
using Wide = long double;
static int64_t FloorDiv(Wide n, Wide d) { return (int64_t)floorl(n / d); }
#endif
static int64_t ExpectedOnset(const Pin& render, const Pin& capture) {
    const Wide startDelta100ns = (Wide)render.runTime100ns - (Wide)capture.runTime100ns;
    const Wide first = (Wide)*render.onset.First();
    const Wide playRate = render.format.rate, recordRate = capture.format.rate;
    const Wide unitsPerSecond = 10'000'000;
    // Capture frames of the instant t, times playRate * unitsPerSecond:
    //   t = startDelta100ns / unitsPerSecond + playedFrame / playRate.
    const Wide denominator = playRate * unitsPerSecond;
    if (first == 0) {
        const Wide n = startDelta100ns * playRate * recordRate;
        return -FloorDiv(-n, denominator);  // ceiling
    }
    const Wide n = startDelta100ns * playRate * recordRate + (first - 1) * recordRate * unitsPerSecond;
    return FloorDiv(n, denominator) + 1;
}

void Router::Summarise() {
    for (auto& pin : pins_) {
        StreamSummary s;
        s.capture = pin->capture;
        s.cable = pin->cable;
        s.source = pin->source;
        s.format = pin->format;
        s.frames = pin->doneFrames;
        (pin->capture ? s.overruns : s.underruns) = pin->shortfalls;
        s.finalPositionFrames = pin->finalPositionFrames;
        if (pin->pauseTime100ns > pin->runTime100ns && pin->runTime100ns != 0)
            s.expectedPositionFrames = (pin->pauseTime100ns - pin->runTime100ns) * pin->format.rate / 10'000'000;
        s.levels = pin->meter.Levels();
        s.recording = std::move(pin->recording);
        if (pin->capture && pin->onset.First()) {
            std::optional<int64_t> expected;  // capture frame of the earliest onset played
            for (auto& r : pins_) {
                if (r->capture || r->cable != pin->cable || !r->onset.First()) continue;
                const int64_t at = ExpectedOnset(*r, *pin);
                if (!expected || at < *expected) expected = at;
            }
            if (expected) {
                s.offsetFrames = (int64_t)*pin->onset.First() - *expected;
                s.offsetMs = (double)*s.offsetFrames * 1000.0 / pin->format.rate;
            }
        }
        summary_.streams.push_back(std::move(s));
    }
}

RouteSummary Router::Run() {
    const auto wallStart = std::chrono::steady_clock::now();
    summary_.fast = sim::IsVirtualClock();
    if (Prepare() && OpenPins() && StartPins()) Drive();
    StopPins();
    if (start100ns_ != 0) summary_.cableSeconds = (double)(sim::Now() - start100ns_) / k100nsPerSecond;
    for (auto& pin : pins_) {
        if (!pin->writer) continue;
        if (summary_.error.empty()) {
            AudioStatus committed = pin->writer->Commit();
            if (!committed.ok) Fail(committed.message);
        } else {
            pin->writer->Abort();
        }
    }
    Summarise();
    filters_.clear();
    summary_.ok = summary_.error.empty();
    if (summary_.ok && options_.progress) options_.progress(1.0);
    summary_.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return std::move(summary_);
}

// ---- Text and JSON ----------------------------------------------------------------------------

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string Level(const std::optional<double>& dbfs) { return dbfs ? Fixed(*dbfs, 2) : "-inf"; }

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += (char)c;
                }
        }
    }
    return out + "\"";
}

std::string JsonNumber(const std::optional<double>& value, int digits) { return value ? Fixed(*value, digits) : "null"; }

}  // namespace

RouteSummary Route(Machine& machine, const RouteOptions& options) { return Router(machine, options).Run(); }

std::string SummaryText(const RouteSummary& summary) {
    std::string out;
    out += summary.ok ? "route done" : "route failed: " + summary.error;
    out += "\n" + Fixed(summary.cableSeconds, 3) + " s of cable time in " + Fixed(summary.wallSeconds, 3) + " s (" +
           (summary.fast ? "virtual clock, as fast as possible" : "real time") + ")\n";
    for (const StreamSummary& s : summary.streams) {
        out += std::string(s.capture ? "capture" : "render ") + " cable " + std::to_string(s.cable) + "  " +
               DescribePcmFormat(s.format) + "  " + (s.source.empty() ? "(no file)" : s.source) + "\n";
        out += "  frames " + std::to_string(s.frames) + ", " +
               (s.capture ? "overruns " + std::to_string(s.overruns) : "underruns " + std::to_string(s.underruns)) +
               ", position " + std::to_string(s.finalPositionFrames) + " of " + std::to_string(s.expectedPositionFrames) +
               " expected\n";
        for (size_t c = 0; c < s.levels.size(); ++c)
            out += "  ch" + std::to_string(c + 1) + " peak " + Level(s.levels[c].peakDbfs) + " dBFS, rms " +
                   Level(s.levels[c].rmsDbfs) + " dBFS\n";
        if (s.capture) {
            out += s.offsetFrames ? "  offset from render " + std::to_string(*s.offsetFrames) + " frames (" +
                                        Fixed(*s.offsetMs, 3) + " ms)\n"
                                  : "  offset from render: unknown (nothing audible played or recorded)\n";
        }
    }
    return out;
}

std::string SummaryJson(const RouteSummary& summary) {
    std::string out = "{\n";
    out += "  \"ok\": " + std::string(summary.ok ? "true" : "false") + ",\n";
    out += "  \"error\": " + (summary.ok ? std::string("null") : JsonString(summary.error)) + ",\n";
    out += "  \"clock\": " + std::string(summary.fast ? "\"virtual\"" : "\"real\"") + ",\n";
    out += "  \"cable_seconds\": " + Fixed(summary.cableSeconds, 6) + ",\n";
    out += "  \"wall_seconds\": " + Fixed(summary.wallSeconds, 6) + ",\n";
    out += "  \"streams\": [";
    for (size_t i = 0; i < summary.streams.size(); ++i) {
        const StreamSummary& s = summary.streams[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"direction\": " + std::string(s.capture ? "\"capture\"" : "\"render\"");
        out += ", \"cable\": " + std::to_string(s.cable);
        out += ", \"source\": " + JsonString(s.source);
        out += ", \"rate\": " + std::to_string(s.format.rate) + ", \"bits\": " + std::to_string(s.format.bits) +
               ", \"channels\": " + std::to_string(s.format.channels);
        out += ", \"frames\": " + std::to_string(s.frames);
        out += ", \"underruns\": " + std::to_string(s.underruns) + ", \"overruns\": " + std::to_string(s.overruns);
        out += ", \"final_position_frames\": " + std::to_string(s.finalPositionFrames);
        out += ", \"expected_position_frames\": " + std::to_string(s.expectedPositionFrames);
        out += ", \"levels\": [";
        for (size_t c = 0; c < s.levels.size(); ++c) {
            out += c == 0 ? "" : ", ";
            out += "{\"peak_dbfs\": " + JsonNumber(s.levels[c].peakDbfs, 4) +
                   ", \"rms_dbfs\": " + JsonNumber(s.levels[c].rmsDbfs, 4) + "}";
        }
        out += "]";
        if (s.capture) {
            out += ", \"offset_frames\": " + (s.offsetFrames ? std::to_string(*s.offsetFrames) : std::string("null"));
            out += ", \"offset_ms\": " + JsonNumber(s.offsetMs, 4);
        }
        out += "}";
    }
    out += summary.streams.empty() ? "]\n" : "\n  ]\n";
    return out + "}\n";
}

}  // namespace host

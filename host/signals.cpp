// Generated test signals, computed from each frame's index.
#include "host/signals.h"

#include <cmath>
#include <cstdio>

namespace host {

namespace {

constexpr double kPi = 3.14159265358979323846;

// sin(x) and cos(x) for |x| <= pi/4 by their series to the 17th and 18th power: the first
// term left out is below 1e-19, far under a double's precision. Only additions and
// multiplications, which every conforming processor rounds alike.
double SinSeries(double x) {
    const double x2 = x * x;
    double term = 1.0;
    for (int k = 17; k >= 3; k -= 2) term = 1.0 - term * x2 / (double)(k * (k - 1));
    return x * term;
}
double CosSeries(double x) {
    const double x2 = x * x;
    double term = 1.0;
    for (int k = 18; k >= 2; k -= 2) term = 1.0 - term * x2 / (double)(k * (k - 1));
    return term;
}

// sin(2 pi * turns) for turns in [0, 1): the quadrant and the angle within it come from the
// fraction, then one series on at most an eighth of a turn.
double SinOfTurns(double turns) {
    double quarters = turns * 4.0;
    int quadrant = (int)quarters;
    if (quadrant > 3) quadrant = 3;
    double within = quarters - quadrant;  // 0 .. 1 of a quarter turn
    double s;                             // sin of the angle within the quadrant, or its cosine
    bool sine = quadrant == 0 || quadrant == 2;
    // Past half a quarter the complementary function on the rest of the quarter is used, so the
    // series always sees at most pi/4.
    if (within <= 0.5) {
        double a = within * (kPi / 2);
        s = sine ? SinSeries(a) : CosSeries(a);
    } else {
        double a = (1.0 - within) * (kPi / 2);
        s = sine ? CosSeries(a) : SinSeries(a);
    }
    return quadrant < 2 ? s : -s;
}

// Half away from zero, with floor only (exact in every rounding mode).
int64_t RoundToInteger(double v) { return v >= 0 ? (int64_t)std::floor(v + 0.5) : -(int64_t)std::floor(-v + 0.5); }

uint64_t SplitMix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

int64_t PeakInteger(double amplitude, uint32_t bits) {
    const double fullScale = (double)((1ll << (bits - 1)) - 1);
    return RoundToInteger(amplitude * fullScale);
}

// The sweep's phase in turns at frame m of one sweep of `length` frames: the integral of the
// frequency from the start of the sweep.
double SweepTurns(const SignalSource& shape, uint32_t rate, uint64_t m, uint64_t length) {
    const double t = (double)m / rate;
    const double span = (double)length / rate;
    const double f0 = shape.frequencyHz, f1 = shape.endFrequencyHz;
    double turns;
    if (!shape.logarithmic || f0 == f1) {
        turns = f0 * t + (f1 - f0) * t * t / (2.0 * span);
    } else {
        const double growth = std::log(f1 / f0);
        turns = f0 * span / growth * (std::exp(growth * t / span) - 1.0);
    }
    return turns - std::floor(turns);
}

std::string Dbfs(double amplitude) {
    char text[32];
    if (amplitude <= 0) return "silent";
    std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(amplitude));
    return text;
}

std::string Hz(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%g Hz", hz);
    return text;
}

}  // namespace

std::string CheckSignalSource(const SignalSource& shape, uint32_t rate) {
    if (!(shape.amplitude >= 0.0 && shape.amplitude <= 1.0)) return "the amplitude must lie in 0 .. 1 of full scale";
    const double nyquist = rate / 2.0;
    switch (shape.kind) {
        case SignalKind::Sine:
            if (!(shape.frequencyHz > 0 && shape.frequencyHz <= nyquist))
                return "a sine's frequency must lie above 0 and at most " + Hz(nyquist);
            return {};
        case SignalKind::Sweep:
            if (!(shape.frequencyHz > 0 && shape.frequencyHz <= nyquist && shape.endFrequencyHz > 0 &&
                  shape.endFrequencyHz <= nyquist))
                return "a sweep's frequencies must lie above 0 and at most " + Hz(nyquist);
            if (!(shape.sweepSeconds * rate >= 1.0)) return "a sweep must last at least one frame";
            return {};
        case SignalKind::Silence:
        case SignalKind::Noise:
            return {};
    }
    return "unknown signal";
}

std::string DescribeSignal(const SignalSource& shape) {
    switch (shape.kind) {
        case SignalKind::Sine: return "sine " + Hz(shape.frequencyHz) + " " + Dbfs(shape.amplitude);
        case SignalKind::Sweep:
            return std::string(shape.logarithmic ? "log" : "linear") + " sweep " + Hz(shape.frequencyHz) + " to " +
                   Hz(shape.endFrequencyHz) + " " + Dbfs(shape.amplitude);
        case SignalKind::Silence: return "silence";
        case SignalKind::Noise: return "noise seed " + std::to_string(shape.seed) + " " + Dbfs(shape.amplitude);
    }
    return "signal";
}

std::vector<uint8_t> GenerateSignal(const SignalSource& shape, const PcmFormat& format, uint64_t firstFrame,
                                    uint64_t frames) {
    const uint32_t channels = format.channels;
    std::vector<int32_t> samples(frames * channels, 0);
    const int64_t peak = PeakInteger(shape.amplitude, format.bits);
    // Sine phase in exact integers: frame n is (n * milliHz mod rate*1000) / (rate*1000) turns.
    const uint64_t milliHz = (uint64_t)RoundToInteger(shape.frequencyHz * 1000.0);
    const uint64_t turnUnits = (uint64_t)format.rate * 1000;
    const uint64_t sweepFrames = (uint64_t)RoundToInteger(shape.sweepSeconds * format.rate);
    for (uint64_t i = 0; i < frames; ++i) {
        const uint64_t n = firstFrame + i;
        int32_t* frame = &samples[i * channels];
        switch (shape.kind) {
            case SignalKind::Sine: {
                const uint64_t units = (n % turnUnits) * milliHz % turnUnits;
                const int32_t v = (int32_t)RoundToInteger((double)peak * SinOfTurns((double)units / (double)turnUnits));
                for (uint32_t c = 0; c < channels; ++c) frame[c] = v;
                break;
            }
            case SignalKind::Sweep: {
                const uint64_t length = sweepFrames == 0 ? 1 : sweepFrames;
                const double turns = SweepTurns(shape, format.rate, n % length, length);
                const int32_t v = (int32_t)RoundToInteger((double)peak * SinOfTurns(turns));
                for (uint32_t c = 0; c < channels; ++c) frame[c] = v;
                break;
            }
            case SignalKind::Silence: break;
            case SignalKind::Noise:
                for (uint32_t c = 0; c < channels; ++c) {
                    const uint64_t h = SplitMix64(SplitMix64(shape.seed) ^ (n * channels + c));
                    frame[c] = (int32_t)((int64_t)(h % (uint64_t)(2 * peak + 1)) - peak);
                }
                break;
        }
    }
    return PackSamples(samples, format.bits);
}

}  // namespace host

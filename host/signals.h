// Generated test signals (sine, sweep, silence, noise) in any stream layout, computed frame by
// frame from the frame's index so that any stretch of a signal can be made on its own and a
// signal comes out the same integers every time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/audio_file.h"

namespace host {

enum class SignalKind { Sine, Sweep, Silence, Noise };

struct SignalSource {
    SignalKind kind = SignalKind::Sine;
    // Sine: frequency in Hz (kept to 1/1000 Hz). Sweep: the start frequency.
    double frequencyHz = 1000.0;
    // Sweep: the frequency reached at the end of sweepSeconds; the sweep then starts again.
    double endFrequencyHz = 20000.0;
    double sweepSeconds = 1.0;
    bool logarithmic = true;  // sweep: equal time per octave; else equal time per hertz
    // Peak amplitude as a fraction of full scale, 0..1 (full scale is 2^(bits-1) - 1, so 1.0
    // never clips). Noise is uniform in -peak .. +peak.
    double amplitude = 0.5;
    uint64_t seed = 1;  // noise: the same seed gives the same noise
};

// Empty when the signal can be generated at that rate (frequencies above 0 and at most half the
// rate, amplitude 0..1, a sweep at least one frame long), else what is wrong with it.
// GenerateSignal itself checks nothing.
std::string CheckSignalSource(const SignalSource& shape, uint32_t rate);
// "sine 1000 Hz -6.0 dBFS", "noise seed 7 -6.0 dBFS", ...
std::string DescribeSignal(const SignalSource& shape);

// Frames [firstFrame, firstFrame + frames) of the signal in the layout: every channel carries
// the same value (noise differs per channel). The peak integer is round(amplitude * (2^(bits-1)
// - 1)); a sine's value is round(peak * sin(2 pi f n / rate)) with the phase f n / rate reduced
// exactly in integers before the sine is taken, with our own polynomial, so that neither the
// host's sine routine nor rounding of a growing phase can change a sample.
std::vector<uint8_t> GenerateSignal(const SignalSource& shape, const PcmFormat& format, uint64_t firstFrame,
                                    uint64_t frames);

}  // namespace host

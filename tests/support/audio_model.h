// A slow, obviously correct model of the cable's audio arithmetic, written from the definitions
// (never from the engine's code), for tests to compare the engine against.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/sample_converter.h"

namespace model {

struct Layout {
    uint32_t rate;      // Hz
    uint32_t bytes;     // container bytes per sample, 1..4
    uint32_t channels;  // 1..8
    uint32_t FrameBytes() const { return bytes * channels; }
};
Layout LayoutOf(const WAVEFORMATEXTENSIBLE& format);

// Frames of left-justified signed 32-bit working values, channel-interleaved.
std::vector<int32_t> Widen(const std::vector<uint8_t>& bytes, const Layout& layout);
std::vector<uint8_t> Narrow(const std::vector<int32_t>& working, const Layout& layout);

// Output frame k stands at source position k*S/D and is the straight line between source
// frames floor(k*S/D) and floor(k*S/D)+1 (or, for a whole ratio S/D of unequal formats,
// exactly source frame k*S/D). Only frames whose inputs exist are produced. Gains (8 entries,
// or null) round half the denominator up and saturate; then channels are mapped.
std::vector<uint8_t> Convert(const std::vector<uint8_t>& source, const Layout& from, const Layout& to,
                             const GainRatio* gains);

// dst += src sample by sample, saturating at the container's range.
void MixInto(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src, uint32_t sampleBytes);

// In place: w * num / den, truncating, saturating; per channel.
void ApplyCableGain(std::vector<uint8_t>& buffer, const Layout& layout, const GainRatio* gains);

// A test signal without silent samples: every sample differs from its neighbours and from
// the container's silence, so a dropped or repeated byte shows.
std::vector<uint8_t> Ramp(const Layout& layout, uint32_t frames, uint32_t seed);

}  // namespace model

// A slow, obviously correct model of the cable's audio arithmetic.
#include "tests/support/audio_model.h"

#include <algorithm>

namespace model {

// Container bytes round the bit depth up to whole bytes. For example, 20 valid bits give (20+7)/8
// = 3 bytes, and 8 bits give 1.
Layout LayoutOf(const WAVEFORMATEXTENSIBLE& f) {
    return Layout{f.Format.nSamplesPerSec, (f.Format.wBitsPerSample + 7u) / 8u, f.Format.nChannels};
}

// Reads one little-endian sample and left-justifies it in a 32-bit word. 8-bit samples are
// unsigned, so flipping bit 7 centres them: 0x80 becomes 0. Any width other than 1..3 is read as 4
// bytes.
static int32_t WidenOne(const uint8_t* p, uint32_t bytes) {
    uint32_t v = 0;
    switch (bytes) {
        case 1: v = (uint32_t)(p[0] ^ 0x80) << 24; break;
        case 2: v = ((uint32_t)p[1] << 24) | ((uint32_t)p[0] << 16); break;
        case 3: v = ((uint32_t)p[2] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[0] << 8); break;
        default: v = ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0]; break;
    }
    return (int32_t)v;
}

// Inverse of WidenOne. It keeps the top bytes of the working value and drops the low ones without
// rounding. For one byte, adding 0x80 restores the unsigned offset.
static void NarrowOne(int32_t w, uint8_t* p, uint32_t bytes) {
    uint32_t u = (uint32_t)w;
    switch (bytes) {
        case 1: p[0] = (uint8_t)(((u >> 24) + 0x80) & 0xFF); break;
        case 2: p[0] = (uint8_t)(u >> 16), p[1] = (uint8_t)(u >> 24); break;
        case 3: p[0] = (uint8_t)(u >> 8), p[1] = (uint8_t)(u >> 16), p[2] = (uint8_t)(u >> 24); break;
        default: p[0] = (uint8_t)u, p[1] = (uint8_t)(u >> 8), p[2] = (uint8_t)(u >> 16), p[3] = (uint8_t)(u >> 24); break;
    }
}

std::vector<int32_t> Widen(const std::vector<uint8_t>& bytes, const Layout& l) {
    std::vector<int32_t> out;
    // Partial trailing frames are dropped. With 2-byte stereo (4-byte frames), 10 bytes give 2
    // frames, which is 4 samples.
    size_t samples = bytes.size() / l.FrameBytes() * l.channels;
    for (size_t i = 0; i < samples; ++i) out.push_back(WidenOne(&bytes[i * l.bytes], l.bytes));
    return out;
}

std::vector<uint8_t> Narrow(const std::vector<int32_t>& working, const Layout& l) {
    std::vector<uint8_t> out(working.size() * l.bytes);
    for (size_t i = 0; i < working.size(); ++i) NarrowOne(working[i], &out[i * l.bytes], l.bytes);
    return out;
}

// Clamps a 64-bit intermediate to the int32 working range, so gain overflow pins at full scale
// instead of wrapping.
static int32_t Saturate(int64_t v) { return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

std::vector<uint8_t> Convert(const std::vector<uint8_t>& source, const Layout& from, const Layout& to,
                             const GainRatio* gains) {
    const uint64_t S = from.rate, D = to.rate;
    const bool identical = from.rate == to.rate && from.bytes == to.bytes && from.channels == to.channels;
    // Same layout with no gains is a pass-through, trimmed only to whole frames.
    if (identical && gains == nullptr) return std::vector<uint8_t>(source.begin(), source.begin() + source.size() / from.FrameBytes() * from.FrameBytes());
    // When S is a multiple of D, each output frame lands exactly on a source frame, so no
    // neighbour is read. For example, 96000 to 48000 takes source frames 0, 2, 4 and so on.
    const bool wholeRatio = !identical && S % D == 0;
    std::vector<int32_t> in = Widen(source, from);
    const uint64_t n = in.size() / from.channels;
    std::vector<int32_t> out;
    for (uint64_t k = 0;; ++k) {
        uint64_t position = k * S / D;  // whole source frame at or before the output frame
        // Phase is the fractional part in units of 1/D of a source frame. For 44100 to 48000 at
        // k=1, position is 0 and phase is 44100.
        uint64_t phase = k * S % D;
        // Interpolation also reads frame position+1, so that path stops one source frame earlier
        // than the whole-ratio path.
        if (wholeRatio ? position >= n : position + 1 >= n) break;
        // Eight slots cover the 1..8 channel range the layout allows.
        int64_t w[8];
        for (uint32_t c = 0; c < from.channels; ++c) {
            int64_t a = in[position * from.channels + c];
            if (wholeRatio) {
                w[c] = a;
            } else {
                int64_t b = in[(position + 1) * from.channels + c];
                // Computes a + (b-a)*phase/D with a single division, which truncates toward zero.
                w[c] = (a * (int64_t)D + (b - a) * (int64_t)phase) / (int64_t)D;
            }
            if (gains) {
                int64_t num = gains[c].numerator, den = gains[c].denominator;
                // Adding den/2 before dividing rounds halves up for non-negative products. For
                // example, 3*1/2 becomes (3+1)/2 = 2.
                w[c] = Saturate((w[c] * num + den / 2) / den);
            }
        }
        int64_t m[8];
        if (from.channels == to.channels) {
            std::copy(w, w + to.channels, m);
        } else if (from.channels == 2 && to.channels == 4) {
            // Stereo to four channels repeats the first pair on channels 2 and 3.
            m[0] = w[0], m[1] = w[1], m[2] = w[0], m[3] = w[1];
        } else if (from.channels == 2 && to.channels == 1) {
            // Down-mix to mono averages the pair, truncating toward zero.
            m[0] = (w[0] + w[1]) / 2;
        } else if (from.channels == 1 && to.channels == 2) {
            m[0] = m[1] = w[0];
        } else {
            // Any other channel change gives every output channel the truncated mean of all
            // inputs.
            int64_t sum = 0;
            for (uint32_t c = 0; c < from.channels; ++c) sum += w[c];
            for (uint32_t c = 0; c < to.channels; ++c) m[c] = sum / from.channels;
        }
        for (uint32_t c = 0; c < to.channels; ++c) out.push_back((int32_t)m[c]);
    }
    return Narrow(out, to);
}

void MixInto(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src, uint32_t sampleBytes) {
    // lo and hi are the signed range of the container, for example -32768 and 32767 for 2 bytes.
    const int64_t lo = -(int64_t(1) << (8 * sampleBytes - 1)), hi = (int64_t(1) << (8 * sampleBytes - 1)) - 1;
    Layout l{0, sampleBytes, 1};
    // Only the overlap of the two buffers is mixed. Bytes of dst past the end of src keep their
    // values.
    for (size_t i = 0; i + sampleBytes <= std::min(dst.size(), src.size()); i += sampleBytes) {
        // The arithmetic right shift undoes the left-justification, giving the sample's native
        // value so the sum can be clamped at the container's own limits.
        int64_t a = WidenOne(&dst[i], sampleBytes) >> (32 - 8 * sampleBytes);
        int64_t b = WidenOne(&src[i], sampleBytes) >> (32 - 8 * sampleBytes);
        int64_t sum = std::clamp(a + b, lo, hi);
        // The clamped sum is shifted back to the top of the word before narrowing.
        NarrowOne((int32_t)((uint32_t)sum << (32 - 8 * sampleBytes)), &dst[i], l.bytes);
    }
}

void ApplyCableGain(std::vector<uint8_t>& buffer, const Layout& l, const GainRatio* gains) {
    std::vector<int32_t> w = Widen(buffer, l);
    for (size_t i = 0; i < w.size(); ++i) {
        const GainRatio& g = gains[i % l.channels];
        // Samples are interleaved, so i % channels picks the channel's gain. Unlike Convert, there
        // is no den/2 term, so the result truncates.
        w[i] = Saturate((int64_t)w[i] * g.numerator / g.denominator);
    }
    buffer = Narrow(w, l);
}

std::vector<uint8_t> Ramp(const Layout& l, uint32_t frames, uint32_t seed) {
    std::vector<int32_t> w;
    // The seed is scrambled by a multiplication, and each sample then advances a linear
    // congruential generator.
    uint32_t x = seed * 2654435761u + 12345;
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < l.channels; ++c) {
            x = x * 1664525u + 1013904223u;
            // A loud pseudo-random value whose top byte is never 0 (never silence in any width).
            uint32_t v = (x & 0x7FFFFFFFu) | 0x01000000u;
            // Half the draws are made negative. The magnitude is cut below 2^30 while keeping the
            // 0x01000000 bit, so the value is never zero, and is then negated.
            if (x & 0x80000000u) v = (uint32_t)-(int32_t)(v & 0x3FFFFFFF) | 0x80000000u;
            w.push_back((int32_t)v);
        }
    }
    return Narrow(w, l);
}

}  // namespace model

// PCM audio as the host side holds it (interleaved little-endian integer frames in a stream's
// container), and reading such audio from any file the sound-file library reads and writing a
// recording as a WAV file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

// A stream's layout: rate in Hz, container bits (8, 16, 24 or 32; the samples fill the
// container) and channels (1..8). 8-bit samples are unsigned with 128 as silence, as the wave
// format has them; wider ones are signed two's complement.
struct PcmFormat {
    uint32_t rate = 48000;
    uint32_t bits = 16;
    uint32_t channels = 2;
    uint32_t SampleBytes() const { return bits / 8; }
    uint32_t FrameBytes() const { return SampleBytes() * channels; }
    bool operator==(const PcmFormat&) const = default;
};

// Empty when the layout is one a stream can have, else what is wrong with it.
std::string CheckPcmFormat(const PcmFormat& format);
// "48000 Hz 16-bit 2 ch".
std::string DescribePcmFormat(const PcmFormat& format);

// The outcome of a file operation: nothing leaves these calls as an exception.
struct AudioStatus {
    bool ok = true;
    std::string message;  // empty when ok; otherwise names the file and the cause
    static AudioStatus Failure(std::string message) { return AudioStatus{false, std::move(message)}; }
};

// Sample values of one bit depth as plain integers: signed, in -2^(bits-1) .. 2^(bits-1)-1 for
// every depth (so 8-bit silence is 0 here and 128 in the bytes).
std::vector<int32_t> UnpackSamples(const uint8_t* bytes, size_t byteCount, uint32_t bits);
std::vector<uint8_t> PackSamples(const std::vector<int32_t>& samples, uint32_t bits);

// A whole file's audio: its own rate and channels, converted to `bits`-bit containers.
struct AudioData {
    PcmFormat format;
    std::vector<uint8_t> bytes;  // interleaved frames
    uint64_t Frames() const { return format.FrameBytes() == 0 ? 0 : bytes.size() / format.FrameBytes(); }
};

// Reads any file the sound-file library can read (WAV, FLAC, AIFF, Ogg, ...). Integer PCM is
// taken as the library's left-justified 32-bit integers and cut to `bits` by dropping the low
// bits (an arithmetic shift), so a file of that depth or less comes through exactly; floating
// point and compressed audio has 1.0 at 2^(bits-1), rounded, with full scale and louder
// samples saturated. A file with more than 8 channels, no audio or a rate of 0 is refused.
AudioStatus ReadAudioFile(const std::string& path, uint32_t bits, AudioData* audio);

// A WAV file (integer PCM at the format's depth) written as the audio arrives: the frames go to
// a temporary file beside the destination, which takes the destination's name only at Commit,
// so a failed or abandoned recording never leaves a half-written file under that name.
class WavWriter {
public:
    // Creates the temporary file; a directory that does not exist or cannot be written fails
    // here, before any audio is routed.
    static AudioStatus Open(const std::string& path, const PcmFormat& format, std::unique_ptr<WavWriter>* writer);
    // Abandons the file (as Abort) unless Commit succeeded.
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Whole frames in the format's layout.
    AudioStatus Append(const uint8_t* bytes, size_t byteCount);
    // Finishes the header and renames the file into place.
    AudioStatus Commit();
    // Closes and removes the temporary file.
    void Abort();
    uint64_t FramesWritten() const { return frames_; }
    const std::string& Path() const { return path_; }

private:
    WavWriter() = default;
    struct Handle;
    std::string path_;
    std::string tempPath_;
    PcmFormat format_;
    Handle* handle_ = nullptr;  // open between Open and Commit/Abort
    uint64_t frames_ = 0;
};

// Writes a whole recording in one go (WavWriter's Open, Append and Commit).
AudioStatus WriteWavFile(const std::string& path, const PcmFormat& format, const std::vector<uint8_t>& bytes);

}  // namespace host

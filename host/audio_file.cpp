// PCM frames as the host holds them, and audio files through the sound-file library.
#include "host/audio_file.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace host {

namespace {

// The largest file the reader takes in one piece: an hour of 8 channels at 192 kHz would be
// far beyond it, and a bad header claiming billions of frames must not size a vector.
constexpr uint64_t kMaxReadBytes = 1ull << 32;
// Frames per sf_readf_double call for non-integer data. The double buffer holds this many frames
// times the channel count, so at 8 channels it is 65536 × 8 × 8 bytes, 4 MiB at most.
constexpr sf_count_t kReadPieceFrames = 65536;

// Called with nullptr, the library reports the error of the last failed sf_open, which is how the
// open failures below use it.
std::string SndError(SNDFILE* file) { return sf_strerror(file); }

// Integer PCM is read exactly as integers; everything else (floating point, compressed) as
// doubles.
bool IsIntegerPcm(int format) {
    // Only the subtype bits decide. The major format (WAV, AIFF, FLAC and so on) is masked off, so
    // any container holding integer PCM takes the integer path.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32: return true;
        default: return false;
    }
}

// 1.0 is 2^(bits-1): rounded half away from zero, then saturated, so that full scale and louder
// samples stop at the top of the range instead of wrapping round.
int32_t ScaleToInteger(double value, uint32_t bits) {
    // Worked example with 16 bits: top is 32768. 1.0 gives 32768, which is not below top, so it
    // returns 32767. -1.0 gives -32768 exactly, and 0.5 gives 16384.
    const double top = std::ldexp(1.0, (int)bits - 1);
    double v = value * top;
    // Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    v = v >= 0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5);
    // A NaN fails every comparison, so writing the test as !(v < top) sends it to the top value
    // too.
    if (!(v < top)) return (int32_t)(top - 1);  // NaN too
    if (v < -top) return (int32_t)-top;
    return (int32_t)v;
}

}  // namespace

std::string CheckPcmFormat(const PcmFormat& format) {
    // The limits come back as text, and an empty string means the layout is accepted.
    if (format.rate < 200 || format.rate > 1000000)
        return "a rate of " + std::to_string(format.rate) + " Hz is outside 200 .. 1000000";
    if (format.bits != 8 && format.bits != 16 && format.bits != 24 && format.bits != 32)
        return std::to_string(format.bits) + "-bit samples are not 8, 16, 24 or 32 bits";
    if (format.channels < 1 || format.channels > 8)
        return std::to_string(format.channels) + " channels is outside 1 .. 8";
    return {};
}

std::string DescribePcmFormat(const PcmFormat& format) {
    return std::to_string(format.rate) + " Hz " + std::to_string(format.bits) + "-bit " +
           std::to_string(format.channels) + " ch";
}

// Trailing bytes too few for a whole sample are dropped by the integer division.
std::vector<int32_t> UnpackSamples(const uint8_t* bytes, size_t byteCount, uint32_t bits) {
    const uint32_t width = bits / 8;
    std::vector<int32_t> samples(byteCount / width);
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint8_t* p = bytes + i * width;
        uint32_t raw = 0;
        for (uint32_t b = 0; b < width; ++b) raw |= (uint32_t)p[b] << (8 * b);
        if (bits == 8) {
            // 8-bit bytes are unsigned with 128 as silence, so subtracting 128 moves them to
            // -128..127.
            samples[i] = (int32_t)raw - 128;
        } else {
            // Sign-extend from the container's top bit.
            const uint32_t shift = 32 - bits;
            // For 24 bits, the bytes FF FF 80 give raw 0x80FFFF. Shifting left by 8 gives
            // 0x80FFFF00, and the arithmetic shift back gives -8323073. At 32 bits the shift is 0.
            samples[i] = (int32_t)(raw << shift) >> shift;
        }
    }
    return samples;
}

std::vector<uint8_t> PackSamples(const std::vector<int32_t>& samples, uint32_t bits) {
    const uint32_t width = bits / 8;
    std::vector<uint8_t> bytes(samples.size() * width);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Adding 128 restores the unsigned 8-bit form. Every depth is written as its low width
        // bytes, least significant first.
        uint32_t raw = bits == 8 ? (uint32_t)(samples[i] + 128) : (uint32_t)samples[i];
        for (uint32_t b = 0; b < width; ++b) bytes[i * width + b] = (uint8_t)(raw >> (8 * b));
    }
    return bytes;
}

AudioStatus ReadAudioFile(const std::string& path, uint32_t bits, AudioData* audio) {
    // The depth is checked before the open, so a bad depth never touches the file.
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return AudioStatus::Failure(path + ": cannot convert to " + std::to_string(bits) + "-bit samples");
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return AudioStatus::Failure(path + ": cannot read as audio: " + SndError(nullptr));
    // Every failure after a successful open must close the file, and the lambda does that for each
    // of them.
    auto fail = [&](const std::string& why) {
        sf_close(file);
        return AudioStatus::Failure(path + ": " + why);
    };
    if (info.channels < 1 || info.channels > 8)
        return fail(std::to_string(info.channels) + " channels (at most 8 can be played)");
    if (info.samplerate <= 0) return fail("no sampling rate");
    if (info.frames <= 0) return fail("no audio in the file");
    // Checks the whole size against 4 GiB before any vector is sized. An hour of 48 kHz stereo at
    // 16 bits is 691.2 MB, which passes.
    const uint64_t samples = (uint64_t)info.frames * (uint64_t)info.channels;
    if (samples * (bits / 8) > kMaxReadBytes) return fail("too long to read at once");

    std::vector<int32_t> values(samples);
    sf_count_t got = 0;
    if (IsIntegerPcm(info.format)) {
        // Left-justified in 32 bits: the top `bits` are the sample.
        got = sf_readf_int(file, values.data(), info.frames);
        // The arithmetic shift keeps the sign. Reading for 8 bits, a left-justified 0x7FFF0000
        // becomes 0x7F, which is 127.
        for (int32_t& s : values) s >>= (32 - bits);
    } else {
        // Floating point and compressed data come as doubles with 1.0 at full scale, a piece at
        // a time so that the doubles never take more room than one piece.
        std::vector<double> piece((size_t)kReadPieceFrames * info.channels);
        // The loop stops at the claimed length or at the first empty read. got counts only frames
        // actually delivered, so a truncated file keeps what was read.
        while (got < info.frames) {
            const sf_count_t n = sf_readf_double(file, piece.data(), std::min(kReadPieceFrames, info.frames - got));
            if (n <= 0) break;
            for (size_t i = 0; i < (size_t)n * info.channels; ++i)
                values[(size_t)got * info.channels + i] = ScaleToInteger(piece[i], bits);
            got += n;
        }
    }
    // Reading no frames at all counts as a failure, even when the header claimed some.
    if (got <= 0) return fail("reading failed: " + SndError(file));
    // Drops the zero-filled tail left when fewer frames arrived than the header claimed.
    values.resize((size_t)got * info.channels);
    sf_close(file);

    audio->format = PcmFormat{(uint32_t)info.samplerate, bits, (uint32_t)info.channels};
    // Packing restores the byte layout, and 8-bit samples get their 128 offset back.
    audio->bytes = PackSamples(values, bits);
    return {};
}

// ---- WavWriter ------------------------------------------------------------------------------

struct WavWriter::Handle {
    SNDFILE* file;
};

AudioStatus WavWriter::Open(const std::string& path, const PcmFormat& format, std::unique_ptr<WavWriter>* writer) {
    std::string bad = CheckPcmFormat(format);
    if (!bad.empty()) return AudioStatus::Failure(path + ": " + bad);
    if (path.empty()) return AudioStatus::Failure("no file name to record to");
    std::error_code ignored;
    // The error_code overload keeps is_directory from throwing. A failed check reads as "not a
    // directory" and leaves the open below to report the problem.
    if (std::filesystem::is_directory(path, ignored))
        return AudioStatus::Failure(path + ": cannot create the recording: it is a directory");
    SF_INFO info{};
    info.samplerate = (int)format.rate;
    info.channels = (int)format.channels;
    // CheckPcmFormat has already limited bits to 8, 16, 24 or 32, so the last branch means 32.
    // 8-bit WAV data is unsigned, hence PCM_U8.
    int subtype = format.bits == 8    ? SF_FORMAT_PCM_U8
                  : format.bits == 16 ? SF_FORMAT_PCM_16
                  : format.bits == 24 ? SF_FORMAT_PCM_24
                                      : SF_FORMAT_PCM_32;
    info.format = SF_FORMAT_WAV | subtype;

    std::unique_ptr<WavWriter> made(new WavWriter());
    made->path_ = path;
    // Beside the destination, so that the rename stays within one file system and is atomic.
    made->tempPath_ = path + ".part" + std::to_string(getpid());
    made->format_ = format;
    SNDFILE* file = sf_open(made->tempPath_.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        return AudioStatus::Failure(path + ": cannot create the recording: " + SndError(nullptr));
    }
    // handle_ is set only after the open succeeds. If Open fails, the discarded writer's Abort
    // returns at once and writer is left untouched.
    made->handle_ = new Handle{file};
    *writer = std::move(made);
    return {};
}

// Commit and Abort both clear handle_, so after either of them the destructor does nothing.
// Otherwise the partial file is removed.
WavWriter::~WavWriter() { Abort(); }

AudioStatus WavWriter::Append(const uint8_t* bytes, size_t byteCount) {
    if (handle_ == nullptr) return AudioStatus::Failure(path_ + ": the recording is closed");
    // A trailing partial frame is cut off silently. With 16-bit stereo (4-byte frames), 10 bytes
    // write 2 frames and drop 2 bytes.
    std::vector<int32_t> samples = UnpackSamples(bytes, byteCount - byteCount % format_.FrameBytes(), format_.bits);
    // sf_writef_int takes left-justified 32-bit values, mirroring the read side, so each sample is
    // shifted back up. The library then writes it at the file's subtype.
    for (int32_t& s : samples) s = (int32_t)((uint32_t)s << (32 - format_.bits));
    const sf_count_t frames = (sf_count_t)(samples.size() / format_.channels);
    // Fewer bytes than one frame is success with nothing written.
    if (frames == 0) return {};
    if (sf_writef_int(handle_->file, samples.data(), frames) != frames)
        return AudioStatus::Failure(path_ + ": writing the recording failed: " + SndError(handle_->file));
    // Counts only frames the library accepted in full.
    frames_ += (uint64_t)frames;
    return {};
}

AudioStatus WavWriter::Commit() {
    if (handle_ == nullptr) return AudioStatus::Failure(path_ + ": the recording is closed");
    // Closing finishes the header. handle_ is cleared before the result is checked, so a failed
    // Commit leaves nothing for Abort or the destructor to close again.
    int closed = sf_close(handle_->file);
    delete handle_;
    handle_ = nullptr;
    if (closed != 0) {
        std::remove(tempPath_.c_str());
        return AudioStatus::Failure(path_ + ": finishing the recording failed: " + sf_error_number(closed));
    }
    if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        // errno is copied before std::remove can overwrite it.
        std::string why = std::strerror(errno);
        std::remove(tempPath_.c_str());
        return AudioStatus::Failure(path_ + ": cannot put the recording in place: " + why);
    }
    return {};
}

void WavWriter::Abort() {
    if (handle_ == nullptr) return;
    sf_close(handle_->file);
    delete handle_;
    handle_ = nullptr;
    // The temporary file is removed only after its handle is closed.
    std::remove(tempPath_.c_str());
}

AudioStatus WriteWavFile(const std::string& path, const PcmFormat& format, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<WavWriter> writer;
    AudioStatus status = WavWriter::Open(path, format, &writer);
    if (!status.ok) return status;
    // Append drops an incomplete trailing frame rather than failing.
    status = writer->Append(bytes.data(), bytes.size());
    if (!status.ok) return status;  // the writer's destructor removes the temporary file
    return writer->Commit();
}

}  // namespace host

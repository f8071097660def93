// The canonical wave format: parsing a client's data format, building, default masks, limits and durations.
#include "wave/wave_format.h"

#include <cstring>

namespace {

constexpr ULONG kHeaderSize = sizeof(KSDATAFORMAT);                                    // 64
constexpr ULONG kWaveFormatExSize = sizeof(WAVEFORMATEX);                              // 18
constexpr ULONG kExtensibleSize = sizeof(WAVEFORMATEXTENSIBLE);                        // 40
constexpr ULONG kDsoundWaveOffset = kHeaderSize + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx);  // 72

}  // namespace

NTSTATUS ParseDataFormat(const KSDATAFORMAT* format, WAVEFORMATEXTENSIBLE* out) {
    // FormatSize is read first and bounds every later read: the header itself is only
    // looked at once FormatSize says it is all there.
    ULONG formatSize = format->FormatSize;
    if (formatSize < kHeaderSize) return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUIDAligned(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return STATUS_INVALID_PARAMETER;

    ULONG waveOffset;
    if (IsEqualGUIDAligned(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        waveOffset = kHeaderSize;
    } else if (IsEqualGUIDAligned(format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        waveOffset = kDsoundWaveOffset;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (formatSize < waveOffset + kWaveFormatExSize) return STATUS_INVALID_PARAMETER;

    const UCHAR* wave = reinterpret_cast<const UCHAR*>(format) + waveOffset;
    WAVEFORMATEX plain;
    std::memcpy(&plain, wave, kWaveFormatExSize);

    if (plain.cbSize == 0) {
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, &plain, kWaveFormatExSize);
        CompleteExtensible(out);
        return STATUS_SUCCESS;
    }
    if (plain.cbSize != kExtensibleSize - kWaveFormatExSize) return STATUS_INVALID_PARAMETER;
    if (formatSize < waveOffset + kExtensibleSize) return STATUS_INVALID_PARAMETER;

    WAVEFORMATEXTENSIBLE record;
    std::memcpy(&record, wave, kExtensibleSize);
    if (!IsEqualGUIDAligned(record.SubFormat, format->SubFormat)) return STATUS_INVALID_PARAMETER;
    if (record.Samples.wValidBitsPerSample == 0) return STATUS_INVALID_PARAMETER;
    record.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    *out = record;
    return STATUS_SUCCESS;
}

VOID CompleteExtensible(WAVEFORMATEXTENSIBLE* record) {
    // Any tag other than IEEE float is carried as PCM; the stream validation refuses the rest.
    record->SubFormat =
        record->Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    record->Samples.wValidBitsPerSample = record->Format.wBitsPerSample;
    record->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    record->Format.cbSize = (WORD)(kExtensibleSize - kWaveFormatExSize);
    record->dwChannelMask = DefaultChannelMask(record->Format.nChannels);
}

VOID BuildWaveFormat(WAVEFORMATEXTENSIBLE* out, ULONG rate, ULONG bits, ULONG channels, ULONG containerBytes,
                     ULONG channelMask) {
    ULONG container = containerBytes != 0 ? containerBytes : (bits + 7) / 8;
    out->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    out->Format.nChannels = (WORD)channels;
    out->Format.nSamplesPerSec = rate;
    out->Format.wBitsPerSample = (WORD)(8 * container);
    out->Format.nBlockAlign = (WORD)(((out->Format.wBitsPerSample + 7) / 8) * channels);
    out->Format.nAvgBytesPerSec = (ULONG)out->Format.nBlockAlign * rate;
    out->Format.cbSize = (WORD)(kExtensibleSize - kWaveFormatExSize);
    out->Samples.wValidBitsPerSample = (WORD)bits;
    out->dwChannelMask = channelMask == 0xFFFFFFFF ? DefaultChannelMask(channels) : channelMask;
    out->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

VOID NormaliseRedundantFields(WAVEFORMATEXTENSIBLE* format) {
    WAVEFORMATEX& f = format->Format;
    f.nAvgBytesPerSec = (ULONG)f.nBlockAlign * f.nSamplesPerSec;
    f.cbSize = (WORD)(kExtensibleSize - kWaveFormatExSize);
    ULONG speakers = 0;
    for (ULONG mask = format->dwChannelMask; mask != 0; mask &= mask - 1) ++speakers;
    if (speakers > f.nChannels) format->dwChannelMask = DefaultChannelMask(f.nChannels);
}

ULONG DefaultChannelMask(ULONG channels) {
    switch (channels) {
        case 1: return KSAUDIO_SPEAKER_MONO;
        case 2: return KSAUDIO_SPEAKER_STEREO;
        case 4: return KSAUDIO_SPEAKER_QUAD;
        case 6: return KSAUDIO_SPEAKER_5POINT1;
        case 8: return KSAUDIO_SPEAKER_7POINT1;
        default: return 0;
    }
}

FormatLimits GetFormatLimits(ULONG formatLimiting, const FormatLimits& configured,
                             const WAVEFORMATEXTENSIBLE& cableFormat) {
    if (formatLimiting == kLimitFullRange) {
        return FormatLimits{kMinRate, kMaxRate, kMinBits, kMaxBits, kMinChannels, kMaxChannels};
    }
    if (formatLimiting == kLimitCableFormat && cableFormat.Format.wFormatTag != 0) {
        // The cable's valid bits, which admission compares with a stream's valid bits. Its
        // container size would refuse a second stream of the very format the first one fixed
        // (24 valid bits in 32-bit containers, or 20 in 24) and admit only one with other
        // precision; the container needs no match, since every stream converts its container
        // to the cable's anyway.
        ULONG rate = cableFormat.Format.nSamplesPerSec;
        ULONG bits = cableFormat.Samples.wValidBitsPerSample != 0 ? cableFormat.Samples.wValidBitsPerSample
                                                                  : cableFormat.Format.wBitsPerSample;
        ULONG channels = cableFormat.Format.nChannels;
        return FormatLimits{rate, rate, bits, bits, channels, channels};
    }
    return configured;
}

ULONGLONG BytesForDuration(const WAVEFORMATEXTENSIBLE& format, ULONG ms) {
    ULONGLONG frames = ((ULONGLONG)format.Format.nSamplesPerSec * ms + 500) / 1000;
    if (ms != 0 && frames == 0) frames = 1;
    return frames * format.Format.nBlockAlign;
}

// Public kernel-streaming and wave records with their exact byte layouts.
#pragma once

#include <cstddef>

#include "platform/guid.h"
#include "platform/nt_types.h"

// KSDATAFORMAT carries a 64-bit alignment member on the real platform, which is why
// KSDATARANGE_AUDIO (84 bytes of members) occupies 88.
typedef union alignas(8) _KSDATAFORMAT {
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT is 64 bytes");
static_assert(offsetof(KSDATAFORMAT, MajorFormat) == 16, "KSDATAFORMAT.MajorFormat");
static_assert(offsetof(KSDATAFORMAT, SubFormat) == 32, "KSDATAFORMAT.SubFormat");
static_assert(offsetof(KSDATAFORMAT, Specifier) == 48, "KSDATAFORMAT.Specifier");

typedef struct _KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO is 88 bytes");
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumChannels) == 64, "KSDATARANGE_AUDIO.MaximumChannels");
static_assert(offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) == 80, "KSDATARANGE_AUDIO.MaximumSampleFrequency");

#define WAVE_FORMAT_PCM 0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;

typedef struct {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;

// DirectSound buffer description as it follows a KSDATAFORMAT with the DSOUND specifier.
typedef struct {
    ULONG Flags;
    ULONG Control;
    WAVEFORMATEX WaveFormatEx;
} KSDSOUND_BUFFERDESC;
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 packed bytes");
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4, "WAVEFORMATEX.nSamplesPerSec");
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12, "WAVEFORMATEX.nBlockAlign");
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16, "WAVEFORMATEX.cbSize");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18, "WAVEFORMATEXTENSIBLE.Samples");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20, "WAVEFORMATEXTENSIBLE.dwChannelMask");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24, "WAVEFORMATEXTENSIBLE.SubFormat");
static_assert(sizeof(KSDSOUND_BUFFERDESC) == 26, "KSDSOUND_BUFFERDESC");

typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;

#define KSAUDIO_SPEAKER_MONO 0x00000004
#define KSAUDIO_SPEAKER_STEREO 0x00000003
#define KSAUDIO_SPEAKER_QUAD 0x00000033
#define KSAUDIO_SPEAKER_5POINT1 0x0000003F
#define KSAUDIO_SPEAKER_7POINT1 0x000000FF

typedef enum {
    KSSTATE_STOP = 0,
    KSSTATE_ACQUIRE = 1,
    KSSTATE_PAUSE = 2,
    KSSTATE_RUN = 3,
} KSSTATE, *PKSSTATE;

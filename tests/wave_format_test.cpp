// Canonical wave format: parsing of client data formats, default masks, building, limits and durations.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/ks.h"
#include "wave/wave_format.h"

#if defined(__SANITIZE_ADDRESS__)
// TRELLANE_TEST_ASAN is set under either way a compiler announces AddressSanitizer, so the
// poisoning below is compiled only when the sanitizer runtime is present.
#define TRELLANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRELLANE_TEST_ASAN 1
#endif
#endif
#if defined(TRELLANE_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// ---- Data format images, written byte by byte at the public offsets ------------------------

enum class Specifier { WaveFormatEx, DSound, None };

// Offsets of the public layout, written out here rather than taken from our own records.
constexpr ULONG kOffFormatSize = 0;
// The header holds FormatSize, Flags, SampleSize and Reserved (four 32-bit words, 16 bytes), then
// the MajorFormat, SubFormat and Specifier GUIDs of 16 bytes each, and ends at 64.
constexpr ULONG kOffMajor = 16;
constexpr ULONG kOffSub = 32;
constexpr ULONG kOffSpecifier = 48;
constexpr ULONG kWfxWave = 64;     // WAVEFORMATEX right after the header
// The DSOUND record sits 8 bytes further on, so a plain format needs 90 bytes there against 82
// with WAVEFORMATEX.
constexpr ULONG kDsoundWave = 72;  // after the Flags and Control words of the buffer description

// A MajorFormat other than audio, used to show that the major type is checked.
constexpr GUID kVideoMajor = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// An arbitrary GUID, used wherever a SubFormat has to fail to match.
constexpr GUID kOddSub = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Image {
    // 160 bytes hold the largest image, a 112-byte DSOUND extensible, and cover the case resized
    // to 150; alignas(8) gives the parser the alignment that formats have.
    alignas(8) UCHAR bytes[160];

    // Values are written little-endian, byte by byte, so the image does not depend on the struct
    // layouts under test.
    void Put16(ULONG off, USHORT v) {
        bytes[off] = (UCHAR)v;
        bytes[off + 1] = (UCHAR)(v >> 8);
    }
    void Put32(ULONG off, ULONG v) {
        for (int i = 0; i < 4; ++i) bytes[off + i] = (UCHAR)(v >> (8 * i));
    }
    // Data1, Data2 and Data3 go in little-endian and Data4 byte by byte, which is the in-memory
    // order of a GUID on x86.
    void PutGuid(ULONG off, const GUID& g) {
        Put32(off, g.Data1);
        Put16(off + 4, g.Data2);
        Put16(off + 6, g.Data3);
        for (int i = 0; i < 8; ++i) bytes[off + 8 + i] = g.Data4[i];
    }
    // The parser reads the raw bytes through the header type, as it would read a client buffer.
    const KSDATAFORMAT* Format() const { return reinterpret_cast<const KSDATAFORMAT*>(bytes); }
};

struct Wave {
    // The defaults describe 16-bit stereo PCM at 44100 Hz: a block of 2×2 = 4 bytes and 44100×4 =
    // 176400 bytes per second.
    USHORT tag = 1;
    USHORT channels = 2;
    ULONG rate = 44100;
    ULONG avgBytes = 176400;
    USHORT blockAlign = 4;
    USHORT bits = 16;
};

ULONG WaveOffset(Specifier specifier) { return specifier == Specifier::DSound ? kDsoundWave : kWfxWave; }

// A header and a plain 18-byte record (cbSize 0); FormatSize exactly covers it.
Image Plain(Specifier specifier, const Wave& w, const GUID& headerSub = KSDATAFORMAT_SUBTYPE_PCM) {
    Image im;
    std::memset(im.bytes, 0xEE, sizeof im.bytes);  // whatever is not set is visibly not zero
    ULONG wave = WaveOffset(specifier);
    // FormatSize ends right after the 18-byte record: 64+18 = 82 with WAVEFORMATEX, 72+18 = 90
    // with DSOUND.
    im.Put32(kOffFormatSize, wave + 18);
    im.Put32(4, 0);   // Flags
    im.Put32(8, 0);   // SampleSize
    im.Put32(12, 0);  // Reserved
    im.PutGuid(kOffMajor, KSDATAFORMAT_TYPE_AUDIO);
    im.PutGuid(kOffSub, headerSub);
    im.PutGuid(kOffSpecifier, specifier == Specifier::DSound ? KSDATAFORMAT_SPECIFIER_DSOUND
                              : specifier == Specifier::None ? KSDATAFORMAT_SPECIFIER_NONE
                                                   : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    im.Put16(wave + 0, w.tag);
    im.Put16(wave + 2, w.channels);
    im.Put32(wave + 4, w.rate);
    im.Put32(wave + 8, w.avgBytes);
    im.Put16(wave + 12, w.blockAlign);
    im.Put16(wave + 14, w.bits);
    // cbSize 0 declares no extension bytes.
    im.Put16(wave + 16, 0);
    return im;
}

// A header and a whole 40-byte extensible record (cbSize 22) whose SubFormat equals the header's.
Image Extensible(Specifier specifier, const Wave& w, USHORT validBits, ULONG mask, const GUID& sub = KSDATAFORMAT_SUBTYPE_PCM) {
    Image im = Plain(specifier, w, sub);
    ULONG wave = WaveOffset(specifier);
    // FormatSize grows to the 40-byte record: 104 with WAVEFORMATEX, 112 with DSOUND.
    im.Put32(kOffFormatSize, wave + 40);
    im.Put16(wave + 16, 22);
    im.Put16(wave + 18, validBits);
    im.Put32(wave + 20, mask);
    // The same SubFormat goes into the header (through Plain) and into the record, so the two
    // agree unless a case overwrites one of them.
    im.PutGuid(wave + 24, sub);
    return im;
}

struct Expected {
    USHORT channels;
    ULONG rate;
    ULONG avgBytes;
    USHORT blockAlign;
    USHORT bits;
    USHORT validBits;
    ULONG mask;
    const GUID* sub;
};

void ExpectCanonical(const WAVEFORMATEXTENSIBLE& r, const Expected& e) {
    // Each accepted or built record must come out extensible, with tag 0xFFFE and cbSize 22,
    // whatever tag the input used.
    EXPECT_EQ(r.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(r.Format.nChannels, e.channels);
    EXPECT_EQ(r.Format.nSamplesPerSec, e.rate);
    EXPECT_EQ(r.Format.nAvgBytesPerSec, e.avgBytes);
    EXPECT_EQ(r.Format.nBlockAlign, e.blockAlign);
    EXPECT_EQ(r.Format.wBitsPerSample, e.bits);
    EXPECT_EQ(r.Format.cbSize, 22);
    EXPECT_EQ(r.Samples.wValidBitsPerSample, e.validBits);
    EXPECT_EQ(r.dwChannelMask, e.mask);
    EXPECT_TRUE(IsEqualGUIDAligned(r.SubFormat, *e.sub));
}

Wave WithTag(USHORT tag, USHORT bits) {
    Wave w;
    w.tag = tag;
    w.bits = bits;
    // Stereo is assumed: 32 bits give a block of 8 and 44100×8 = 352800 bytes per second.
    w.blockAlign = (USHORT)(2 * bits / 8);
    w.avgBytes = 44100u * w.blockAlign;
    return w;
}

Wave WithChannels(USHORT channels) {
    Wave w;
    w.channels = channels;
    // 16-bit samples are assumed: 6 channels give a block of 12 and 529200 bytes per second.
    w.blockAlign = (USHORT)(2 * channels);
    w.avgBytes = 44100u * w.blockAlign;
    return w;
}

// The image is taken by value, so the base image stays intact for the other cases built from it.
Image Resized(Image im, ULONG formatSize) {
    im.Put32(kOffFormatSize, formatSize);
    return im;
}

Image WithGuid(Image im, ULONG off, const GUID& g) {
    im.PutGuid(off, g);
    return im;
}

Image With16(Image im, ULONG off, USHORT v) {
    im.Put16(off, v);
    return im;
}

}  // namespace

// ---- ParseDataFormat: accepted ------------------------------------------------------------

TEST(ParseDataFormat, AcceptedFormatsBecomeTheCanonicalRecord) {
    const Wave pcm16;  // 2 ch, 44100 Hz, block 4, 16 bits
    struct Case {
        const char* label;
        Image image;
        Expected expected;
    };
    const Case cases[] = {
        {"82-byte WAVEFORMATEX, PCM tag", Plain(Specifier::WaveFormatEx, pcm16),
         {2, 44100, 176400, 4, 16, 16, 0x3, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"tag 3 with 32 bits is IEEE float", Plain(Specifier::WaveFormatEx, WithTag(3, 32)),
         {2, 44100, 352800, 8, 32, 32, 0x3, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT}},
        {"tag 0x55 is taken as PCM", Plain(Specifier::WaveFormatEx, WithTag(0x55, 16)),
         {2, 44100, 176400, 4, 16, 16, 0x3, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"plain record ignores the header SubFormat", Plain(Specifier::WaveFormatEx, pcm16, kOddSub),
         {2, 44100, 176400, 4, 16, 16, 0x3, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"6 channels get the 5.1 mask", Plain(Specifier::WaveFormatEx, WithChannels(6)),
         {6, 44100, 529200, 12, 16, 16, 0x3F, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"3 channels get no mask", Plain(Specifier::WaveFormatEx, WithChannels(3)),
         {3, 44100, 264600, 6, 16, 16, 0, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"FormatSize larger than the record", Resized(Plain(Specifier::WaveFormatEx, pcm16), 150),
         {2, 44100, 176400, 4, 16, 16, 0x3, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"90-byte DSOUND reads the record at 72", Plain(Specifier::DSound, WithTag(3, 32)),
         {2, 44100, 352800, 8, 32, 32, 0x3, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT}},
        {"104-byte extensible, tag forced to 0xFFFE", Extensible(Specifier::WaveFormatEx, WithTag(1, 24), 20, 0x60F),
         {2, 44100, 264600, 6, 24, 20, 0x60F, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"112-byte DSOUND extensible", Extensible(Specifier::DSound, WithTag(0xFFFE, 32), 24, 0x3),
         {2, 44100, 352800, 8, 32, 24, 0x3, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"extensible float, mask 0 kept", Extensible(Specifier::WaveFormatEx, WithTag(3, 32), 32, 0,
                                                     KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         {2, 44100, 352800, 8, 32, 32, 0, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WAVEFORMATEXTENSIBLE out;
        // Filling the output with 0xA5 makes any field the parser leaves unwritten fail the
        // comparison.
        std::memset(&out, 0xA5, sizeof out);
        ASSERT_EQ(ParseDataFormat(c.image.Format(), &out), STATUS_SUCCESS);
        // For plain records the cases show that the tag picks the SubFormat: tag 3 gives IEEE
        // float, 1 and 0x55 give PCM, and the header SubFormat plays no part.
        ExpectCanonical(out, c.expected);
    }
}

// ---- ParseDataFormat: refused -------------------------------------------------------------

TEST(ParseDataFormat, RefusedFormatsLeaveTheOutputUntouched) {
    const Wave pcm16;
    const Image wfx = Plain(Specifier::WaveFormatEx, pcm16);
    const Image ext = Extensible(Specifier::WaveFormatEx, WithTag(1, 24), 20, 0x3);
    const Image dsExt = Extensible(Specifier::DSound, WithTag(1, 24), 20, 0x3);
    struct Case {
        const char* label;
        Image image;
    };
    // Sizes one byte short of each record (81, 89, 103, 111) are refused, and so are cbSize 2, 24
    // and 0xFFFF; cbSize 24 is resized to 120 so that a short FormatSize cannot be the reason it
    // is refused.
    const Case cases[] = {
        {"FormatSize 0", Resized(wfx, 0)},
        {"FormatSize 63, below the header", Resized(wfx, 63)},
        {"FormatSize 64, header only", Resized(wfx, 64)},
        {"FormatSize 81 with WAVEFORMATEX", Resized(wfx, 81)},
        {"FormatSize 89 with DSOUND", Resized(Plain(Specifier::DSound, pcm16), 89)},
        {"Specifier NONE", Plain(Specifier::None, pcm16)},
        {"MajorFormat video", WithGuid(wfx, kOffMajor, kVideoMajor)},
        {"MajorFormat wildcard", WithGuid(wfx, kOffMajor, KSDATAFORMAT_TYPE_WILDCARD)},
        {"Specifier differs in its last byte",
         [&] {
             Image im = wfx;
             // Flipping one bit in the last Specifier byte shows that the whole GUID is compared,
             // not just a prefix.
             im.bytes[kOffSpecifier + 15] ^= 1;
             return im;
         }()},
        {"cbSize 22, record SubFormat differs from the header's", WithGuid(ext, kWfxWave + 24, kOddSub)},
        {"cbSize 22, header SubFormat float, record PCM",
         WithGuid(ext, kOffSub, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)},
        {"cbSize 22, wValidBitsPerSample 0", With16(ext, kWfxWave + 18, 0)},
        {"cbSize 22, FormatSize 103", Resized(ext, 103)},
        {"cbSize 22, FormatSize 82", Resized(ext, 82)},
        {"cbSize 22 DSOUND, FormatSize 111", Resized(dsExt, 111)},
        {"cbSize 2", With16(wfx, kWfxWave + 16, 2)},
        {"cbSize 24", Resized(With16(ext, kWfxWave + 16, 24), 120)},
        {"cbSize 0xFFFF", With16(wfx, kWfxWave + 16, 0xFFFF)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WAVEFORMATEXTENSIBLE out;
        std::memset(&out, 0xA5, sizeof out);
        EXPECT_EQ(ParseDataFormat(c.image.Format(), &out), STATUS_INVALID_PARAMETER);
        const UCHAR* p = reinterpret_cast<const UCHAR*>(&out);
        // Every byte still 0xA5 shows that a refused format writes nothing, not even part of a
        // record.
        for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(p[i], 0xA5) << "byte " << i << " written";
    }
}

// ---- ParseDataFormat: bounds --------------------------------------------------------------

namespace {

// One readable page followed by an inaccessible one: a read past the end of a format placed
// against the boundary faults. Formats are 8-byte aligned, so a size that is not a multiple of
// 8 leaves a few slack bytes before the boundary; under AddressSanitizer those are poisoned,
// which makes the check exact for every size.
class GuardedPage {
public:
    GuardedPage() {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<UCHAR*>(p);
        // The second page is made inaccessible, so a read past the first page faults at once; if
        // mmap fails, base_ stays null and ok() reports it.
        if (base_) mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedPage() {
        if (base_) munmap(base_, 2 * page_);
    }
    bool ok() const { return base_ != nullptr; }

    // Places `readable` bytes of image as the last bytes before the boundary (after rounding up
    // to 8) and returns the copy. `readable` is at least 4: FormatSize itself is always read.
    const KSDATAFORMAT* Place(const Image& image, size_t readable) {
        // Earlier poisoning is undone first, because the new copy may cover those bytes and the
        // memset would otherwise trip the sanitizer.
        Unpoison();
        // Rounding up keeps the copy 8-byte aligned: readable 82 gives span 88, which starts 88
        // bytes before the boundary and leaves 6 slack bytes.
        size_t span = (readable + 7) & ~(size_t)7;
        UCHAR* start = base_ + page_ - span;
        // The slack is zeroed, so a build without the sanitizer reads zeros there instead of
        // leftover bytes.
        std::memset(start, 0, span);
        std::memcpy(start, image.bytes, readable);
#if defined(TRELLANE_TEST_ASAN)
        // Poisoning the slack turns a read of even one byte past FormatSize into an error, where
        // the guard page alone catches reads past the span only.
        if (span > readable) __asan_poison_memory_region(start + readable, span - readable);
        poisoned_ = start + readable;
        poisonedSize_ = span - readable;
#endif
        return reinterpret_cast<const KSDATAFORMAT*>(start);
    }
    void Unpoison() {
#if defined(TRELLANE_TEST_ASAN)
        if (poisonedSize_) __asan_unpoison_memory_region(poisoned_, poisonedSize_);
        poisonedSize_ = 0;
#endif
    }

private:
    size_t page_ = 0;
    UCHAR* base_ = nullptr;
#if defined(TRELLANE_TEST_ASAN)
    UCHAR* poisoned_ = nullptr;
    size_t poisonedSize_ = 0;
#endif
};

}  // namespace

TEST(ParseDataFormat, NeverReadsPastFormatSize) {
    GuardedPage guard;
    ASSERT_TRUE(guard.ok());
    struct Case {
        const char* label;
        Image image;
        ULONG needed;  // the smallest FormatSize that is accepted
    };
    const Wave pcm16;
    const Case cases[] = {
        {"WAVEFORMATEX plain", Plain(Specifier::WaveFormatEx, pcm16), 82},
        {"WAVEFORMATEX extensible", Extensible(Specifier::WaveFormatEx, pcm16, 16, 3), 104},
        {"DSOUND plain", Plain(Specifier::DSound, pcm16), 90},
        {"DSOUND extensible", Extensible(Specifier::DSound, pcm16, 16, 3), 112},
    };
    for (const Case& c : cases) {
        for (ULONG size = 0; size <= 120; ++size) {
            SCOPED_TRACE(std::string(c.label) + ", FormatSize " + std::to_string(size));
            Image im = Resized(c.image, size);
            // Fewer than 4 bytes would cut off FormatSize, which the parser always reads, so the
            // smallest sizes still place 4 bytes.
            const KSDATAFORMAT* placed = guard.Place(im, size < 4 ? 4 : size);
            WAVEFORMATEXTENSIBLE out;
            NTSTATUS status = ParseDataFormat(placed, &out);
            // Each size below the full record must be refused without reading past it, and every
            // size from the full record up to 120 must be accepted.
            EXPECT_EQ(status, size >= c.needed ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        }
    }
    // Clearing the last poisoning before the mapping is released leaves no poisoned bytes behind.
    guard.Unpoison();
}

// ---- DefaultChannelMask -------------------------------------------------------------------

TEST(DefaultChannelMask, KnownLayoutsGetTheirSpeakersAndOthersNone) {
    // index = channel count
    const ULONG expected[] = {0, 0x4, 0x3, 0, 0x33, 0, 0x3F, 0, 0xFF, 0, 0, 0};
    // Channel counts 1, 2, 4, 6 and 8 have masks, and 0, 3, 5, 7, 9, 10 and 11 get none.
    for (ULONG channels = 0; channels < sizeof expected / sizeof expected[0]; ++channels)
        EXPECT_EQ(DefaultChannelMask(channels), expected[channels]) << channels << " channels";
    EXPECT_EQ(DefaultChannelMask(0xFFFFFFFF), 0u);
    // 0x10002 has 2 in its low 16 bits, which would select the stereo mask 0x3 if the count were
    // truncated.
    EXPECT_EQ(DefaultChannelMask(0x10002), 0u) << "only the whole count selects a layout";
}

// ---- BuildWaveFormat ----------------------------------------------------------------------

TEST(BuildWaveFormat, DerivesContainersBlockAndRate) {
    struct Case {
        const char* label;
        ULONG rate, bits, channels, container, mask;
        Expected expected;
    };
    const Case cases[] = {
        {"20 valid bits in 24-bit containers", 48000, 20, 2, 0, 0xFFFFFFFF,
         {2, 48000, 288000, 6, 24, 20, 0x3, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"8-bit mono", 8000, 8, 1, 0, 0xFFFFFFFF, {1, 8000, 8000, 1, 8, 8, 0x4, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"24 valid bits in 4-byte containers", 96000, 24, 2, 4, 0xFFFFFFFF,
         {2, 96000, 768000, 8, 32, 24, 0x3, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"given mask kept, even 0", 44100, 16, 2, 0, 0, {2, 44100, 176400, 4, 16, 16, 0, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"given mask kept", 44100, 16, 8, 0, 0x63F, {8, 44100, 705600, 16, 16, 16, 0x63F, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"0 channels give block 0 and mask 0", 44100, 16, 0, 0, 0xFFFFFFFF,
         {0, 44100, 0, 0, 16, 16, 0, &KSDATAFORMAT_SUBTYPE_PCM}},
        {"top rate, 32 bits, 8 channels", 1000000, 32, 8, 0, 0xFFFFFFFF,
         {8, 1000000, 32000000, 32, 32, 32, 0xFF, &KSDATAFORMAT_SUBTYPE_PCM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WAVEFORMATEXTENSIBLE out;
        std::memset(&out, 0xA5, sizeof out);
        // Container 0 derives the container by rounding the bits up to whole bytes (20 gives 24,
        // so 48000×2×3 = 288000), a container of 4 gives 32-bit samples, and mask 0xFFFFFFFF asks
        // for the default mask while any other mask, 0 included, is kept.
        BuildWaveFormat(&out, c.rate, c.bits, c.channels, c.container, c.mask);
        ExpectCanonical(out, c.expected);
    }
}

// ---- CompleteExtensible -------------------------------------------------------------------

TEST(CompleteExtensible, KeepsTheFirstMembersAndFillsTheRest) {
    WAVEFORMATEXTENSIBLE r;
    std::memset(&r, 0xA5, sizeof r);
    r.Format.wFormatTag = 1;
    r.Format.nChannels = 4;
    r.Format.nSamplesPerSec = 22050;
    r.Format.nAvgBytesPerSec = 12345;  // inconsistent on purpose: kept, not recomputed
    r.Format.nBlockAlign = 7;
    r.Format.wBitsPerSample = 8;
    r.Format.cbSize = 0;
    // The first members are kept as given, the inconsistent average included, while validBits is
    // filled from wBitsPerSample, the mask is the default for four channels (0x33) and the
    // SubFormat is PCM for tag 1.
    CompleteExtensible(&r);
    ExpectCanonical(r, {4, 22050, 12345, 7, 8, 8, 0x33, &KSDATAFORMAT_SUBTYPE_PCM});
}

// ---- GetFormatLimits ----------------------------------------------------------------------

TEST(GetFormatLimits, ModeSelectsFullRangeConfiguredOrExactlyTheCableFormat) {
    // Rates 8000 to 96000, bits 16 to 24 and channels 1 to 2, in the field order compared below.
    const FormatLimits configured = {8000, 96000, 16, 24, 1, 2};
    WAVEFORMATEXTENSIBLE cable;
    BuildWaveFormat(&cable, 48000, 20, 2, 0, 0xFFFFFFFF);  // 20 valid bits in 24-bit containers
    WAVEFORMATEXTENSIBLE absent;
    std::memset(&absent, 0, sizeof absent);
    absent.Format.nSamplesPerSec = 44100;  // ignored: tag 0 means no format
    struct Case {
        const char* label;
        ULONG mode;
        const WAVEFORMATEXTENSIBLE* cableFormat;
        FormatLimits expected;
    };
    const Case cases[] = {
        {"mode 0, no cable format", 0, &absent, {200, 1000000, 8, 32, 1, 8}},
        {"mode 0 ignores the cable format", 0, &cable, {200, 1000000, 8, 32, 1, 8}},
        {"mode 1", 1, &cable, {8000, 96000, 16, 24, 1, 2}},
        {"mode 2 with a cable format: its valid bits", 2, &cable, {48000, 48000, 20, 20, 2, 2}},
        {"mode 2 without a cable format", 2, &absent, {8000, 96000, 16, 24, 1, 2}},
        {"unknown mode", 7, &cable, {8000, 96000, 16, 24, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Mode 0 gives the full range (200 Hz to 1 MHz, 8 to 32 bits, 1 to 8 channels), mode 2
        // pins every limit to the cable format and uses its 20 valid bits rather than its 24-bit
        // container, and mode 1, mode 2 without a cable format and unknown modes all fall back to
        // the configured limits.
        FormatLimits got = GetFormatLimits(c.mode, configured, *c.cableFormat);
        EXPECT_EQ(got.minRate, c.expected.minRate);
        EXPECT_EQ(got.maxRate, c.expected.maxRate);
        EXPECT_EQ(got.minBits, c.expected.minBits);
        EXPECT_EQ(got.maxBits, c.expected.maxBits);
        EXPECT_EQ(got.minChannels, c.expected.minChannels);
        EXPECT_EQ(got.maxChannels, c.expected.maxChannels);
    }
}

// ---- BytesForDuration ---------------------------------------------------------------------

TEST(BytesForDuration, RoundsToTheNearestFrameAndNeverToZero) {
    struct Case {
        const char* label;
        ULONG rate;
        USHORT blockAlign;
        ULONG ms;
        ULONGLONG expected;
    };
    // The last row needs 64-bit arithmetic: 1000000 × 0xFFFFFFFF / 1000 = 4294967295000 frames,
    // and × 32 that is 137438953440000 bytes, far beyond 32 bits.
    const Case cases[] = {
        {"48 kHz stereo 16-bit, 50 ms", 48000, 4, 50, 9600},
        {"48 kHz stereo 16-bit, 1 s", 48000, 4, 1000, 192000},
        {"200 Hz, 1 ms is at least one frame", 200, 1, 1, 1},
        {"0 ms is nothing", 48000, 4, 0, 0},
        {"44.1 frames round down", 44100, 4, 1, 176},
        {"0.5 frame rounds up", 500, 2, 1, 2},
        {"1.5 frames round up", 1500, 2, 1, 4},
        {"1.4 frames round down", 1400, 2, 1, 2},
        {"110.25 frames round down", 11025, 1, 10, 110},
        {"no 32-bit overflow in the product", 1000000, 32, 0xFFFFFFFF, 137438953440000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WAVEFORMATEXTENSIBLE f;
        // The record is zeroed so that only the rate and the block size can affect the result.
        std::memset(&f, 0, sizeof f);
        f.Format.nSamplesPerSec = c.rate;
        f.Format.nBlockAlign = c.blockAlign;
        // Frames are rounded to the nearest whole frame with halves rounding up, kept at one or
        // more whenever ms is not 0, then multiplied by blockAlign: 44.1 frames give 44 frames and
        // 176 bytes, 0.5 frame gives 1 frame and 2 bytes, and 0.2 frame at 200 Hz gives 1 frame.
        EXPECT_EQ(BytesForDuration(f, c.ms), c.expected);
    }
}

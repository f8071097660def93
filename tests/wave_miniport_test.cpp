// The wave miniport: its filter tables, format proposals, the shared property replies, and what
// it answers once its cable is gone.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "support/pool.h"
#include "tests/support/cable_fixture.h"
#include "tests/support/virtual_clock_test.h"
#include "tests/support/wave_rig.h"
#include "topology/property_replies.h"
#include "wave/wave_miniport.h"
#include "wave/wave_properties.h"
#include "wave/wave_stream.h"

using namespace testsupport;

namespace {

// ---- helpers --------------------------------------------------------------------------------

void ExpectLocksFreeAfter(const char* what) {
    // Each check runs after a call that has failed or been refused, so a lock left held or an IRQL
    // left raised on that path shows up here. The SCOPED_TRACE puts the caller's label on any
    // failure.
    SCOPED_TRACE(what);
    EXPECT_EQ(sim::HeldSpinLocks(), 0u);
    EXPECT_TRUE(sim::HeldMutexes().empty());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// `size` bytes that end where an unreadable page begins: a read past the end stops the test.
class EndOfPage {
public:
    // Maps two pages and makes the second one inaccessible, so `size` bytes placed against the
    // boundary are followed directly by memory that faults on any read. `size` must be no larger
    // than one page.
    explicit EndOfPage(size_t size) : size_(size) {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<UCHAR*>(p);
        // Only the upper page is protected; the lower page stays read-write so the test can copy
        // its range into it.
        if (base_) mprotect(base_ + page_, page_, PROT_NONE);
    }
    // Both pages go together because the mapping was made as one region of two pages.
    ~EndOfPage() {
        if (base_) munmap(base_, 2 * page_);
    }
    // The range starts `size_` bytes before the protected page, so its last byte is the last
    // readable one. For example, with a 4096-byte page and a size of 48 the data starts at offset
    // 4048 and ends at 4095.
    UCHAR* data() const { return base_ + page_ - size_; }

private:
    size_t size_;
    size_t page_;
    UCHAR* base_;
};

// The defaults describe a stereo PCM range with the wave format specifier, 8 to 16 bits and 8 to
// 48 kHz. Each table row changes only the one or two fields its case needs.
struct ClientRange {
    // Can be set smaller than the structure to imitate a short client range. `Record` still fills
    // the whole structure, and `FormatSize` then disagrees with its real size.
    ULONG formatSize = sizeof(KSDATARANGE_AUDIO);
    GUID major = KSDATAFORMAT_TYPE_AUDIO;
    GUID sub = KSDATAFORMAT_SUBTYPE_PCM;
    GUID specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ULONG maxChannels = 2;
    ULONG minBits = 8;
    ULONG maxBits = 16;
    ULONG minRate = 8000;
    ULONG maxRate = 48000;

    // The memset makes the fields not set here (`Flags`, `SampleSize`, `Reserved`) and any padding
    // zero, so they cannot make a comparison fail.
    KSDATARANGE_AUDIO Record() const {
        KSDATARANGE_AUDIO r;
        std::memset(&r, 0, sizeof r);
        r.DataRange.FormatSize = formatSize;
        r.DataRange.MajorFormat = major;
        r.DataRange.SubFormat = sub;
        r.DataRange.Specifier = specifier;
        r.MaximumChannels = maxChannels;
        r.MinimumBitsPerSample = minBits;
        r.MaximumBitsPerSample = maxBits;
        r.MinimumSampleFrequency = minRate;
        r.MaximumSampleFrequency = maxRate;
        return r;
    }
};

// Reads little-endian bytes one at a time, so it works at any alignment and on any host byte
// order. The cast on the top byte keeps `p[3] << 24` unsigned when that byte is 0x80 or more.
ULONG Get32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | (ULONG)p[3] << 24; }
USHORT Get16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }
// A byte compare, because proposals are read out of plain byte buffers where a `GUID` may not be
// aligned.
bool GuidAt(const UCHAR* p, const GUID& g) { return std::memcmp(p, &g, sizeof g) == 0; }

// What an intersection wrote, read back at the public offsets.
struct Proposed {
    // The first four fields are the `KSDATAFORMAT` header: format size, flags, sample size and
    // reserved.
    ULONG formatSize, flags, sampleSize, reserved;
    bool audio, pcm;
    GUID specifier;
    // These stay zero unless the proposal has the 112-byte DirectSound layout; only that layout
    // carries them.
    ULONG dsFlags = 0, dsControl = 0;
    USHORT tag, channels, blockAlign, bits, cbSize, validBits;
    ULONG rate, avgBytes, mask;
    bool pcmSub;
};

// The header takes 16 bytes and three GUIDs follow at 16, 32 and 48, so the wave format starts at
// 64. The 112-byte DirectSound layout puts two more ULONGs first, which moves the format to 72.
// The extensible format is 40 bytes: 64 + 40 = 104 and 72 + 40 = 112.
Proposed ReadProposal(const UCHAR* b) {
    Proposed p;
    p.formatSize = Get32(b);
    p.flags = Get32(b + 4);
    p.sampleSize = Get32(b + 8);
    p.reserved = Get32(b + 12);
    p.audio = GuidAt(b + 16, KSDATAFORMAT_TYPE_AUDIO);
    p.pcm = GuidAt(b + 32, KSDATAFORMAT_SUBTYPE_PCM);
    std::memcpy(&p.specifier, b + 48, 16);
    ULONG w = 64;
    // Only a proposal of exactly 112 bytes is read with the DirectSound layout; any other size is
    // read as the 104-byte layout.
    if (p.formatSize == 112) {
        p.dsFlags = Get32(b + 64);
        p.dsControl = Get32(b + 68);
        w = 72;
    }
    // These offsets follow `WAVEFORMATEXTENSIBLE`: the `WAVEFORMATEX` fields take 18 bytes, then
    // come the valid bits, the channel mask at +20 and the sub-format GUID at +24.
    p.tag = Get16(b + w);
    p.channels = Get16(b + w + 2);
    p.rate = Get32(b + w + 4);
    p.avgBytes = Get32(b + w + 8);
    p.blockAlign = Get16(b + w + 12);
    p.bits = Get16(b + w + 14);
    p.cbSize = Get16(b + w + 16);
    p.validBits = Get16(b + w + 18);
    p.mask = Get32(b + w + 20);
    p.pcmSub = GuidAt(b + w + 24, KSDATAFORMAT_SUBTYPE_PCM);
    return p;
}

struct Intersection {
    NTSTATUS status;
    ULONG length;
    std::vector<UCHAR> bytes;
};

// Intersects the client range with the render pin's first template range. A buffer length of zero
// passes a null buffer, which is how a caller asks for the size alone. The client range is copied,
// so the caller's record is left as it was.
Intersection Intersect(WaveMiniport* wave, const KSDATARANGE_AUDIO& client, ULONG bufferLength) {
    Intersection r;
    r.bytes.assign(bufferLength + 16, 0xEE);  // a marker past the caller's length shows an overrun
    // A preset that is easy to spot, so a call that never writes the length shows up in the
    // comparisons.
    r.length = 0xDEAD;
    KSDATARANGE_AUDIO copy = client;
    r.status = wave->DataRangeIntersection(kWavePinRender, &copy.DataRange,
                                           const_cast<PKSDATARANGE>(WavePinTemplate[kWavePinRender].KsPinDescriptor.DataRanges[0]),
                                           bufferLength, bufferLength ? r.bytes.data() : nullptr, &r.length);
    return r;
}

// ---- Time conversion ------------------------------------------------------------------------

TEST(WaveStreamTime, BytesConvertThroughWholeFramesWithOneRounding) {
    // Each row converts bytes to whole frames and then to 100 ns units. For example, the 24-bit
    // row has 288000 / 6 = 48000 frames, which is exactly one second at 48 kHz. In the last row, 2
    // bytes of a 4-byte frame at 48 kHz give 2 × 10^7 / 192000 = 104.17, which rounds to 104.
    struct Row {
        const char* label;
        ULONGLONG bytes;
        ULONG blockAlign, rate;
        LONGLONG expected;  // worked out by hand: bytes * 10^7 / (B * R), to the nearest
    } rows[] = {
        {"one second of 16-bit stereo at 48 kHz", 192000, 4, 48000, 10000000},
        {"one second of 24-bit stereo (B = 6) is exact, not 9,999,996", 288000, 6, 48000, 10000000},
        {"an hour of 28-byte frames at 44.1 kHz", 28ull * 44100 * 3600, 28, 44100, 36000000000ll},
        {"one frame at 44.1 kHz: 226.757 rounds to 227", 4, 4, 44100, 227},
        {"one frame at 48 kHz: 208.33 rounds to 208", 4, 4, 48000, 208},
        {"half a unit rounds up: 2 bytes of 8-byte frames at 1 MHz are 2.5", 2, 8, 1000000, 3},
        {"zero", 0, 4, 48000, 0},
        {"eleven days at 1 MHz 32-byte frames: the literal product would overflow", 32ull * 1000000 * 86400 * 11, 32,
         1000000, 86400ll * 11 * 10000000},
        {"a part frame counts as its share", 2, 4, 48000, 104},
    };
    // In the eleven-day row the byte count is about 3.04 × 10^16. Multiplied by 10^7 that is about
    // 3 × 10^23, far past 64 bits, yet the expected answer is only 950400 s × 10^7 = 9.504 ×
    // 10^12.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(BytesToTime100ns(row.bytes, row.blockAlign, row.rate), row.expected);
    }
}

TEST(WaveStreamTime, ItSaturatesInsteadOfWrappingAndAnswersZeroWithoutAFormat) {
    // `~0ull` bytes of 1-byte frames at 200 Hz come to about 9.2 × 10^23 units, beyond `LONGLONG`,
    // so the result is held at the largest positive value.
    EXPECT_EQ(BytesToTime100ns(~0ull, 1, 200), 0x7FFFFFFFFFFFFFFFll);
    // A zero block align or a zero rate would be a division by zero, so both give a time of zero.
    EXPECT_EQ(BytesToTime100ns(1000, 0, 48000), 0);
    EXPECT_EQ(BytesToTime100ns(1000, 4, 0), 0);
}

// ---- Format proposals ------------------------------------------------------------------------

using WaveIntersection = VirtualClockTest;

// A zero-length buffer is a size query. It gets `STATUS_BUFFER_OVERFLOW` with the size needed,
// even for a range that would not match. The 112-byte size goes only to a DirectSound client whose
// range is long enough to carry its header.
TEST_F(WaveIntersection, TheSizeQueryIsAnsweredFirstAnd112OnlyForADirectSoundClient) {
    // One rig serves every row, since no row changes the bus.
    CableRig rig;
    struct Row {
        const char* label;
        ClientRange client;
        ULONG size;
    } rows[] = {
        {"PCM with the wave format specifier", ClientRange{}, 104},
        {"DirectSound specifier", [] { ClientRange c; c.specifier = KSDATAFORMAT_SPECIFIER_DSOUND; return c; }(), 112},
        {"not audio at all still gets the size", [] { ClientRange c; c.major = KSDATAFORMAT_SUBTYPE_ANALOG; return c; }(),
         104},
        {"a DirectSound client too short for its header", [] {
             ClientRange c;
             c.specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
             c.formatSize = 48;
             return c;
         }(),
         104},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A zero-length buffer asks only for the size.
        Intersection r = Intersect(rig.wave, row.client.Record(), 0);
        EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(r.length, row.size);
        // One byte short of the needed size is refused as too small, and the buffer keeps its
        // marker.
        r = Intersect(rig.wave, row.client.Record(), row.size - 1);
        EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.bytes[0], 0xEE) << "nothing is written into a buffer that is too small";
    }
}

// Each row sets the cable's maxima and expects the largest channels, bits and rate that fit both
// ranges. For example, a client allowing anything under a 6-channel, 24-bit, 96 kHz cable gets a
// block align of 6 × 3 = 18. The channel masks in these rows have one bit per channel: 3 for two
// channels and 0x3F for six.
TEST_F(WaveIntersection, ProposesTheRichestFormatBothRangesAllow) {
    struct Row {
        const char* label;
        ClientRange client;
        ULONG limitChannels, limitBits, limitRate;  // the cable's maxima (minima 1, 8, 200)
        USHORT channels, bits, validBits, blockAlign;
        ULONG rate, mask;
    } rows[] = {
        {"2 ch 16 bit up to 48 kHz under full limits", ClientRange{}, 8, 32, 1000000, 2, 16, 16, 4, 48000, 3},
        {"8 ch 24 bit 96 kHz under 2 ch, 16 bit, 192 kHz", [] { ClientRange c; c.maxChannels = 8; c.maxBits = 24; c.maxRate = 96000; return c; }(),
         2, 16, 192000, 2, 16, 16, 4, 96000, 3},
        {"20-bit maximum goes in 24-bit containers", [] { ClientRange c; c.maxBits = 20; return c; }(), 8, 32, 1000000, 2,
         24, 20, 6, 48000, 3},
        {"a client allowing anything gets the cable's maxima", [] {
             ClientRange c;
             c.maxChannels = 0xFFFFFFFF;
             c.maxBits = 0xFFFFFFFF;
             c.maxRate = 0xFFFFFFFF;
             return c;
         }(),
         6, 24, 96000, 6, 24, 24, 18, 96000, 0x3F},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh rig for each row, because each row sets its own bus limits.
        CableRig rig;
        CableBus& bus = rig.bus();
        // In this mode the proposal follows the maxima set just below, as the rows' expectations
        // show.
        bus.formatLimiting = kLimitConfigured;
        bus.maxChannels = row.limitChannels;
        bus.maxBits = row.limitBits;
        bus.maxRate = row.limitRate;
        // The buffer is exactly the 104 bytes the size query reports.
        Intersection r = Intersect(rig.wave, row.client.Record(), 104);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.length, 104u);
        Proposed p = ReadProposal(r.bytes.data());
        EXPECT_EQ(p.formatSize, 104u);
        EXPECT_EQ(p.flags, 0u);
        // The header's sample size is the block align of the proposed format.
        EXPECT_EQ(p.sampleSize, row.blockAlign);
        EXPECT_EQ(p.reserved, 0u);
        EXPECT_TRUE(p.audio);
        EXPECT_TRUE(p.pcm);
        EXPECT_TRUE(IsEqualGUIDAligned(p.specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
        // The tag is `WAVE_FORMAT_EXTENSIBLE` and the extension size is the 22 bytes that
        // `WAVEFORMATEXTENSIBLE` adds to `WAVEFORMATEX`.
        EXPECT_EQ(p.tag, 0xFFFE);
        EXPECT_EQ(p.channels, row.channels);
        EXPECT_EQ(p.rate, row.rate);
        EXPECT_EQ(p.bits, row.bits);
        EXPECT_EQ(p.validBits, row.validBits);
        EXPECT_EQ(p.blockAlign, row.blockAlign);
        // The average byte rate must equal rate × block align, for example 48000 × 4 = 192000 for
        // 16-bit stereo.
        EXPECT_EQ(p.avgBytes, row.rate * row.blockAlign);
        EXPECT_EQ(p.cbSize, 22);
        EXPECT_EQ(p.mask, row.mask);
        EXPECT_TRUE(p.pcmSub);
        EXPECT_EQ(r.bytes[104], 0xEE) << "nothing past the 104 bytes";
    }
}

// A DirectSound client gets the 112-byte layout, which `ParseDataFormat` accepts. Mono 24-bit is
// proposed packed, with a block align of 1 × 3 = 3.
TEST_F(WaveIntersection, ADirectSoundProposalIsTheLayoutTheFormatParserReadsBack) {
    CableRig rig;
    ClientRange client;
    client.specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    client.maxChannels = 1;
    client.maxBits = 24;
    client.maxRate = 44100;
    // The buffer is larger than needed, but the reported length is still 112 and byte 112 keeps
    // its marker.
    Intersection r = Intersect(rig.wave, client.Record(), 200);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.length, 112u);
    Proposed p = ReadProposal(r.bytes.data());
    EXPECT_EQ(p.formatSize, 112u);
    EXPECT_TRUE(IsEqualGUIDAligned(p.specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
    EXPECT_EQ(p.dsFlags, 0u);
    EXPECT_EQ(p.dsControl, 0u);
    EXPECT_EQ(p.tag, 0xFFFE);
    EXPECT_EQ(p.channels, 1);
    EXPECT_EQ(p.rate, 44100u);
    EXPECT_EQ(p.validBits, 24);
    EXPECT_EQ(r.bytes[112], 0xEE);

    // Reading the proposal back with the driver's own parser shows that the 112-byte layout and
    // the parser agree.
    WAVEFORMATEXTENSIBLE parsed;
    ASSERT_EQ(ParseDataFormat(reinterpret_cast<const KSDATAFORMAT*>(r.bytes.data()), &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed.Format.nChannels, 1);
    EXPECT_EQ(parsed.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(parsed.Samples.wValidBitsPerSample, 24);
    EXPECT_EQ(parsed.Format.nBlockAlign, 3);
}

// Each row leaves no format inside both ranges. The bus maxima are 48 kHz and 16 bits, and the
// minima are 8 bits and 200 Hz, as the comment on the richest-format table states. For example, a
// client whose rates stop at 100 Hz lies wholly below the cable's 200 Hz.
TEST_F(WaveIntersection, NothingOutsideTheClientsRangeOrRefusedByTheCableIsProposed) {
    struct Row {
        const char* label;
        ClientRange client;
        ULONG limiting;
        // Left zeroed in every row except the two that fix the cable to one format.
        WAVEFORMATEXTENSIBLE cableFormat;  // wFormatTag 0: none
    } rows[] = {
        {"client's minimum rate above the cable's maximum", [] { ClientRange c; c.minRate = 96000; c.maxRate = 192000; return c; }(),
         kLimitConfigured, {}},
        {"client's minimum bits above the cable's maximum", [] { ClientRange c; c.minBits = 24; c.maxBits = 32; return c; }(),
         kLimitConfigured, {}},
        {"client's maximum below its own minimum", [] { ClientRange c; c.minRate = 48000; c.maxRate = 44100; return c; }(),
         kLimitFullRange, {}},
        {"client's maximum bits below the cable's minimum", [] { ClientRange c; c.minBits = 1; c.maxBits = 4; return c; }(),
         kLimitFullRange, {}},
        {"client's maximum rate below the cable's minimum", [] { ClientRange c; c.minRate = 1; c.maxRate = 100; return c; }(),
         kLimitFullRange, {}},
        {"no channels", [] { ClientRange c; c.maxChannels = 0; return c; }(), kLimitFullRange, {}},
        {"a cable fixed at 44.1 kHz and a client that stops at 32 kHz", [] { ClientRange c; c.maxRate = 32000; return c; }(),
         kLimitCableFormat, Pcm(44100, 16, 2)},
        {"a cable fixed at 6 channels and a stereo client", ClientRange{}, kLimitCableFormat, Pcm(48000, 16, 6)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CableRig rig;
        CableBus& bus = rig.bus();
        bus.formatLimiting = row.limiting;
        // The same rate and bit maxima apply in every row; only the limiting mode and the cable
        // format vary.
        bus.maxRate = 48000;
        bus.maxBits = 16;
        bus.cableFormat = row.cableFormat;
        Intersection r = Intersect(rig.wave, row.client.Record(), 104);
        EXPECT_EQ(r.status, STATUS_NO_MATCH);
        // On no match, nothing is written into the buffer.
        EXPECT_EQ(r.bytes[0], 0xEE);
        bus.cableFormat.Format.wFormatTag = 0;
    }
}

// The cable is fixed at 44.1 kHz stereo with 24 valid bits in 32-bit containers. A client whose
// bit range reaches 32 gets those containers. One that stops at 24 gets the same precision packed
// into 24-bit containers. One that stops at 16 bits, misses 44.1 kHz or allows only mono gets no
// match.
TEST_F(WaveIntersection, OnACableWithAFormatOnlyThatFormatIsProposed) {
    struct Row {
        const char* label;
        ULONG minBits, maxBits, minRate, maxRate, maxChannels;
        NTSTATUS status;
        USHORT bits, validBits;  // the proposal's container and precision
    } rows[] = {
        {"a client taking the cable's container gets the cable format", 8, 32, 8000, 48000, 2, STATUS_SUCCESS, 32, 24},
        {"one that takes only 32-bit samples too", 32, 32, 8000, 48000, 2, STATUS_SUCCESS, 32, 24},
        {"one up to 24 bits gets the cable's precision, packed", 8, 24, 8000, 48000, 2, STATUS_SUCCESS, 24, 24},
        {"one up to 16 bits has none", 8, 16, 8000, 48000, 2, STATUS_NO_MATCH, 0, 0},
        {"one whose rates miss the cable's has none", 8, 32, 48000, 96000, 2, STATUS_NO_MATCH, 0, 0},
        {"a mono client has none", 8, 32, 8000, 48000, 1, STATUS_NO_MATCH, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CableRig rig;
        CableBus& bus = rig.bus();
        bus.formatLimiting = kLimitCableFormat;
        bus.cableFormat = Pcm(44100, 24, 2, 4);  // 24 valid bits in 32-bit containers
        ClientRange client;
        client.minBits = row.minBits;
        client.maxBits = row.maxBits;
        client.minRate = row.minRate;
        client.maxRate = row.maxRate;
        client.maxChannels = row.maxChannels;
        Intersection r = Intersect(rig.wave, client.Record(), 104);
        ASSERT_EQ(r.status, row.status);
        if (row.status == STATUS_SUCCESS) {
            Proposed p = ReadProposal(r.bytes.data());
            EXPECT_EQ(p.rate, 44100u);
            EXPECT_EQ(p.channels, 2);
            // The container size and the valid bits are checked separately, since the 24-bit row
            // keeps the precision but changes the container.
            EXPECT_EQ(p.bits, row.bits);
            EXPECT_EQ(p.validBits, row.validBits);
            // And the proposal is one the cable admits.
            WAVEFORMATEXTENSIBLE parsed;
            // The proposal is parsed and checked against the cable's own format rules.
            // `CheckStreamFormat` is called here with the cable mutex held.
            ASSERT_EQ(ParseDataFormat(reinterpret_cast<const KSDATAFORMAT*>(r.bytes.data()), &parsed), STATUS_SUCCESS);
            bus.cableMutex->Acquire();
            EXPECT_EQ(CheckStreamFormat(&bus, parsed), STATUS_SUCCESS);
            bus.cableMutex->Release();
        }
        bus.cableFormat.Format.wFormatTag = 0;
    }
}

// The `ClientRange` defaults already produce a proposal, so each row here changes only its
// sub-format, specifier or major format. Each of these changes alone is enough to get no match.
TEST_F(WaveIntersection, ForeignRangesGetNoMatch) {
    struct Row {
        const char* label;
        ClientRange client;
    } rows[] = {
        {"IEEE float", [] { ClientRange c; c.sub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; return c; }()},
        {"no specifier", [] { ClientRange c; c.specifier = KSDATAFORMAT_SPECIFIER_NONE; return c; }()},
        {"a wildcard major format", [] { ClientRange c; c.major = KSDATAFORMAT_TYPE_WILDCARD; return c; }()},
        {"analog", [] { ClientRange c; c.sub = KSDATAFORMAT_SUBTYPE_ANALOG; return c; }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CableRig rig;
        EXPECT_EQ(Intersect(rig.wave, row.client.Record(), 104).status, STATUS_NO_MATCH);
    }
}

// A client range shorter than the audio range is never read past its end: each one sits at
// the very end of a readable page (at an 8-byte boundary, as the port's buffers are).
TEST_F(WaveIntersection, AShortClientRangeGetsNoMatchAndIsNeverReadPastItsSize) {
    CableRig rig;
    // Every size is below the 88 bytes of the pin's own audio range (checked in
    // PinsAreAsLaidDown). Some of these sizes are too short to hold even a full `KSDATARANGE`.
    for (ULONG size : {8u, 16u, 48u, 56u, 64u, 80u}) {
        SCOPED_TRACE("client range of " + std::to_string(size) + " bytes");
        for (const GUID& specifier : {KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, KSDATAFORMAT_SPECIFIER_DSOUND}) {
            ClientRange c;
            c.formatSize = size;
            c.specifier = specifier;
            KSDATARANGE_AUDIO record = c.Record();
            // A fresh mapping for each case, so the range's last byte sits just before the
            // protected page.
            EndOfPage memory(size);
            // Only `size` bytes are copied. Anything beyond them is the protected page, and a read
            // there stops the test.
            std::memcpy(memory.data(), &record, size);
            auto* range = reinterpret_cast<PKSDATARANGE>(memory.data());
            std::vector<UCHAR> out(200, 0xEE);
            ULONG length = 0;
            // A null pin range is passed here. With a buffer, the call answers no match; with no
            // buffer, the size query still answers overflow for the same short range.
            EXPECT_EQ(rig.wave->DataRangeIntersection(kWavePinRender, range, nullptr, 200, out.data(), &length),
                      STATUS_NO_MATCH);
            EXPECT_EQ(rig.wave->DataRangeIntersection(kWavePinRender, range, nullptr, 0, nullptr, &length),
                      STATUS_BUFFER_OVERFLOW);
        }
    }
}

// ---- Shared property replies -----------------------------------------------------------------

struct Reply {
    // The status, the `ValueSize` the handler wrote back, and a copy of the value buffer with its
    // 8 marker bytes.
    NTSTATUS status;
    ULONG valueSize;
    std::vector<UCHAR> value;
};

// Builds a request for one property item with the given flags and calls the handler. The value
// buffer has 8 extra bytes of 0xEE to show an overrun. An instance of four zero LONGs is passed
// only when `instanceSize` is nonzero, and a zero `valueSize` passes a null value.
Reply Ask(PCPFNPROPERTY_HANDLER handler, ULONG verb, ULONG itemFlags, ULONG valueSize, ULONG instanceSize = 0) {
    PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, itemFlags, handler};
    std::vector<UCHAR> value(valueSize + 8, 0xEE);
    LONG instance[4] = {0, 0, 0, 0};
    PCPROPERTY_REQUEST request;
    std::memset(&request, 0, sizeof request);
    // `(ULONG)-1` is the node value of a filter or pin property, so the request is not aimed at
    // any node.
    request.Node = (ULONG)-1;
    request.PropertyItem = &item;
    request.Verb = verb;
    request.InstanceSize = instanceSize;
    request.Instance = instanceSize ? instance : nullptr;
    request.ValueSize = valueSize;
    request.Value = valueSize ? value.data() : nullptr;
    NTSTATUS status = handler(&request);
    return Reply{status, request.ValueSize, value};
}

// These wrappers give the shared support replies the handler signature that `Ask` calls.
NTSTATUS AnswerVolumeSupport(PPCPROPERTY_REQUEST request) { return BasicSupportVolume(request); }
NTSTATUS AnswerBoolSupport(PPCPROPERTY_REQUEST request) { return BasicSupportSimple(request, VT_BOOL); }

// A get needs 4 bytes, and basic support needs 4 bytes for the access flags or 40 for the flags
// plus the description. A short get leaves the caller's size as it was (3), but a short support
// request reports 0. Any support buffer from 4 to 39 bytes gets the flags alone.
TEST(PropertyReplies, CpuResourcesAnswersEveryBufferSize) {
    const ULONG flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    struct Row {
        const char* label;
        ULONG verb, valueSize;
        NTSTATUS status;
        ULONG replySize;
    } rows[] = {
        {"get: size query", KSPROPERTY_TYPE_GET, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"get: too small", KSPROPERTY_TYPE_GET, 3, STATUS_BUFFER_TOO_SMALL, 3},
        {"get", KSPROPERTY_TYPE_GET, 4, STATUS_SUCCESS, 4},
        {"get into a larger buffer", KSPROPERTY_TYPE_GET, 16, STATUS_SUCCESS, 4},
        {"support: size query", KSPROPERTY_TYPE_BASICSUPPORT, 0, STATUS_BUFFER_OVERFLOW, 40},
        {"support: too small", KSPROPERTY_TYPE_BASICSUPPORT, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"support: the flags alone", KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS, 4},
        {"support: the flags alone up to 39", KSPROPERTY_TYPE_BASICSUPPORT, 39, STATUS_SUCCESS, 4},
        {"support: the description", KSPROPERTY_TYPE_BASICSUPPORT, 40, STATUS_SUCCESS, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Reply r = Ask(CpuResourcesHandler, row.verb, flags, row.valueSize);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.valueSize, row.replySize);
        // Only a successful reply carries a value to read.
        if (row.status != STATUS_SUCCESS) continue;
        if (row.verb == KSPROPERTY_TYPE_GET) EXPECT_EQ(Get32(r.value.data()), 0u) << "not on the host processor";
        else EXPECT_EQ(Get32(r.value.data()), flags);
        // The 40-byte description has its size at +4, the type set GUID at +8, the variant type at
        // +24 and the member list count at +32.
        if (row.replySize == 40) {
            EXPECT_EQ(Get32(r.value.data() + 4), 40u);
            EXPECT_TRUE(GuidAt(r.value.data() + 8, KSPROPTYPESETID_General));
            EXPECT_EQ(Get32(r.value.data() + 24), (ULONG)VT_UI4);
            EXPECT_EQ(Get32(r.value.data() + 32), 0u);
        }
        // The byte just past the reported size must still carry its marker.
        EXPECT_EQ(r.value[row.replySize], 0xEE) << "nothing past the reply";
    }
}

// The full volume reply is 72 bytes: the 40-byte description, a 16-byte members header, and a
// 16-byte stepped range. Buffers of 40 to 71 get the description alone, yet its size field still
// counts all 72.
TEST(PropertyReplies, VolumeBasicSupportIsCutToTheCallersBuffer) {
    const ULONG flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
    struct Row {
        ULONG valueSize;
        NTSTATUS status;
        ULONG replySize;
    } rows[] = {{0, STATUS_BUFFER_OVERFLOW, 72}, {2, STATUS_BUFFER_TOO_SMALL, 0}, {4, STATUS_SUCCESS, 4},
                {40, STATUS_SUCCESS, 40},        {71, STATUS_SUCCESS, 40},          {72, STATUS_SUCCESS, 72}};
    for (const Row& row : rows) {
        SCOPED_TRACE("value buffer of " + std::to_string(row.valueSize));
        Reply r = Ask(AnswerVolumeSupport, KSPROPERTY_TYPE_BASICSUPPORT, flags, row.valueSize);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.valueSize, row.replySize);
        if (row.status != STATUS_SUCCESS) continue;
        if (row.replySize >= 40) {
            EXPECT_EQ(Get32(r.value.data()), flags);
            EXPECT_EQ(Get32(r.value.data() + 4), 72u) << "the description counts the whole reply";
            EXPECT_EQ(Get32(r.value.data() + 24), (ULONG)VT_I4);
            EXPECT_EQ(Get32(r.value.data() + 32), 1u);
        }
        if (row.replySize == 72) {
            // The members header comes right after the description, and the stepped range follows
            // it at +16: the step at +16, then the bounds at +24 and +28.
            const UCHAR* m = r.value.data() + 40;
            EXPECT_EQ(Get32(m), (ULONG)KSPROPERTY_MEMBER_STEPPEDRANGES);
            EXPECT_EQ(Get32(m + 4), 16u);
            EXPECT_EQ(Get32(m + 8), 1u);
            EXPECT_EQ(Get32(m + 12), 0u);
            EXPECT_EQ(Get32(m + 16), 0x10000u) << "1 dB steps";
            EXPECT_EQ(Get32(m + 24), 0xFF9C0000u) << "-100 dB";
            EXPECT_EQ(Get32(m + 28), 0u) << "0 dB";
        }
        EXPECT_EQ(r.value[row.replySize], 0xEE);
    }
    // The boolean reply has the same layout, with `VT_BOOL` as its type.
    Reply b = Ask(AnswerBoolSupport, KSPROPERTY_TYPE_BASICSUPPORT, flags, 40);
    EXPECT_EQ(Get32(b.value.data() + 24), (ULONG)VT_BOOL);
}

TEST(PropertyReplies, TheRefusingHandlerRefusesEveryVerb) {
    for (ULONG verb : {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT})
        EXPECT_EQ(Ask(NotImplementedHandler, verb, 0x203, 40).status, STATUS_NOT_IMPLEMENTED);
}

// The instance size is checked before the value. A 3-byte instance against the 4 needed is refused
// and `ValueSize` is left alone. Then a zero value buffer gets overflow and the needed size
// written back, and 3 bytes get too small. Needing no instance passes with an instance size of
// zero.
TEST(PropertyReplies, BufferValidationOrder) {
    PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, 0, KSPROPERTY_TYPE_GET, nullptr};
    PCPROPERTY_REQUEST request;
    std::memset(&request, 0, sizeof request);
    request.PropertyItem = &item;
    request.InstanceSize = 3;
    request.ValueSize = 0;
    EXPECT_EQ(ValidatePropertyBuffers(&request, 4, 4), STATUS_INVALID_PARAMETER) << "the instance is checked first";
    EXPECT_EQ(request.ValueSize, 0u);
    request.InstanceSize = 4;
    EXPECT_EQ(ValidatePropertyBuffers(&request, 4, 4), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(request.ValueSize, 4u);
    request.ValueSize = 3;
    EXPECT_EQ(ValidatePropertyBuffers(&request, 4, 4), STATUS_BUFFER_TOO_SMALL);
    request.ValueSize = 4;
    EXPECT_EQ(ValidatePropertyBuffers(&request, 4, 4), STATUS_SUCCESS);
    request.InstanceSize = 0;
    EXPECT_EQ(ValidatePropertyBuffers(&request, 0, 4), STATUS_SUCCESS) << "no instance needed";
}


// ---- The filter as laid down ------------------------------------------------------------------

struct Item {
    // One expected property item, compared field by field against the table.
    const GUID* set;
    ULONG id;
    ULONG flags;
    PCPFNPROPERTY_HANDLER handler;
};

// `kGB` is get plus basic support; `kGSB` adds set.
constexpr ULONG kGB = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kGSB = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// The shared table answers CPU resources and refuses the topology and pin name properties.
const std::vector<Item> kCommonItems = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGB, CpuResourcesHandler},
    {&KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, kGB, NotImplementedHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, kGB, NotImplementedHandler},
};

// The table must hold only properties, in this order. The ASSERT on the count returns from this
// helper before indexing past a shorter table.
void ExpectItems(const PCAUTOMATION_TABLE* table, const std::vector<Item>& items) {
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->PropertyItemSize, sizeof(PCPROPERTY_ITEM));
    EXPECT_EQ(table->MethodCount, 0u);
    EXPECT_EQ(table->EventCount, 0u);
    ASSERT_EQ(table->PropertyCount, items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        const PCPROPERTY_ITEM& got = table->Properties[i];
        EXPECT_TRUE(IsEqualGUIDAligned(*got.Set, *items[i].set));
        EXPECT_EQ(got.Id, items[i].id);
        EXPECT_EQ(got.Flags, items[i].flags);
        EXPECT_EQ(got.Handler, items[i].handler);
    }
}

using WaveFilter = VirtualClockTest;

TEST_F(WaveFilter, PinsAreAsLaidDown) {
    // The second argument sets the streaming pins' instance limit, which rows 0 and 2 expect as 5.
    WaveRig rig(0, 5);
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(rig.wave->GetDescription(&d), STATUS_SUCCESS);
    EXPECT_EQ(d->Version, 0u);
    EXPECT_EQ(d->PinSize, sizeof(PCPIN_DESCRIPTOR));
    ASSERT_EQ(d->PinCount, 4u);
    EXPECT_EQ(d->CategoryCount, 0u);
    EXPECT_EQ(d->Categories, nullptr);
    // The filter's own table answers CPU resources and refuses the pin instance count.
    ExpectItems(d->AutomationTable, {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGB, CpuResourcesHandler},
                                     {&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, kGB, NotImplementedHandler}});
    const std::vector<Item> streamingItems = {{&KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, kGB, NotImplementedHandler}};
    struct Row {
        const char* label;
        ULONG instances;
        bool pcm;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        const GUID* category;
    } rows[] = {
        {"0: capture streaming", 5, true, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE},
        {"1: capture bridge", 0, false, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO},
        {"2: render streaming", 5, true, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO},
        {"3: render bridge", 0, false, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO},
    };
    // Pins 0 and 2 stream PCM, each with its own automation table and instance limit. Pins 1 and 3
    // are analog bridge pins with no instances, and they use the shared table.
    for (ULONG i = 0; i < 4; ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.label);
        const PCPIN_DESCRIPTOR& pin = d->Pins[i];
        EXPECT_EQ(pin.MaxGlobalInstanceCount, row.instances);
        EXPECT_EQ(pin.MaxFilterInstanceCount, row.instances);
        EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
        if (row.pcm) ExpectItems(pin.AutomationTable, streamingItems);
        else EXPECT_EQ(pin.AutomationTable, &CommonPinAutomation);
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        EXPECT_EQ(ks.InterfacesCount, 0u);
        EXPECT_EQ(ks.MediumsCount, 0u);
        EXPECT_EQ(ks.DataFlow, row.flow);
        EXPECT_EQ(ks.Communication, row.communication);
        EXPECT_TRUE(IsEqualGUIDAligned(*ks.Category, *row.category));
        EXPECT_EQ(ks.Name, nullptr);
        EXPECT_EQ(ks.ConstrainedDataRangesCount, 0u);
        ASSERT_EQ(ks.DataRangesCount, 1u);
        const KSDATARANGE& range = *ks.DataRanges[0];
        EXPECT_EQ(range.Flags, 0u);
        EXPECT_EQ(range.SampleSize, 0u);
        EXPECT_EQ(range.Reserved, 0u);
        EXPECT_TRUE(IsEqualGUIDAligned(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        if (row.pcm) {
            // The pin's range is a full 88-byte audio range, while a bridge range is a bare
            // 64-byte `KSDATARANGE`.
            EXPECT_EQ(range.FormatSize, 88u);
            EXPECT_TRUE(IsEqualGUIDAligned(range.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
            EXPECT_TRUE(IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX));
            const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
            EXPECT_EQ(audio.MaximumChannels, 8u);
            EXPECT_EQ(audio.MinimumBitsPerSample, 8u);
            EXPECT_EQ(audio.MaximumBitsPerSample, 32u);
            EXPECT_EQ(audio.MinimumSampleFrequency, 200u);
            EXPECT_EQ(audio.MaximumSampleFrequency, 1000000u);
        } else {
            EXPECT_EQ(range.FormatSize, 64u);
            EXPECT_TRUE(IsEqualGUIDAligned(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
            EXPECT_TRUE(IsEqualGUIDAligned(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
        }
    }
}

// Seven nodes. Node types are compared in order, and an empty item list stands for the shared
// common table. The render path runs through nodes 0 to 5 and the capture path through node 6.
TEST_F(WaveFilter, NodesAndConnectionsAreAsLaidDown) {
    WaveRig rig;
    PPCFILTER_DESCRIPTOR d = nullptr;
    ASSERT_EQ(rig.wave->GetDescription(&d), STATUS_SUCCESS);
    EXPECT_EQ(d->NodeSize, sizeof(PCNODE_DESCRIPTOR));
    ASSERT_EQ(d->NodeCount, 7u);
    const Item cpu = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kGB, CpuResourcesHandler};
    const Item volume = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGSB, WaveVolumeLevelHandler};
    const Item rate = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kGSB, WaveSamplingRateHandler};
    const Item config = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, WaveChannelConfigHandler};
    struct Row {
        const char* label;
        const GUID* type;
        std::vector<Item> items;  // empty: the common table
    } rows[] = {
        {"0 volume", &KSNODETYPE_VOLUME, {cpu, volume}},
        {"1 supermix", &KSNODETYPE_SUPERMIX, {}},
        {"2 volume", &KSNODETYPE_VOLUME, {cpu, volume, config}},
        {"3 SRC", &KSNODETYPE_SRC, {cpu, rate}},
        {"4 sum", &KSNODETYPE_SUM, {}},
        {"5 DAC", &KSNODETYPE_DAC, {cpu, rate, config}},
        {"6 ADC", &KSNODETYPE_ADC, {}},
    };
    for (ULONG i = 0; i < 7; ++i) {
        SCOPED_TRACE(rows[i].label);
        const PCNODE_DESCRIPTOR& node = d->Nodes[i];
        EXPECT_EQ(node.Flags, 0u);
        EXPECT_EQ(node.Name, nullptr);
        EXPECT_TRUE(IsEqualGUIDAligned(*node.Type, *rows[i].type));
        if (rows[i].items.empty()) {
            EXPECT_EQ(node.AutomationTable, &CommonPinAutomation);
        } else {
            ExpectItems(node.AutomationTable, rows[i].items);
        }
    }
    ExpectItems(&CommonPinAutomation, kCommonItems);

    const ULONG F = PCFILTER_NODE;
    // Filter pin 2 feeds node 0 on its pin 1. Each node's output (pin 0) feeds the next node's
    // input (pin 1), and node 5 leads out to filter pin 3. Filter pin 1 goes through node 6 to
    // filter pin 0.
    const PCCONNECTION_DESCRIPTOR expected[] = {{F, 2, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, 3, 1}, {3, 0, 4, 1},
                                                {4, 0, 5, 1}, {5, 0, F, 3}, {F, 1, 6, 1}, {6, 0, F, 0}};
    ASSERT_EQ(d->ConnectionCount, 9u);
    for (ULONG i = 0; i < 9; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        EXPECT_EQ(d->Connections[i].FromNode, expected[i].FromNode);
        EXPECT_EQ(d->Connections[i].FromNodePin, expected[i].FromNodePin);
        EXPECT_EQ(d->Connections[i].ToNode, expected[i].ToNode);
        EXPECT_EQ(d->Connections[i].ToNodePin, expected[i].ToNodePin);
    }
}

// Each miniport builds its pin table from the template and sets its own instance limit, so two
// miniports with limits 3 and 7 get different tables. The shared template keeps its default.
TEST_F(WaveFilter, EachMiniportKeepsItsOwnPinTable) {
    WaveRig a(0, 3), b(1, 7);
    PPCFILTER_DESCRIPTOR da = nullptr, db = nullptr;
    ASSERT_EQ(a.wave->GetDescription(&da), STATUS_SUCCESS);
    ASSERT_EQ(b.wave->GetDescription(&db), STATUS_SUCCESS);
    EXPECT_NE(da->Pins, db->Pins);
    EXPECT_EQ(da->Pins[kWavePinRender].MaxFilterInstanceCount, 3u);
    EXPECT_EQ(db->Pins[kWavePinRender].MaxFilterInstanceCount, 7u);
    EXPECT_EQ(WavePinTemplate[kWavePinRender].MaxFilterInstanceCount, kDefaultMaxInstances) << "the template stays";
}

// The name is "wave" followed by the index plus one in decimal. The largest index row, 0xFFFFFFFE,
// becomes 4294967295, the largest ULONG.
TEST_F(WaveFilter, SubdeviceNamesCountCablesFromOne) {
    struct Row {
        ULONG index;
        const char* name;
    } rows[] = {{0, "wave1"}, {9, "wave10"}, {255, "wave256"}, {0xFFFFFFFE, "wave4294967295"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SpinLock lock;
        Mutex mutex;
        // The miniport is made directly, without a port or Init, because only the name set at
        // construction is read here.
        WaveMiniport* wave = PoolNew<WaveMiniport>(nullptr, &lock, &mutex, row.index);
        ASSERT_NE(wave, nullptr);
        std::string name;
        // Each `WCHAR` is narrowed to `char`, which is enough for these ASCII names.
        for (const WCHAR* c = wave->subdeviceName; *c; ++c) name += (char)*c;
        EXPECT_EQ(name, row.name);
        wave->NonDelegatingRelease();
    }
}

// Init asks the bus for exactly one DMA channel, scatter/gather with 32-bit addresses and a 64 KB
// maximum length. It makes a service group and hands the same group to the bus.
TEST_F(WaveFilter, InitAsksTheBusForAMasterChannelAndLeavesTheGroupToTheStreams) {
    WaveRig rig;
    ASSERT_EQ(rig.initStatus, STATUS_SUCCESS);
    ASSERT_EQ(rig.dmaBus.requests.size(), 1u);
    const sim::DmaChannelRequest& r = rig.dmaBus.requests[0];
    EXPECT_EQ(r.outerUnknown, nullptr);
    EXPECT_EQ(r.poolType, NonPagedPool);
    EXPECT_EQ(r.resourceList, nullptr);
    EXPECT_TRUE(r.scatterGather);
    EXPECT_TRUE(r.dma32BitAddresses);
    EXPECT_FALSE(r.dma64BitAddresses);
    EXPECT_FALSE(r.ignoreCount);
    EXPECT_EQ(r.dmaWidth, Width32Bits);
    EXPECT_EQ(r.dmaSpeed, MaximumDmaSpeed);
    EXPECT_EQ(r.maximumLength, 65536u);
    EXPECT_EQ(r.dmaPort, 0u);
    EXPECT_NE(rig.wave->serviceGroup, nullptr);
    EXPECT_EQ(rig.bus().serviceGroup, rig.wave->serviceGroup);

    // Straight: Init writes no group for the port, and a second Init is refused.
    PSERVICEGROUP group = reinterpret_cast<PSERVICEGROUP>(1);
    EXPECT_EQ(rig.wave->Init(nullptr, nullptr, static_cast<PPORTWAVEPCI>(static_cast<IPort*>(rig.port)), &group),
              STATUS_INVALID_DEVICE_STATE);
}

// The channel NewStream hands out carries no reference for the port: the miniport's own is the
// only one, and it goes with the miniport.
TEST_F(WaveFilter, TheDmaChannelIsLentWithoutAReference) {
    WaveRig rig;
    EXPECT_EQ(rig.dmaBus.LiveChannels(), 1u);
    PDMACHANNEL channel = rig.wave->dmaChannel;
    // Before any stream opens, the channel holds only the miniport's reference.
    EXPECT_EQ(DmaBusFake::References(channel), 1);
    // Three open and close cycles, so a reference leaked by each stream would add up to a count
    // above 1.
    for (int i = 0; i < 3; ++i) {
        WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->dmaChannel, channel);
        EXPECT_EQ(DmaBusFake::References(channel), 1) << "the miniport's reference alone";
        rig.Close(pin);
    }
    EXPECT_EQ(DmaBusFake::References(channel), 1);
    // It goes with the miniport: the pool would report a channel left behind.
}

TEST_F(WaveFilter, AChannelTheBusRefusesFailsInitWithItsStatus) {
    // Not initialised yet, so the fake can be told to refuse the next channel request before Init
    // runs.
    WaveRig rig(0, kDefaultMaxInstances, /*initialise=*/false);
    rig.dmaBus.refuseNext = STATUS_INSUFFICIENT_RESOURCES;
    // Init returns the bus's own status and keeps no channel.
    EXPECT_EQ(rig.Initialise(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rig.wave->dmaChannel, nullptr);
    ExpectLocksFreeAfter("a refused DMA channel");
    // A miniport whose Init failed makes no stream, even when called straight.
    sim::PortStream* port = sim::PortStream::Create();
    std::vector<UCHAR> format = DataFormat(48000, 16, 2, true);
    PMINIPORTWAVEPCISTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    EXPECT_EQ(rig.wave->NewStream(&stream, nullptr, NonPagedPool, port, kWavePinRender, FALSE,
                                  reinterpret_cast<PKSDATAFORMAT>(format.data()), &dma, &group),
              STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(stream, nullptr);
    port->Release();
}

TEST_F(WaveFilter, QueryInterfaceAnswersItsInterfacesAndNothingElse) {
    // The reference count is recorded first, so each successful query must add exactly one
    // reference, which its Release takes back.
    WaveRig rig;
    WaveMiniport* wave = rig.wave;
    LONG references = wave->ReferenceCount();
    struct Row {
        const char* label;
        const GUID* id;
        PVOID expected;
    } rows[] = {
        {"IMiniport", &IID_IMiniport, static_cast<PMINIPORTWAVEPCI>(wave)},
        {"IMiniportWavePci", &IID_IMiniportWavePci, static_cast<PMINIPORTWAVEPCI>(wave)},
        {"IPowerNotify", &IID_IPowerNotify, static_cast<PPOWERNOTIFY>(wave)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PVOID object = nullptr;
        ASSERT_EQ(wave->OuterUnknown()->QueryInterface(*row.id, &object), STATUS_SUCCESS);
        EXPECT_EQ(object, row.expected);
        EXPECT_EQ(wave->ReferenceCount(), references + 1);
        static_cast<PUNKNOWN>(object)->Release();
    }
    // Preset to a non-null value, so the refusal must also clear the out pointer.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(wave->OuterUnknown()->QueryInterface(IID_IMiniportTopology, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(wave->ReferenceCount(), references);
    static_cast<PPOWERNOTIFY>(wave)->PowerChangeNotify(POWER_STATE{PowerSystemSleeping3});

    // The stream answers only its own interface. Asking it for the miniport's interface is refused
    // the same way.
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->stream->QueryInterface(IID_IMiniportWavePciStream, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, pin->stream);
    pin->stream->Release();
    object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(pin->stream->QueryInterface(IID_IMiniportWavePci, &object), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(object, nullptr);
}

// ---- Through the port: format proposals -------------------------------------------------------

std::vector<UCHAR> RangeBytes(const ClientRange& c) {
    // The record is cut to `formatSize` when that is smaller than the structure, so the port sees
    // exactly as many bytes as the range claims. A larger `formatSize` is capped at the
    // structure's size.
    KSDATARANGE_AUDIO r = c.Record();
    std::vector<UCHAR> b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    b.resize(c.formatSize < sizeof r ? c.formatSize : sizeof r);
    return b;
}

// Each row runs the whole exchange through the port: a size query, a buffer one byte short, and
// the exact size. The render pin then opens with the proposed bytes. The bus's maximum rate is 96
// kHz in every row.
TEST_F(WaveFilter, APinOpensWithWhatTheIntersectionProposes) {
    struct Row {
        const char* label;
        ClientRange client;
        ULONG limiting;
    } rows[] = {
        {"a stereo client on a fresh cable", ClientRange{}, kLimitConfigured},
        {"a 20-bit client", [] { ClientRange c; c.maxBits = 20; c.maxRate = 96000; return c; }(), kLimitFullRange},
        {"a 7.1 client with a high minimum rate", [] { ClientRange c; c.maxChannels = 8; c.minRate = 44100; c.maxRate = 192000; return c; }(),
         kLimitConfigured},
        {"a DirectSound client", [] { ClientRange c; c.specifier = KSDATAFORMAT_SPECIFIER_DSOUND; c.maxBits = 24; return c; }(),
         kLimitConfigured},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        WaveRig rig;
        rig.bus().formatLimiting = row.limiting;
        rig.bus().maxRate = 96000;
        const bool dsound = IsEqualGUIDAligned(row.client.specifier, KSDATAFORMAT_SPECIFIER_DSOUND);
        // The needed size follows from the specifier alone, as in the direct size tests.
        const ULONG needed = dsound ? 112 : 104;
        PropertyReply size = rig.Intersect(kWavePinRender, RangeBytes(row.client), 0);
        EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(size.valueSize, needed);
        EXPECT_EQ(rig.Intersect(kWavePinRender, RangeBytes(row.client), needed - 1).status, STATUS_BUFFER_TOO_SMALL);
        PropertyReply r = rig.Intersect(kWavePinRender, RangeBytes(row.client), needed);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_EQ(r.valueSize, needed);
        // Only the proposed bytes are kept, because the reply's buffer may be longer.
        std::vector<UCHAR> format(r.value.begin(), r.value.begin() + needed);
        NTSTATUS status;
        WavePinHandle* pin = rig.Open(kWavePinRender, format, &status);
        EXPECT_EQ(status, STATUS_SUCCESS) << "NewStream takes what the intersection proposed";
        ASSERT_NE(pin, nullptr);
        // And in mode 2, once the cable has that format, the same client is offered the same
        // format again and its next pin opens with it (20 valid bits in 24-bit containers too).
        ASSERT_EQ(rig.StepTo(pin, KSSTATE_ACQUIRE), STATUS_SUCCESS);
        // The switch to the cable-format mode comes after the render pin reaches ACQUIRE, and the
        // capture intersection must then return byte-for-byte the format opened before.
        rig.bus().formatLimiting = kLimitCableFormat;
        PropertyReply again = rig.Intersect(kWavePinCapture, RangeBytes(row.client), needed);
        ASSERT_EQ(again.status, STATUS_SUCCESS);
        std::vector<UCHAR> second(again.value.begin(), again.value.begin() + needed);
        EXPECT_EQ(second, format);
        EXPECT_NE(rig.Open(kWavePinCapture, second), nullptr);
    }
}

// Each size is shorter than the 88-byte audio range, and the port path must answer no match and
// leave no lock held.
TEST_F(WaveFilter, AClientRangeShorterThanAnAudioRangeGetsNoMatchThroughThePort) {
    WaveRig rig;
    for (ULONG size : {64u, 72u, 80u}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        ClientRange c;
        c.formatSize = size;
        EXPECT_EQ(rig.Intersect(kWavePinRender, RangeBytes(c), 104).status, STATUS_NO_MATCH);
        ExpectLocksFreeAfter("a short client range");
    }
}

// ---- A miniport whose cable is gone -----------------------------------------------------------

TEST_F(WaveFilter, EveryEntryPointOfAMiniportWhoseCableIsGoneAnswersNotReady) {
    WaveRig rig;
    // A pin is open and paused before the cable goes, so the stream calls below act on a live
    // stream.
    WavePinHandle* pin = rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true));
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(rig.StepTo(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
    // The device's start failed after this cable registered its subdevice: the cable goes, the
    // port (and its open pin) still hold the miniport.
    PoolDelete(rig.cable);
    // Cleared because the cable was deleted just above.
    rig.cable = nullptr;

    WaveMiniport* wave = rig.wave;
    PPCFILTER_DESCRIPTOR d = nullptr;
    // The description, Init, both forms of the intersection, a new pin and each node property all
    // answer `STATUS_DEVICE_NOT_READY` once the cable is gone.
    EXPECT_EQ(wave->GetDescription(&d), STATUS_DEVICE_NOT_READY);
    PSERVICEGROUP group = nullptr;
    EXPECT_EQ(wave->Init(nullptr, nullptr, nullptr, &group), STATUS_DEVICE_NOT_READY);
    KSDATARANGE_AUDIO client = ClientRange{}.Record();
    std::vector<UCHAR> out(200, 0xEE);
    ULONG length = 0;
    EXPECT_EQ(wave->DataRangeIntersection(kWavePinRender, &client.DataRange, nullptr, 200, out.data(), &length),
              STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(wave->DataRangeIntersection(kWavePinRender, &client.DataRange, nullptr, 0, nullptr, &length),
              STATUS_DEVICE_NOT_READY);
    NTSTATUS status;
    EXPECT_EQ(rig.Open(kWavePinRender, DataFormat(48000, 16, 2, true), &status), nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_READY);
    struct Property {
        const char* label;
        ULONG node, id, verb;
        std::vector<UCHAR> instance;
    } properties[] = {
        {"volume", kWaveNodeStreamVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, ChannelInstance(0)},
        {"rate", kWaveNodeRateConverter, KSPROPERTY_AUDIO_SAMPLING_RATE, KSPROPERTY_TYPE_GET, {}},
        {"channel configuration", kWaveNodeDac, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KSPROPERTY_TYPE_SET, {}},
    };
    for (const Property& p : properties) {
        SCOPED_TRACE(p.label);
        // Each property is sent with a 4-byte value holding 3.
        EXPECT_EQ(rig.Property(pin, p.node, KSPROPSETID_Audio, p.id, p.verb, p.instance, 4, Ulong(3)).status,
                  STATUS_DEVICE_NOT_READY);
    }
    // The open stream can neither take a format nor go up, but it still steps down and closes.
    EXPECT_EQ(rig.SetFormat(pin, DataFormat(44100, 16, 2, true)), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(rig.StepTo(pin, KSSTATE_RUN), STATUS_DEVICE_NOT_READY);
    // Preset to 1; only the status of the call is checked.
    ULONGLONG position = 1;
    EXPECT_EQ(pin->stream->GetPosition(&position), STATUS_SUCCESS);
    // Stepping down to STOP still works, and it leaves no stream counted as running on the bus.
    EXPECT_EQ(rig.StepTo(pin, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(rig.bus().runningStreams, 0);
    ExpectLocksFreeAfter("calls on a miniport without its cable");
    rig.Close(pin);
}

// At the cable's teardown a tick an expiry queued just before is taken off the queue: it must
// not run once the cable (whose lock it takes) is on its way out.
TEST_F(WaveFilter, ATickQueuedWhenTheCableGoesNeverRuns) {
    // The notify hook counts every notification the port would send. If the queued tick ran during
    // teardown, the count would be nonzero.
    WaveRig rig;
    auto* port = static_cast<sim::WavePciPort*>(rig.port);
    ULONG notifies = 0;
    port->SetNotifyHook([&](PSERVICEGROUP) { ++notifies; });
    // The tick must actually be queued before the teardown, or the check below would prove
    // nothing.
    ASSERT_TRUE(KeInsertQueueDpc(&rig.bus().tickDpc, nullptr, nullptr));
    PoolDelete(rig.cable);
    rig.cable = nullptr;
    EXPECT_FALSE(sim::IsDpcQueued(&rig.bus().tickDpc));
    EXPECT_EQ(notifies, 0u) << "the queued tick ran during the teardown";
    // The hook captures `notifies` by reference, and `notifies` is destroyed before `rig`, so the
    // hook is removed before anything the rig does on its way out.
    port->SetNotifyHook(nullptr);
}

}  // namespace

// The cable mix bus and the cable gain: format admission per limiting mode, the cable format
// and mix buffer from first attach to last detach, the saturating mix of every sample width,
// level to gain ratio, the line gain table and the in-place cable gain.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/cable_bus.h"
#include "platform/sim.h"
#include "support/pool.h"
#include "tests/support/audio_model.h"
#include "tests/support/cable_fixture.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<UCHAR>;

// Filler byte appended after the mixed or scaled region; each test expects these bytes unchanged,
// which shows the engine wrote nothing past the byte count it was given.
constexpr UCHAR kMarker = 0xA5;

// ---- helpers -------------------------------------------------------------------------------

// Little-endian bytes of a signed sample of `bytes` width (8-bit samples are given as the raw
// unsigned byte).
Bytes Encode(int64_t value, ULONG bytes) {
    Bytes out;
    // The value is cast to uint64_t before shifting, so negative samples come out as two's
    // complement; for example, -0x8000 with bytes 2 gives 0x00 then 0x80.
    for (ULONG i = 0; i < bytes; ++i) out.push_back((UCHAR)((uint64_t)value >> (8 * i)));
    return out;
}

// Concatenates the encodings in order, so listing values channel by channel yields interleaved
// frames.
Bytes EncodeAll(const std::vector<int64_t>& values, ULONG bytes) {
    Bytes out;
    for (int64_t v : values) {
        Bytes one = Encode(v, bytes);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// The engine requires the cable mutex and the data path held around these two.
NTSTATUS Acquire(CableRig& rig, const WAVEFORMATEXTENSIBLE& format) {
    // The cable mutex is taken before the data path and released after it; Release below keeps the
    // same nesting.
    rig.cable->mutex.Acquire();
    HoldDataPath(&rig.bus());
    NTSTATUS status = AcquireMixBuffer(&rig.bus(), format);
    ReleaseDataPath(&rig.bus());
    rig.cable->mutex.Release();
    return status;
}

// Mirrors Acquire's lock nesting around the detach, and has no status to return.
void Release(CableRig& rig) {
    rig.cable->mutex.Acquire();
    HoldDataPath(&rig.bus());
    ReleaseMixBuffer(&rig.bus());
    ReleaseDataPath(&rig.bus());
    rig.cable->mutex.Release();
}

// Admission takes only the cable mutex, without the data path that Acquire and Release also hold.
NTSTATUS Check(CableRig& rig, const WAVEFORMATEXTENSIBLE& format) {
    rig.cable->mutex.Acquire();
    NTSTATUS status = CheckStreamFormat(&rig.bus(), format);
    rig.cable->mutex.Release();
    return status;
}

void SetLimits(CableBus& bus, const FormatLimits& l) {
    // Each line pairs a minimum with its maximum through the comma operator; the order of
    // FormatLimits is rate, bits, channels, as in kFull below.
    bus.minRate = l.minRate, bus.maxRate = l.maxRate;
    bus.minBits = l.minBits, bus.maxBits = l.maxBits;
    bus.minChannels = l.minChannels, bus.maxChannels = l.maxChannels;
}

// Idle exactly when no stream uses the buffer: no buffer, size 0, no format.
void ExpectIdleInvariant(const CableBus& bus) {
    // All three checks compare against the same flag, so the helper also holds with users
    // attached: buffer non-null, size nonzero and tag nonzero. The tests call it after Acquire as
    // well as after Release.
    bool idle = bus.mixBufferUsers == 0;
    EXPECT_EQ(bus.mixBuffer == nullptr, idle);
    EXPECT_EQ(bus.mixBufferSize == 0, idle);
    EXPECT_EQ(bus.cableFormat.Format.wFormatTag == 0, idle);
}

// Rates 200 to 1000000, bits 8 to 32, channels 1 to 8; the mode 0 rows test exactly these edges,
// with 199, 1000001, 7 bits, 33 bits, 0 channels and 9 channels refused.
constexpr FormatLimits kFull{200, 1000000, 8, 32, 1, 8};

// Each With helper takes the record by value and changes one field, so a row differs from a valid
// Pcm format in just the field it tests.
WAVEFORMATEXTENSIBLE WithTag(WAVEFORMATEXTENSIBLE f, WORD tag) {
    f.Format.wFormatTag = tag;
    return f;
}
WAVEFORMATEXTENSIBLE WithSubFormat(WAVEFORMATEXTENSIBLE f, const GUID& sub) {
    f.SubFormat = sub;
    return f;
}
WAVEFORMATEXTENSIBLE WithValidBits(WAVEFORMATEXTENSIBLE f, WORD valid) {
    f.Samples.wValidBitsPerSample = valid;
    return f;
}
WAVEFORMATEXTENSIBLE WithBlockAlign(WAVEFORMATEXTENSIBLE f, WORD blockAlign) {
    f.Format.nBlockAlign = blockAlign;
    return f;
}
WAVEFORMATEXTENSIBLE WithMask(WAVEFORMATEXTENSIBLE f, ULONG mask) {
    f.dwChannelMask = mask;
    return f;
}

// An all-zero record, whose tag of 0 is what the rows and ExpectIdleInvariant treat as "no cable
// format".
WAVEFORMATEXTENSIBLE NoFormat() {
    WAVEFORMATEXTENSIBLE f;
    std::memset(&f, 0, sizeof f);
    return f;
}

// ---- CheckStreamFormat ---------------------------------------------------------------------

struct AdmitRow {
    const char* label;
    // The value written into formatLimiting for this row.
    ULONG mode;
    // Installed after any cable format is acquired, so they govern admission only.
    FormatLimits configured;
    WAVEFORMATEXTENSIBLE cable;  // tag 0: the cable has no format yet
    WAVEFORMATEXTENSIBLE format;
    NTSTATUS expected;
};

TEST(CheckStreamFormat, AdmitsExactlyTheFormatsWithinTheLimitsOfTheMode) {
    // Short names keep the expected column of each row readable.
    constexpr NTSTATUS ok = STATUS_SUCCESS, no = STATUS_INVALID_PARAMETER;
    const FormatLimits narrow{48000, 48000, 16, 16, 2, 2};
    const FormatLimits band{44100, 48000, 16, 24, 1, 2};
    const WAVEFORMATEXTENSIBLE none = NoFormat();
    // The fourth Pcm argument sets the container bytes; the MixBuffer tests show Pcm(48000, 24, 2,
    // 4) gives 4-byte samples and an 8-byte block.
    const WAVEFORMATEXTENSIBLE cable24in32 = Pcm(48000, 24, 2, 4);
    const WAVEFORMATEXTENSIBLE cable16 = Pcm(48000, 16, 2);
    // Rate, bits and channels all lie outside band, so the last two rows show that mode 2 follows
    // the cable format while mode 1 refuses it.
    const WAVEFORMATEXTENSIBLE cable96k = Pcm(96000, 32, 4);
    const AdmitRow rows[] = {
        // mode 0: the full range, whatever is configured
        {"mode 0 ignores narrow configured limits", 0, narrow, none, Pcm(44100, 24, 6, 4), ok},
        {"mode 0 rate 200", 0, narrow, none, Pcm(200, 16, 2), ok},
        {"mode 0 rate 199", 0, narrow, none, Pcm(199, 16, 2), no},
        {"mode 0 rate 1000000", 0, narrow, none, Pcm(1000000, 16, 2), ok},
        {"mode 0 rate 1000001", 0, narrow, none, Pcm(1000001, 16, 2), no},
        {"mode 0 8 valid bits", 0, narrow, none, Pcm(48000, 8, 2), ok},
        {"mode 0 7 valid bits in 8", 0, narrow, none, Pcm(48000, 7, 2, 1), no},
        {"mode 0 32 valid bits", 0, narrow, none, Pcm(48000, 32, 2), ok},
        {"mode 0 33 valid bits in 40", 0, narrow, none, Pcm(48000, 33, 2, 5), no},
        {"mode 0 packed 24 bits", 0, narrow, none, Pcm(48000, 24, 2), ok},
        {"mode 0 1 channel", 0, narrow, none, Pcm(48000, 16, 1), ok},
        {"mode 0 0 channels", 0, narrow, none, Pcm(48000, 16, 0), no},
        {"mode 0 8 channels", 0, narrow, none, Pcm(48000, 16, 8), ok},
        {"mode 0 9 channels", 0, narrow, none, Pcm(48000, 16, 9), no},
        // the shape of the record
        {"plain PCM tag, not extensible", 0, kFull, none, WithTag(Pcm(48000, 16, 2), WAVE_FORMAT_PCM), no},
        {"IEEE float subformat", 0, kFull, none,
         WithSubFormat(Pcm(48000, 32, 2), KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), no},
        {"valid bits above container bits", 0, kFull, none, WithValidBits(Pcm(48000, 16, 2), 17), no},
        {"valid bits equal to container bits", 0, kFull, none, WithValidBits(Pcm(48000, 16, 2), 16), ok},
        {"block align one byte short", 0, kFull, none, WithBlockAlign(Pcm(48000, 16, 2), 3), no},
        {"block align of 32-bit containers for 16-bit samples", 0, kFull, none,
         WithBlockAlign(Pcm(48000, 16, 2), 8), no},
        {"block align of 20 valid bits in 24", 0, kFull, none, Pcm(48000, 20, 2), ok},
        // mode 1: the configured limits, inclusive at both ends
        {"mode 1 at the low corner", 1, band, none, Pcm(44100, 16, 1), ok},
        {"mode 1 at the high corner", 1, band, none, Pcm(48000, 24, 2, 4), ok},
        {"mode 1 rate one below", 1, band, none, Pcm(44099, 16, 2), no},
        {"mode 1 rate one above", 1, band, none, Pcm(48001, 16, 2), no},
        {"mode 1 15 valid bits", 1, band, none, Pcm(48000, 15, 2, 2), no},
        {"mode 1 25 valid bits", 1, band, none, Pcm(48000, 25, 2, 4), no},
        {"mode 1 3 channels", 1, band, none, Pcm(48000, 16, 3), no},
        {"mode 1 ignores a cable format", 1, band, cable16, Pcm(44100, 24, 1), ok},
        // mode 2 without a cable format: the configured limits
        {"mode 2 no cable format, inside", 2, band, none, Pcm(44100, 24, 1), ok},
        {"mode 2 no cable format, rate outside", 2, band, none, Pcm(96000, 16, 2), no},
        // mode 2 with a cable format: exactly its rate, channels and valid bits, in any container
        {"mode 2 16-bit cable, same format", 2, kFull, cable16, Pcm(48000, 16, 2), ok},
        {"mode 2 16-bit cable, 16 valid in 32-bit containers", 2, kFull, cable16, Pcm(48000, 16, 2, 4), ok},
        {"mode 2 16-bit cable, other rate", 2, kFull, cable16, Pcm(44100, 16, 2), no},
        {"mode 2 16-bit cable, other channels", 2, kFull, cable16, Pcm(48000, 16, 1), no},
        {"mode 2 16-bit cable, 24 bits", 2, kFull, cable16, Pcm(48000, 24, 2), no},
        {"mode 2 24-in-32 cable, 32 valid bits", 2, kFull, cable24in32, Pcm(48000, 32, 2), no},
        {"mode 2 24-in-32 cable, the same 24-in-32", 2, kFull, cable24in32, Pcm(48000, 24, 2, 4), ok},
        {"mode 2 24-in-32 cable, packed 24", 2, kFull, cable24in32, Pcm(48000, 24, 2), ok},
        {"mode 2 cable format outside the configured limits", 2, band, cable96k, Pcm(96000, 32, 4), ok},
        {"mode 1 same configured limits refuse it", 1, band, cable96k, Pcm(96000, 32, 4), no},
    };
    for (const AdmitRow& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh rig for every row, so no cable format or user count carries over from the
        // previous row.
        CableRig rig;
        // Full limits during Acquire keep the cable format as given. The first-use test shows a
        // first user's format is clamped into the configured limits.
        SetLimits(rig.bus(), kFull);
        if (row.cable.Format.wFormatTag != 0) {
            ASSERT_EQ(Acquire(rig, row.cable), STATUS_SUCCESS);
        }
        SetLimits(rig.bus(), row.configured);
        // The mode is set after the cable format is fixed, so it affects only the admission check
        // under test.
        rig.bus().formatLimiting = row.mode;
        EXPECT_EQ(Check(rig, row.format), row.expected);
        // Admission changes nothing on the cable.
        EXPECT_EQ(rig.bus().mixBufferUsers, row.cable.Format.wFormatTag != 0 ? 1u : 0u);
        // Detaches the row's user so the rig is idle before it is destroyed.
        if (row.cable.Format.wFormatTag != 0) Release(rig);
    }
}

// ---- AcquireMixBuffer / ReleaseMixBuffer ---------------------------------------------------

struct FirstUseRow {
    const char* label;
    FormatLimits configured;
    WAVEFORMATEXTENSIBLE stream;
    // The cable format expected, field by field.
    ULONG rate, containerBits, validBits, channels, blockAlign, bytesPerSec, mask;
    // cableSampleBytes is the container width in bytes; the buffer holds the frames of 20 ms times
    // the block align.
    ULONG sampleBytes, bufferBytes;
};

TEST(MixBuffer, FirstUseFixesTheCableFormatClampedIntoTheConfiguredLimits) {
    // Traced through the last row: 8000 Hz is raised to the 11025 minimum and mono to 2 channels.
    // The block is 2 bytes and 22050 bytes per second. 20 ms is 220.5 frames, expected as 221, so
    // 442 bytes. In the third row, 24-bit samples in 32-bit containers become packed 24 even
    // though 32 bits is allowed. The rebuilt record uses containers of the valid bits and a mask
    // of 3 for stereo.
    const FirstUseRow rows[] = {
        {"44.1 kHz s16 stereo on a 48 kHz/16/2 cable", {48000, 48000, 16, 16, 2, 2}, Pcm(44100, 16, 2),
         48000, 16, 16, 2, 4, 192000, 3, 2, 960 * 4},
        {"24 in 32 with bits 16..16 becomes 16 in 16", {200, 1000000, 16, 16, 1, 8}, Pcm(48000, 24, 2, 4),
         48000, 16, 16, 2, 4, 192000, 3, 2, 960 * 4},
        {"6 channels of 24 in 32 onto 1..2 channels: packed 24-bit stereo", {200, 1000000, 8, 32, 1, 2},
         Pcm(48000, 24, 6, 4), 48000, 24, 24, 2, 6, 288000, 3, 3, 960 * 6},
        {"20 valid bits at 96 kHz onto 48 kHz: valid bits fill the container", {8000, 48000, 8, 32, 1, 8},
         Pcm(96000, 20, 2, 3), 48000, 24, 24, 2, 6, 288000, 3, 3, 960 * 6},
        {"8 kHz 8-bit mono raised to 11025 Hz stereo", {11025, 48000, 8, 32, 2, 8}, Pcm(8000, 8, 1),
         11025, 8, 8, 2, 2, 22050, 3, 1, 221 * 2},
    };
    for (const FirstUseRow& row : rows) {
        SCOPED_TRACE(row.label);
        CableRig rig;
        SetLimits(rig.bus(), row.configured);
        rig.bus().formatLimiting = kLimitFullRange;
        // Counting live pool blocks under the tag before and after shows the first Acquire adds
        // exactly one block.
        ULONG tagBlocks = sim::PoolLiveBlocksForTag(kPoolTag);
        ASSERT_EQ(Acquire(rig, row.stream), STATUS_SUCCESS);
        const CableBus& bus = rig.bus();
        // The record is packed and sits unaligned in the bus; read it from an aligned copy.
        alignas(8) const WAVEFORMATEXTENSIBLE c = bus.cableFormat;
        EXPECT_EQ((ULONG)c.Format.wFormatTag, (ULONG)WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ((ULONG)c.Format.nSamplesPerSec, row.rate);
        EXPECT_EQ((ULONG)c.Format.wBitsPerSample, row.containerBits);
        EXPECT_EQ((ULONG)c.Samples.wValidBitsPerSample, row.validBits);
        EXPECT_EQ((ULONG)c.Format.nChannels, row.channels);
        EXPECT_EQ((ULONG)c.Format.nBlockAlign, row.blockAlign);
        EXPECT_EQ((ULONG)c.Format.nAvgBytesPerSec, row.bytesPerSec);
        EXPECT_EQ((ULONG)c.dwChannelMask, row.mask);
        // 22 is the number of extension bytes that WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
        EXPECT_EQ((ULONG)c.Format.cbSize, 22u);
        EXPECT_TRUE(IsEqualGUIDAligned(c.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        EXPECT_EQ(bus.cableSampleBytes, row.sampleBytes);
        EXPECT_EQ(bus.mixBufferSize, row.bufferBytes);
        EXPECT_EQ(bus.mixBufferUsers, 1u);
        EXPECT_NE(bus.mixBuffer, nullptr);
        EXPECT_EQ(sim::PoolLiveBlocksForTag(kPoolTag), tagBlocks + 1);
        // With one user the invariant demands a buffer, a nonzero size and a set tag.
        ExpectIdleInvariant(bus);
        Release(rig);
        // After the only Release the same bus must be fully idle again.
        ExpectIdleInvariant(bus);
    }
}

TEST(MixBuffer, FirstUseWithinTheLimitsCopiesTheStreamFormatUnchanged) {
    CableRig rig;
    SetLimits(rig.bus(), kFull);
    // A mask other than the default shows that nothing was rebuilt.
    const WAVEFORMATEXTENSIBLE stream = WithMask(Pcm(48000, 24, 2, 4), 0x30);
    ASSERT_EQ(Acquire(rig, stream), STATUS_SUCCESS);
    // The whole record is compared byte for byte, including the 0x30 mask, so an in-limits first
    // format is copied rather than rebuilt.
    EXPECT_EQ(std::memcmp(&rig.bus().cableFormat, &stream, sizeof stream), 0);
    EXPECT_EQ(rig.bus().cableSampleBytes, 4u);
    // 960 frames of 20 ms at 48 kHz, times 2 channels of 4-byte containers.
    EXPECT_EQ(rig.bus().mixBufferSize, 960u * 8);
    Release(rig);

    // 44.1 kHz: 20 ms is exactly 882 frames.
    ASSERT_EQ(Acquire(rig, Pcm(44100, 16, 2)), STATUS_SUCCESS);
    // 882 frames times a 4-byte block of 16-bit stereo.
    EXPECT_EQ(rig.bus().mixBufferSize, 882u * 4);
    Release(rig);
}

TEST(MixBuffer, LaterUsersKeepTheCableFormatAndTheLastReleaseFreesIt) {
    CableRig rig;
    SetLimits(rig.bus(), kFull);
    CableBus& bus = rig.bus();
    ULONG tagBlocks = sim::PoolLiveBlocksForTag(kPoolTag);
    const WAVEFORMATEXTENSIBLE first = Pcm(48000, 16, 2);
    ASSERT_EQ(Acquire(rig, first), STATUS_SUCCESS);
    // Kept to show that later users reuse the same buffer rather than reallocating it.
    UCHAR* buffer = bus.mixBuffer;

    // The second user differs in rate, channels and bits, yet attaching succeeds. Format, buffer,
    // size and sample bytes all stay as the first user fixed them, with still one pool block.
    ASSERT_EQ(Acquire(rig, Pcm(44100, 24, 1, 4)), STATUS_SUCCESS);
    EXPECT_EQ(bus.mixBufferUsers, 2u);
    EXPECT_EQ(std::memcmp(&bus.cableFormat, &first, sizeof first), 0);
    EXPECT_EQ(bus.mixBuffer, buffer);
    EXPECT_EQ(bus.mixBufferSize, 960u * 4);
    EXPECT_EQ(bus.cableSampleBytes, 2u);
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kPoolTag), tagBlocks + 1);

    Release(rig);
    EXPECT_EQ(bus.mixBufferUsers, 1u);
    EXPECT_EQ(bus.mixBuffer, buffer);
    EXPECT_EQ(std::memcmp(&bus.cableFormat, &first, sizeof first), 0);
    // One user remains, so the bus must still look fully in use.
    ExpectIdleInvariant(bus);

    Release(rig);
    EXPECT_EQ(bus.mixBufferUsers, 0u);
    EXPECT_EQ(bus.mixBuffer, nullptr);
    EXPECT_EQ(bus.mixBufferSize, 0u);
    EXPECT_EQ((ULONG)bus.cableFormat.Format.wFormatTag, 0u);
    // Back at the starting count, so the last Release freed the buffer's block.
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kPoolTag), tagBlocks);
    ExpectIdleInvariant(bus);

    // Idle again: the next first user fixes a new format.
    ASSERT_EQ(Acquire(rig, Pcm(44100, 8, 1)), STATUS_SUCCESS);
    EXPECT_EQ((ULONG)bus.cableFormat.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(bus.cableSampleBytes, 1u);
    Release(rig);
}

TEST(MixBuffer, AllocationFailureLeavesTheCableIdle) {
    CableRig rig;
    SetLimits(rig.bus(), kFull);
    CableBus& bus = rig.bus();
    ULONG tagBlocks = sim::PoolLiveBlocksForTag(kPoolTag);
    // The next allocation fails, which here is the first Acquire's mix buffer.
    sim::FailNthAllocation(1);
    EXPECT_EQ(Acquire(rig, Pcm(48000, 16, 2)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(bus.mixBufferUsers, 0u);
    EXPECT_EQ(bus.mixBuffer, nullptr);
    EXPECT_EQ(bus.mixBufferSize, 0u);
    // The tag is 0 as well, so a failed allocation leaves no half-set cable format behind.
    EXPECT_EQ((ULONG)bus.cableFormat.Format.wFormatTag, 0u);
    EXPECT_EQ(sim::PoolLiveBlocksForTag(kPoolTag), tagBlocks);
    ExpectIdleInvariant(bus);

    // Nothing was left behind: a later first user succeeds with its own format.
    ASSERT_EQ(Acquire(rig, Pcm(44100, 16, 1)), STATUS_SUCCESS);
    EXPECT_EQ(bus.mixBufferUsers, 1u);
    EXPECT_EQ((ULONG)bus.cableFormat.Format.nSamplesPerSec, 44100u);
    // 882 frames of 16-bit mono, 2 bytes each.
    EXPECT_EQ(bus.mixBufferSize, 882u * 2);
    Release(rig);
}

TEST(MixBuffer, SecondUserNeedsNoAllocation) {
    CableRig rig;
    SetLimits(rig.bus(), kFull);
    ASSERT_EQ(Acquire(rig, Pcm(48000, 16, 2)), STATUS_SUCCESS);
    // Every allocation now fails, so the second Acquire's success shows it allocates nothing.
    sim::FailAllAllocations(true);
    EXPECT_EQ(Acquire(rig, Pcm(48000, 16, 2)), STATUS_SUCCESS);
    // Allocations are allowed again before the two Releases bring the cable back to idle.
    sim::FailAllAllocations(false);
    EXPECT_EQ(rig.bus().mixBufferUsers, 2u);
    Release(rig);
    Release(rig);
    ExpectIdleInvariant(rig.bus());
}

TEST(MixBuffer, FailingOnlyMixBuffersRefusesTheFirstAttachAndNothingElse) {
    CableRig rig;
    SetLimits(rig.bus(), kFull);
    TestStream* render = rig.Open(false, Pcm(48000, 16, 2));
    TestStream* capture = rig.Open(true, Pcm(48000, 16, 2));
    ASSERT_TRUE(render && capture);
    // Attempt counters per allocation kind, read after both streams are open so only the RUN
    // transitions are counted.
    const ULONGLONG mixTried = sim::PoolAttemptsOfKind("MixBuffer");
    const ULONGLONG workTried = sim::PoolAttemptsOfKind("WorkBuffer");

    sim::FailKind("MixBuffer", true);
    // The first stream to run needs the cable's mix buffer, and refusing it fails the transition.
    EXPECT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::PoolAttemptsOfKind("MixBuffer"), mixTried + 1);
    // The unchanged work-buffer count shows the mix buffer is requested before the stream's work
    // buffer.
    EXPECT_EQ(sim::PoolAttemptsOfKind("WorkBuffer"), workTried) << "the attach stops at the mix buffer";
    // The failed attach leaves no running stream and an idle cable.
    EXPECT_EQ(rig.bus().runningStreams, 0);
    ExpectIdleInvariant(rig.bus());

    sim::FailKind("MixBuffer", false);
    ASSERT_EQ(rig.SetState(render, KSSTATE_RUN), STATUS_SUCCESS);

    // The cable has its mix buffer now: a second stream needs only its own work buffer, which
    // the failing of mix buffers leaves alone.
    sim::FailKind("MixBuffer", true);
    EXPECT_EQ(rig.SetState(capture, KSSTATE_RUN), STATUS_SUCCESS);
    // The mix count is +2: one for the refused attach and one for the successful render attach,
    // with none for capture. The work count is +2: one each for render and capture.
    EXPECT_EQ(sim::PoolAttemptsOfKind("MixBuffer"), mixTried + 2);
    EXPECT_EQ(sim::PoolAttemptsOfKind("WorkBuffer"), workTried + 2);
    EXPECT_NE(capture->path.workBuffer, nullptr);
    EXPECT_EQ(rig.bus().mixBufferUsers, 2u);
    sim::FailKind("MixBuffer", false);
}

// ---- MixSaturating -------------------------------------------------------------------------

// A bus on its own: MixSaturating reads only the sample width.
struct LoneBus {
    // lock and mutex are declared before bus, so they are built before bus takes their addresses
    // and destroyed after it.
    explicit LoneBus(ULONG sampleBytes) : bus(&lock, &mutex) { bus.cableSampleBytes = sampleBytes; }
    SpinLock lock;
    Mutex mutex;
    CableBus bus;
};

struct MixRow {
    const char* label;
    ULONG bytes;  // sample width
    // 8-bit samples are offset by 0x80, which the silence row shows mixing to 0x80.
    int64_t dst, src, expected;  // 8-bit rows give raw unsigned bytes
};

TEST(MixSaturating, AddsEachSampleAndSaturatesAtTheContainerRange) {
    // Worked: 0xBF is +0x3F and 0xC0 is +0x40, summing to +0x7F, the top exactly. 0x3F is -0x41
    // and 0x40 is -0x40, summing to -0x81, which clamps to 0x00. The wider rows test the same
    // edges in two's complement.
    const MixRow rows[] = {
        {"8-bit 0xF0 + 0xF0 saturates up", 1, 0xF0, 0xF0, 0xFF},
        {"8-bit 0x10 + 0x10 saturates down", 1, 0x10, 0x10, 0x00},
        {"8-bit silence + silence", 1, 0x80, 0x80, 0x80},
        {"8-bit +0x70 and -0x70 cancel", 1, 0xF0, 0x10, 0x80},
        {"8-bit +0x3F + 0x40 reaches +127 exactly", 1, 0xBF, 0xC0, 0xFF},
        {"8-bit +0x40 + 0x40 just over", 1, 0xC0, 0xC0, 0xFF},
        {"8-bit -0x40 + -0x40 reaches -128 exactly", 1, 0x40, 0x40, 0x00},
        {"8-bit -0x41 + -0x40 just under", 1, 0x3F, 0x40, 0x00},
        {"16-bit 0x7000 + 0x2000", 2, 0x7000, 0x2000, 0x7FFF},
        {"16-bit -0x7000 + -0x2000", 2, -0x7000, -0x2000, -0x8000},
        {"16-bit 0x7000 + -0x2000", 2, 0x7000, -0x2000, 0x5000},
        {"16-bit 0x7FFF + 1", 2, 0x7FFF, 1, 0x7FFF},
        {"16-bit -0x8000 + -1", 2, -0x8000, -1, -0x8000},
        {"16-bit -0x8000 + 0x7FFF", 2, -0x8000, 0x7FFF, -1},
        {"16-bit 0x4000 + 0x3FFF exact", 2, 0x4000, 0x3FFF, 0x7FFF},
        {"24-bit 0x7FFFFF + 1", 3, 0x7FFFFF, 1, 0x7FFFFF},
        {"24-bit -0x800000 + -1", 3, -0x800000, -1, -0x800000},
        {"24-bit 0x400000 + 0x400000", 3, 0x400000, 0x400000, 0x7FFFFF},
        {"24-bit 0x400000 + 0x3FFFFF exact", 3, 0x400000, 0x3FFFFF, 0x7FFFFF},
        {"24-bit -0x400000 + -0x400000 exact", 3, -0x400000, -0x400000, -0x800000},
        {"24-bit -0x400001 + -0x400000", 3, -0x400001, -0x400000, -0x800000},
        {"24-bit 0x123456 + -0x023456", 3, 0x123456, -0x023456, 0x100000},
        {"32-bit 0x7FFFFFFF + 1", 4, 0x7FFFFFFF, 1, 0x7FFFFFFF},
        {"32-bit INT32_MIN + -1", 4, INT32_MIN, -1, INT32_MIN},
        {"32-bit 0x40000000 + 0x40000000", 4, 0x40000000, 0x40000000, 0x7FFFFFFF},
        {"32-bit -0x40000000 + -0x40000000 exact", 4, -0x40000000, -0x40000000, INT32_MIN},
        {"32-bit 0x7FFFFFFF + INT32_MIN", 4, 0x7FFFFFFF, INT32_MIN, -1},
        {"32-bit 0x12345678 + -0x02345678", 4, 0x12345678, -0x02345678, 0x10000000},
    };
    for (const MixRow& row : rows) {
        SCOPED_TRACE(row.label);
        LoneBus lone(row.bytes);
        // One sample mixed; the marker after it must stay.
        Bytes dst = Encode(row.dst, row.bytes), src = Encode(row.src, row.bytes);
        dst.insert(dst.end(), 4, kMarker);
        src.insert(src.end(), 4, kMarker);
        MixSaturating(&lone.bus, dst.data(), src.data(), row.bytes);
        Bytes expected = Encode(row.expected, row.bytes);
        expected.insert(expected.end(), 4, kMarker);
        EXPECT_EQ(dst, expected);
    }
}

TEST(MixSaturating, LoudBuffersMatchTheModelInEveryWidthWithAndWithoutVectorRegisters) {
    // The vector path runs between KeSaveFloatingPointState and KeRestoreFloatingPointState; the
    // scalar path needs neither.
    for (bool vector : {false, true}) {
        for (ULONG bytes = 1; bytes <= 4; ++bytes) {
            SCOPED_TRACE(testing::Message() << "sample bytes " << bytes << (vector ? ", vector" : ", scalar"));
            const model::Layout layout{48000, bytes, 2};
            // Loud signals, so that about half of the sums saturate one way or the other; 481
            // frames leave a tail that is not a whole vector.
            Bytes dst = model::Ramp(layout, 481, 11 + bytes);
            // Different seeds for dst and src so the two ramps do not coincide.
            const Bytes src = model::Ramp(layout, 481, 29 + bytes);
            Bytes expected = dst;
            // The expected result comes from the separate model mix, not from the engine.
            model::MixInto(expected, src, bytes);
            LoneBus lone(bytes);
            KFLOATING_SAVE save;
            if (vector) {
                ASSERT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
            }
            // The byte count is 481 stereo frames of the current width.
            MixSaturating(&lone.bus, dst.data(), src.data(), (ULONG)src.size(), vector);
            if (vector) KeRestoreFloatingPointState(&save);
            EXPECT_EQ(dst, expected);
        }
    }
}

// ---- LevelToRatio --------------------------------------------------------------------------

struct LevelRow {
    const char* label;
    LONG level;
    LONG numerator, denominator;
};

// Traced from the rows: each 6553 units of level is one step, and partial steps are dropped toward
// zero, so 6552 and -6552 give unity and 13105 still gives one step. Negative levels give the
// reciprocal ratio. Steps stop at 1000, so larger levels give the 1000-step ratio. The minimum
// LONG is the one level that gives 0/1.
TEST(LevelToRatio, StepsOfSixThousandFiveHundredFiftyThreeCompoundInQ14) {
    // Two steps by hand: (16384 * 16574 + 8192) >> 14 = 16574;
    // (16574 * 16574 + 8192) >> 14 = 274705668 >> 14 = 16766.
    const LevelRow rows[] = {
        {"0 dB", 0, 1, 1},
        {"just under one step down", -6552, 1, 1},
        {"just under one step up", 6552, 1, 1},
        {"one step down", -6553, 16384, 16574},
        {"one step up", 6553, 16574, 16384},
        {"one step up, not yet two", 13105, 16574, 16384},
        {"two steps up", 13106, 16766, 16384},
        {"two steps down", -13106, 16384, 16766},
        {"+3 dB (30 steps)", 196608, 23153, 16384},
        {"+6 dB (60 steps)", 393216, 32720, 16384},
        {"-6 dB (60 steps)", -393216, 16384, 32720},
        {"-10 dB (100 steps)", -655360, 16384, 51892},
        {"1000 steps up", 6553000, 1666303410, 16384},
        {"1001 steps up stops at 1000", 6553 * 1001, 1666303410, 16384},
        {"strongest positive level", 2147483647, 1666303410, 16384},
        {"strongest attenuation", -2147483647, 16384, 1666303410},
        {"silence", (LONG)0x80000000, 0, 1},
    };
    for (const LevelRow& row : rows) {
        SCOPED_TRACE(row.label);
        GainRatio r = LevelToRatio(row.level);
        EXPECT_EQ(r.numerator, row.numerator);
        EXPECT_EQ(r.denominator, row.denominator);
    }
}

// ---- BuildLineGainTable --------------------------------------------------------------------

TEST(BuildLineGainTable, MuteOverridesTheRatioAndOnlyTheCableChannelsAreWritten) {
    TopologyLine line;
    // Zeroed before InitTopologyLine, so channels never set keep whatever that init gives them;
    // the eight-channel check below expects 1/1.
    std::memset(&line, 0, sizeof line);
    InitTopologyLine(&line, kLineOutput, 0, 0, 0, "LineOut");
    SpinLock lock;
    // The setters run with a local spin lock held; the line is not told about this lock.
    lock.Acquire();
    SetLineVolume(&line, 0, 393216, GainRatio{32720, 16384});
    SetLineVolume(&line, 1, -6553, GainRatio{16384, 16574});
    // Channel 1 has both a volume and a mute, so the table below shows the mute taking precedence
    // over its ratio.
    SetLineMute(&line, 1, 1);
    SetLineVolume(&line, 2, 6553, GainRatio{16574, 16384});
    SetLineMute(&line, 3, 1);
    lock.Release();

    GainRatio table[8];
    // A sentinel of -7/-7 marks entries the build must not touch.
    for (GainRatio& g : table) g = GainRatio{-7, -7};
    // With 3 channels only entries 0 to 2 are written; channel 3's mute stays out of the table.
    BuildLineGainTable(&line, 3, table);
    const GainRatio expected[8] = {{32720, 16384}, {0, 1}, {16574, 16384}, {-7, -7},
                                   {-7, -7},       {-7, -7}, {-7, -7},      {-7, -7}};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("channel " + std::to_string(i));
        EXPECT_EQ(table[i].numerator, expected[i].numerator);
        EXPECT_EQ(table[i].denominator, expected[i].denominator);
    }

    // Eight channels: the muted channel 3 with its unity ratio, the rest unity.
    BuildLineGainTable(&line, 8, table);
    EXPECT_EQ(table[3].numerator, 0);
    EXPECT_EQ(table[3].denominator, 1);
    for (int i = 4; i < 8; ++i) {
        EXPECT_EQ(table[i].numerator, 1);
        EXPECT_EQ(table[i].denominator, 1);
    }
}

// ---- ApplyGainTable ------------------------------------------------------------------------

struct GainRow {
    const char* label;
    ULONG bytes;     // container bytes; every row is mono
    GainRatio gain;
    // 8-bit values are offset by 0x80, so 0x85 is +5 and 0x7B is -5.
    int64_t input, expected;  // 8-bit rows give raw unsigned bytes
};

TEST(ApplyGainTable, ScalesTheWorkingValueTruncatingAndWritesBackItsHighBits) {
    const GainRatio half{1, 2}, twice{2, 1}, mute{0, 1}, floor100dB{16384, 1666303410},
        boost100dB{1666303410, 16384}, step{16384, 16574};
    // Worked: 16-bit -101 × 1/2 gives -50.5 in the high 16 bits, and keeping those bits floors it
    // to -51. 32-bit samples have no spare low bits, so truncation toward zero gives -50. Likewise
    // 1000 × 16384/16574 is 988.53, giving 988 and -989. For 8-bit, +5 halves to +2 (0x82) and -5
    // to -3 (0x7D).
    const GainRow rows[] = {
        // The working value is divided with truncation toward zero and no rounding term; the
        // container then keeps its high bits, which rounds a negative half down.
        {"16-bit 101 x 1/2", 2, half, 101, 50},
        {"16-bit -101 x 1/2 (w = -50.5 * 65536, high half -51)", 2, half, -101, -51},
        {"16-bit 1000 x 16384/16574", 2, step, 1000, 988},
        {"16-bit -1000 x 16384/16574", 2, step, -1000, -989},
        {"16-bit 0x3000 x 2/1 exact", 2, twice, 0x3000, 0x6000},
        {"16-bit 0x7000 x 2/1 saturates", 2, twice, 0x7000, 0x7FFF},
        {"16-bit -0x7000 x 2/1 saturates", 2, twice, -0x7000, -0x8000},
        {"16-bit 0x7FFF x 32720/16384 saturates", 2, GainRatio{32720, 16384}, 0x7FFF, 0x7FFF},
        {"16-bit muted", 2, mute, -0x1234, 0},
        {"8-bit +5 x 1/2", 1, half, 0x85, 0x82},
        {"8-bit -5 x 1/2", 1, half, 0x7B, 0x7D},
        {"8-bit muted is 0x80", 1, mute, 0xF3, 0x80},
        {"8-bit -128 x 1/2", 1, half, 0x00, 0x40},
        {"8-bit +127 x 2/1 saturates", 1, twice, 0xFF, 0xFF},
        {"8-bit -128 x 2/1 saturates", 1, twice, 0x00, 0x00},
        {"24-bit 101 x 1/2", 3, half, 101, 50},
        {"24-bit -101 x 1/2", 3, half, -101, -51},
        {"24-bit 0x7FFFFF x 2/1 saturates", 3, twice, 0x7FFFFF, 0x7FFFFF},
        {"24-bit -0x800000 x 2/1 saturates", 3, twice, -0x800000, -0x800000},
        {"24-bit muted", 3, mute, 0x123456, 0},
        {"32-bit 101 x 1/2", 4, half, 101, 50},
        {"32-bit -101 x 1/2 truncates toward zero", 4, half, -101, -50},
        {"32-bit 1 x 2/3 has no rounding term", 4, GainRatio{2, 3}, 1, 0},
        {"32-bit -1 x 2/3 truncates toward zero", 4, GainRatio{2, 3}, -1, 0},
        {"32-bit INT32_MIN x -100 dB", 4, floor100dB, INT32_MIN, -21115},
        {"32-bit INT32_MIN x +100 dB saturates without a trap", 4, boost100dB, INT32_MIN, INT32_MIN},
        {"32-bit INT32_MAX x +100 dB saturates", 4, boost100dB, INT32_MAX, INT32_MAX},
        {"32-bit INT32_MIN x 1/1", 4, GainRatio{1, 1}, INT32_MIN, INT32_MIN},
        {"32-bit muted", 4, mute, INT32_MAX, 0},
    };
    for (const GainRow& row : rows) {
        SCOPED_TRACE(row.label);
        // Mono at the row's container width; only table entry 0 applies, and the rest are unity.
        const WAVEFORMATEXTENSIBLE format = Pcm(48000, 8 * row.bytes, 1);
        GainRatio table[8];
        for (GainRatio& g : table) g = GainRatio{1, 1};
        table[0] = row.gain;
        // Two frames of the same sample; the byte count leaves a partial third frame, which
        // stays as it is.
        Bytes buffer = EncodeAll({row.input, row.input}, row.bytes);
        buffer.insert(buffer.end(), row.bytes, kMarker);
        // Two whole frames and one byte short of a third, so the partial frame and the markers
        // after the two frames must stay. For 8-bit the count is exactly two frames.
        ApplyGainTable(buffer.data(), (ULONG)(3 * row.bytes - 1), format, table);
        Bytes expected = EncodeAll({row.expected, row.expected}, row.bytes);
        expected.insert(expected.end(), row.bytes, kMarker);
        EXPECT_EQ(buffer, expected);
    }
}

TEST(ApplyGainTable, EachChannelTakesItsOwnEntry) {
    // Three channels of 16 bits: halve, mute, leave; the table's fourth entry would double.
    const WAVEFORMATEXTENSIBLE format = Pcm(48000, 16, 3);
    // Three channels use entries 0 to 2 only; the doubling entries from index 3 on must have no
    // effect.
    const GainRatio table[8] = {{1, 2}, {0, 1}, {1, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 1}};
    Bytes buffer = EncodeAll({100, 100, 100, -100, 7, 0x4000, 0x2000, -1, -0x8000}, 2);
    ApplyGainTable(buffer.data(), (ULONG)buffer.size(), format, table);
    // Frame by frame: 100 halves to 50, is muted to 0, or stays 100. -100 halves to -50, 7 is
    // muted and 0x4000 stays. 0x2000 halves to 0x1000, -1 is muted and -0x8000 stays.
    EXPECT_EQ(buffer, EncodeAll({50, 0, 100, -50, 0, 0x4000, 0x1000, 0, -0x8000}, 2));
}

TEST(ApplyGainTable, LoudBuffersMatchTheModelInEveryWidth) {
    // The entries cover boosting past full scale, two attenuations, a mute, the ±1000-step
    // extremes, unity and an odd 3/7.
    const GainRatio table[8] = {{32720, 16384}, {16384, 16766}, {0, 1},        {1666303410, 16384},
                                {16384, 1666303410}, {1, 1},   {16574, 16384}, {3, 7}};
    for (ULONG bytes = 1; bytes <= 4; ++bytes) {
        // Two channels use only the first two entries; eight channels exercise the whole table.
        for (ULONG channels : {2u, 8u}) {
            SCOPED_TRACE("sample bytes " + std::to_string(bytes) + ", channels " + std::to_string(channels));
            const model::Layout layout{48000, bytes, channels};
            Bytes buffer = model::Ramp(layout, 300, 7 * bytes + channels);
            Bytes expected = buffer;
            // The expected buffer comes from the model's separate gain code, applied to a copy of
            // the same ramp.
            model::ApplyCableGain(expected, layout, table);
            ApplyGainTable(buffer.data(), (ULONG)buffer.size(), Pcm(48000, 8 * bytes, channels), table);
            EXPECT_EQ(buffer, expected);
        }
    }
}

}  // namespace

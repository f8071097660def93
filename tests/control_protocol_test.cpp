// Control channel records: the code values, and every field at its byte offset in
// little-endian order, with nothing written outside a record.
#include <gtest/gtest.h>

#include <cstring>

#include "control/control_protocol.h"

namespace {

// One control code under test: the macro's value, the number it must equal, and the function field
// it must decode to.
struct CodeRow {
    const char* label;
    ULONG code;
    ULONG expected;
    ULONG function;
};

// Each code follows the device I/O control layout: method in bits 0-1, function in bits 2-13,
// access in bits 14-15, device type from bit 16. For 0x222004, shifting right by 2 and keeping 12
// bits gives 0x801, bits 0-1 and 14-15 are zero, and the code shifted right by 16 is 0x22, the
// unknown device type.
TEST(ControlProtocol, CodesAreBufferedAnyAccessUnknownDeviceCodesOfTheirFunction) {
    const CodeRow rows[] = {
        {"get driver info", IOCTL_CABLE_GET_DRIVER_INFO, 0x222004, 0x801},
        {"get cable info", IOCTL_CABLE_GET_CABLE_INFO, 0x222008, 0x802},
        {"set cable count", IOCTL_CABLE_SET_CABLE_COUNT, 0x22200C, 0x803},
        {"set volume control", IOCTL_CABLE_SET_VOLUME_CONTROL, 0x222010, 0x804},
        {"set ms per interrupt", IOCTL_CABLE_SET_MS_PER_INTERRUPT, 0x222014, 0x805},
        {"set format limits", IOCTL_CABLE_SET_FORMAT_LIMITS, 0x222018, 0x806},
        {"set format limiting", IOCTL_CABLE_SET_FORMAT_LIMITING, 0x22201C, 0x807},
        {"set max instances", IOCTL_CABLE_SET_MAX_INSTANCES, 0x222020, 0x808},
        {"set source line types", IOCTL_CABLE_SET_SOURCE_LINE_TYPES, 0x222024, 0x809},
        {"set connected source lines", IOCTL_CABLE_SET_CONNECTED_SOURCE_LINES, 0x222028, 0x80A},
        {"set clock correction", IOCTL_CABLE_SET_CLOCK_CORRECTION, 0x22202C, 0x80B},
    };
    for (const CodeRow& row : rows) {
        EXPECT_EQ(row.code, row.expected) << row.label;
        EXPECT_EQ(ControlFunction(row.code), row.function) << row.label;
        EXPECT_EQ(row.code & 3, 0u) << row.label << ": METHOD_BUFFERED";
        EXPECT_EQ((row.code >> 14) & 3, 0u) << row.label << ": FILE_ANY_ACCESS";
    }
    // The protocol version is pinned here; the set-request test reads the same 3 from a request's
    // first field.
    EXPECT_EQ(kControlProtocolVersion, 3u);
}

// Expects the little-endian 32-bit value at offset.
::testing::AssertionResult HasUlongAt(const UCHAR* bytes, size_t offset, ULONG value) {
    // Bytes are assembled low byte first, so the check holds on any host byte order. The top byte
    // is cast to ULONG before its 24-bit shift, so a byte of 0x80 or more does not land in the
    // sign bit of an int.
    ULONG got = bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | (ULONG)bytes[offset + 3] << 24;
    if (got == value) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "offset " << offset << ": 0x" << std::hex << got << " not 0x" << value;
}

// The buffer is larger than the reply and prefilled with 0xCD, so a changed byte past offset 31
// would show a write outside the 32-byte record.
TEST(ControlProtocol, TheDriverInfoReplyPutsEachFieldAtItsOffset) {
    UCHAR buffer[40];
    memset(buffer, 0xCD, sizeof buffer);
    DriverInfoReply reply = {};
    reply.versionMajor = kProductVersionMajor;
    reply.versionMinor = kProductVersionMinor;
    reply.versionRelease = kProductVersionRelease;
    reply.versionBuild = kProductVersionBuild;
    reply.restartRequired = 1;
    // Each field gets a distinct byte pattern, so a field at the wrong offset or in the wrong byte
    // order cannot match.
    reply.numCables = 0x11223344;
    reply.openStreamCount = 0x55667788;
    reply.openHandleCount = 0x99AABBCC;
    memcpy(buffer, &reply, sizeof reply);
    EXPECT_TRUE(HasUlongAt(buffer, 0, 4));
    EXPECT_TRUE(HasUlongAt(buffer, 4, 6));
    EXPECT_TRUE(HasUlongAt(buffer, 8, 0));
    // 1362 is 0x552, the build number the machine test reads back from the driver.
    EXPECT_TRUE(HasUlongAt(buffer, 12, 0x552));
    // The restart flag lands in byte 17 as a single byte. Bytes 16, 18 and 19 stay zero because
    // the reply was value-initialised.
    EXPECT_EQ(buffer[16], 0);
    EXPECT_EQ(buffer[17], 1);
    EXPECT_EQ(buffer[18], 0);
    EXPECT_EQ(buffer[19], 0);
    EXPECT_TRUE(HasUlongAt(buffer, 20, 0x11223344));
    EXPECT_TRUE(HasUlongAt(buffer, 24, 0x55667788));
    EXPECT_TRUE(HasUlongAt(buffer, 28, 0x99AABBCC));
    for (size_t i = 32; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xCD) << "byte " << i;
}

// The reply is 100 bytes. It holds a volume control byte at the start, eight ULONG settings from 4
// to 32, the 40-byte format from 36 to 75, and six ULONGs from 76 to 96. Bytes 100 to 107 must
// keep their fill.
TEST(ControlProtocol, TheCableInfoReplyPutsEachFieldAtItsOffset) {
    UCHAR buffer[108];
    memset(buffer, 0xCD, sizeof buffer);
    CableInfoReply reply = {};
    reply.volumeControl = 1;
    ULONG* fields[] = {&reply.msPerInterrupt,   &reply.maxInstances,     &reply.minSampleRate,
                       &reply.maxSampleRate,    &reply.minBitsPerSample, &reply.maxBitsPerSample,
                       &reply.minChannels,      &reply.maxChannels,      &reply.captureStreams,
                       &reply.renderStreams,    &reply.formatLimiting,   &reply.sourceLineTypesMask,
                       &reply.connectedSourceLinesMask, &reply.clockCorrection};
    const size_t offsets[] = {4, 8, 12, 16, 20, 24, 28, 32, 76, 80, 84, 88, 92, 96};
    // Field i gets 0xA0B0C000 + i, so every field holds a different value and two swapped fields
    // would fail.
    for (size_t i = 0; i < 14; ++i) *fields[i] = 0xA0B0C000 + (ULONG)i;
    reply.cableFormat.Format.wFormatTag = 0xFFFE;
    reply.cableFormat.Format.nSamplesPerSec = 48000;
    memcpy(buffer, &reply, sizeof reply);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[3], 0);
    for (size_t i = 0; i < 14; ++i) EXPECT_TRUE(HasUlongAt(buffer, offsets[i], 0xA0B0C000 + (ULONG)i));
    // The tag 0xFFFE is stored low byte first. nSamplesPerSec sits four bytes after the tag, at
    // 40, following the tag and channel count in the format header.
    EXPECT_EQ(buffer[36], 0xFE);
    EXPECT_EQ(buffer[37], 0xFF);
    EXPECT_TRUE(HasUlongAt(buffer, 40, 48000));
    for (size_t i = 100; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xCD) << "byte " << i;
}

TEST(ControlProtocol, SetRequestsCarryTheirValuesFromOffsetEight) {
    // One 32-byte wire image is read through every request type. Bytes 0 and 4 hold version 3 and
    // cable index 2, then 8000 (0x1F40) and 48000 (0xBB80) sit little-endian at offsets 8 and 12.
    const UCHAR wire[32] = {3, 0, 0, 0, 2, 0, 0, 0, 0x40, 0x1F, 0, 0, 0x80, 0xBB, 0, 0,
                            8, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0};
    CableFormatLimitsRequest limits;
    memcpy(&limits, wire, sizeof limits);
    EXPECT_EQ(limits.version, 3u);
    EXPECT_EQ(limits.cableIndex, 2u);
    EXPECT_EQ(limits.minSampleRate, 8000u);
    EXPECT_EQ(limits.maxSampleRate, 48000u);
    EXPECT_EQ(limits.minBitsPerSample, 8u);
    EXPECT_EQ(limits.maxBitsPerSample, 24u);
    EXPECT_EQ(limits.minChannels, 1u);
    EXPECT_EQ(limits.maxChannels, 6u);

    CableValueRequest value;
    memcpy(&value, wire, sizeof value);
    EXPECT_EQ(value.value, 8000u);
    CableVolumeControlRequest volume;
    memcpy(&volume, wire, sizeof volume);
    // Only 0x40, the low byte of 8000 at offset 8, is read, so volumeControl is one byte wide.
    EXPECT_EQ(volume.volumeControl, 0x40);
    // The cable count request has no cable index: its count reads 2 from offset 4, not from offset
    // 8.
    CableCountRequest count;
    memcpy(&count, wire, sizeof count);
    EXPECT_EQ(count.cableCount, 2u);
}

}  // namespace

// The control requests as both programs send them (Linux through the simulated machine, Windows
// through DeviceIoControl) and the replies as both decode them: bytes written out by hand from
// the protocol's layout, never taken from the records under test.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host/control_connection.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Little-endian 32-bit values, one after the other.
Bytes Ulongs(std::initializer_list<ULONG> values) {
    // Each value becomes four bytes, low byte first, so Ulongs({3, 6}) gives 03 00 00 00 06 00 00
    // 00.
    Bytes bytes;
    for (ULONG v : values)
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back((UCHAR)(v >> shift));
    return bytes;
}

// Overwrites four existing bytes in place, low byte first. The vector must already hold offset + 4
// bytes, because operator[] does not grow it.
void PutUlong(Bytes* bytes, size_t offset, ULONG value) {
    for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = (UCHAR)(value >> (8 * i));
}

// Records what it is asked to send and answers with a reply set by the test.
class RecordingConnection : public host::ControlConnection {
public:
    // Keeps the code, input and reply room so the test can compare them afterwards, then returns
    // the preset reply whatever was sent.
    host::RawReply Send(ULONG code, const std::vector<UCHAR>& input, ULONG outputLength) override {
        sentCode = code;
        sentInput = input;
        sentOutputLength = outputLength;
        return reply;
    }
    ULONG sentCode = 0;
    Bytes sentInput;
    ULONG sentOutputLength = 0;
    // The default is success with no bytes. Tests that decode a reply set this before calling.
    host::RawReply reply{STATUS_SUCCESS, 0, {}};
};

// One request per row: the call made on the connection, and the code, input bytes and reply room
// it must produce.
struct RequestRow {
    const char* label;
    std::function<void(host::ControlConnection&)> call;
    ULONG code;
    Bytes input;
    ULONG outputLength;
};

TEST(ControlConnection, EachRequestGoesOutWithItsCodeBytesAndReplyRoom) {
    // Every input starts with the version word 3. Requests aimed at one cable put the 0-based
    // cable next, then the setting's values. Only the two queries ask for reply room; setters pass
    // 0.
    const RequestRow rows[] = {
        {"driver info: the version alone, room for 32 bytes", [](auto& c) { c.GetDriverInfo(); }, 0x222004,
         Ulongs({3}), 32},
        {"cable info: version and 0-based cable, room for 100 bytes", [](auto& c) { c.GetCableInfo(6); }, 0x222008,
         Ulongs({3, 6}), 100},
        {"cable count", [](auto& c) { c.SetCableCount(17); }, 0x22200C, Ulongs({3, 17}), 0},
        {"volume control: one byte at offset 8, three zero bytes after it",
         [](auto& c) { c.SetVolumeControl(1, 1); }, 0x222010, Ulongs({3, 1, 1}), 0},
        {"interrupt period", [](auto& c) { c.SetMsPerInterrupt(2, 7); }, 0x222014, Ulongs({3, 2, 7}), 0},
        {"format limits: six values in the order rates, bits, channels",
         [](auto& c) { c.SetFormatLimits(0, {8000, 96000, 16, 24, 1, 2}); }, 0x222018,
         Ulongs({3, 0, 8000, 96000, 16, 24, 1, 2}), 0},
        {"format limiting", [](auto& c) { c.SetFormatLimiting(3, 2); }, 0x22201C, Ulongs({3, 3, 2}), 0},
        {"maximum instances", [](auto& c) { c.SetMaxInstances(0, 100); }, 0x222020, Ulongs({3, 0, 100}), 0},
        {"source line types", [](auto& c) { c.SetSourceLineTypes(0, 5); }, 0x222024, Ulongs({3, 0, 5}), 0},
        {"connected source lines", [](auto& c) { c.SetConnectedSourceLines(4, 1); }, 0x222028, Ulongs({3, 4, 1}), 0},
        {"clock correction: 16.16 factor", [](auto& c) { c.SetClockCorrection(0, 0x10042); }, 0x22202C,
         Ulongs({3, 0, 0x10042}), 0},
    };
    for (const RequestRow& row : rows) {
        // A fresh connection per row keeps one row's recorded request from carrying over into the
        // next row's checks.
        RecordingConnection connection;
        row.call(connection);
        EXPECT_EQ(connection.sentCode, row.code) << row.label;
        EXPECT_EQ(connection.sentInput, row.input) << row.label;
        EXPECT_EQ(connection.sentOutputLength, row.outputLength) << row.label;
    }
}

// A driver information reply as the driver lays it out: four version words, a reserved byte, the
// restart byte at 17, two reserved bytes, then cables, streams and handles from offset 20.
Bytes DriverInfoBytes(UCHAR reservedByte, UCHAR restartByte) {
    // Words at 0-12 are the version (major 4, build 1362). Word 4 covers bytes 16-19 and starts as
    // zero before the two bytes are overwritten. The last three words land at offsets 20, 24 and
    // 28, giving 32 bytes in all.
    Bytes bytes = Ulongs({4, 6, 0, 1362, 0, 0x11223344, 0x55667788, 0x99AABBCC});
    bytes[16] = reservedByte;
    bytes[17] = restartByte;
    return bytes;
}

struct DriverReplyRow {
    const char* label;
    NTSTATUS status;
    ULONG_PTR information;
    Bytes output;
    NTSTATUS expectedStatus;
    bool expectedRestart;
};

TEST(ControlConnection, DriverInfoIsReadFromItsOffsetsAndOnlyAtItsExactSize) {
    // Adding one byte makes the buffer agree with the reported 33. That row is then refused for
    // not being exactly 32, not for a length mismatch.
    Bytes longer = DriverInfoBytes(0, 1);
    longer.push_back(0);
    const DriverReplyRow rows[] = {
        {"exact size, restart byte set", STATUS_SUCCESS, 32, DriverInfoBytes(0, 1), STATUS_SUCCESS, true},
        {"restart byte clear, the reserved byte before it set", STATUS_SUCCESS, 32, DriverInfoBytes(0xFF, 0),
         STATUS_SUCCESS, false},
        {"reported one byte short", STATUS_SUCCESS, 31, DriverInfoBytes(0, 1), STATUS_UNSUCCESSFUL, false},
        {"reported one byte long", STATUS_SUCCESS, 33, longer, STATUS_UNSUCCESSFUL, false},
        {"a refusal keeps its status", STATUS_INVALID_PARAMETER, 0, Bytes(32, 0), STATUS_INVALID_PARAMETER, false},
        {"a warning is not a reply", STATUS_BUFFER_OVERFLOW, 32, DriverInfoBytes(0, 1), STATUS_BUFFER_OVERFLOW, false},
    };
    for (const DriverReplyRow& row : rows) {
        RecordingConnection connection;
        connection.reply = {row.status, row.information, row.output};
        host::ControlResult<host::DriverInfo> result = connection.GetDriverInfo();
        EXPECT_EQ(result.status, row.expectedStatus) << row.label;
        // A failed result has no decoded value worth checking, so only its status is compared. The
        // 0xFF row shows the restart flag comes from byte 17 alone.
        if (!NT_SUCCESS(result.status)) continue;
        EXPECT_EQ(result.value.restartRequired, row.expectedRestart) << row.label;
        EXPECT_EQ(result.value.versionMajor, 4u) << row.label;
        EXPECT_EQ(result.value.versionBuild, 1362u) << row.label;
        EXPECT_EQ(result.value.numCables, 0x11223344u) << row.label;
        EXPECT_EQ(result.value.openStreamCount, 0x55667788u) << row.label;
        EXPECT_EQ(result.value.openHandleCount, 0x99AABBCCu) << row.label;
    }
}

TEST(ControlConnection, CableInfoIsReadFromItsOffsets) {
    // Each of the 14 fields gets a distinct value, 0xA0B0C000 plus its index. A field read from
    // the wrong offset then shows a wrong number; for example, offset 76 holds 0xA0B0C008.
    Bytes bytes(100, 0);
    bytes[0] = 1;  // volume control
    const size_t offsets[] = {4, 8, 12, 16, 20, 24, 28, 32, 76, 80, 84, 88, 92, 96};
    for (size_t i = 0; i < 14; ++i) PutUlong(&bytes, offsets[i], 0xA0B0C000 + (ULONG)i);
    // The cable format starts at 36. The tag occupies two bytes, then the channel count two more,
    // which puts the rate at 40.
    bytes[36] = 0xFE;  // the cable format's tag, low byte first
    bytes[37] = 0xFF;
    PutUlong(&bytes, 40, 48000);  // its rate, after tag and channel count

    RecordingConnection connection;
    connection.reply = {STATUS_SUCCESS, 100, bytes};
    host::ControlResult<host::CableInfo> result = connection.GetCableInfo(0);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    const host::CableInfo& c = result.value;
    EXPECT_TRUE(c.volumeControl);
    // Listed in the same order as offsets, so decoded[i] must equal the value written at
    // offsets[i].
    const ULONG decoded[] = {c.msPerInterrupt,       c.maxInstances,           c.limits.minSampleRate,
                             c.limits.maxSampleRate, c.limits.minBitsPerSample, c.limits.maxBitsPerSample,
                             c.limits.minChannels,   c.limits.maxChannels,     c.captureStreams,
                             c.renderStreams,        c.formatLimiting,         c.sourceLineTypesMask,
                             c.connectedSourceLinesMask, c.clockCorrection};
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(decoded[i], 0xA0B0C000 + (ULONG)i) << "field at offset " << offsets[i];
    EXPECT_EQ(c.cableFormat.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(c.cableFormat.Format.nSamplesPerSec, 48000u);

    // The same bytes are reported as 99 long and refused. Cable information is accepted only when
    // the reported size is 100.
    connection.reply = {STATUS_SUCCESS, 99, bytes};
    EXPECT_EQ(connection.GetCableInfo(0).status, STATUS_UNSUCCESSFUL) << "one byte short";
}

}  // namespace

// The control channel through real requests from the control client: which opens are control
// handles, the replies byte by byte, every refusal with its status and without a change, the
// access a handle needs to change settings, and handles outliving the adapter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/control_protocol.h"
#include "driver/device_state.h"
#include "host/control_client.h"
#include "platform/sim.h"
#include "platform/sim_io.h"
#include "platform/sim_registry.h"
#include "tests/support/control_rig.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

namespace {

using host::ControlAccess;
using host::ControlClient;
using testsupport::ControlRig;

const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";
const std::string kParameters = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellane\\Parameters";

const NTSTATUS INVALID_REQUEST = STATUS_INVALID_DEVICE_REQUEST;
const NTSTATUS IN_USE = STATUS_CONNECTION_IN_USE;

// Request bytes: little-endian words, optionally cut or padded to `length` bytes.
std::vector<UCHAR> Words(std::initializer_list<ULONG> words, size_t length = SIZE_MAX) {
    std::vector<UCHAR> bytes;
    for (ULONG w : words)
        for (int i = 0; i < 4; ++i) bytes.push_back((UCHAR)(w >> (8 * i)));
    if (length != SIZE_MAX) bytes.resize(length, 0);
    return bytes;
}

ULONG WordAt(const std::vector<UCHAR>& bytes, size_t offset) {
    return (ULONG)bytes[offset] | (ULONG)bytes[offset + 1] << 8 | (ULONG)bytes[offset + 2] << 16 |
           (ULONG)bytes[offset + 3] << 24;
}

const ULONG kAllCodes[] = {0x222004, 0x222008, 0x22200C, 0x222010, 0x222014, 0x222018,
                           0x22201C, 0x222020, 0x222024, 0x222028, 0x22202C};
const ULONG kPerCableSetCodes[] = {0x222010, 0x222014, 0x222018, 0x22201C, 0x222020, 0x222024, 0x222028, 0x22202C};

// Bytes as hex words, so that a changed reply reads in a failure message.
std::string Hex(const std::vector<UCHAR>& bytes) {
    std::string text;
    char word[12];
    for (size_t i = 0; i < bytes.size(); i += 4) {
        std::snprintf(word, sizeof word, " %08X", i + 4 <= bytes.size() ? WordAt(bytes, i) : 0u);
        text += word;
    }
    return text;
}

// Every value the registry holds under both keys, one line each: what "nothing changed" is
// checked against, with the replies of both information requests.
std::string RegistryDump() {
    std::string dump;
    for (const std::string& root : {kProduct, kParameters})
        for (const std::string& key : {root, root + "\\Cable 1", root + "\\Cable 2"})
            for (const std::string& name : sim::RegistryValueNames(key)) {
                auto value = sim::RegistryGetDword(key, name);
                dump += key + "\\" + name + "=" + (value ? std::to_string(*value) : "?") + "\n";
            }
    return dump;
}

class ControlChannel : public testing::Test {
protected:
    void SetUp() override { rig = std::make_unique<ControlRig>(); }
    // A rig of another shape; the old one goes first, since both would share the driver's state.
    void Rebuild(const ControlRig::Options& options = ControlRig::Options()) {
        rig.reset();
        rig = std::make_unique<ControlRig>(options);
    }

    std::unique_ptr<ControlClient> Open(ControlAccess access = ControlAccess::ReadWrite) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto client = ControlClient::Open(rig->physicalDevice, access, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return client;
    }

    // Everything a request could change: both replies of every cable and the registry.
    std::string State(ControlClient* client) {
        std::string state = RegistryDump();
        auto driver = client->Send(IOCTL_CABLE_GET_DRIVER_INFO, Words({3}), 32);
        state += "driver " + std::to_string(driver.status) + ":" + Hex(driver.output) + "\n";
        for (ULONG i = 0; i < rig->options.cableCount; ++i) {
            auto cable = client->Send(IOCTL_CABLE_GET_CABLE_INFO, Words({3, i}), 100);
            state += "cable " + std::to_string(i) + " " + std::to_string(cable.status) + ":" + Hex(cable.output) + "\n";
        }
        return state;
    }

    std::unique_ptr<ControlRig> rig;
};

// ---- opens --------------------------------------------------------------------------------

TEST_F(ControlChannel, OnlyTheExactOpenNameMakesAControlHandle) {
    struct Row {
        const char* label;
        std::u16string name;
        bool control;
    } rows[] = {
        {"the open name", u"\\6f57f259-e2db-62b9-3dcf-b8ae51d2bdd8", true},
        {"the interface path alone", u"", false},
        {"upper case", u"\\6F57F259-E2DB-62B9-3DCF-B8AE51D2BDD8", false},
        {"no backslash", u"6f57f259-e2db-62b9-3dcf-b8ae51d2bdd8", false},
        {"one character more", u"\\6f57f259-e2db-62b9-3dcf-b8ae51d2bdd8x", false},
        {"one character less", u"\\6f57f259-e2db-62b9-3dcf-b8ae51d2bdd", false},
        {"a filter name", u"\\wave1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ControlRig::passedOn = 0;
        PFILE_OBJECT file = nullptr;
        NTSTATUS status = sim::OpenFile(rig->physicalDevice, row.name, FILE_GENERIC_READ | FILE_GENERIC_WRITE, &file);
        if (row.control) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(ControlRig::passedOn, 0u);
            EXPECT_EQ(g_driver.openHandleCount, 1);
            EXPECT_EQ(sim::DeviceIoControl(file, IOCTL_CABLE_GET_DRIVER_INFO, Words({3}).data(), 4, nullptr, 0),
                      INVALID_REQUEST) << "a control handle's request is answered by the channel";
            EXPECT_EQ(ControlRig::passedOn, 0u);
            sim::CloseFile(file);
            EXPECT_EQ(g_driver.openHandleCount, 0);
        } else {
            EXPECT_EQ(status, INVALID_REQUEST) << "handed to the port class library, which refused it here";
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(ControlRig::passedOn, 1u);
            EXPECT_EQ(g_driver.openHandleCount, 0);
        }
    }
    EXPECT_EQ(host::ControlFileName(), rows[0].name);
}

TEST_F(ControlChannel, AnOpenWhileTheDeviceHasNoAdapterIsNotTheChannels) {
    rig->DropAdapter();
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(sim::OpenFile(rig->physicalDevice, host::ControlFileName(), FILE_GENERIC_READ, &file), INVALID_REQUEST);
    EXPECT_EQ(ControlRig::passedOn, 1u);
    rig->BuildAdapter();
    EXPECT_NE(Open(), nullptr);
}

TEST_F(ControlChannel, AClientRecordThePoolRefusesFailsTheOpen) {
    sim::FailKind("ControlClient", true);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(ControlClient::Open(rig->physicalDevice, ControlAccess::Read, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ControlRig::passedOn, 0u);
    EXPECT_EQ(g_driver.openHandleCount, 0);
    sim::FailKind("ControlClient", false);
    EXPECT_NE(Open(), nullptr);
}

TEST_F(ControlChannel, TheClientFindsNoInterfaceOnADeviceThatHasNotStarted) {
    IoSetDeviceInterfaceState(&g_driver.controlInterfaceLink, FALSE);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(ControlClient::Open(rig->physicalDevice, ControlAccess::Read, &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    IoSetDeviceInterfaceState(&g_driver.controlInterfaceLink, TRUE);
}

// ---- replies ------------------------------------------------------------------------------

TEST_F(ControlChannel, TheDriverInformationReplyByteByByte) {
    auto client = Open(ControlAccess::Read);
    auto second = Open(ControlAccess::Read);
    ASSERT_NE(rig->OpenStream(1, false, testsupport::Pcm(192000, 16, 2)), nullptr);
    auto reply = client->Send(IOCTL_CABLE_GET_DRIVER_INFO, Words({3}), 40);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    ASSERT_EQ(reply.information, 32u);
    const std::vector<UCHAR> expected = {
        4, 0, 0, 0,  6, 0, 0, 0,  0, 0, 0, 0,  0x52, 0x05, 0, 0,  // version 4.6.0.1362
        0, 0, 0, 0,                                                // no restart pending
        2, 0, 0, 0,                                                // two cables
        1, 0, 0, 0,                                                // one stream
        2, 0, 0, 0,                                                // two handles
        0, 0, 0, 0, 0, 0, 0, 0};                                   // beyond the reply: untouched
    EXPECT_EQ(reply.output, expected);
}

TEST_F(ControlChannel, AnIdleCableReportsItsLoadedParametersNoStreamsAndNoFormat) {
    auto client = Open(ControlAccess::Read);
    auto reply = client->Send(IOCTL_CABLE_GET_CABLE_INFO, Words({3, 0}), 100);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    ASSERT_EQ(reply.information, 100u);
    EXPECT_EQ(reply.output[0], 0) << "volume control";
    EXPECT_EQ(WordAt(reply.output, 4), 7u) << "ms per interrupt";
    EXPECT_EQ(WordAt(reply.output, 8), 20u) << "maximum instances";
    // An empty registry: the start-up fallbacks of the format limits.
    EXPECT_EQ(WordAt(reply.output, 12), 192000u);
    EXPECT_EQ(WordAt(reply.output, 16), 192000u);
    EXPECT_EQ(WordAt(reply.output, 20), 16u);
    EXPECT_EQ(WordAt(reply.output, 24), 16u);
    EXPECT_EQ(WordAt(reply.output, 28), 2u);
    EXPECT_EQ(WordAt(reply.output, 32), 2u);
    EXPECT_EQ(std::vector<UCHAR>(reply.output.begin() + 36, reply.output.begin() + 76), std::vector<UCHAR>(40, 0))
        << "no format";
    EXPECT_EQ(WordAt(reply.output, 76), 0u) << "capture streams";
    EXPECT_EQ(WordAt(reply.output, 80), 0u) << "render streams";
    EXPECT_EQ(WordAt(reply.output, 84), 2u) << "format limiting";
    EXPECT_EQ(WordAt(reply.output, 88), 7u) << "source line types";
    EXPECT_EQ(WordAt(reply.output, 92), 2u) << "connected source lines";
    EXPECT_EQ(WordAt(reply.output, 96), 0x10000u) << "clock correction";
}

TEST_F(ControlChannel, ACableReportsItsStreamsOfEachDirectionAndTheFormatTheyFixed) {
    auto client = Open(ControlAccess::Read);
    const WAVEFORMATEXTENSIBLE format = testsupport::Pcm(192000, 16, 2);
    testsupport::TestStream* capture = rig->OpenStream(0, true, format);
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(rig->OpenStream(0, false, format), nullptr);
    ASSERT_NE(rig->OpenStream(0, false, format), nullptr);
    auto opened = client->GetCableInfo(0);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(opened.value.captureStreams, 1u);
    EXPECT_EQ(opened.value.renderStreams, 2u);
    EXPECT_EQ(opened.value.cableFormat.Format.wFormatTag, 0) << "no stream attached yet";
    EXPECT_EQ(client->GetCableInfo(1).value.renderStreams, 0u) << "the other cable";

    ASSERT_EQ(rig->AcquireStream(capture), STATUS_SUCCESS);
    auto attached = client->GetCableInfo(0);
    // The format as the client sent it: extensible, 192000 Hz, 16 bits, 2 channels.
    EXPECT_EQ(attached.value.cableFormat.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(attached.value.cableFormat.Format.nSamplesPerSec, 192000u);
    EXPECT_EQ(attached.value.cableFormat.Format.wBitsPerSample, 16);
    EXPECT_EQ(attached.value.cableFormat.Format.nChannels, 2);
    EXPECT_EQ(attached.value.cableFormat.Format.nBlockAlign, 4);
    EXPECT_EQ(attached.value.cableFormat.Format.cbSize, 22);
    auto driver = client->GetDriverInfo();
    EXPECT_EQ(driver.value.openStreamCount, 3u);
}

// ---- refusals -----------------------------------------------------------------------------

struct RefusalRow {
    const char* label;
    ULONG code;
    std::vector<UCHAR> input;
    ULONG outputLength;
    NTSTATUS status;
};

void RunRefusals(ControlClient* client, const std::vector<RefusalRow>& rows,
                 const std::function<std::string()>& state) {
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string before = state();
        auto reply = client->Send(row.code, row.input, row.outputLength);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.information, 0u);
        EXPECT_EQ(state(), before) << "a refused request changes nothing";
    }
}

TEST_F(ControlChannel, EveryRefusalHasItsStatusAndChangesNothing) {
    auto client = Open();
    std::vector<RefusalRow> rows = {
        {"no input", 0x222004, {}, 32, INVALID_REQUEST},
        {"3 bytes of version", 0x222004, Words({3}, 3), 32, INVALID_REQUEST},
        {"an unknown code below", 0x222000, Words({3, 0, 0}), 100, INVALID_REQUEST},
        {"an unknown code above", 0x222030, Words({3, 0, 0}), 100, INVALID_REQUEST},
        {"a code of another device type", 0x2F2004, Words({3}), 32, INVALID_REQUEST},
        {"driver info with 8 bytes", 0x222004, Words({3, 0}), 32, INVALID_REQUEST},
        {"driver info with 5 bytes", 0x222004, Words({3}, 5), 32, INVALID_REQUEST},
        {"driver info into 31 bytes", 0x222004, Words({3}), 31, INVALID_REQUEST},
        {"cable info with 7 bytes", 0x222008, Words({3, 0}, 7), 100, INVALID_REQUEST},
        {"cable info into 99 bytes", 0x222008, Words({3, 0}), 99, INVALID_REQUEST},
        {"cable info for cable numCables", 0x222008, Words({3, 2}), 100, STATUS_OBJECT_NAME_NOT_FOUND},
        {"cable info for cable 0xFFFFFFFF", 0x222008, Words({3, 0xFFFFFFFF}), 100, STATUS_OBJECT_NAME_NOT_FOUND},
        {"cable count with 7 bytes", 0x22200C, Words({3, 4}, 7), 0, INVALID_REQUEST},
        {"cable count 0", 0x22200C, Words({3, 0}), 0, STATUS_INVALID_PARAMETER},
        {"cable count 257", 0x22200C, Words({3, 257}), 0, STATUS_INVALID_PARAMETER},
        {"cable count 300", 0x22200C, Words({3, 300}), 0, STATUS_INVALID_PARAMETER},
        {"format limits with 28 bytes", 0x222018, Words({3, 0, 8000, 48000, 8, 16, 1}), 0, STATUS_INVALID_PARAMETER},
        {"format limits with 31 bytes", 0x222018, Words({3, 0, 8000, 48000, 8, 16, 1, 2}, 31), 0,
         STATUS_INVALID_PARAMETER},
        {"format limits min above max", 0x222018, Words({3, 0, 48001, 48000, 8, 16, 1, 2}), 0,
         STATUS_INVALID_PARAMETER},
        {"format limits 9 channels", 0x222018, Words({3, 0, 8000, 48000, 8, 16, 1, 9}), 0, STATUS_INVALID_PARAMETER},
        {"volume control 2", 0x222010, Words({3, 0, 2}), 0, STATUS_INVALID_PARAMETER},
        {"ms per interrupt 0", 0x222014, Words({3, 0, 0}), 0, STATUS_INVALID_PARAMETER},
        {"ms per interrupt 21", 0x222014, Words({3, 0, 21}), 0, STATUS_INVALID_PARAMETER},
        {"format limiting 3", 0x22201C, Words({3, 0, 3}), 0, STATUS_INVALID_PARAMETER},
        {"format limiting -1", 0x22201C, Words({3, 0, 0xFFFFFFFF}), 0, STATUS_INVALID_PARAMETER},
        {"max instances 0", 0x222020, Words({3, 0, 0}), 0, STATUS_INVALID_PARAMETER},
        {"max instances 101", 0x222020, Words({3, 0, 101}), 0, STATUS_INVALID_PARAMETER},
        {"source line types 0", 0x222024, Words({3, 0, 0}), 0, STATUS_INVALID_PARAMETER},
        {"source line types 8", 0x222024, Words({3, 0, 8}), 0, STATUS_INVALID_PARAMETER},
        {"connected lines 0", 0x222028, Words({3, 0, 0}), 0, STATUS_INVALID_PARAMETER},
        {"connected lines 8", 0x222028, Words({3, 0, 8}), 0, STATUS_INVALID_PARAMETER},
        {"clock correction 58621", 0x22202C, Words({3, 0, 58621}), 0, STATUS_INVALID_PARAMETER},
        {"clock correction 72385", 0x22202C, Words({3, 0, 72385}), 0, STATUS_INVALID_PARAMETER},
    };
    for (ULONG code : kAllCodes) {
        rows.push_back({"version 2", code, Words({2, 0, 1, 0, 0, 0, 0, 0}), 100, INVALID_REQUEST});
        rows.push_back({"version 4", code, Words({4}), 100, INVALID_REQUEST});
    }
    for (ULONG code : kPerCableSetCodes) {
        rows.push_back({"per-cable set with 7 bytes", code, Words({3, 0}, 7), 0, INVALID_REQUEST});
        rows.push_back({"per-cable set for cable numCables", code, Words({3, 2, 1, 0, 0, 0, 0, 0}), 0,
                        STATUS_OBJECT_NAME_NOT_FOUND});
        rows.push_back({"per-cable set with 8 bytes", code, Words({3, 0}), 0, STATUS_INVALID_PARAMETER});
        rows.push_back({"per-cable set with 11 bytes", code, Words({3, 0, 1}, 11), 0, STATUS_INVALID_PARAMETER});
    }
    RunRefusals(client.get(), rows, [&] { return State(client.get()); });
    EXPECT_EQ(RegistryDump(), "") << "nothing was ever stored";
}

// ---- changes ------------------------------------------------------------------------------

// One accepted change per code, sent to cable 1: what the cable then reports, what the
// registry holds under "Cable 2", and whether a restart is pending.
TEST_F(ControlChannel, EachSetReachesItsParameterOnTheCableItNames) {
    struct Row {
        const char* label;
        ULONG code;
        std::vector<UCHAR> input;
        std::function<ULONG(const host::CableInfo&)> field;
        ULONG reported;
        const char* valueName;
        ULONG stored;
        bool restart;
    };
    const std::vector<Row> rows = {
        // Only the byte at offset 8 counts: bytes 9 to 11 hold garbage.
        {"volume control", 0x222010, {3, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF},
         [](const host::CableInfo& c) { return (ULONG)c.volumeControl; }, 1, "Volume control", 1, false},
        {"ms per interrupt", 0x222014, Words({3, 1, 10}), [](const host::CableInfo& c) { return c.msPerInterrupt; },
         10, "Milliseconds per interrupt", 10, false},
        {"format limiting", 0x22201C, Words({3, 1, 1}), [](const host::CableInfo& c) { return c.formatLimiting; }, 1,
         "Stream format limiting", 1, false},
        {"clock correction", 0x22202C, Words({3, 1, 72384}),
         [](const host::CableInfo& c) { return c.clockCorrection; }, 72384, "Clock correction", 72384, false},
        // Stored for the next start: the cable keeps the limit it started with.
        {"max instances", 0x222020, Words({3, 1, 100}), [](const host::CableInfo& c) { return c.maxInstances; }, 20,
         "Maximum instances", 100, true},
        {"source line types", 0x222024, Words({3, 1, 3}),
         [](const host::CableInfo& c) { return c.sourceLineTypesMask; }, 3, "Source line types mask", 3, true},
        // The topology interface restarts, so the change needs no device restart.
        {"connected source lines", 0x222028, Words({3, 1, 4}),
         [](const host::CableInfo& c) { return c.connectedSourceLinesMask; }, 4, "Connected source lines mask", 4,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Rebuild();
        auto client = Open();
        auto otherBefore = client->Send(IOCTL_CABLE_GET_CABLE_INFO, Words({3, 0}), 100);
        auto reply = client->Send(row.code, row.input, 0);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.information, 0u);
        auto info = client->GetCableInfo(1);
        ASSERT_EQ(info.status, STATUS_SUCCESS);
        EXPECT_EQ(row.field(info.value), row.reported);
        EXPECT_EQ(sim::RegistryGetDword(kParameters + "\\Cable 2", row.valueName), row.stored);
        EXPECT_EQ(sim::RegistryGetDword(kProduct + "\\Cable 2", row.valueName), row.stored);
        EXPECT_EQ(sim::RegistryValueNames(kParameters + "\\Cable 1").size(), 0u) << "cable 0 untouched";
        EXPECT_EQ(client->Send(IOCTL_CABLE_GET_CABLE_INFO, Words({3, 0}), 100).output, otherBefore.output);
        EXPECT_EQ(client->GetDriverInfo().value.restartRequired, row.restart);
    }
}

TEST_F(ControlChannel, FormatLimitsArriveAsOneSetFromTheirSixOffsets) {
    auto client = Open();
    ASSERT_EQ(client->SetFormatLimits(0, {8000, 96000, 8, 24, 1, 6}), STATUS_SUCCESS);
    auto info = client->GetCableInfo(0).value;
    EXPECT_EQ(info.limits.minSampleRate, 8000u);
    EXPECT_EQ(info.limits.maxSampleRate, 96000u);
    EXPECT_EQ(info.limits.minBitsPerSample, 8u);
    EXPECT_EQ(info.limits.maxBitsPerSample, 24u);
    EXPECT_EQ(info.limits.minChannels, 1u);
    EXPECT_EQ(info.limits.maxChannels, 6u);
    EXPECT_EQ(sim::RegistryGetDword(kParameters + "\\Cable 1", "Maximum number of channels"), 6u);
    // A longer input than the record is fine; the bytes past it are not read as limits.
    auto reply = client->Send(IOCTL_CABLE_SET_FORMAT_LIMITS, Words({3, 0, 200, 1000000, 8, 32, 1, 8, 0xDEAD}), 0);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(client->GetCableInfo(0).value.limits.maxSampleRate, 1000000u);
}

TEST_F(ControlChannel, ConnectedLinesWaitForARestartWhenTheTopologyInterfaceCannotRestart) {
    ControlRig::Options options;
    options.cablesWithoutTopologyInterface = {1};
    Rebuild(options);
    auto client = Open();
    const size_t changesBefore = sim::InterfaceStateChanges().size();
    EXPECT_EQ(client->SetConnectedSourceLines(0, 1), STATUS_SUCCESS);
    EXPECT_FALSE(client->GetDriverInfo().value.restartRequired) << "cable 0's interface restarted";
    // Off, then on again: cable 0's topology filter, and nothing else.
    const std::vector<sim::InterfaceStateChange> changes = sim::InterfaceStateChanges();
    ASSERT_EQ(changes.size(), changesBefore + 2);
    const std::u16string topo1 = u"\\topo1";
    for (size_t i = changesBefore; i < changes.size(); ++i) {
        const std::u16string& link = changes[i].link;
        EXPECT_TRUE(link.size() > topo1.size() && link.compare(link.size() - topo1.size(), topo1.size(), topo1) == 0);
    }
    EXPECT_FALSE(changes[changesBefore].enabled);
    EXPECT_TRUE(changes[changesBefore + 1].enabled);
    EXPECT_EQ(client->SetConnectedSourceLines(1, 1), STATUS_SUCCESS) << "the save's status";
    EXPECT_TRUE(client->GetDriverInfo().value.restartRequired);
    EXPECT_EQ(client->GetCableInfo(1).value.connectedSourceLinesMask, 1u);
}

TEST_F(ControlChannel, ACableCountIsStoredForTheNextLoadOnly) {
    auto client = Open();
    EXPECT_EQ(client->SetCableCount(4), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistryGetDword(kParameters, "Number of cables"), 4u);
    EXPECT_EQ(sim::RegistryGetDword(kProduct, "Number of cables"), 4u);
    auto info = client->GetDriverInfo().value;
    EXPECT_TRUE(info.restartRequired);
    EXPECT_EQ(info.numCables, 2u) << "the count in effect since the load";
    EXPECT_EQ(client->GetCableInfo(2).status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(client->SetCableCount(256), STATUS_SUCCESS);
    EXPECT_EQ(client->SetCableCount(1), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegistryGetDword(kParameters, "Number of cables"), 1u);
}

TEST_F(ControlChannel, AFailedRegistryWriteIsTheStatusOfAPersistOnlyChange) {
    auto client = Open();
    sim::FailRegistryCall(sim::RegistryCall::SetValue, "Parameters", 0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(client->SetCableCount(4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(client->SetMaxInstances(0, 10), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(client->GetDriverInfo().value.restartRequired);
    // An immediate change is in force whatever the save did.
    EXPECT_EQ(client->SetMsPerInterrupt(0, 3), STATUS_SUCCESS);
    EXPECT_EQ(client->GetCableInfo(0).value.msPerInterrupt, 3u);
}

// ---- streams refuse some changes ----------------------------------------------------------

TEST_F(ControlChannel, StreamsRefuseTheChangesTheyDependOn) {
    auto client = Open();
    ASSERT_NE(rig->OpenStream(1, true, testsupport::Pcm(192000, 16, 2)), nullptr);
    struct Row {
        const char* label;
        ULONG code;
        std::vector<UCHAR> input;
        NTSTATUS status;
    } rows[] = {
        // A stream on cable 1 refuses the device-wide changes on any cable...
        {"max instances on cable 0", 0x222020, Words({3, 0, 10}), IN_USE},
        {"source line types on cable 0", 0x222024, Words({3, 0, 3}), IN_USE},
        {"connected lines on cable 0", 0x222028, Words({3, 0, 1}), IN_USE},
        {"cable count 4", 0x22200C, Words({3, 4}), IN_USE},
        // ...and the stream-shaping changes only on its own cable.
        {"ms per interrupt on cable 1", 0x222014, Words({3, 1, 10}), IN_USE},
        {"volume control on cable 1", 0x222010, Words({3, 1, 1}), IN_USE},
        {"format limits on cable 1", 0x222018, Words({3, 1, 8000, 48000, 8, 16, 1, 2}), IN_USE},
        {"format limiting on cable 1", 0x22201C, Words({3, 1, 1}), IN_USE},
        // The length is checked before the streams, the range of a count before them too.
        {"ms per interrupt on cable 1 with 11 bytes", 0x222014, Words({3, 1, 10}, 11), STATUS_INVALID_PARAMETER},
        {"cable count 300", 0x22200C, Words({3, 300}), STATUS_INVALID_PARAMETER},
        {"cable count 0", 0x22200C, Words({3, 0}), STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string before = State(client.get());
        EXPECT_EQ(client->Send(row.code, row.input, 0).status, row.status);
        EXPECT_EQ(State(client.get()), before);
    }
    EXPECT_EQ(client->SetMsPerInterrupt(0, 10), STATUS_SUCCESS) << "cable 0 has no stream";
    EXPECT_EQ(client->SetClockCorrection(1, 0x10000), STATUS_SUCCESS) << "never refused";
    EXPECT_EQ(client->SetClockCorrection(1, 0x10800), STATUS_SUCCESS);
    EXPECT_EQ(client->GetCableInfo(1).value.clockCorrection, 0x10800u);
}

// ---- access -------------------------------------------------------------------------------

TEST_F(ControlChannel, AReadOnlyHandleReadsButChangesNothing) {
    auto reader = Open(ControlAccess::Read);
    auto writer = Open(ControlAccess::ReadWrite);
    const std::vector<std::pair<ULONG, std::vector<UCHAR>>> sets = {
        {0x22200C, Words({3, 4})},          {0x222010, Words({3, 0, 1})},
        {0x222014, Words({3, 0, 10})},      {0x222018, Words({3, 0, 8000, 48000, 8, 16, 1, 2})},
        {0x22201C, Words({3, 0, 1})},       {0x222020, Words({3, 0, 10})},
        {0x222024, Words({3, 0, 3})},       {0x222028, Words({3, 0, 1})},
        {0x22202C, Words({3, 0, 0x10800})},
    };
    for (const auto& [code, input] : sets) {
        SCOPED_TRACE(code);
        const std::string before = State(writer.get());
        auto reply = reader->Send(code, input, 0);
        EXPECT_EQ(reply.status, STATUS_ACCESS_DENIED);
        EXPECT_EQ(State(writer.get()), before);
        EXPECT_EQ(writer->Send(code, input, 0).status, STATUS_SUCCESS) << "the same request with write access";
    }
    EXPECT_EQ(reader->GetDriverInfo().status, STATUS_SUCCESS);
    EXPECT_EQ(reader->GetCableInfo(0).status, STATUS_SUCCESS);
    // The version is checked first, so a read-only handle learns nothing new from a bad one.
    EXPECT_EQ(reader->Send(0x222014, Words({2, 0, 10}), 0).status, INVALID_REQUEST);
}

// ---- handles ------------------------------------------------------------------------------

// Sends one request of `major` on a file, as the I/O manager does for a handle's cleanup.
NTSTATUS SendMajor(PFILE_OBJECT file, UCHAR major) {
    PDEVICE_OBJECT top = file->DeviceObject;
    while (top->AttachedDevice) top = top->AttachedDevice;
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->FileObject = file;
    NTSTATUS status = IofCallDriver(top, irp);
    IoFreeIrp(irp);
    return status;
}

TEST_F(ControlChannel, ClosingOneOfTwoHandlesLeavesTheOtherWorking) {
    auto first = Open();
    auto second = Open(ControlAccess::Read);
    EXPECT_EQ(second->GetDriverInfo().value.openHandleCount, 2u);
    first.reset();
    auto info = second->GetDriverInfo();
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    EXPECT_EQ(info.value.openHandleCount, 1u);
    EXPECT_EQ(ControlRig::passedOn, 0u) << "both closes were the channel's";
}

TEST_F(ControlChannel, ACleanedUpHandleStaysUntilItsClose) {
    auto client = Open();
    EXPECT_EQ(SendMajor(client->File(), IRP_MJ_CLEANUP), STATUS_SUCCESS);
    EXPECT_EQ(ControlRig::passedOn, 0u);
    auto info = client->GetDriverInfo();
    EXPECT_EQ(info.status, STATUS_SUCCESS) << "still a control handle";
    EXPECT_EQ(info.value.openHandleCount, 1u) << "a cleanup closes nothing";
    client.reset();
    EXPECT_EQ(ControlRig::passedOn, 0u);
    EXPECT_EQ(g_driver.openHandleCount, 0);
}

TEST_F(ControlChannel, AHandleOpenedBeforeARestartOfTheDeviceIsStillTheChannelsAtItsClose) {
    auto client = Open();
    rig->DropAdapter();
    // Without an adapter the driver still answers for itself; no cable is there to answer.
    auto info = client->GetDriverInfo();
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    EXPECT_EQ(info.value.openStreamCount, 0u);
    EXPECT_EQ(info.value.openHandleCount, 1u);
    EXPECT_EQ(client->GetCableInfo(0).status, STATUS_OBJECT_NAME_NOT_FOUND);
    for (ULONG code : kPerCableSetCodes)
        EXPECT_EQ(client->Send(code, Words({3, 0, 1, 0, 0, 0, 0, 0}), 0).status, STATUS_OBJECT_NAME_NOT_FOUND) << code;
    EXPECT_EQ(client->SetCableCount(3), STATUS_SUCCESS) << "no stream can be open on a device without cables";
    EXPECT_EQ(ControlRig::passedOn, 0u);

    rig->BuildAdapter();
    EXPECT_EQ(client->GetCableInfo(1).status, STATUS_SUCCESS);
    client.reset();
    EXPECT_EQ(ControlRig::passedOn, 0u) << "the close found its client";
    EXPECT_EQ(g_driver.openHandleCount, 0);
}

// ---- two handles at once ------------------------------------------------------------------

// One thread switches cable 0 between two limit sets while another reads them back: every
// reply shows one whole set, and every request of both comes back answered.
TEST_F(ControlChannel, RequestsOfTwoThreadsSeeWholeChanges) {
    auto writer = Open();
    auto reader = Open(ControlAccess::Read);
    const host::CableFormatLimits sets[2] = {{8000, 48000, 8, 16, 1, 2}, {44100, 192000, 16, 32, 2, 8}};
    constexpr int kRounds = 500;
    int failedSets = 0;
    std::thread changer([&] {
        for (int i = 0; i < kRounds; ++i) failedSets += writer->SetFormatLimits(0, sets[i % 2]) != STATUS_SUCCESS;
    });
    int torn = 0, failedReads = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto info = reader->GetCableInfo(0);
        if (info.status != STATUS_SUCCESS) {
            ++failedReads;
            continue;
        }
        const host::CableFormatLimits& l = info.value.limits;
        bool whole = false;
        for (const host::CableFormatLimits& set : sets)
            whole |= l.minSampleRate == set.minSampleRate && l.maxSampleRate == set.maxSampleRate &&
                     l.minBitsPerSample == set.minBitsPerSample && l.maxBitsPerSample == set.maxBitsPerSample &&
                     l.minChannels == set.minChannels && l.maxChannels == set.maxChannels;
        const bool startUp = l.minSampleRate == 192000 && l.maxSampleRate == 192000;  // before the first set
        torn += !whole && !startUp;
    }
    changer.join();
    EXPECT_EQ(failedSets, 0);
    EXPECT_EQ(failedReads, 0);
    EXPECT_EQ(torn, 0);
}

}  // namespace

// The control channel on the booted driver: the control client beside the audio client, with
// real filter and pin handles counted and streams refusing the changes they depend on, a device
// restart under an open control handle, and a clean unload.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/control_protocol.h"
#include "host/audio_client.h"
#include "host/control_client.h"
#include "host/machine.h"
#include "platform/sim_io.h"
#include "platform/sim_registry.h"
#include "wave/wave_miniport.h"

namespace {

using host::ControlAccess;
using host::ControlClient;

// Registry key that holds the driver's settings. The fixture writes the cable count here before
// boot, and the tests read back what the control channel saved, including values under per-cable
// subkeys.
const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";
// Short name for the status that every refusal below expects while a stream is open.
const NTSTATUS IN_USE = STATUS_CONNECTION_IN_USE;

// The format the cables offer on an empty registry: the start-up limits, 192 kHz, 16 bits,
// two channels.
std::vector<UCHAR> CableFormat() { return host::WaveFormat(192000, 16, 2); }

// Each test gets a freshly booted machine with two cables and an audio client. Clients and streams
// declared in a test body are destroyed when it ends, before TearDown unloads the driver and
// requires a clean report.
class ControlMachine : public testing::Test {
protected:
    void SetUp() override {
        host::MachineOptions options;
        // Written before Boot, so the driver loads two cables; the tests rely on indices 0 and 1
        // and on numCables being 2.
        options.prepareRegistry = [] { sim::RegistrySetDword(kProduct, "Number of cables", 2); };
        machine = std::make_unique<host::Machine>(options);
        ASSERT_EQ(machine->Boot(), STATUS_SUCCESS);
        audio = std::make_unique<host::AudioClient>(machine->Top(), machine->Pdo());
    }
    void TearDown() override {
        // Released before Unload, so the report is taken with no audio client left on the machine.
        audio.reset();
        host::UnloadReport report = machine->Unload();
        EXPECT_TRUE(report.Clean()) << report.Describe();
    }

    // Status starts as a failure value, so the check also fails if Open never writes it. The
    // client is returned even when the open failed, and callers dereference it directly.
    std::unique_ptr<ControlClient> Open(ControlAccess access = ControlAccess::ReadWrite) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto client = ControlClient::Open(machine->Pdo(), access, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return client;
    }

    // A render pin on a cable's wave filter, with the filter handle it was made on.
    struct Stream {
        // Declared before pin; members are destroyed in reverse order, so the pin closes first and
        // the filter after it when a Stream is replaced or goes out of scope.
        std::unique_ptr<host::AudioFilter> filter;
        std::unique_ptr<host::AudioPin> pin;
    };
    // Opens the named wave filter and, only if that gave a filter, a render pin at the cable
    // format. A failure shows as a failed expectation and a null pin, which callers check with
    // ASSERT_NE.
    Stream OpenRender(const std::u16string& wave) {
        Stream s;
        EXPECT_EQ(audio->OpenFilter(wave, &s.filter), STATUS_SUCCESS);
        if (s.filter) {
            EXPECT_EQ(s.filter->CreatePin(kWavePinRender, CableFormat(), &s.pin), STATUS_SUCCESS);
        }
        return s;
    }

    std::unique_ptr<host::Machine> machine;
    std::unique_ptr<host::AudioClient> audio;
};

TEST_F(ControlMachine, TheDriverReportsItsCablesHandlesAndStreams) {
    auto client = Open(ControlAccess::Read);
    auto info = client->GetDriverInfo();
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    EXPECT_EQ(info.value.versionMajor, 4u);
    EXPECT_EQ(info.value.versionMinor, 6u);
    EXPECT_EQ(info.value.versionRelease, 0u);
    EXPECT_EQ(info.value.versionBuild, 1362u);
    EXPECT_EQ(info.value.numCables, 2u);
    EXPECT_EQ(info.value.openHandleCount, 1u) << "the control handle itself";
    EXPECT_EQ(info.value.openStreamCount, 0u);
    // Cable indices run from 0 to numCables - 1, so with two cables index 1 answers and index 2
    // does not.
    EXPECT_EQ(client->GetCableInfo(1).status, STATUS_SUCCESS);
    EXPECT_EQ(client->GetCableInfo(2).status, STATUS_OBJECT_NAME_NOT_FOUND) << "index numCables";

    {
        // The wave2 filter belongs to cable index 1, as its render count below shows, while cable
        // 0 keeps no streams.
        Stream s = OpenRender(u"wave2");
        ASSERT_NE(s.pin, nullptr);
        info = client->GetDriverInfo();
        EXPECT_EQ(info.value.openHandleCount, 3u) << "control, filter and pin handles";
        EXPECT_EQ(info.value.openStreamCount, 1u);
        auto cable = client->GetCableInfo(1).value;
        EXPECT_EQ(cable.renderStreams, 1u);
        EXPECT_EQ(cable.captureStreams, 0u);
        EXPECT_EQ(cable.cableFormat.Format.wFormatTag, 0) << "a stopped pin fixes no format";
        // Moving the pin to acquire is what fixes the cable's format. After it, the reply carries
        // the extensible tag 0xFFFE with the pin's 192 kHz and two channels.
        ASSERT_EQ(s.pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
        cable = client->GetCableInfo(1).value;
        EXPECT_EQ(cable.cableFormat.Format.wFormatTag, 0xFFFE);
        EXPECT_EQ(cable.cableFormat.Format.nSamplesPerSec, 192000u);
        EXPECT_EQ(cable.cableFormat.Format.nChannels, 2);
        EXPECT_EQ(client->GetCableInfo(0).value.renderStreams, 0u) << "the other cable";
    }
    // The Stream went out of scope with the block, closing its pin and filter, so the counts fall
    // back to the control handle alone.
    info = client->GetDriverInfo();
    EXPECT_EQ(info.value.openHandleCount, 1u);
    EXPECT_EQ(info.value.openStreamCount, 0u);
    EXPECT_EQ(client->GetCableInfo(1).value.renderStreams, 0u);
}

// One render stream on cable 1 is enough. Settings shared across cables are refused on cable 0
// too, per-cable settings are refused on cable 1 but accepted on cable 0, and clock correction is
// accepted in every case.
TEST_F(ControlMachine, AStreamOnOneCableRefusesWhatItDependsOn) {
    auto client = Open();
    Stream s = OpenRender(u"wave2");
    ASSERT_NE(s.pin, nullptr);
    EXPECT_EQ(client->SetMaxInstances(0, 10), IN_USE) << "a stream on cable 1 counts for cable 0";
    EXPECT_EQ(client->SetSourceLineTypes(0, 3), IN_USE);
    EXPECT_EQ(client->SetConnectedSourceLines(0, 1), IN_USE);
    EXPECT_EQ(client->SetCableCount(4), IN_USE);
    EXPECT_EQ(client->SetCableCount(300), STATUS_INVALID_PARAMETER) << "the range before the streams";
    EXPECT_EQ(client->SetMsPerInterrupt(1, 10), IN_USE);
    EXPECT_EQ(client->SetVolumeControl(1, 1), IN_USE);
    EXPECT_EQ(client->SetFormatLimiting(1, 0), IN_USE);
    EXPECT_EQ(client->SetFormatLimits(1, {8000, 48000, 8, 16, 1, 2}), IN_USE);
    EXPECT_EQ(client->SetMsPerInterrupt(0, 10), STATUS_SUCCESS) << "cable 0 has no stream";
    EXPECT_EQ(client->SetClockCorrection(1, 0x10000), STATUS_SUCCESS) << "never refused";
    // Refused changes neither flag a restart nor write the registry: no value appears under the
    // cable's subkey.
    EXPECT_FALSE(client->GetDriverInfo().value.restartRequired);
    EXPECT_FALSE(sim::RegistryGetDword(kProduct + "\\Cable 1", "Maximum instances").has_value());

    s = Stream();  // pin, then filter closed
    // With no stream left, the same count is accepted, saved to the registry and flagged for
    // restart. The running driver keeps reporting the two cables it loaded with.
    EXPECT_EQ(client->SetCableCount(4), STATUS_SUCCESS);
    auto info = client->GetDriverInfo().value;
    EXPECT_TRUE(info.restartRequired);
    EXPECT_EQ(info.numCables, 2u) << "the count of this load";
    EXPECT_EQ(sim::RegistryGetDword(kProduct, "Number of cables"), 4u);
}

TEST_F(ControlMachine, OnlyAReadWriteHandleChangesSettings) {
    auto reader = Open(ControlAccess::Read);
    // A read-only handle is denied both per-cable and global settings. Nothing reaches the
    // registry, and the live value stays at its start-up 7 ms.
    EXPECT_EQ(reader->SetMsPerInterrupt(0, 10), STATUS_ACCESS_DENIED);
    EXPECT_EQ(reader->SetCableCount(4), STATUS_ACCESS_DENIED);
    EXPECT_EQ(reader->GetCableInfo(0).value.msPerInterrupt, 7u);
    EXPECT_FALSE(sim::RegistryGetDword(kProduct, "Number of cables").value_or(0) == 4);
    auto writer = Open();
    // A change made through the writer is seen at once through the reader, so both handles see one
    // driver state.
    EXPECT_EQ(writer->SetMsPerInterrupt(0, 10), STATUS_SUCCESS);
    EXPECT_EQ(reader->GetCableInfo(0).value.msPerInterrupt, 10u);
}

TEST_F(ControlMachine, OpensThatAreNotControlOpensGoToThePortClassLibrary) {
    // Two names that are not the control channel's are opened on the top device: the empty name
    // and a backslash path. Each must fail and hand back no file object.
    for (const std::u16string& name : {std::u16string(u""), std::u16string(u"\\6F57F259-E2DB-62B9-3DCF-B8AE51D2BDD8")}) {
        PFILE_OBJECT file = nullptr;
        EXPECT_NE(sim::OpenFile(machine->Top(), name, FILE_GENERIC_READ, &file), STATUS_SUCCESS);
        EXPECT_EQ(file, nullptr);
    }
    auto client = Open();
    EXPECT_EQ(client->GetDriverInfo().value.openHandleCount, 1u) << "the refused opens counted nothing";
}

// Changing connected source lines on cable 1 needs no restart. Instead, only that cable's topology
// interface is disabled and then enabled, which shows as exactly two new interface state changes.
TEST_F(ControlMachine, ConnectedLinesRestartTheCablesTopologyInterface) {
    auto client = Open();
    const size_t before = sim::InterfaceStateChanges().size();
    ASSERT_EQ(client->SetConnectedSourceLines(1, 1), STATUS_SUCCESS);
    EXPECT_FALSE(client->GetDriverInfo().value.restartRequired);
    const auto changes = sim::InterfaceStateChanges();
    ASSERT_EQ(changes.size(), before + 2);
    const std::u16string topo2 = u"\\topo2";
    // Each new change must be on a link ending in the topo2 name, checked by comparing the link's
    // last topo2.size() characters.
    for (size_t i = before; i < changes.size(); ++i)
        EXPECT_EQ(changes[i].link.substr(changes[i].link.size() - topo2.size()), topo2);
    EXPECT_FALSE(changes[before].enabled);
    EXPECT_TRUE(changes[before + 1].enabled);
    EXPECT_EQ(audio->Subdevices().size(), 4u) << "every filter is there again";
}

TEST_F(ControlMachine, AControlHandleOutlivesARestartOfTheDevice) {
    auto client = Open();
    ASSERT_EQ(client->SetMsPerInterrupt(0, 10), STATUS_SUCCESS);
    // The restart happens while the control handle is open; the count of one afterwards shows the
    // handle was neither dropped nor counted twice.
    ASSERT_EQ(machine->Restart(), STATUS_SUCCESS);
    auto info = client->GetDriverInfo();
    ASSERT_EQ(info.status, STATUS_SUCCESS) << "the handle is still the channel's";
    EXPECT_EQ(info.value.openHandleCount, 1u);
    // The new cables loaded the setting the old one saved.
    EXPECT_EQ(client->GetCableInfo(0).value.msPerInterrupt, 10u);
    // A handle opened after the restart is counted with the first, and closing the first brings
    // the count back to one.
    auto second = Open(ControlAccess::Read);
    EXPECT_EQ(second->GetDriverInfo().value.openHandleCount, 2u);
    client.reset();
    EXPECT_EQ(second->GetDriverInfo().value.openHandleCount, 1u) << "the close was counted";
}

}  // namespace

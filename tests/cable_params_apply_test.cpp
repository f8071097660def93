// A cable's parameters loaded at cable start land in their owners: the Cable's instance
// limit (and the wave miniport's copy), the wave bus fields, the topology masks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/registry_store.h"
#include "driver/cable_params_apply.h"
#include "platform/sim_registry.h"
#include "tests/support/cable_fixture.h"

namespace {

// The service key passed to RegistryStoreStart; each cable's values are read from and saved under
// its Parameters\Cable 1 subkey, kCable1.
const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellane";
const std::string kCable1 = kService + "\\Parameters\\Cable 1";
// A second key for the same cable. Clock correction is copied here on load, and every setter below
// saves here as well. The connected mask adjusted at load is not written here.
const std::string kProductCable1 = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4\\Cable 1";

// Each test gets a freshly reset simulated registry with the store started on kService, plus a
// CableRig holding the adapter, the cable, its wave and topology miniports and the wave bus.
class CableParamsApply : public testing::Test {
protected:
    // The reset comes first so that values written by an earlier test cannot reach this one's
    // load.
    void SetUp() override {
        sim::ResetRegistry();
        std::u16string path(kService.begin(), kService.end());
        UNICODE_STRING registryPath;
        registryPath.Buffer = path.data();
        // UNICODE_STRING lengths count bytes, not characters, so a 10-character path gives 20.
        registryPath.Length = registryPath.MaximumLength = (USHORT)(path.size() * sizeof(WCHAR));
        ASSERT_EQ(RegistryStoreStart(&registryPath), STATUS_SUCCESS);
        // A cable as it is created: the bus's own defaults (the rig opens the range for its
        // streaming tests).
        rig.bus().formatLimiting = 2;
    }
    // Pairs with the RegistryStoreStart in SetUp.
    void TearDown() override { RegistryStoreStop(); }

    // LoadCableParams runs with the cable mutex held, the same way the setters are called in the
    // tests below.
    void Load() {
        rig.cable->mutex.Acquire();
        LoadCableParams(rig.cable);
        rig.cable->mutex.Release();
    }

    testsupport::CableRig rig;
};

// Every value is written under kCable1 only. Maximum instances must reach both the cable's limit
// and the wave miniport's copy.
TEST_F(CableParamsApply, EveryLoadedValueReachesItsOwner) {
    sim::RegistrySetDword(kCable1, "Maximum instances", 4);
    sim::RegistrySetDword(kCable1, "Milliseconds per interrupt", 10);
    sim::RegistrySetDword(kCable1, "Minimum sampling rate", 8000);
    sim::RegistrySetDword(kCable1, "Maximum sampling rate", 96000);
    sim::RegistrySetDword(kCable1, "Minimum bits per sample", 8);
    sim::RegistrySetDword(kCable1, "Maximum bits per sample", 24);
    sim::RegistrySetDword(kCable1, "Minimum number of channels", 1);
    sim::RegistrySetDword(kCable1, "Maximum number of channels", 6);
    sim::RegistrySetDword(kCable1, "Stream format limiting", 1);
    sim::RegistrySetDword(kCable1, "Volume control", 1);
    sim::RegistrySetDword(kCable1, "Source line types mask", 5);
    sim::RegistrySetDword(kCable1, "Connected source lines mask", 4);
    sim::RegistrySetDword(kCable1, "Clock correction", 0x10800);
    Load();
    EXPECT_EQ(rig.cable->maxInstances, 4u);
    EXPECT_EQ(rig.wave->maxInstances, 4u);
    const CableBus& bus = rig.bus();
    EXPECT_EQ(bus.msPerInterrupt, 10u);
    EXPECT_EQ(bus.minRate, 8000u);
    EXPECT_EQ(bus.maxRate, 96000u);
    EXPECT_EQ(bus.minBits, 8u);
    EXPECT_EQ(bus.maxBits, 24u);
    EXPECT_EQ(bus.minChannels, 1u);
    EXPECT_EQ(bus.maxChannels, 6u);
    EXPECT_EQ(bus.formatLimiting, 1u);
    EXPECT_TRUE(bus.volumeControl);
    EXPECT_EQ(bus.clockCorrection, 0x10800u);
    EXPECT_EQ(rig.topology->sourceLineTypesMask, 5u);
    EXPECT_EQ(rig.topology->connectedSourceLinesMask, 4u);
    // Only kCable1 was written, yet after the load clock correction is also found under the
    // product key.
    EXPECT_EQ(sim::RegistryGetDword(kProductCable1, "Clock correction"), 0x10800u);
}

// Only the maximum rate is stored, and the loaded limit set is refused as a whole. The bus keeps
// its creation range of 200 to 1000000 Hz, 8 to 32 bits and 1 to 8 channels. The values left unset
// keep their defaults: 20 instances, 7 ms and 0x10000.
TEST_F(CableParamsApply, ARejectedLimitSetLeavesTheMiniportsCreationLimits) {
    sim::RegistrySetDword(kCable1, "Maximum sampling rate", 48000);
    Load();
    const CableBus& bus = rig.bus();
    EXPECT_EQ(bus.minRate, 200u);
    EXPECT_EQ(bus.maxRate, 1000000u);
    EXPECT_EQ(bus.minBits, 8u);
    EXPECT_EQ(bus.maxBits, 32u);
    EXPECT_EQ(bus.minChannels, 1u);
    EXPECT_EQ(bus.maxChannels, 8u);
    EXPECT_EQ(rig.cable->maxInstances, 20u);
    EXPECT_EQ(bus.msPerInterrupt, 7u);
    EXPECT_EQ(bus.clockCorrection, 0x10000u);
}

// The types mask allows only the first line, so the connected mask of 2 is held in the topology as
// 1. The registry keeps the 2 it was given, and nothing is written to the product key.
TEST_F(CableParamsApply, OnlyTheFirstLineTypeLeavesTheTopologyWithThatLineConnected) {
    sim::RegistrySetDword(kCable1, "Source line types mask", 1);
    sim::RegistrySetDword(kCable1, "Connected source lines mask", 2);
    Load();
    EXPECT_EQ(rig.topology->sourceLineTypesMask, 1u);
    EXPECT_EQ(rig.topology->connectedSourceLinesMask, 1u);
    EXPECT_EQ(sim::RegistryGetDword(kCable1, "Connected source lines mask"), 2u);
    EXPECT_FALSE(sim::RegistryGetDword(kProductCable1, "Connected source lines mask").has_value());
}

// ---- changes at run time ------------------------------------------------------------------

const NTSTATUS IN_USE = STATUS_CONNECTION_IN_USE;

// One immediate change, with a value its setter takes and one it refuses; what the cable
// holds is read back through the live record.
struct ImmediateRow {
    // Names the row in SCOPED_TRACE output.
    const char* label;
    // The setter under test; it is always called with the cable mutex held.
    std::function<NTSTATUS(Cable*, ULONG)> change;
    // accepted is a value the setter stores; refused is one it rejects with
    // STATUS_INVALID_PARAMETER.
    ULONG accepted, refused;
    const char* valueName;
    // Reads the live value back through CableParamsOf.
    std::function<ULONG(const CableParams&)> field;
    ULONG whileStreaming;  // a valid value other than `accepted`, tried with a stream open
    // True when a stream open on this cable makes the setter return IN_USE; clock correction is
    // the one row still changed while streaming.
    bool refusedWithStreams;
};

TEST_F(CableParamsApply, ImmediateChangesAreStoredAndSavedAndRefusedWhileTheCableStreams) {
    auto volume = [](Cable* c, ULONG v) { return ChangeVolumeControl(c, v); };
    auto period = [](Cable* c, ULONG v) { return ChangeMsPerInterrupt(c, v); };
    auto limiting = [](Cable* c, ULONG v) { return ChangeFormatLimiting(c, v); };
    auto clock = [](Cable* c, ULONG v) { return ChangeClockCorrection(c, v); };
    const ImmediateRow rows[] = {
        {"volume", volume, 1, 2, "Volume control", [](const CableParams& p) { return (ULONG)p.volumeControl; }, 0, true},
        {"period", period, 20, 21, "Milliseconds per interrupt", [](const CableParams& p) { return p.msPerInterrupt; }, 5, true},
        {"limiting", limiting, 0, 3, "Stream format limiting", [](const CableParams& p) { return p.formatLimiting; }, 1, true},
        {"clock", clock, 72384, 72385, "Clock correction", [](const CableParams& p) { return p.clockCorrection; }, 0x10000, false},
    };
    for (const ImmediateRow& row : rows) {
        SCOPED_TRACE(row.label);
        // The registry is reset for each row so that the has_value check sees only this row's
        // save.
        sim::ResetRegistry();
        rig.cable->mutex.Acquire();
        // The value before the refused call, so the test can show that a refusal changes neither
        // the field nor the registry.
        ULONG before = row.field(CableParamsOf(rig.cable));
        EXPECT_EQ(row.change(rig.cable, row.refused), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(row.field(CableParamsOf(rig.cable)), before);
        EXPECT_FALSE(sim::RegistryGetDword(kCable1, row.valueName).has_value());
        EXPECT_EQ(row.change(rig.cable, row.accepted), STATUS_SUCCESS);
        EXPECT_EQ(row.field(CableParamsOf(rig.cable)), row.accepted);
        EXPECT_EQ(sim::RegistryGetDword(kCable1, row.valueName), row.accepted);
        EXPECT_EQ(sim::RegistryGetDword(kProductCable1, row.valueName), row.accepted);
        rig.cable->mutex.Release();
    }
    // A stream on the cable.
    rig.bus().formatLimiting = 0;
    // ASSERT stops the test here because the second loop relies on an open stream.
    ASSERT_NE(rig.Open(false, testsupport::Pcm(48000, 16, 2)), nullptr);
    for (const ImmediateRow& row : rows) {
        SCOPED_TRACE(row.label);
        rig.cable->mutex.Acquire();
        // This is the value the first loop saved, accepted; a refused change must leave it as it
        // is.
        auto saved = sim::RegistryGetDword(kCable1, row.valueName);
        // For clock, 0x10000 is accepted while streaming and then stored and saved. Every other
        // row returns IN_USE and keeps accepted.
        EXPECT_EQ(row.change(rig.cable, row.whileStreaming), row.refusedWithStreams ? IN_USE : STATUS_SUCCESS);
        EXPECT_EQ(row.field(CableParamsOf(rig.cable)), row.refusedWithStreams ? row.accepted : row.whileStreaming);
        EXPECT_EQ(sim::RegistryGetDword(kCable1, row.valueName),
                  row.refusedWithStreams ? saved : std::optional<ULONG>(row.whileStreaming));
        rig.cable->mutex.Release();
    }
}

// The six fields are min rate, max rate, min bits, max bits, min channels and max channels. A
// minimum of 48001 above a maximum of 48000 refuses the whole set: minRate stays 200 and nothing
// is saved.
TEST_F(CableParamsApply, FormatLimitsChangeAsOneSetAndAreSavedInOrder) {
    rig.cable->mutex.Acquire();
    EXPECT_EQ(ChangeFormatLimits(rig.cable, {48001, 48000, 16, 16, 2, 2}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rig.bus().minRate, 200u);
    EXPECT_FALSE(sim::RegistryGetDword(kCable1, "Minimum sampling rate").has_value());
    EXPECT_EQ(ChangeFormatLimits(rig.cable, {44100, 48000, 16, 24, 1, 2}), STATUS_SUCCESS);
    EXPECT_EQ(rig.bus().minRate, 44100u);
    EXPECT_EQ(rig.bus().maxBits, 24u);
    // The last field of the set reaching the product key shows that the whole set was saved.
    EXPECT_EQ(sim::RegistryGetDword(kProductCable1, "Maximum number of channels"), 2u);
    rig.cable->mutex.Release();
}

// Restart functions for ChangeConnectedSourceLines, one reporting success and one reporting
// failure.
NTSTATUS RestartSucceeds(Cable*) { return STATUS_SUCCESS; }
NTSTATUS RestartFails(Cable*) { return STATUS_INSUFFICIENT_RESOURCES; }

TEST_F(CableParamsApply, PersistOnlyChangesRaiseRestartOnlyAfterASuccessfulSave) {
    DriverParams driver;
    rig.cable->mutex.Acquire();
    // 101 is refused and 100 is taken; a refusal never raises restartRequired.
    EXPECT_EQ(ChangeMaxInstances(rig.cable, &driver, 101), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(driver.restartRequired, 0);
    EXPECT_EQ(ChangeMaxInstances(rig.cable, &driver, 100), STATUS_SUCCESS);
    EXPECT_EQ(rig.cable->maxInstances, 20u) << "the limit in force waits for the next start";
    EXPECT_EQ(sim::RegistryGetDword(kCable1, "Maximum instances"), 100u);
    EXPECT_EQ(driver.restartRequired, 1);

    DriverParams types;
    // A failing SetValue on the Parameters key makes the setter return that status,
    // STATUS_ACCESS_DENIED, and leave restartRequired at 0.
    sim::FailRegistryCall(sim::RegistryCall::SetValue, "Parameters", 0, STATUS_ACCESS_DENIED);
    EXPECT_EQ(ChangeSourceLineTypes(rig.cable, &types, 3), STATUS_ACCESS_DENIED);
    EXPECT_EQ(types.restartRequired, 0);
    sim::ResetRegistryFaults();
    // 8 is refused; 3 is taken and reaches the topology mask at once, while still raising
    // restartRequired.
    EXPECT_EQ(ChangeSourceLineTypes(rig.cable, &types, 8), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ChangeSourceLineTypes(rig.cable, &types, 3), STATUS_SUCCESS);
    EXPECT_EQ(rig.topology->sourceLineTypesMask, 3u);
    EXPECT_EQ(types.restartRequired, 1);

    // The connected mask waits for a restart only when the interface could not be restarted.
    DriverParams connected;
    // With the types mask at 3, a connected mask of 4 is refused and 1 is taken. A successful
    // restart leaves restartRequired at 0.
    EXPECT_EQ(ChangeConnectedSourceLines(rig.cable, &connected, 4, RestartSucceeds), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ChangeConnectedSourceLines(rig.cable, &connected, 1, RestartSucceeds), STATUS_SUCCESS);
    EXPECT_EQ(rig.topology->connectedSourceLinesMask, 1u);
    EXPECT_EQ(connected.restartRequired, 0);
    // A failed restart still returns STATUS_SUCCESS; the value is saved and the change waits for a
    // restart.
    EXPECT_EQ(ChangeConnectedSourceLines(rig.cable, &connected, 3, RestartFails), STATUS_SUCCESS);
    EXPECT_EQ(connected.restartRequired, 1);
    EXPECT_EQ(sim::RegistryGetDword(kProductCable1, "Connected source lines mask"), 3u);
    rig.cable->mutex.Release();
}

// The adapter's open stream count is raised by hand to show a stream on some other cable.
TEST_F(CableParamsApply, PersistOnlyChangesAreRefusedWhileAStreamExistsOnAnyCable) {
    DriverParams driver;
    // A stream on another cable counts only in the adapter's count.
    InterlockedIncrement(&rig.adapter->openStreamCount);
    rig.cable->mutex.Acquire();
    // Each persist-only setter checks the adapter-wide count and refuses with IN_USE.
    EXPECT_EQ(ChangeMaxInstances(rig.cable, &driver, 10), IN_USE);
    EXPECT_EQ(ChangeSourceLineTypes(rig.cable, &driver, 3), IN_USE);
    EXPECT_EQ(ChangeConnectedSourceLines(rig.cable, &driver, 1, RestartSucceeds), IN_USE);
    EXPECT_EQ(ChangeMsPerInterrupt(rig.cable, 10), STATUS_SUCCESS) << "only this cable's streams refuse it";
    rig.cable->mutex.Release();
    InterlockedDecrement(&rig.adapter->openStreamCount);
    // Nothing changed: no restart is flagged, the rig's types mask of 7 stands, and no maximum
    // instances value was saved.
    EXPECT_EQ(driver.restartRequired, 0);
    EXPECT_EQ(rig.topology->sourceLineTypesMask, 7u);
    EXPECT_FALSE(sim::RegistryGetDword(kCable1, "Maximum instances").has_value());
}

}  // namespace

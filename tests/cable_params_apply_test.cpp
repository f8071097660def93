// A cable's parameters loaded at cable start land in their owners: the Cable's instance
// limit (and the wave miniport's copy), the wave bus fields, the topology masks.
#include <gtest/gtest.h>

#include <string>

#include "config/registry_store.h"
#include "driver/cable_params_apply.h"
#include "platform/sim_registry.h"
#include "tests/support/cable_fixture.h"

namespace {

const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\trellane";
const std::string kCable1 = kService + "\\Parameters\\Cable 1";
const std::string kProductCable1 = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4\\Cable 1";

class CableParamsApply : public testing::Test {
protected:
    void SetUp() override {
        sim::ResetRegistry();
        std::u16string path(kService.begin(), kService.end());
        UNICODE_STRING registryPath;
        registryPath.Buffer = path.data();
        registryPath.Length = registryPath.MaximumLength = (USHORT)(path.size() * sizeof(WCHAR));
        ASSERT_EQ(RegistryStoreStart(&registryPath), STATUS_SUCCESS);
        // A cable as it is created: the bus's own defaults (the rig opens the range for its
        // streaming tests).
        rig.bus().formatLimiting = 2;
    }
    void TearDown() override { RegistryStoreStop(); }

    void Load() {
        rig.cable->mutex.Acquire();
        LoadCableParams(rig.cable);
        rig.cable->mutex.Release();
    }

    testsupport::CableRig rig;
};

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
    EXPECT_EQ(sim::RegistryGetDword(kProductCable1, "Clock correction"), 0x10800u);
}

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

TEST_F(CableParamsApply, OnlyTheFirstLineTypeLeavesTheTopologyWithThatLineConnected) {
    sim::RegistrySetDword(kCable1, "Source line types mask", 1);
    sim::RegistrySetDword(kCable1, "Connected source lines mask", 2);
    Load();
    EXPECT_EQ(rig.topology->sourceLineTypesMask, 1u);
    EXPECT_EQ(rig.topology->connectedSourceLinesMask, 1u);
    EXPECT_EQ(sim::RegistryGetDword(kCable1, "Connected source lines mask"), 2u);
    EXPECT_FALSE(sim::RegistryGetDword(kProductCable1, "Connected source lines mask").has_value());
}

}  // namespace

// Driver entry and unload through the simulated machine: the Parameters path from the counted
// registry path, the cable count, a second load, failing entries that leave nothing behind, the
// dispatch table, and the open handle count as handles come and go.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/parameters.h"
#include "config/registry_store.h"
#include "driver/adapter.h"
#include "driver/cable_lookup.h"
#include "driver/device_state.h"
#include "host/audio_client.h"
#include "host/machine.h"
#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "platform/sim_io.h"
#include "platform/sim_registry.h"
#include "tests/support/harness.h"
#include "tests/support/virtual_clock_test.h"
#include "wave/wave_miniport.h"

namespace {

const std::string kServices = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
// The Parameters key the driver should build from its service path; tests compare
// ParametersKeyPath() against it and store cable counts under it.
const std::string kParameters = kServices + "Trellane\\Parameters";
// A second key that a cable count can be stored under; the 4096-byte case puts its value here and
// still expects a single cable.
const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";

class DriverEntryTest : public testsupport::VirtualClockTest {};

// Most tests end here, so leaked pool blocks, open registry handles or a refused removal fail the
// test that caused them, and the report text explains why.
void ExpectCleanUnload(host::Machine& machine) {
    host::UnloadReport report = machine.Unload();
    EXPECT_TRUE(report.Clean()) << report.Describe();
}

}  // namespace

TEST_F(DriverEntryTest, TheParametersPathIsTheCountedServicePathFollowedByParameters) {
    // The machine passes the path counted, with a character after it that is no terminator.
    host::Machine machine;
    ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
    // The index Length / sizeof(WCHAR) is the first character past the counted string. The machine
    // puts '#' there, so a driver that reads up to a terminator would append '#' and the
    // comparison below would fail.
    EXPECT_EQ(machine.RegistryPath().Buffer[machine.RegistryPath().Length / sizeof(WCHAR)], u'#');
    EXPECT_STREQ(ParametersKeyPath(), kParameters.c_str());
    ExpectCleanUnload(machine);
    // Unload empties the stored path, so whatever the next load finds there comes from that load
    // alone.
    EXPECT_STREQ(ParametersKeyPath(), "") << "the next load starts afresh";
}

TEST_F(DriverEntryTest, ARegistryPathTooLongForTheParametersPathIsRefusedNotCut) {
    const std::u16string root = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";
    // The root has 52 characters and "\\Parameters" has 11, so fits = kKeyPathMaxChars - 63. That
    // is the longest service name whose Parameters path fills the buffer exactly.
    const size_t fits = kKeyPathMaxChars - root.size() - std::string("\\Parameters").size();
    struct Case {
        const char* label;
        size_t nameChars;
        NTSTATUS expected;
    } cases[] = {
        {"Parameters path of exactly the longest length", fits, STATUS_SUCCESS},
        {"one character more", fits + 1, STATUS_NAME_TOO_LONG},
        {"far longer than the buffer", 600, STATUS_NAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::MachineOptions options;
        // The service name is nameChars copies of 's' after the services root, so the path length
        // is set by the case alone.
        options.registryPathOverride = root + std::u16string(c.nameChars, u's');
        host::Machine machine(options);
        EXPECT_EQ(machine.Load(), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            // An accepted path that fills the buffer is stored whole, with no character dropped
            // from its end.
            EXPECT_EQ(std::string(ParametersKeyPath()).size(), kKeyPathMaxChars);
        } else {
            EXPECT_STREQ(ParametersKeyPath(), "");
            // A refused entry installs no unload routine, which shows that it stopped before
            // setting up the driver object.
            EXPECT_EQ(machine.Driver()->DriverUnload, nullptr) << "nothing installed";
        }
        // A refused load must also leave the machine clean for the next case.
        ExpectCleanUnload(machine);
    }
}

TEST_F(DriverEntryTest, WithoutNumberOfCablesTheDriverMakesOneCable) {
    host::Machine machine;
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    // With nothing stored, the count falls back to one.
    EXPECT_EQ(g_driver.params.numCables, 1u);
    ASSERT_NE(g_driver.adapter, nullptr);
    EXPECT_NE(FindCable(g_driver.adapter, 0), nullptr);
    // FindCable returns null for an index at or past the cable count.
    EXPECT_EQ(FindCable(g_driver.adapter, 1), nullptr);
    // The default count is used but not stored back into the registry.
    EXPECT_FALSE(sim::RegistryGetDword(kParameters, "Number of cables").has_value()) << "nothing written back";
    ExpectCleanUnload(machine);
}

// Whatever shape a stored cable count has, the driver loads: a count it can use gives that
// many cables, any other stored value the one cable of an empty registry.
TEST_F(DriverEntryTest, EveryShapeOfStoredCableCountLoadsTheDriver) {
    // This builds an oversized REG_DWORD payload of n equal bytes.
    auto bytes = [](size_t n, UCHAR fill) { return std::vector<UCHAR>(n, fill); };
    struct Case {
        const char* label;
        std::function<void()> store;
        ULONG cables;
    } cases[] = {
        {"none stored", [] {}, 1},
        {"3", [] { sim::RegistrySetDword(kParameters, "Number of cables", 3); }, 3},
        {"0", [] { sim::RegistrySetDword(kParameters, "Number of cables", 0); }, 1},
        {"257", [] { sim::RegistrySetDword(kParameters, "Number of cables", 257); }, 1},
        {"3 as text", [] { sim::RegistrySetValue(kParameters, "Number of cables", REG_SZ, {'3', 0, 0, 0}); }, 1},
        {"2 in two bytes", [] { sim::RegistrySetValue(kParameters, "Number of cables", REG_DWORD, {2, 0}); }, 2},
        {"a number of 516 bytes, 0x01010101",
         [&] { sim::RegistrySetValue(kParameters, "Number of cables", REG_DWORD, bytes(516, 1)); }, 1},
        {"a number of 517 bytes",
         [&] { sim::RegistrySetValue(kParameters, "Number of cables", REG_DWORD, bytes(517, 2)); }, 1},
        {"a number of 4096 bytes under the product key",
         [&] { sim::RegistrySetValue(kProduct, "Number of cables", REG_DWORD, bytes(4096, 0)); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::MachineOptions options;
        // The case's store runs as the machine's registry setup, so the value is in place before
        // the driver reads it.
        options.prepareRegistry = c.store;
        host::Machine machine(options);
        ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
        EXPECT_EQ(g_driver.params.numCables, c.cables);
        ASSERT_NE(g_driver.adapter, nullptr);
        // The last valid index, c.cables - 1, must have a cable and index c.cables must not. For
        // "3", that means index 2 exists and index 3 does not.
        EXPECT_NE(FindCable(g_driver.adapter, c.cables - 1), nullptr);
        EXPECT_EQ(FindCable(g_driver.adapter, c.cables), nullptr);
        ExpectCleanUnload(machine);
    }
}

TEST_F(DriverEntryTest, ASecondEntryWhileLoadedIsRefusedAndChangesNothing) {
    // The second entry is tried both after DriverEntry alone and after the device has started,
    // since an adapter exists only in the second case.
    for (bool started : {false, true}) {
        SCOPED_TRACE(started ? "device started" : "entry only");
        host::MachineOptions options;
        options.prepareRegistry = [] { sim::RegistrySetDword(kParameters, "Number of cables", 2); };
        host::Machine machine(options);
        ASSERT_EQ(started ? machine.Boot() : machine.Load(), STATUS_SUCCESS);
        // A byte copy of the driver object is taken so the memcmp below can catch a change to any
        // dispatch entry.
        DRIVER_OBJECT before = *machine.Driver();
        Adapter* adapter = g_driver.adapter;
        // A different count is stored first, so a second read of the registry would show up as 3.
        sim::RegistrySetDword(kParameters, "Number of cables", 3);

        EXPECT_EQ(machine.EnterAgain(), STATUS_IMAGE_ALREADY_LOADED);

        EXPECT_EQ(g_driver.params.numCables, 2u) << "the cable count of the load stays";
        EXPECT_EQ(g_driver.adapter, adapter);
        EXPECT_STREQ(ParametersKeyPath(), kParameters.c_str());
        EXPECT_EQ(std::memcmp(&before, machine.Driver(), sizeof before), 0) << "the dispatch table is untouched";
        ExpectCleanUnload(machine);
    }
}

// Each case forces one failure during entry and then checks that nothing the entry made is still
// in place.
TEST_F(DriverEntryTest, AFailingEntryLeavesNothingBehind) {
    struct Case {
        const char* label;
        std::function<void()> fault;
        NTSTATUS expected;
    } cases[] = {
        {"the support library cannot make its exit list", [] { sim::FailKind("ExitList", true); },
         STATUS_UNSUCCESSFUL},
        {"reading the cable count fails",
         [] {
             sim::RegistrySetDword(kParameters, "Number of cables", 2);
             // Only the query of this value name fails, and entry must return that exact status
             // rather than fall back to the default.
             sim::FailRegistryCall(sim::RegistryCall::QueryValue, "Number of cables", 0, STATUS_ACCESS_DENIED);
         },
         STATUS_ACCESS_DENIED},
        {"the port class library cannot set the driver up",
         [] { sim::FailKind("port class adapter driver", true); }, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::MachineOptions options;
        // The fault is installed during the registry setup so it is active when Load runs; c stays
        // valid because the machine lives only in this iteration.
        options.prepareRegistry = [&c] { c.fault(); };
        host::Machine machine(options);
        NTSTATUS status = machine.Load();
        // Faults are cleared right after Load so that the unload at the end of the case is not
        // failed by them.
        sim::ResetFaults();
        sim::ResetRegistryFaults();
        EXPECT_EQ(status, c.expected);
        EXPECT_FALSE(machine.Loaded());
        EXPECT_EQ(machine.Driver()->DriverUnload, nullptr);
        EXPECT_STREQ(ParametersKeyPath(), "");
        // The control interface link was never allocated, so unload has no string to free.
        EXPECT_EQ(g_driver.controlInterfaceLink.Buffer, nullptr);
        ExpectCleanUnload(machine);
    }
}

TEST_F(DriverEntryTest, EntryPutsTheDriversRoutinesInFrontOfTheLibrarysOwn) {
    host::Machine machine;
    ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = machine.Driver();
    // The driver's own routines sit in five entries; the library's fill every other one.
    PDRIVER_DISPATCH power = driver->MajorFunction[IRP_MJ_POWER];
    // Cleanup and device control share one driver routine, making five entries with the four
    // listed below.
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLEANUP], driver->MajorFunction[IRP_MJ_DEVICE_CONTROL]);
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP}) {
        SCOPED_TRACE(major);
        EXPECT_NE(driver->MajorFunction[major], power);
    }
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL], power) << "other requests stay with the library";
    EXPECT_NE(driver->DriverUnload, nullptr);
    // The driver must set an AddDevice routine, since the machine adds the device through it.
    EXPECT_NE(driver->DriverExtension->AddDevice, nullptr);
    ExpectCleanUnload(machine);
}

TEST_F(DriverEntryTest, OpenHandleCountFollowsSuccessfulOpensAndClosesOnly) {
    host::Machine machine;
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    host::AudioClient client(machine.Top(), machine.Pdo());
    EXPECT_EQ(g_driver.openHandleCount, 0);

    // Creates the library refuses count nothing: no such subdevice, a format the cable refuses
    // (with no limits stored a cable takes 192 kHz, 16 bits, 2 channels only).
    PFILE_OBJECT refused = nullptr;
    // A name that matches no subdevice fails the create; a negative NTSTATUS is a failure, and the
    // count stays at zero.
    EXPECT_LT(sim::OpenFile(machine.Top(), u"\\nosuch", GENERIC_READ, &refused), 0);
    EXPECT_EQ(g_driver.openHandleCount, 0);

    std::unique_ptr<host::AudioFilter> filter;
    ASSERT_EQ(client.OpenFilter(u"wave1", &filter), STATUS_SUCCESS);
    EXPECT_EQ(g_driver.openHandleCount, 1);
    std::unique_ptr<host::AudioPin> pin;
    // 44.1 kHz is outside the single format a cable accepts with no stored limits, so the pin is
    // refused and uncounted.
    EXPECT_LT(filter->CreatePin(kWavePinRender, host::WaveFormat(44100, 16, 2), &pin), 0);
    EXPECT_EQ(g_driver.openHandleCount, 1) << "a pin the miniport refused";
    // 192 kHz, 16-bit, stereo is the format accepted with no stored limits.
    ASSERT_EQ(filter->CreatePin(kWavePinRender, host::WaveFormat(192000, 16, 2), &pin), STATUS_SUCCESS);
    EXPECT_EQ(g_driver.openHandleCount, 2);

    // The pin is closed before its filter, which is the order the system closes them.
    pin.reset();
    EXPECT_EQ(g_driver.openHandleCount, 1) << "the pin's close";
    filter.reset();
    EXPECT_EQ(g_driver.openHandleCount, 0) << "the filter's close";
    ExpectCleanUnload(machine);
}

TEST_F(DriverEntryTest, RequestsBeforeTheDeviceStartsGoToTheLibrary) {
    // No adapter yet: an open of the control name is not the driver's and must not reach for
    // an adapter that does not exist.
    host::Machine machine;
    ASSERT_EQ(machine.Load(), STATUS_SUCCESS);
    // AddDevice without a start leaves the adapter null, which is the state this test needs.
    ASSERT_EQ(machine.AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(g_driver.adapter, nullptr);
    PFILE_OBJECT file = nullptr;
    // The open fails, returns no file object and leaves the handle count unchanged.
    EXPECT_LT(sim::OpenFile(machine.Top(), u"\\6f57f259-e2db-62b9-3dcf-b8ae51d2bdd8", GENERIC_READ, &file), 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(g_driver.openHandleCount, 0);
    ExpectCleanUnload(machine);
}

TEST_F(DriverEntryTest, UnloadLeavesNoPoolNoHandleNoEnabledInterfaceAndFreesTheLink) {
    host::MachineOptions options;
    // Three cables means more per-cable resources that unload must release.
    options.prepareRegistry = [] { sim::RegistrySetDword(kParameters, "Number of cables", 3); };
    host::Machine machine(options);
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    ASSERT_NE(g_driver.controlInterfaceLink.Buffer, nullptr);
    // Interfaces are enabled after boot, so an empty report after unload shows that unload
    // disabled them.
    ASSERT_FALSE(sim::EnabledInterfaceReport().empty());
    host::UnloadReport report = machine.Unload();
    EXPECT_TRUE(report.Clean()) << report.Describe();
    EXPECT_EQ(report.leakedPoolBlocks, 0u);
    EXPECT_EQ(report.openRegistryHandles, 0u);
    EXPECT_EQ(sim::EnabledInterfaceReport(), "");
    EXPECT_EQ(g_driver.controlInterfaceLink.Buffer, nullptr);
    EXPECT_EQ(g_driver.adapter, nullptr);
}

TEST_F(DriverEntryTest, AnUncleanUnloadIsReportedLoudly) {
    // A registry handle the machine finds open at unload fails the unload, with a verifier
    // report so that no caller can overlook it.
    host::Machine machine;
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    HANDLE key = nullptr;
    // The test opens this key itself and leaves it open through the unload.
    ASSERT_EQ(OpenKeyPath("\\Registry\\Machine\\Software", KEY_READ, &key), STATUS_SUCCESS);
    host::UnloadReport report;
    {
        // Exactly one verifier failure is expected, and only inside this block around the unload.
        testsupport::ExpectVerifierFailures expect(1);
        report = machine.Unload();
    }
    EXPECT_FALSE(report.Clean());
    EXPECT_EQ(report.openRegistryHandles, 1u);
    // The key is closed here so the handle does not outlive the test.
    ZwClose(key);
}

TEST_F(DriverEntryTest, TheMachineBootsAndUnloadsOnTheRealClockToo) {
    // As the command line runs it; nothing here waits for time to pass.
    host::MachineOptions options;
    // The real clock replaces the fixture's virtual one, which the next check confirms.
    options.clock = host::Clock::Real;
    host::Machine machine(options);
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    EXPECT_FALSE(sim::IsVirtualClock());
    EXPECT_NE(FindCable(g_driver.adapter, 0), nullptr);
    ExpectCleanUnload(machine);
}

TEST_F(DriverEntryTest, SettingsStoredDuringARunAreInTheRegistryFileAtTheNext) {
    // A machine booted from a file and saving it at unload: a cable count the driver stores
    // during the run makes the next machine booted from that file come up with that many.
    const std::string file = testing::TempDir() + "trellane_machine_registry.txt";
    std::string error;
    // An empty registry is saved to the file first, so the first machine boots with no count
    // stored and makes one cable.
    sim::ResetRegistry();
    ASSERT_TRUE(sim::SaveRegistry(file, &error)) << error;
    host::MachineOptions options;
    options.registryFile = file;
    // The registry is written back to the file at unload, which is how the count reaches the
    // second machine.
    options.saveRegistryAtUnload = true;
    {
        host::Machine first(options);
        ASSERT_EQ(first.Boot(), STATUS_SUCCESS);
        EXPECT_EQ(g_driver.params.numCables, 1u);
        // SaveCableCount stores 2 during the run; the count in use stays at one until the next
        // boot reads it.
        ASSERT_EQ(SaveCableCount(&g_driver.params, 2), STATUS_SUCCESS);
        ExpectCleanUnload(first);
    }
    // The registry is cleared, so the second machine can only get 2 from the file.
    sim::ResetRegistry();
    host::Machine second(options);
    ASSERT_EQ(second.Boot(), STATUS_SUCCESS);
    EXPECT_EQ(g_driver.params.numCables, 2u);
    ExpectCleanUnload(second);
    // The temporary file is removed so a later run starts from a fresh file.
    std::remove(file.c_str());
}

TEST_F(DriverEntryTest, ARemovalRefusedUnderAnOpenFilterFailsTheUnloadLoudly) {
    // The library refuses to remove a device with a filter open; the machine then does not
    // unload the driver under it and says so.
    host::Machine machine;
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    host::AudioClient client(machine.Top(), machine.Pdo());
    std::unique_ptr<host::AudioFilter> filter;
    // An open topology filter is what keeps the device in place and causes the library to refuse
    // the removal.
    ASSERT_EQ(client.OpenFilter(u"topo1", &filter), STATUS_SUCCESS);
    host::UnloadReport report;
    {
        testsupport::ExpectVerifierFailures expect(1);
        report = machine.Unload();
    }
    EXPECT_FALSE(report.Clean());
    // The refused removal shows up as a negative status in the report.
    EXPECT_LT(report.removeStatus, 0) << report.Describe();
    EXPECT_TRUE(report.devicesLeft);
    // The adapter is still there, showing the driver stayed loaded under its device.
    EXPECT_EQ(g_driver.adapter == nullptr, false) << "the driver was not unloaded under its device";

    // Once the filter is closed the removal goes through.
    filter.reset();
    // Once the filter is closed, unloading the same machine again must succeed cleanly.
    ExpectCleanUnload(machine);
}

// The adapter device through the simulated machine: cables and their subdevices, connections,
// a start that fails part way, cable parameters loaded from prepared registries, the restart of
// one topology filter's interface, the fallback bus interface and its DMA adapter, power, a
// stop followed by a new start, and cable lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/parameters.h"
#include "control/control_protocol.h"
#include "driver/adapter.h"
#include "driver/bus_interface.h"
#include "driver/cable.h"
#include "driver/cable_lookup.h"
#include "driver/cable_params_apply.h"
#include "driver/device_state.h"
#include "host/audio_client.h"
#include "host/machine.h"
#include "platform/dma_transfer.h"
#include "platform/sim.h"
#include "platform/sim_adapter.h"
#include "platform/sim_io.h"
#include "platform/sim_port.h"
#include "platform/sim_registry.h"
#include "support/pool.h"
#include "tests/support/harness.h"
#include "tests/support/virtual_clock_test.h"
#include "tests/support/wave_rig.h"
#include "topology/topology_miniport.h"
#include "wave/wave_miniport.h"

namespace {

// The key the tests store driver parameters under; per-cable values go in subkeys named "Cable N",
// N the one-based cable number, as the cases below use them.
const std::string kParameters = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Trellane\\Parameters";
// The second key the parameter cases prepare; they expect a value taken from either key to end up
// written here as well.
const std::string kProduct = "\\Registry\\Machine\\Software\\Morvell\\Trellane\\4";

// Copies each UTF-16 unit into one char, which is faithful only for the ASCII names and links
// these tests compare.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Works on the narrowed text; a text shorter than the tail answers false before any compare is
// tried.
bool EndsWith(const std::u16string& text, const std::string& tail) {
    std::string t = Narrow(text);
    return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
}

host::MachineOptions WithCables(ULONG count) {
    host::MachineOptions options;
    // The count is captured by value because the hook runs after WithCables has returned.
    options.prepareRegistry = [count] { sim::RegistrySetDword(kParameters, "Number of cables", count); };
    return options;
}

// Each test holds at most one machine at a time in machine_; TearDown unloads whatever is left
// there and expects the unload report to be clean.
class AdapterDeviceTest : public testsupport::VirtualClockTest {
protected:
    void TearDown() override {
        // Tests that already unloaded and reset their machine skip this.
        if (machine_) {
            host::UnloadReport report = machine_->Unload();
            EXPECT_TRUE(report.Clean()) << report.Describe();
            machine_.reset();
        }
        VirtualClockTest::TearDown();
    }
    // Replaces any machine still held in machine_, so the looping tests unload and reset each
    // machine themselves before booting the next.
    host::Machine& Boot(host::MachineOptions options = host::MachineOptions(), NTSTATUS expected = STATUS_SUCCESS) {
        machine_ = std::make_unique<host::Machine>(std::move(options));
        EXPECT_EQ(machine_->Boot(), expected);
        return *machine_;
    }
    PDEVICE_OBJECT Fdo() { return sim::AdapterDeviceOf(machine_->Pdo()); }
    // Names in the order the simulated library recorded the registrations; tests compare the whole
    // list, order included.
    std::vector<std::string> SubdeviceNames() {
        std::vector<std::string> names;
        for (const sim::RegisteredSubdevice& s : sim::Subdevices(Fdo())) names.push_back(Narrow(s.name));
        return names;
    }
    // Reference strings of the enabled KSCATEGORY_AUDIO interfaces of the device.
    std::vector<std::string> EnabledAudioInterfaces() {
        std::vector<std::string> names;
        for (const sim::DeviceInterface& i : sim::DeviceInterfaces())
            if (i.enabled && i.physicalDevice == machine_->Pdo() && IsEqualGUIDAligned(i.classGuid, KSCATEGORY_AUDIO))
                names.push_back(Narrow(i.referenceString));
        return names;
    }
    // Stops at the first control interface found on this device; false both when that one is
    // disabled and when none was registered.
    bool ControlInterfaceEnabled() {
        for (const sim::DeviceInterface& i : sim::DeviceInterfaces())
            if (IsEqualGUIDAligned(i.classGuid, ControlDeviceInterface) && i.physicalDevice == machine_->Pdo())
                return i.enabled;
        return false;
    }
    std::unique_ptr<host::Machine> machine_;
};

// Per cable, the topology subdevice comes before the wave one, and names are numbered from 1.
const std::vector<std::string> kThreeCableSubdevices = {"topo1", "wave1", "topo2", "wave2", "topo3", "wave3"};

}  // namespace

// ---- Cables, subdevices and connections ---------------------------------------------------

TEST_F(AdapterDeviceTest, ThreeCablesRegisterTopologyThenWaveForEachCableInIndexOrder) {
    Boot(WithCables(3));
    EXPECT_EQ(SubdeviceNames(), kThreeCableSubdevices);
    EXPECT_EQ(sim::AdapterMaxObjects(Fdo()), 6u) << "room for two subdevices a cable";
    for (ULONG index = 0; index < 3; ++index) {
        // Each cable is expected to carry its index, point back to the adapter and be the cable of
        // both of its miniports.
        Cable* cable = FindCable(g_driver.adapter, index);
        ASSERT_NE(cable, nullptr);
        EXPECT_EQ(cable->index, index);
        EXPECT_EQ(cable->adapter, g_driver.adapter);
        EXPECT_EQ(cable->wave->cable, cable);
        EXPECT_EQ(cable->topology->cable, cable);
    }
    EXPECT_TRUE(ControlInterfaceEnabled());
    // The adapter's own IUnknown is what the library holds for power management.
    EXPECT_EQ(sim::AdapterPowerUnknown(Fdo()), g_driver.adapter->AsUnknown());
}

TEST_F(AdapterDeviceTest, EachCableWiresItsFiltersWithThreePhysicalConnections) {
    Boot(WithCables(3));
    std::vector<sim::PhysicalConnection> connections = sim::PhysicalConnections(Fdo());
    // Three connections per cable, listed cable by cable, so cable n's start at entry (n - 1) * 3;
    // for cable 2, entries 3 to 5.
    ASSERT_EQ(connections.size(), 9u);
    for (ULONG n = 1; n <= 3; ++n) {
        SCOPED_TRACE("cable " + std::to_string(n));
        // One digit after "topo", which is right only for cable numbers below 10.
        const std::u16string topo = u"topo" + std::u16string(1, (char16_t)(u'0' + n));
        const std::u16string wave = u"wave" + std::u16string(1, (char16_t)(u'0' + n));
        const sim::PhysicalConnection* c = &connections[(n - 1) * 3];
        // topology capture bridge (0) -> wave capture bridge (1)
        EXPECT_EQ(c[0].fromName, topo);
        EXPECT_EQ(c[0].fromPin, 0u);
        EXPECT_EQ(c[0].toName, wave);
        EXPECT_EQ(c[0].toPin, 1u);
        // wave render bridge (3) -> topology render bridge (2)
        EXPECT_EQ(c[1].fromName, wave);
        EXPECT_EQ(c[1].fromPin, 3u);
        EXPECT_EQ(c[1].toName, topo);
        EXPECT_EQ(c[1].toPin, 2u);
        // the topology filter's own loop: 0 -> 2
        EXPECT_EQ(c[2].fromName, topo);
        EXPECT_EQ(c[2].fromPin, 0u);
        EXPECT_EQ(c[2].toName, topo);
        EXPECT_EQ(c[2].toPin, 2u);
    }
}

TEST_F(AdapterDeviceTest, AFailureStartingTheThirdCableDestroysAllThree) {
    // The third cable's topology filter cannot build its description, so its port's Init fails.
    host::MachineOptions options;
    options.prepareRegistry = [] {
        sim::RegistrySetDword(kParameters, "Number of cables", 3);
        // Armed inside the registry hook, so the fault is in place before the driver's start runs.
        sim::FailNthOfKind("TopologyNodes", 3);
    };
    // Boot reports the start's failure status; faults are reset at once so that the checks and the
    // teardown allocate normally.
    host::Machine& machine = Boot(options, STATUS_INSUFFICIENT_RESOURCES);
    sim::ResetFaults();

    ASSERT_NE(g_driver.adapter, nullptr) << "the module keeps the adapter of the failed start";
    EXPECT_EQ(FindCable(g_driver.adapter, 0), nullptr);
    EXPECT_EQ(FindCable(g_driver.adapter, 1), nullptr);
    EXPECT_EQ(FindCable(g_driver.adapter, 2), nullptr);
    EXPECT_FALSE(ControlInterfaceEnabled());

    // Requests to whatever the library still has registered are answered with errors.
    std::vector<sim::RegisteredSubdevice> left = sim::Subdevices(Fdo());
    // The first two cables' subdevices stay registered with the library although no cable is left
    // behind them.
    EXPECT_EQ(SubdeviceNames(), (std::vector<std::string>{"topo1", "wave1", "topo2", "wave2"}));
    for (const sim::RegisteredSubdevice& s : left) {
        SCOPED_TRACE(Narrow(s.name));
        // Through the device, as a client would reach it.
        host::AudioClient client(machine.Top(), machine.Pdo());
        std::unique_ptr<host::AudioFilter> handle;
        // Opening through the device may fail; when it succeeds, every request through the filter
        // must fail.
        NTSTATUS opened = client.OpenFilter(s.name, &handle);
        if (NT_SUCCESS(opened)) {
            LONG level = 0;
            // Node ids 0 to 7 are tried without asking the filter how many nodes it has.
            for (ULONG node = 0; node < 8; ++node) EXPECT_LT(handle->GetVolume(node, 0, &level), 0) << "node " << node;
            std::unique_ptr<host::AudioPin> pin;
            // Even a render pin in the start-up format is refused.
            EXPECT_LT(handle->CreatePin(kWavePinRender, host::WaveFormat(192000, 16, 2), &pin), 0);
            handle.reset();
        }
        // And straight to the port.
        sim::Filter* filter = nullptr;
        // The port itself must still open, so the requests below reach a filter even when the
        // device path refuses.
        ASSERT_EQ(sim::OpenFilter(s.port, &filter), STATUS_SUCCESS);
        ULONG nodes = filter->Core().Description().NodeCount;
        for (ULONG node = 0; node < nodes; ++node) {
            // Zero-initialised, so the request asks for channel 0 of each node.
            KSNODEPROPERTY_AUDIO_CHANNEL request = {};
            request.NodeProperty.Property.Set = KSPROPSETID_Audio;
            request.NodeProperty.Property.Id = KSPROPERTY_AUDIO_VOLUMELEVEL;
            request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
            request.NodeProperty.NodeId = node;
            LONG level = 0;
            sim::PropertyReply reply = filter->Property(&request, sizeof request, &level, sizeof level);
            EXPECT_FALSE(NT_SUCCESS(reply.status)) << "node " << node;
        }
        filter->Close();
    }
}

TEST_F(AdapterDeviceTest, AStartThatCannotMakeItsAdapterLeavesRequestsToTheLibrary) {
    host::Machine& machine = Boot(WithCables(2));
    ASSERT_EQ(machine.Stop(), STATUS_SUCCESS);
    sim::FailTag(kPoolTag, true);  // the adapter is the start's first block
    EXPECT_EQ(machine.Start(), STATUS_INSUFFICIENT_RESOURCES);
    sim::ResetFaults();
    EXPECT_EQ(g_driver.adapter, nullptr) << "the earlier adapter went before the new one was tried";

    PFILE_OBJECT file = nullptr;
    // With no adapter, opening a file on the device must fail and leave the file pointer null.
    EXPECT_LT(sim::OpenFile(machine.Top(), u"\\6f57f259-e2db-62b9-3dcf-b8ae51d2bdd8", GENERIC_READ, &file), 0);
    EXPECT_EQ(file, nullptr);

    // The next start builds everything again.
    ASSERT_EQ(machine.Start(), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (std::vector<std::string>{"topo1", "wave1", "topo2", "wave2"}));
    EXPECT_TRUE(ControlInterfaceEnabled());
}

TEST_F(AdapterDeviceTest, EveryWaveStreamOfEveryCableCountsInTheAdaptersOpenStreamCount) {
    Boot(WithCables(2));
    std::vector<sim::RegisteredSubdevice> subdevices = sim::Subdevices(Fdo());
    ASSERT_EQ(subdevices.size(), 4u);
    // With no limits stored, a cable starts with the start-up limits: 192 kHz, 16 bits, 2 channels.
    std::vector<UCHAR> format = testsupport::DataFormat(192000, 16, 2, true);
    std::vector<sim::Filter*> filters;
    std::vector<sim::Pin*> pins;
    // Entries 1 and 3 are the two wave subdevices, from the topology-then-wave registration order.
    for (size_t wave : {1u, 3u}) {
        sim::Filter* filter = nullptr;
        ASSERT_EQ(sim::OpenFilter(subdevices[wave].port, &filter), STATUS_SUCCESS);
        filters.push_back(filter);
        sim::Pin* pin = nullptr;
        ASSERT_EQ(filter->CreatePin(kWavePinRender, format.data(), (ULONG)format.size(), &pin), STATUS_SUCCESS);
        pins.push_back(pin);
        // The count rises by one per pin across both cables, so it is kept by the adapter, not by
        // a cable.
        EXPECT_EQ(g_driver.adapter->openStreamCount, (LONG)pins.size());
    }
    // Pins are closed before their filters, and the count is back at 0 once they are.
    for (sim::Pin* pin : pins) pin->Close();
    EXPECT_EQ(g_driver.adapter->openStreamCount, 0);
    for (sim::Filter* filter : filters) filter->Close();
}

// ---- Stop and start again ------------------------------------------------------------------

TEST_F(AdapterDeviceTest, ARestartReplacesTheCablesWithoutLeakOrStaleSubdevice) {
    host::Machine& machine = Boot(WithCables(3));
    // Live pool blocks after the first start; the restart must end at this same number.
    const ULONG liveBefore = sim::PoolLiveBlocks();
    Adapter* first = g_driver.adapter;
    first->NonDelegatingAddRef();  // kept alive here only to tell it apart from the next one
    ASSERT_EQ(machine.Restart(), STATUS_SUCCESS);
    EXPECT_NE(g_driver.adapter, first);
    EXPECT_EQ(first->ReferenceCount(), 1) << "nobody but this test holds the earlier adapter";
    // The earlier adapter's cable list is empty after the restart.
    EXPECT_EQ(first->cables.Items().count, 0u);
    // Drops the test's reference, the only one left per the check above, so the earlier adapter is
    // destroyed here.
    first->NonDelegatingRelease();

    EXPECT_EQ(SubdeviceNames(), kThreeCableSubdevices) << "the earlier start's subdevices are gone";
    EXPECT_EQ(EnabledAudioInterfaces(), kThreeCableSubdevices);
    EXPECT_TRUE(ControlInterfaceEnabled());
    for (ULONG index = 0; index < 3; ++index) ASSERT_NE(FindCable(g_driver.adapter, index), nullptr);
    // Checked after that release, since the earlier adapter was still a live block while the test
    // held it.
    EXPECT_EQ(sim::PoolLiveBlocks(), liveBefore) << "what the first start made went with it";
}

// ---- Cable lookup ----------------------------------------------------------------------------

TEST_F(AdapterDeviceTest, FindCableFindsEachIndexAndNothingPastTheLast) {
    Boot(WithCables(3));
    struct Case {
        ULONG index;
        bool found;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Cable* cable = FindCable(g_driver.adapter, c.index);
        EXPECT_EQ(cable != nullptr, c.found);
        if (cable != nullptr) {
            EXPECT_EQ(cable->index, c.index);
        }
    }
}

// ---- Parameters from the registry ---------------------------------------------------------

TEST_F(AdapterDeviceTest, CableParametersComeFromThePreparedRegistryWithTheirWriteBack) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        ULONG cableIndex;
        std::function<void(const CableParams&)> check;
    } cases[] = {
        {"values in both keys: the product key's counts, and both keys get it",
         [] {
             // Cable index 1 is the second cable, so its values sit under "Cable 2".
             sim::RegistrySetDword(kProduct + "\\Cable 2", "Maximum instances", 30);
             sim::RegistrySetDword(kParameters + "\\Cable 2", "Maximum instances", 40);
         },
         1,
         [](const CableParams& p) {
             // The product key's 30 wins over the Parameters key's 40, and both keys end at 30.
             EXPECT_EQ(p.maxInstances, 30u);
             EXPECT_EQ(sim::RegistryGetDword(kProduct + "\\Cable 2", "Maximum instances"), 30u);
             EXPECT_EQ(sim::RegistryGetDword(kParameters + "\\Cable 2", "Maximum instances"), 30u);
         }},
        {"only in the Parameters key: taken and written to the product key too",
         [] { sim::RegistrySetDword(kParameters + "\\Cable 1", "Milliseconds per interrupt", 5); }, 0,
         [](const CableParams& p) {
             // A value found only in the Parameters key is taken and copied into the product key.
             EXPECT_EQ(p.msPerInterrupt, 5u);
             EXPECT_EQ(sim::RegistryGetDword(kProduct + "\\Cable 1", "Milliseconds per interrupt"), 5u);
             EXPECT_EQ(sim::RegistryGetDword(kParameters + "\\Cable 1", "Milliseconds per interrupt"), 5u);
         }},
        {"out of range: ignored and nothing written",
         [] { sim::RegistrySetDword(kParameters + "\\Cable 3", "Milliseconds per interrupt", 21); }, 2,
         [](const CableParams& p) {
             // 21 is refused, so the cable keeps 7, the value expected when none is taken; the
             // product key gets nothing and the Parameters key keeps 21.
             EXPECT_EQ(p.msPerInterrupt, 7u);
             EXPECT_FALSE(sim::RegistryGetDword(kProduct + "\\Cable 3", "Milliseconds per interrupt").has_value());
             EXPECT_EQ(sim::RegistryGetDword(kParameters + "\\Cable 3", "Milliseconds per interrupt"), 21u);
         }},
        {"wrong type in the product key: absent there, the Parameters key's value counts",
         [] {
             // A string under the product key counts as absent there, so the Parameters key's
             // DWORD 1 is taken and written over it as a DWORD.
             sim::RegistrySetString(kProduct + "\\Cable 1", "Volume control", "1");
             sim::RegistrySetDword(kParameters + "\\Cable 1", "Volume control", 1);
         },
         0,
         [](const CableParams& p) {
             EXPECT_EQ(p.volumeControl, 1u);
             EXPECT_EQ(sim::RegistryGetDword(kProduct + "\\Cable 1", "Volume control"), 1u);
         }},
        {"wrong type everywhere: the default stays",
         [] { sim::RegistrySetString(kParameters + "\\Cable 2", "Clock correction", "70000"); }, 1,
         [](const CableParams& p) { EXPECT_EQ(p.clockCorrection, 0x10000u); }},
        {"connected lines outside the types: the lowest type in force, the registry keeps the value",
         [] {
             sim::RegistrySetDword(kParameters + "\\Cable 2", "Source line types mask", 0x1);
             sim::RegistrySetDword(kParameters + "\\Cable 2", "Connected source lines mask", 0x2);
         },
         1,
         [](const CableParams& p) {
             EXPECT_EQ(p.sourceLineTypesMask, 0x1u);
             EXPECT_EQ(p.connectedSourceLinesMask, 0x1u);
             EXPECT_EQ(sim::RegistryGetDword(kParameters + "\\Cable 2", "Connected source lines mask"), 0x2u);
         }},
        {"a cable's values stay with that cable",
         [] { sim::RegistrySetDword(kParameters + "\\Cable 3", "Maximum instances", 3); }, 1,
         [](const CableParams& p) { EXPECT_EQ(p.maxInstances, 20u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::MachineOptions options = WithCables(3);
        // Replaces the hook from WithCables so the case's own values follow the count; c refers
        // into cases, which outlives every machine the loop makes.
        options.prepareRegistry = [&c] {
            sim::RegistrySetDword(kParameters, "Number of cables", 3);
            c.prepare();
        };
        Boot(options);
        Cable* cable = FindCable(g_driver.adapter, c.cableIndex);
        ASSERT_NE(cable, nullptr);
        c.check(CableParamsOf(cable));
        // Each case unloads and resets its machine itself, so the next Boot starts a fresh one and
        // TearDown finds nothing left.
        host::UnloadReport report = machine_->Unload();
        EXPECT_TRUE(report.Clean()) << report.Describe();
        machine_.reset();
    }
}

TEST_F(AdapterDeviceTest, ACableCountTheDriverCannotUseGivesOneCable) {
    struct Case {
        const char* label;
        std::function<void()> prepare;
        ULONG cables;
    } cases[] = {
        {"0", [] { sim::RegistrySetDword(kParameters, "Number of cables", 0); }, 1},
        {"257", [] { sim::RegistrySetDword(kParameters, "Number of cables", 257); }, 1},
        {"a string", [] { sim::RegistrySetString(kParameters, "Number of cables", "3"); }, 1},
        {"2 in the product key only", [] { sim::RegistrySetDword(kProduct, "Number of cables", 2); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host::MachineOptions options;
        options.prepareRegistry = c.prepare;
        Boot(options);
        EXPECT_EQ(g_driver.params.numCables, c.cables);
        // Two subdevices per cable.
        EXPECT_EQ(SubdeviceNames().size(), 2 * c.cables);
        host::UnloadReport report = machine_->Unload();
        EXPECT_TRUE(report.Clean()) << report.Describe();
        machine_.reset();
    }
}

// ---- Restarting one topology filter's interface --------------------------------------------

TEST_F(AdapterDeviceTest, AConnectedLinesChangeOnCableTwoRestartsOnlyTheTopo2Interface) {
    Boot(WithCables(3));
    Cable* cable = FindCable(g_driver.adapter, 1);
    ASSERT_NE(cable, nullptr);
    // Only the changes recorded after this point belong to the restart.
    const size_t before = sim::InterfaceStateChanges().size();

    // As the control channel calls it, less the channel's own mutex: that one only keeps control
    // requests apart, and none is in flight here.
    cable->mutex.Acquire();
    // 0x4 becomes the connected lines mask; RestartTopologyInterface is what puts the change into
    // force at once.
    NTSTATUS status = ChangeConnectedSourceLines(cable, &g_driver.params, 0x4, RestartTopologyInterface);
    cable->mutex.Release();

    EXPECT_EQ(status, STATUS_SUCCESS);
    std::vector<sim::InterfaceStateChange> changes = sim::InterfaceStateChanges();
    // Exactly two changes: the topo2 link disabled, then the same link enabled again; no other
    // cable's interface is touched.
    ASSERT_EQ(changes.size(), before + 2);
    EXPECT_TRUE(EndsWith(changes[before].link, "\\topo2"));
    EXPECT_FALSE(changes[before].enabled);
    EXPECT_EQ(changes[before + 1].link, changes[before].link);
    EXPECT_TRUE(changes[before + 1].enabled);
    EXPECT_EQ(g_driver.params.restartRequired, 0) << "the change is in force at once";
    EXPECT_EQ(CableParamsOf(cable).connectedSourceLinesMask, 0x4u);
    // Cable index 1 writes under "Cable 2".
    EXPECT_EQ(sim::RegistryGetDword(kParameters + "\\Cable 2", "Connected source lines mask"), 0x4u);
}

TEST_F(AdapterDeviceTest, TheRestartMatchesTheWholeLastComponentOfTheLink) {
    // topo1 must not take topo10 or topo11 for its own.
    Boot(WithCables(11));
    const size_t before = sim::InterfaceStateChanges().size();
    EXPECT_EQ(RestartTopologyInterface(FindCable(g_driver.adapter, 0)), STATUS_SUCCESS);
    std::vector<sim::InterfaceStateChange> changes = sim::InterfaceStateChanges();
    ASSERT_EQ(changes.size(), before + 2);
    // The leading backslash makes EndsWith check the whole last component: a link ending "\topo10"
    // does not end with "\topo1".
    EXPECT_TRUE(EndsWith(changes[before].link, "\\topo1"));
    EXPECT_TRUE(EndsWith(changes[before + 1].link, "\\topo1"));
}

TEST_F(AdapterDeviceTest, WithNoMatchingInterfaceTheRestartFailsAndTheChangeWaitsForARestart) {
    Boot(WithCables(3));
    Cable* cable = FindCable(g_driver.adapter, 1);
    ASSERT_NE(cable, nullptr);
    // The system has switched the interface off: nobody can reopen the filter through it.
    std::u16string link;
    // The link of the audio interface whose reference string is topo2.
    for (const sim::DeviceInterface& i : sim::DeviceInterfaces())
        if (IsEqualGUIDAligned(i.classGuid, KSCATEGORY_AUDIO) && i.referenceString == u"topo2") link = i.link;
    ASSERT_FALSE(link.empty());
    UNICODE_STRING name;
    // A counted string over the test's own buffer, no terminator counted; Length is in bytes, so a
    // 40-character link gives 80.
    name.Buffer = reinterpret_cast<PWSTR>(link.data());
    name.Length = name.MaximumLength = (USHORT)(link.size() * sizeof(WCHAR));
    // Disabled from outside the driver, and before the count of changes is taken.
    ASSERT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_SUCCESS);
    const size_t before = sim::InterfaceStateChanges().size();

    // A negative NTSTATUS: the restart fails.
    EXPECT_LT(RestartTopologyInterface(cable), 0);
    EXPECT_EQ(sim::InterfaceStateChanges().size(), before) << "nothing changed";

    cable->mutex.Acquire();
    // The change itself still succeeds; with the restart failed it leaves restartRequired at 1 and
    // no interface changes.
    EXPECT_EQ(ChangeConnectedSourceLines(cable, &g_driver.params, 0x1, RestartTopologyInterface), STATUS_SUCCESS);
    cable->mutex.Release();
    EXPECT_EQ(g_driver.params.restartRequired, 1);
    EXPECT_EQ(sim::InterfaceStateChanges().size(), before);
}

// ---- The fallback bus interface ------------------------------------------------------------

namespace {

// Marker bytes around and inside the caller's buffer show whether anything was written.
struct MarkedInterface {
    BUS_INTERFACE_STANDARD bus;
    UCHAR after[16];
    // The interface and the 16 bytes after it are all filled with 0xAB, so any write shows up as a
    // changed byte.
    MarkedInterface() { std::memset(this, 0xAB, sizeof *this); }
    bool Untouched() const {
        const UCHAR* p = reinterpret_cast<const UCHAR*>(this);
        for (size_t i = 0; i < sizeof *this; ++i)
            if (p[i] != 0xAB) return false;
        return true;
    }
};

// The defaults ask for exactly one BUS_INTERFACE_STANDARD of version 1; the cases below shrink the
// size or the version.
NTSTATUS QueryBus(PDEVICE_OBJECT top, MarkedInterface* m, USHORT size = sizeof(BUS_INTERFACE_STANDARD),
                  USHORT version = 1, IO_STATUS_BLOCK* io = nullptr) {
    return sim::SendQueryInterface(top, GUID_BUS_INTERFACE_STANDARD, size, version,
                                   reinterpret_cast<PINTERFACE>(&m->bus), io);
}

// Counts only the query-interface requests that reached the physical device object, so a test can
// tell whether a query went down to the bus.
ULONG BusQueriesSeen(PDEVICE_OBJECT pdo) {
    ULONG n = 0;
    for (const sim::BusRequest& r : sim::BusRequests(pdo))
        if (r.major == IRP_MJ_PNP && r.minor == IRP_MN_QUERY_INTERFACE) ++n;
    return n;
}

}  // namespace

TEST_F(AdapterDeviceTest, WithNoBusBelowTheDriverAnswersTheBusInterfaceItself) {
    // Default options, unlike the test below that sets busAnswersInterface.
    host::Machine& machine = Boot();
    // The wave port got its DMA channel through the driver's own interface at start.
    EXPECT_NE(FindCable(g_driver.adapter, 0)->wave->dmaChannel, nullptr);
    EXPECT_EQ(sim::DmaAdapterRequests(machine.Pdo()).size(), 0u) << "the bus was never the one asked";
    // Blocks live before the query; answering it adds one, the interface's context.
    const ULONG live = sim::PoolLiveBlocks();
    MarkedInterface m;
    IO_STATUS_BLOCK io = {};
    sim::ClearCompletions();
    ASSERT_EQ(QueryBus(machine.Top(), &m, sizeof(BUS_INTERFACE_STANDARD), 1, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    // Information stays 0.
    EXPECT_EQ(io.Information, 0u);
    ASSERT_FALSE(sim::Completions().empty());
    EXPECT_EQ(sim::Completions().back().boost, IO_NO_INCREMENT);

    BUS_INTERFACE_STANDARD& bus = m.bus;
    EXPECT_EQ(bus.Size, sizeof(BUS_INTERFACE_STANDARD));
    EXPECT_EQ(bus.Version, 1);
    for (size_t i = 0; i < sizeof m.after; ++i) EXPECT_EQ(m.after[i], 0xAB) << "written past the interface";
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0x1000;
    ULONG space = 0;
    PHYSICAL_ADDRESS translated;
    // The fallback answers each bus access as failing: no address translation, and 0 bytes read or
    // written.
    EXPECT_FALSE(bus.TranslateBusAddress(bus.Context, address, 4, &space, &translated));
    UCHAR data[4] = {};
    EXPECT_EQ(bus.GetBusData(bus.Context, 0, data, 0, sizeof data), 0u);
    EXPECT_EQ(bus.SetBusData(bus.Context, 0, data, 0, sizeof data), 0u);

    // The caller holds one reference; the context goes with the last one dropped.
    EXPECT_EQ(sim::PoolLiveBlocks(), live + 1);
    // One added reference and one dereference leave the context's count where it was.
    bus.InterfaceReference(bus.Context);
    bus.InterfaceDereference(bus.Context);
    EXPECT_EQ(sim::PoolLiveBlocks(), live + 1);
    // This drops the caller's reference, the last, so the context block is freed.
    bus.InterfaceDereference(bus.Context);
    EXPECT_EQ(sim::PoolLiveBlocks(), live);
}

TEST_F(AdapterDeviceTest, AFallbackQueryTheDriverCannotServeWritesNothing) {
    host::Machine& machine = Boot();
    struct Case {
        const char* label;
        USHORT size;
        USHORT version;
        bool noPool;
        NTSTATUS expected;
    } cases[] = {
        {"Size one byte short", sizeof(BUS_INTERFACE_STANDARD) - 1, 1, false, STATUS_INVALID_PARAMETER},
        {"Size of the interface head only", sizeof(INTERFACE), 1, false, STATUS_INVALID_PARAMETER},
        {"Version 0", sizeof(BUS_INTERFACE_STANDARD), 0, false, STATUS_INVALID_PARAMETER},
        {"no pool for the context", sizeof(BUS_INTERFACE_STANDARD), 1, true, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ULONG live = sim::PoolLiveBlocks();
        MarkedInterface m;
        IO_STATUS_BLOCK io = {};
        // The fault is armed only around the query and reset before the checks.
        if (c.noPool) sim::FailTag(kPoolTag, true);
        EXPECT_EQ(QueryBus(machine.Top(), &m, c.size, c.version, &io), c.expected);
        sim::ResetFaults();
        EXPECT_EQ(io.Status, c.expected);
        // Every refusal leaves the caller's buffer and the bytes after it as they were, and the
        // pool count where it began.
        EXPECT_TRUE(m.Untouched());
        EXPECT_EQ(sim::PoolLiveBlocks(), live);
    }
}

TEST_F(AdapterDeviceTest, ABusInterfaceTheBusAnswersIsCompletedOnceWithItsAnswer) {
    host::MachineOptions options;
    options.busAnswersInterface = true;
    host::Machine& machine = Boot(options);
    // Counts taken after boot, so the checks measure only this query's effect.
    const ULONG queries = BusQueriesSeen(machine.Pdo());
    const LONG references = sim::BusInterfaceReferences(machine.Pdo());
    MarkedInterface m;
    IO_STATUS_BLOCK io = {};
    ASSERT_EQ(QueryBus(machine.Top(), &m, sizeof(BUS_INTERFACE_STANDARD), 1, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(BusQueriesSeen(machine.Pdo()), queries + 1) << "sent down once";
    EXPECT_EQ(sim::BusInterfaceReferences(machine.Pdo()), references + 1) << "one reference, the caller's";
    // Dropping the caller's reference brings the bus's count back down.
    m.bus.InterfaceDereference(m.bus.Context);
    EXPECT_EQ(sim::BusInterfaceReferences(machine.Pdo()), references);

    // A refusal from below is the caller's answer as well.
    MarkedInterface shortOne;
    // No status block here; the short size is sent down, the bus refuses it with
    // STATUS_INVALID_PARAMETER, and that status comes back as is.
    EXPECT_EQ(QueryBus(machine.Top(), &shortOne, sizeof(BUS_INTERFACE_STANDARD) - 1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BusQueriesSeen(machine.Pdo()), queries + 2);
    EXPECT_TRUE(shortOne.Untouched());
}

// An arbitrary interface id that neither the fallback nor the simulated bus is expected to answer.
TRELLANE_GUID(kOtherInterface, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);

TEST_F(AdapterDeviceTest, OtherInterfaceQueriesGoToTheLibrary) {
    host::Machine& machine = Boot();
    MarkedInterface m;
    const ULONG queries = BusQueriesSeen(machine.Pdo());
    EXPECT_EQ(sim::SendQueryInterface(machine.Top(), kOtherInterface, sizeof m.bus, 1,
                                      reinterpret_cast<PINTERFACE>(&m.bus)),
              STATUS_NOT_SUPPORTED);
    // The library passes the query down to the bus, so one more query reaches the physical device
    // object; the expected status is the one that comes back up.
    EXPECT_EQ(BusQueriesSeen(machine.Pdo()), queries + 1) << "passed down by the library";
    EXPECT_TRUE(m.Untouched());
}

TEST(FallbackMapRegisters, OneRegisterAPageTouchedPlusOneForAnUnalignedStart) {
    struct Case {
        ULONG maximumLength;
        ULONG registers;
    } cases[] = {{0, 1}, {1, 2}, {4095, 2}, {4096, 2}, {4097, 3}, {65536, 17}, {0xFFFFFFFF, 1048577}};
    for (const Case& c : cases) EXPECT_EQ(FallbackMapRegisters(c.maximumLength), c.registers) << c.maximumLength;
}

namespace {

// Filled by the two execution routines below; irp starts at a non-null value so a routine that
// never runs is told apart from one passed a null IRP.
struct ExecutionRecord {
    ULONG calls = 0;
    PDEVICE_OBJECT device = nullptr;
    PIRP irp = reinterpret_cast<PIRP>(1);
    PVOID mapRegisterBase = nullptr;
    PVOID context = nullptr;
    ULONG elements = 0;
    LONGLONG address = 0;
    ULONG length = 0;
    PSCATTER_GATHER_LIST list = nullptr;
};

// Records its arguments in the record passed as context, counts the call, and keeps the adapter
// object.
IO_ALLOCATION_ACTION RecordChannel(PDEVICE_OBJECT device, PIRP irp, PVOID base, PVOID context) {
    ExecutionRecord* r = static_cast<ExecutionRecord*>(context);
    ++r->calls;
    r->device = device;
    r->irp = irp;
    r->mapRegisterBase = base;
    r->context = context;
    return KeepObject;
}

// Reads element 0 only, so it needs a list with at least one element.
VOID RecordList(PDEVICE_OBJECT device, PIRP irp, PSCATTER_GATHER_LIST list, PVOID context) {
    ExecutionRecord* r = static_cast<ExecutionRecord*>(context);
    ++r->calls;
    r->device = device;
    r->irp = irp;
    r->list = list;
    r->elements = list->NumberOfElements;
    r->address = list->Elements[0].Address.QuadPart;
    r->length = list->Elements[0].Length;
}

}  // namespace

TEST_F(AdapterDeviceTest, GetDmaAdapterServesOnlyBusMasterScatterGatherDescriptions) {
    host::Machine& machine = Boot();
    MarkedInterface m;
    ASSERT_EQ(QueryBus(machine.Top(), &m), STATUS_SUCCESS);
    struct Case {
        const char* label;
        ULONG version;
        BOOLEAN master, scatterGather;
        bool served;
    } cases[] = {
        {"version 0", 0, TRUE, TRUE, true},
        {"version 1", 1, TRUE, TRUE, true},
        {"version 2", 2, TRUE, TRUE, false},
        {"not scatter/gather", 1, TRUE, FALSE, false},
        {"not bus master", 1, FALSE, TRUE, false},
        {"neither", 0, FALSE, FALSE, false},
    };
    // Versions 0 and 1 are served; version 2, or any description that is not both bus master and
    // scatter/gather, gets null.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ULONG live = sim::PoolLiveBlocks();
        DEVICE_DESCRIPTION d = {};
        d.Version = c.version;
        d.Master = c.master;
        d.ScatterGather = c.scatterGather;
        d.MaximumLength = 8192;
        // 0xDEAD marks the count so an untouched value can be seen.
        ULONG registers = 0xDEAD;
        PDMA_ADAPTER adapter = m.bus.GetDmaAdapter(m.bus.Context, &d, &registers);
        EXPECT_EQ(adapter != nullptr, c.served);
        if (adapter == nullptr) {
            EXPECT_EQ(registers, 0xDEADu) << "not written when nothing is served";
            continue;
        }
        EXPECT_EQ(registers, 3u) << "8192 bytes: two pages and one for an unaligned start";
        EXPECT_EQ(adapter->Version, 1);
        EXPECT_EQ(adapter->Size, sizeof(DMA_ADAPTER));
        EXPECT_EQ(adapter->DmaOperations->Size, sizeof(DMA_OPERATIONS));
        EXPECT_EQ(sim::PoolLiveBlocks(), live + 1);
        adapter->DmaOperations->PutDmaAdapter(adapter);
        EXPECT_EQ(sim::PoolLiveBlocks(), live) << "PutDmaAdapter frees it";
    }
    // The bus interface reference from QueryBus goes last, after every adapter is put back.
    m.bus.InterfaceDereference(m.bus.Context);
}

TEST_F(AdapterDeviceTest, TheFallbackDmaOperationsSucceedWithoutTouchingMemory) {
    host::Machine& machine = Boot();
    MarkedInterface m;
    ASSERT_EQ(QueryBus(machine.Top(), &m), STATUS_SUCCESS);
    DEVICE_DESCRIPTION d = {};
    d.Version = 1;
    d.Master = d.ScatterGather = TRUE;
    ULONG registers = 0;
    PDMA_ADAPTER adapter = m.bus.GetDmaAdapter(m.bus.Context, &d, &registers);
    ASSERT_NE(adapter, nullptr);
    PDMA_ADAPTER second = m.bus.GetDmaAdapter(m.bus.Context, &d, &registers);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->DmaOperations, adapter->DmaOperations) << "one table for every adapter";
    // The second adapter goes back at once; only the first is used below.
    second->DmaOperations->PutDmaAdapter(second);
    DMA_OPERATIONS& ops = *adapter->DmaOperations;
    PDEVICE_OBJECT device = machine.Top();

    PHYSICAL_ADDRESS logical;
    logical.QuadPart = 0x1234;
    // The common buffer is refused: null, with the logical address set to 0 over the 0x1234 placed
    // there.
    EXPECT_EQ(ops.AllocateCommonBuffer(adapter, 4096, &logical, FALSE), nullptr);
    EXPECT_EQ(logical.QuadPart, 0);
    ops.FreeCommonBuffer(adapter, 4096, logical, nullptr, FALSE);
    EXPECT_EQ(ops.GetDmaAlignment(adapter), 4u);
    EXPECT_EQ(ops.ReadDmaCounter(adapter), 0u);

    ExecutionRecord channel;
    // The table's members are cast to the kernel's function types before they are called.
    EXPECT_EQ(reinterpret_cast<PALLOCATE_ADAPTER_CHANNEL>(ops.AllocateAdapterChannel)(adapter, device, 1,
                                                                                      RecordChannel, &channel),
              STATUS_SUCCESS);
    EXPECT_EQ(channel.calls, 1u) << "the execution routine runs at once";
    EXPECT_EQ(channel.device, device);
    EXPECT_EQ(channel.irp, device->CurrentIrp);
    // The routine gets 1 as its map register base, along with the device and the device's current
    // IRP.
    EXPECT_EQ(channel.mapRegisterBase, reinterpret_cast<PVOID>(1));
    EXPECT_EQ(channel.context, &channel);
    EXPECT_TRUE(reinterpret_cast<PFLUSH_ADAPTER_BUFFERS>(ops.FlushAdapterBuffers)(adapter, nullptr, nullptr, nullptr,
                                                                                  0, TRUE));
    reinterpret_cast<PFREE_ADAPTER_CHANNEL>(ops.FreeAdapterChannel)(adapter);
    reinterpret_cast<PFREE_MAP_REGISTERS>(ops.FreeMapRegisters)(adapter, nullptr, 1);
    ULONG length = 64;
    // MapTransfer returns logical address 1 for the 64-byte request.
    EXPECT_EQ(reinterpret_cast<PMAP_TRANSFER>(ops.MapTransfer)(adapter, nullptr, nullptr, nullptr, &length, TRUE)
                  .QuadPart,
              1);

    const ULONG live = sim::PoolLiveBlocks();
    ExecutionRecord list;
    auto getList = reinterpret_cast<PGET_SCATTER_GATHER_LIST>(ops.GetScatterGatherList);
    // The routine runs before GetScatterGatherList returns, with one element of address 1 and
    // length 1, whatever the 256 bytes asked for.
    EXPECT_EQ(getList(adapter, device, nullptr, nullptr, 256, RecordList, &list, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(list.calls, 1u);
    EXPECT_EQ(list.device, device);
    EXPECT_EQ(list.elements, 1u);
    EXPECT_EQ(list.address, 1);
    EXPECT_EQ(list.length, 1u);
    // The list is one pool block until PutScatterGatherList.
    EXPECT_EQ(sim::PoolLiveBlocks(), live + 1);
    reinterpret_cast<PPUT_SCATTER_GATHER_LIST>(ops.PutScatterGatherList)(adapter, list.list, TRUE);
    EXPECT_EQ(sim::PoolLiveBlocks(), live) << "PutScatterGatherList frees the list";

    ExecutionRecord refused;
    sim::FailTag(kPoolTag, true);
    // With no pool, the call fails and the routine never runs.
    EXPECT_EQ(getList(adapter, device, nullptr, nullptr, 256, RecordList, &refused, TRUE),
              STATUS_INSUFFICIENT_RESOURCES);
    sim::ResetFaults();
    EXPECT_EQ(refused.calls, 0u);

    // The adapter first, then the interface reference.
    ops.PutDmaAdapter(adapter);
    m.bus.InterfaceDereference(m.bus.Context);
}

// ---- Power ---------------------------------------------------------------------------------

TEST_F(AdapterDeviceTest, DevicePowerRequestsReachTheAdapter) {
    host::Machine& machine = Boot();
    Adapter* adapter = g_driver.adapter;
    EXPECT_EQ(adapter->powerState, PowerDeviceD0);
    POWER_STATE state;
    // D3, D2, then back to D0, so the test ends in the state it began in.
    for (DEVICE_POWER_STATE s : {PowerDeviceD3, PowerDeviceD2, PowerDeviceD0}) {
        SCOPED_TRACE((int)s);
        state.DeviceState = s;
        EXPECT_EQ(sim::SendSetPower(machine.Top(), DevicePowerState, state), STATUS_SUCCESS);
        EXPECT_EQ(adapter->powerState, s);
    }
}

TEST_F(AdapterDeviceTest, PowerChangeStateStoresOnlyDeviceStatesD0ToD3) {
    Boot();
    Adapter* adapter = g_driver.adapter;
    struct Case {
        DEVICE_POWER_STATE from;
        INT to;
        DEVICE_POWER_STATE stored;
    } cases[] = {
        {PowerDeviceD0, 4, PowerDeviceD3}, {PowerDeviceD3, 1, PowerDeviceD0}, {PowerDeviceD0, 2, PowerDeviceD1},
        {PowerDeviceD0, 3, PowerDeviceD2}, {PowerDeviceD2, 0, PowerDeviceD2}, {PowerDeviceD2, 5, PowerDeviceD2},
        {PowerDeviceD1, -1, PowerDeviceD1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        adapter->powerState = c.from;
        POWER_STATE state;
        std::memcpy(&state, &c.to, sizeof state);  // as the request carries it, in range or not
        adapter->PowerChangeState(state);
        EXPECT_EQ(adapter->powerState, c.stored);
        // QueryPowerChangeState accepts every one of them, stored or not.
        EXPECT_EQ(adapter->QueryPowerChangeState(state), STATUS_SUCCESS);
    }
    EXPECT_EQ(adapter->QueryDeviceCapabilities(nullptr), STATUS_SUCCESS);
    // Restores D0, the state the adapter had after boot, before teardown.
    adapter->powerState = PowerDeviceD0;
}

TEST_F(AdapterDeviceTest, TheAdapterAnswersItsTwoInterfacesOnly) {
    Boot();
    Adapter* adapter = g_driver.adapter;
    struct Case {
        const char* label;
        const GUID* id;
        NTSTATUS status;
    } cases[] = {
        {"IUnknown", &IID_IUnknown, STATUS_SUCCESS},
        {"IAdapterPowerManagement", &IID_IAdapterPowerManagement, STATUS_SUCCESS},
        {"IPort", &IID_IPort, STATUS_INVALID_PARAMETER},
        {"IMiniport", &IID_IMiniport, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const LONG references = adapter->ReferenceCount();
        // Starts non-null so a refusal can be seen to clear it.
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(adapter->AsUnknown()->QueryInterface(*c.id, &object), c.status);
        if (c.status == STATUS_SUCCESS) {
            // Both accepted ids return the adapter's IUnknown pointer and add one reference, which
            // Release then takes back.
            EXPECT_EQ(object, static_cast<PVOID>(adapter->AsUnknown()));
            EXPECT_EQ(adapter->ReferenceCount(), references + 1);
            static_cast<PUNKNOWN>(object)->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
        // Each case ends with the count it began with.
        EXPECT_EQ(adapter->ReferenceCount(), references);
    }
}

// ---- AddDevice -------------------------------------------------------------------------------

TEST_F(AdapterDeviceTest, TheDriverServesOneDevice) {
    host::Machine& machine = Boot();
    // A second physical device object on the simulated bus.
    PDEVICE_OBJECT other = sim::CreateBusDevice();
    ASSERT_NE(other, nullptr);
    // AddDevice is called directly; with one device already served it refuses with
    // STATUS_DEVICE_ALREADY_ATTACHED and attaches nothing to the new one.
    EXPECT_EQ(machine.Driver()->DriverExtension->AddDevice(machine.Driver(), other), STATUS_DEVICE_ALREADY_ATTACHED);
    EXPECT_EQ(sim::AdapterDeviceOf(other), nullptr);
    // Removed by the test itself, since the machine did not make it.
    sim::DeleteBusDevice(other);
}

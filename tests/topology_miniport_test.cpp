// Topology miniport: the description for every source line types mask, the system-version
// differences, endpoint names and their removal, QueryInterface, the setters, allocation and
// registry failures in Init, and a miniport whose cable is gone.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim.h"
#include "platform/sim_registry.h"
#include "support/guid_text.h"
#include "tests/support/topology_fixture.h"
#include "topology/topology_miniport_table.h"

using namespace testsupport;

namespace {

const std::string kMediaCategories = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories";

// Formats the GUID into a stack buffer of kGuidTextChars through the driver's own FormatGuid. A
// null pointer becomes "(null)", so an expected null name still matches only an actual null
// pointer when both sides are compared as text.
std::string Text(const GUID* guid) {
    if (guid == nullptr) return "(null)";
    CHAR text[kGuidTextChars];
    return FormatGuid(text, guid, TRUE);
}
// Lets tests pass GUID constants such as KSNODETYPE_SUM directly instead of taking their address.
std::string Text(const GUID& guid) { return Text(&guid); }

// What each line type is, written out here rather than taken from the driver's
// table: connector category, volume and mute node names, label.
struct SourceType {
    const GUID* category;
    const GUID* volumeName;
    const GUID* muteName;
    const char* lineName;
};
// Indexed by line type. Type k + 1 belongs to bit k of a types mask: mask 1 gives type 1
// (microphone), mask 2 gives type 2 (line input), mask 4 gives type 3 (S/PDIF). S/PDIF names its
// nodes GUID_NULL rather than a null pointer.
const SourceType kSourceTypes[4] = {
    {nullptr, nullptr, nullptr, nullptr},  // type 0 is the output line, never a source
    {&KSNODETYPE_MICROPHONE, &KSAUDFNAME_MIC_VOLUME, &KSAUDFNAME_MIC_MUTE, "MicIn"},
    {&KSNODETYPE_LINE_CONNECTOR, &KSAUDFNAME_LINE_VOLUME, &KSAUDFNAME_LINE_MUTE, "LineIn"},
    {&KSNODETYPE_SPDIF_INTERFACE, &GUID_NULL, &GUID_NULL, "SpdifIn"},
};

// Counts per types mask for a source lines: lines = a + 1, pins = 3 + a, nodes = 3 + 2a,
// connections = 4 + 3a. For mask 7, a = 3 gives 4, 6, 9 and 13. sourceTypes lists the set bits in
// ascending order, so lower bits take lower source line numbers.
struct Layout {
    ULONG mask;
    std::vector<ULONG> sourceTypes;  // line types of source lines 1, 2, 3
    ULONG lines, pins, nodes, connections;
};
const Layout kLayouts[] = {
    {1, {1}, 2, 4, 5, 7},
    {2, {2}, 2, 4, 5, 7},
    {3, {1, 2}, 3, 5, 7, 10},
    {4, {3}, 2, 4, 5, 7},
    {5, {1, 3}, 3, 5, 7, 10},
    {6, {2, 3}, 3, 5, 7, 10},
    {7, {1, 2, 3}, 4, 6, 9, 13},
};

// Marks a connection end that is a filter pin rather than a node.
constexpr ULONG F = PCFILTER_NODE;

// Compares all four fields, since PCCONNECTION_DESCRIPTOR has no operator==. It is used both for
// the miniport's table and for what the port reports.
bool Same(const PCCONNECTION_DESCRIPTOR& a, const PCCONNECTION_DESCRIPTOR& b) {
    return a.FromNode == b.FromNode && a.FromNodePin == b.FromNodePin && a.ToNode == b.ToNode && a.ToNodePin == b.ToNodePin;
}
// Renders a connection such as "filter pin 3 -> node 3 pin 1" for failure messages.
std::string Text(const PCCONNECTION_DESCRIPTOR& c) {
    auto node = [](ULONG n) { return n == F ? std::string("filter") : "node " + std::to_string(n); };
    return node(c.FromNode) + " pin " + std::to_string(c.FromNodePin) + " -> " + node(c.ToNode) + " pin " +
           std::to_string(c.ToNodePin);
}

// Connections 0-3, then three per source line j: filter pin j + 2 -> node 2j + 1 pin 1,
// node 2j + 1 pin 0 -> node 2j + 2 pin 1, node 2j + 2 pin 0 -> sum pin j.
std::vector<PCCONNECTION_DESCRIPTOR> ExpectedConnections(ULONG sourceLines) {
    // The fixed part: sum node 0 feeds filter pin 0, and filter pin 2 runs through master volume
    // node 1 and master mute node 2 out to filter pin 1.
    std::vector<PCCONNECTION_DESCRIPTOR> c = {{0, 0, F, 0}, {F, 2, 1, 1}, {1, 0, 2, 1}, {2, 0, F, 1}};
    // For j = 2 this adds filter pin 4 -> node 5 pin 1, node 5 pin 0 -> node 6 pin 1, and node 6
    // pin 0 -> sum node 0 pin 2. The result has 4 + 3 * sourceLines entries in this exact order.
    for (ULONG j = 1; j <= sourceLines; ++j) {
        c.push_back({F, j + 2, 2 * j + 1, 1});
        c.push_back({2 * j + 1, 0, 2 * j + 2, 1});
        c.push_back({2 * j + 2, 0, 0, j});
    }
    return c;
}

// Fields every topology pin shares, whatever its direction or line. The ASSERT on DataRangesCount
// returns only from this helper, but it keeps DataRanges[0] from being read when the count is not
// one.
void ExpectCommonPinValues(const PCPIN_DESCRIPTOR& pin) {
    EXPECT_EQ(pin.MaxGlobalInstanceCount, 0u);
    EXPECT_EQ(pin.MaxFilterInstanceCount, 0u);
    EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
    EXPECT_EQ(pin.AutomationTable, &CommonPinAutomation);
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    EXPECT_EQ(ks.InterfacesCount, 0u);
    EXPECT_EQ(ks.Interfaces, nullptr);
    EXPECT_EQ(ks.MediumsCount, 0u);
    EXPECT_EQ(ks.Mediums, nullptr);
    EXPECT_EQ(ks.Communication, KSPIN_COMMUNICATION_NONE);
    EXPECT_EQ(ks.Reserved, 0);
    ASSERT_EQ(ks.DataRangesCount, 1u);
    const KSDATARANGE& range = *ks.DataRanges[0];
    // 64 is the size of KSDATARANGE itself: four ULONGs and three GUIDs.
    EXPECT_EQ(range.FormatSize, 64u);
    EXPECT_EQ(range.Flags, 0u);
    EXPECT_EQ(range.SampleSize, 0u);
    EXPECT_EQ(range.Reserved, 0u);
    // Compared as text, so a mismatch prints both GUIDs.
    EXPECT_EQ(Text(range.MajorFormat), "73647561-0000-0010-8000-00AA00389B71");
    EXPECT_EQ(Text(range.SubFormat), "6DBA3190-67BD-11CF-A0F7-0020AFD156E4");
    EXPECT_EQ(Text(range.Specifier), "0F6417D6-C318-11D0-A43F-00A0C9223196");
}

struct ExpectedPin {
    KSPIN_DATAFLOW dataFlow;
    const GUID* category;
    const GUID* name;  // compared by value; null means a null pointer
};

// Shared fields first, then direction, category and name. The name is compared through Text, so
// GUID_NULL and a null pointer stay distinct.
void ExpectPin(const PCPIN_DESCRIPTOR& pin, const ExpectedPin& e) {
    ExpectCommonPinValues(pin);
    EXPECT_EQ(pin.KsPinDescriptor.DataFlow, e.dataFlow);
    EXPECT_EQ(Text(pin.KsPinDescriptor.Category), Text(e.category));
    EXPECT_EQ(Text(pin.KsPinDescriptor.Name), Text(e.name));
}

struct ExpectedNode {
    const PCAUTOMATION_TABLE* automation;
    const GUID* type;
    const GUID* name;
};

// The automation table is compared by address. Type and name are compared by GUID value.
void ExpectNode(const PCNODE_DESCRIPTOR& node, const ExpectedNode& e) {
    EXPECT_EQ(node.Flags, 0u);
    EXPECT_EQ(node.AutomationTable, e.automation);
    EXPECT_EQ(Text(node.Type), Text(e.type));
    EXPECT_EQ(Text(node.Name), Text(e.name));
}

}  // namespace

// ---- The description --------------------------------------------------------------------------

TEST(TopologyDescription, EveryTypesMaskGivesItsPinsNodesConnectionsAndLines) {
    // Holds the simulated system version for the whole test. Below 0x0600 no registry names are
    // written and pin 1 is the speaker pin.
    SystemVersionScope system(0x0501);
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE("types mask " + std::to_string(layout.mask));
        // A fresh cable for each mask, since Init runs only once per miniport.
        TopologyCable rig;
        // The types mask is read by Init, so it must be set before Init.
        ASSERT_EQ(rig.topology->SetSourceLineTypes(layout.mask), STATUS_SUCCESS);
        ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
        TopologyMiniport& t = *rig.topology;
        const ULONG a = (ULONG)layout.sourceTypes.size();
        EXPECT_EQ(t.sourceLineCount, a);

        PPCFILTER_DESCRIPTOR d = nullptr;
        ASSERT_EQ(t.GetDescription(&d), STATUS_SUCCESS);
        // The description is the miniport's own filterDescriptor, not a copy. Later changes to it
        // reach the port.
        ASSERT_EQ(d, &t.filterDescriptor);
        EXPECT_EQ(d->Version, 0u);
        EXPECT_EQ(d->AutomationTable, &FilterAutomation);
        EXPECT_EQ(d->PinSize, sizeof(PCPIN_DESCRIPTOR));
        EXPECT_EQ(d->NodeSize, sizeof(PCNODE_DESCRIPTOR));
        EXPECT_EQ(d->CategoryCount, 0u);
        EXPECT_EQ(d->Categories, nullptr);
        ASSERT_EQ(d->PinCount, layout.pins);
        ASSERT_EQ(d->NodeCount, layout.nodes);
        ASSERT_EQ(d->ConnectionCount, layout.connections);
        ASSERT_EQ(t.lineCount, layout.lines);

        // Fixed pins, then one pin per source line, flowing in.
        {
            SCOPED_TRACE("pin 0");
            ExpectPin(d->Pins[0], {KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr});
        }
        {
            // Below NT 6.0 the output line's pin is a speaker named as the master volume.
            SCOPED_TRACE("pin 1");
            ExpectPin(d->Pins[1], {KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &KSAUDFNAME_MASTER_VOLUME});
        }
        {
            // Pin 2 is the fixed audio input that feeds the master volume.
            SCOPED_TRACE("pin 2");
            ExpectPin(d->Pins[2], {KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr});
        }
        // Fixed nodes, then a volume and a mute node per source line.
        ExpectNode(d->Nodes[0], {&CommonPinAutomation, &KSNODETYPE_SUM, nullptr});
        ExpectNode(d->Nodes[1], {&VolumeNodeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME});
        ExpectNode(d->Nodes[2], {&MuteNodeAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE});

        const TopologyLine& out = t.lines[0];
        EXPECT_EQ(out.lineType, 0u);
        EXPECT_STREQ(out.lineName, "LineOut");
        EXPECT_EQ(out.pin, 1u);
        EXPECT_EQ(out.volumeNode, 1u);
        EXPECT_EQ(out.muteNode, 2u);

        // Source line j has pin j + 2, volume node 2j + 1 and mute node 2j + 2. For mask 5, j = 2
        // is S/PDIF on pin 4 with nodes 5 and 6.
        for (ULONG j = 1; j <= a; ++j) {
            const ULONG type = layout.sourceTypes[j - 1];
            const SourceType& s = kSourceTypes[type];
            SCOPED_TRACE("source line " + std::to_string(j) + ", type " + std::to_string(type));
            // Below NT 6.0 each source line's nameGuid stays GUID_NULL, so the pin name compares
            // equal to GUID_NULL by value.
            ExpectPin(d->Pins[j + 2], {KSPIN_DATAFLOW_IN, s.category, &GUID_NULL});
            // The pin points at the line's own field. That way a GUID filled in from NT 6.0
            // appears in the description without rebuilding it.
            EXPECT_EQ(d->Pins[j + 2].KsPinDescriptor.Name, &t.lines[j].nameGuid) << "the name is the line's own GUID";
            ExpectNode(d->Nodes[2 * j + 1], {&VolumeNodeAutomation, &KSNODETYPE_VOLUME, s.volumeName});
            ExpectNode(d->Nodes[2 * j + 2], {&MuteNodeAutomation, &KSNODETYPE_MUTE, s.muteName});
            EXPECT_NE(d->Nodes[2 * j + 1].Name, nullptr) << "a missing name is GUID_NULL, not a null pointer";
            EXPECT_NE(d->Nodes[2 * j + 2].Name, nullptr);
            const TopologyLine& line = t.lines[j];
            EXPECT_EQ(line.lineType, type);
            EXPECT_STREQ(line.lineName, s.lineName);
            EXPECT_EQ(line.pin, j + 2);
            EXPECT_EQ(line.volumeNode, 2 * j + 1);
            EXPECT_EQ(line.muteNode, 2 * j + 2);
        }
        // Checked index by index, so the order of the connections matters as well as their set.
        const std::vector<PCCONNECTION_DESCRIPTOR> expected = ExpectedConnections(a);
        for (ULONG i = 0; i < layout.connections; ++i)
            EXPECT_TRUE(Same(d->Connections[i], expected[i]))
                << "connection " << i << ": " << Text(d->Connections[i]) << ", expected " << Text(expected[i]);
        // Every line starts at 0 dB, unity, unmuted.
        for (ULONG i = 0; i < t.lineCount; ++i)
            for (ULONG c = 0; c < 8; ++c) {
                EXPECT_EQ(t.lines[i].level[c], 0);
                EXPECT_EQ(t.lines[i].ratio[c].numerator, 1);
                EXPECT_EQ(t.lines[i].ratio[c].denominator, 1);
                EXPECT_EQ(t.lines[i].mute[c], 0);
            }
    }
}

// Two layouts written out whole, row by row, as a person reads the filter.
TEST(TopologyDescription, ConnectionsOfMasksFiveAndSevenRowByRow) {
    SystemVersionScope system(0x0501);
    struct Case {
        ULONG mask;
        std::vector<PCCONNECTION_DESCRIPTOR> connections;
    };
    // Written out by hand rather than through ExpectedConnections, so a slip in that helper cannot
    // hide the same slip in the driver.
    const Case cases[] = {
        // microphone on pin 3 (nodes 3, 4, sum input 1); S/PDIF on pin 4 (nodes 5, 6, sum input 2)
        {5, {{0, 0, F, 0}, {F, 2, 1, 1}, {1, 0, 2, 1}, {2, 0, F, 1},
             {F, 3, 3, 1}, {3, 0, 4, 1}, {4, 0, 0, 1},
             {F, 4, 5, 1}, {5, 0, 6, 1}, {6, 0, 0, 2}}},
        {7, {{0, 0, F, 0}, {F, 2, 1, 1}, {1, 0, 2, 1}, {2, 0, F, 1},
             {F, 3, 3, 1}, {3, 0, 4, 1}, {4, 0, 0, 1},
             {F, 4, 5, 1}, {5, 0, 6, 1}, {6, 0, 0, 2},
             {F, 5, 7, 1}, {7, 0, 8, 1}, {8, 0, 0, 3}}},
        // one S/PDIF line: pin 3, nodes 3 and 4, sum input 1
        {4, {{0, 0, F, 0}, {F, 2, 1, 1}, {1, 0, 2, 1}, {2, 0, F, 1},
             {F, 3, 3, 1}, {3, 0, 4, 1}, {4, 0, 0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("types mask " + std::to_string(c.mask));
        TopologyCable rig;
        ASSERT_EQ(rig.topology->SetSourceLineTypes(c.mask), STATUS_SUCCESS);
        ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
        // Mask 5 has two source lines and gives 10 connections; mask 7 gives 13; mask 4 gives 7.
        ASSERT_EQ(rig.topology->connectionCount, c.connections.size());
        for (size_t i = 0; i < c.connections.size(); ++i)
            EXPECT_TRUE(Same(rig.topology->connections[i], c.connections[i]))
                << "connection " << i << ": " << Text(rig.topology->connections[i]);
    }
}

namespace {

// A GET through the port as the audio stack makes it: a size query first, then the answer.
std::vector<UCHAR> Get(TopologyFilter& port, const GUID& set, ULONG id, const std::vector<UCHAR>& instance) {
    // A size query with no buffer must answer STATUS_BUFFER_OVERFLOW, with bytesReturned holding
    // the size needed. Any other answer records a failure and returns empty, so the caller's size
    // check fails instead of reading bytes.
    sim::PropertyReply size = port.Filter(set, id, KSPROPERTY_TYPE_GET, instance, nullptr, 0);
    if (size.status != STATUS_BUFFER_OVERFLOW) {
        ADD_FAILURE() << "size query answered " << std::hex << size.status;
        return {};
    }
    std::vector<UCHAR> value(size.bytesReturned);
    // The second call is given exactly the size reported. The reply is then trimmed to what was
    // actually returned.
    sim::PropertyReply reply = port.Filter(set, id, KSPROPERTY_TYPE_GET, instance, value.data(), (ULONG)value.size());
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    value.resize(reply.bytesReturned);
    return value;
}

// The pin id followed by a zero reserved word. This matches the PinId and Reserved fields of
// KSP_PIN.
std::vector<UCHAR> PinInstance(ULONG pin) {
    const ULONG words[2] = {pin, 0};
    const UCHAR* p = reinterpret_cast<const UCHAR*>(words);
    return std::vector<UCHAR>(p, p + sizeof words);
}

template <typename T>
std::vector<T> Items(const std::vector<UCHAR>& multiple) {
    std::vector<T> items;
    if (multiple.size() < sizeof(KSMULTIPLE_ITEM)) return items;
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, multiple.data(), sizeof header);
    EXPECT_EQ(header.Size, multiple.size());
    for (ULONG i = 0; i < header.Count; ++i) {
        T item;
        std::memcpy(&item, multiple.data() + sizeof header + i * sizeof(T), sizeof item);
        items.push_back(item);
    }
    return items;
}

}  // namespace

// What the audio stack reads of the filter through the port: the pin count, each pin's data
// flow, category and instance limits, the node types and the connections.
TEST(TopologyDescription, ThePortShowsTheLayoutToTheAudioStack) {
    SystemVersionScope system(0x0501);
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE("types mask " + std::to_string(layout.mask));
        TopologyCable rig;
        ASSERT_EQ(rig.topology->SetSourceLineTypes(layout.mask), STATUS_SUCCESS);
        // Here Init is reached through the port's constructor, which stores its status in
        // initStatus.
        TopologyFilter port(rig.topology);
        ASSERT_EQ(port.initStatus, STATUS_SUCCESS);
        const ULONG a = (ULONG)layout.sourceTypes.size();

        // PIN_CTYPES answers one ULONG. Comparing its low byte is enough, since there are at most
        // six pins.
        std::vector<UCHAR> count = Get(port, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, {});
        ASSERT_EQ(count.size(), 4u);
        EXPECT_EQ(count[0], layout.pins);
        for (ULONG pin = 0; pin < layout.pins; ++pin) {
            SCOPED_TRACE("pin " + std::to_string(pin));
            ULONG flow = 0;
            std::vector<UCHAR> bytes = Get(port, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, PinInstance(pin));
            ASSERT_EQ(bytes.size(), 4u);
            std::memcpy(&flow, bytes.data(), 4);
            EXPECT_EQ(flow, pin == 0 || pin == 1 ? (ULONG)KSPIN_DATAFLOW_OUT : (ULONG)KSPIN_DATAFLOW_IN);
            bytes = Get(port, KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, PinInstance(pin));
            ASSERT_EQ(bytes.size(), sizeof(GUID));
            GUID category;
            std::memcpy(&category, bytes.data(), sizeof category);
            // Pin 1 is the speaker and pins 0 and 2 are audio. Pin 3 and above take the category
            // of source line pin − 2, found at sourceTypes[pin − 3]. For mask 6, pin 4 is
            // sourceTypes[1] = 3, the S/PDIF connector.
            const GUID* expected = pin == 1 ? &KSNODETYPE_SPEAKER
                                   : pin < 3 ? &KSCATEGORY_AUDIO
                                             : kSourceTypes[layout.sourceTypes[pin - 3]].category;
            EXPECT_EQ(Text(category), Text(expected));
            bytes = Get(port, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, PinInstance(pin));
            // KSPIN_CINSTANCES holds a possible and a current count, both zero here. This follows
            // from every instance limit being zero.
            EXPECT_EQ(bytes, std::vector<UCHAR>(8, 0)) << "no topology pin can be opened";
        }

        std::vector<GUID> types = Items<GUID>(Get(port, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, {}));
        ASSERT_EQ(types.size(), layout.nodes);
        EXPECT_EQ(Text(types[0]), Text(KSNODETYPE_SUM));
        // Odd nodes are volumes and even nodes are mutes, for the master pair (j = 0) as for every
        // source line.
        for (ULONG n = 1; n < layout.nodes; ++n)
            EXPECT_EQ(Text(types[n]), Text(n % 2 ? KSNODETYPE_VOLUME : KSNODETYPE_MUTE)) << "node " << n;

        std::vector<KSTOPOLOGY_CONNECTION> connections =
            Items<KSTOPOLOGY_CONNECTION>(Get(port, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, {}));
        const std::vector<PCCONNECTION_DESCRIPTOR> expected = ExpectedConnections(a);
        ASSERT_EQ(connections.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const KSTOPOLOGY_CONNECTION& c = connections[i];
            // The fields are copied in the order FromNode, FromNodePin, ToNode, ToNodePin, so Same
            // can compare the port's reply with the miniport's descriptor type.
            EXPECT_TRUE(Same({c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin}, expected[i]))
                << "connection " << i << ": expected " << Text(expected[i]);
        }
    }
}

TEST(TopologyDescription, FindLineFindsTheOutputLineAlwaysAndNoMissingSourceLine) {
    SystemVersionScope system(0x0501);
    TopologyCable rig;
    // Mask 3 gives a microphone and a line input, with no S/PDIF line.
    ASSERT_EQ(rig.topology->SetSourceLineTypes(3), STATUS_SUCCESS);
    // Before Init there are no lines at all, so not even the output line is found.
    EXPECT_EQ(rig.topology->FindLine(kLineOutput), nullptr) << "no lines before Init";
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    EXPECT_EQ(rig.topology->FindLine(kLineOutput), &rig.topology->lines[0]);
    // The line input is lines[2] because the microphone's lower bit puts it first.
    EXPECT_EQ(rig.topology->FindLine(kLineInput), &rig.topology->lines[2]);
    EXPECT_EQ(rig.topology->FindLine(kLineSpdifInput), nullptr);
}

TEST(TopologyDescription, SubdeviceNameIsTopoAndTheCableNumber) {
    struct Case {
        ULONG index;
        std::u16string name;
    };
    // The name is "topo" followed by the cable index plus one in decimal: index 255 gives topo256.
    const Case cases[] = {{0, u"topo1"}, {9, u"topo10"}, {255, u"topo256"}};
    for (const Case& c : cases) {
        TopologyCable rig(c.index);
        EXPECT_EQ(std::u16string(rig.topology->subdeviceName), c.name);
        EXPECT_EQ(rig.topology->cableIndex, c.index);
    }
}

TEST(TopologyDescription, DefaultsAreAllThreeSourceLinesWithTheLineInputConnected) {
    TopologyCable rig;
    // Until a setter runs, all three types are present and only the line input (bit 1) counts as
    // connected. No lines or pins exist before Init.
    EXPECT_EQ(rig.topology->sourceLineTypesMask, 7u);
    EXPECT_EQ(rig.topology->connectedSourceLinesMask, 2u);
    EXPECT_EQ(rig.topology->lines, nullptr);
    EXPECT_EQ(rig.topology->filterDescriptor.PinCount, 0u);
}

TEST(TopologyDescription, InitRunsOnceOnly) {
    SystemVersionScope system(0x0501);
    TopologyCable rig;
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    // Kept so the second, rejected Init can be shown to leave the pin table the port already holds
    // untouched.
    const PCPIN_DESCRIPTOR* pins = rig.topology->filterDescriptor.Pins;
    EXPECT_EQ(rig.Init(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(rig.topology->filterDescriptor.Pins, pins) << "the port's description must stay as it was";
}

// ---- System version and endpoint names ------------------------------------------------------------

TEST(TopologyNames, BelowNt6TheOutputPinIsSpeakersAndNoKeyIsWrittenOrDeleted) {
    for (ULONG version : {0x0500u, 0x0501u, 0x0502u}) {
        SCOPED_TRACE("NT version " + std::to_string(version));
        // The registry is reset and its log cleared inside each round. Only calls made by the
        // cable, the port and their destruction are then counted.
        sim::ResetRegistry();
        SystemVersionScope system(version);
        sim::ClearRegistryCallLog();
        {
            TopologyCable rig;
            TopologyFilter port(rig.topology);
            ASSERT_EQ(port.initStatus, STATUS_SUCCESS);
            const PCPIN_DESCRIPTOR& out = rig.topology->pins[kTopologyPinLineOut];
            EXPECT_EQ(Text(out.KsPinDescriptor.Category), Text(KSNODETYPE_SPEAKER));
            EXPECT_EQ(Text(out.KsPinDescriptor.Name), Text(KSAUDFNAME_MASTER_VOLUME));
            for (ULONG i = 0; i < rig.topology->lineCount; ++i)
                EXPECT_EQ(Text(rig.topology->lines[i].nameGuid), Text(GUID_NULL));
        }
        // Checked after the block, so calls made while the miniport is destroyed count too.
        EXPECT_TRUE(sim::RegistryCallLog().empty()) << "the registry was touched below NT 6.0";
    }
}

TEST(TopologyNames, FromNt6EveryLineIsNamedInTheRegistryUntilTheMiniportGoes) {
    sim::ResetRegistry();
    // The parent key is created before the snapshot. The final comparison then shows that
    // destruction left exactly that empty key.
    sim::RegistryCreateKey(kMediaCategories);
    const std::string before = sim::RegistryText();
    SystemVersionScope system(0x0600);
    {
        // Cable index 2, so the texts carry the number 3, as the subdevice name would.
        TopologyCable rig(2);
        TopologyFilter port(rig.topology);
        ASSERT_EQ(port.initStatus, STATUS_SUCCESS);
        TopologyMiniport& t = *rig.topology;
        const PCPIN_DESCRIPTOR& out = t.pins[kTopologyPinLineOut];
        EXPECT_EQ(Text(out.KsPinDescriptor.Category), Text(KSNODETYPE_LINE_CONNECTOR));
        EXPECT_EQ(out.KsPinDescriptor.Name, &t.lines[0].nameGuid);
        // Output line, microphone, line input, S/PDIF: codes 0x3000, 0x1000, 0x2000, 0x4000 plus
        // the index 2; texts with the cable number 3.
        struct Entry {
            const char* guid;
            const char* text;
        };
        const Entry entries[] = {
            {"30003002-3030-11DB-BC7A-00001B40B067", "Line 3"},
            {"30001002-3030-11DB-BC7A-00001B40B067", "Mic 3"},
            {"30002002-3030-11DB-BC7A-00001B40B067", "Line 3"},
            {"30004002-3030-11DB-BC7A-00001B40B067", "S/PDIF 3"},
        };
        ASSERT_EQ(t.lineCount, 4u);
        for (ULONG i = 0; i < 4; ++i) {
            SCOPED_TRACE(entries[i].text);
            EXPECT_EQ(Text(t.lines[i].nameGuid), entries[i].guid);
            EXPECT_EQ(t.pins[t.lines[i].pin].KsPinDescriptor.Name, &t.lines[i].nameGuid);
            // Subkeys are the GUID in lowercase inside braces, so the expected text is lowered
            // before the lookup.
            std::string lower = entries[i].guid;
            for (char& ch : lower) ch = (char)std::tolower((unsigned char)ch);
            EXPECT_EQ(sim::RegistryGetString(kMediaCategories + "\\{" + lower + "}", "Name"),
                      std::optional<std::string>(entries[i].text));
        }
        // One entry per line of the default mask 7, and no other keys.
        EXPECT_EQ(sim::RegistrySubkeys(kMediaCategories).size(), 4u);
    }
    EXPECT_EQ(sim::RegistryText(), before) << "the destructor must delete every entry Init wrote";
}

TEST(TopologyNames, AFailedDeletionAtDestructionLeavesOnlyThatEntryAndNoHandle) {
    sim::ResetRegistry();
    sim::RegistryCreateKey(kMediaCategories);
    SystemVersionScope system(0x0600);
    {
        TopologyCable rig;
        // Mask 1 gives two lines, the output line and the microphone, so Init writes two entries.
        ASSERT_EQ(rig.topology->SetSourceLineTypes(1), STATUS_SUCCESS);
        TopologyFilter port(rig.topology);
        ASSERT_EQ(port.initStatus, STATUS_SUCCESS);
        // Only the microphone entry's deletion is made to fail. The output line's entry must still
        // be removed.
        sim::FailRegistryCall(sim::RegistryCall::DeleteKey, "30001000", 0, STATUS_ACCESS_DENIED);
    }
    // Faults are reset only after the block, so the destructor ran with the fault still in place.
    sim::ResetRegistryFaults();
    EXPECT_EQ(sim::RegistrySubkeys(kMediaCategories),
              (std::vector<std::string>{"{30001000-3030-11db-bc7a-00001b40b067}"}));
    EXPECT_EQ(sim::RegistryOpenHandles(), 0u) << sim::RegistryHandleReport();
}

// ---- Failures in Init ---------------------------------------------------------------------------------

// Every allocation of Init fails in turn (the first, then the second, ...) until Init gets
// through with none failing. Each failure answers STATUS_INSUFFICIENT_RESOURCES, and releasing
// the miniport then frees everything and removes every endpoint entry written so far.
TEST(TopologyInitFailures, EveryAllocationFailureIsCleanAndLeavesNothing) {
    for (ULONG version : {0x0501u, 0x0600u}) {
        SCOPED_TRACE("NT version " + std::to_string(version));
        sim::ResetRegistry();
        sim::RegistryCreateKey(kMediaCategories);
        const std::string registryBefore = sim::RegistryText();
        SystemVersionScope system(version);
        ULONG failures = 0;
        // Raises the failing allocation one step at a time. The loop ends at the first n that Init
        // never reaches.
        for (ULONG n = 1; n < 20; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
            // Taken before the rig exists, so blocks left by the cable or port also count as live.
            const ULONGLONG mark = sim::PoolSerial();
            NTSTATUS status;
            {
                TopologyCable rig;
                // The port is built without running Init, so the injected fault covers only Init's
                // allocations.
                TopologyFilter port(rig.topology, false);
                const ULONGLONG injected = sim::PoolInjectedFailures();
                sim::FailNthAllocation(n);
                status = port.Init();
                sim::ResetFaults();
                // If no failure was injected, Init made fewer than n allocations, so it must have
                // succeeded.
                if (sim::PoolInjectedFailures() == injected) {
                    ASSERT_EQ(status, STATUS_SUCCESS);
                    break;
                }
                ++failures;
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            }
            // Checked after the block, once the rig and port have been released.
            EXPECT_EQ(sim::PoolLiveBlocksSince(mark), 0u) << sim::PoolLeakReport(mark);
            EXPECT_EQ(sim::RegistryText(), registryBefore);
            EXPECT_EQ(sim::RegistryOpenHandles(), 0u) << sim::RegistryHandleReport();
        }
        // Nodes, pins, connections and lines; the port's Init itself allocates nothing.
        EXPECT_EQ(failures, 4u);
    }
}

// From NT 6.0 every registry call of Init fails in turn until Init makes none that fails. The
// failure's status comes back, no handle stays open, and once the miniport is released the
// registry is as it was: the entries completed before the failure are deleted, the one being
// written was deleted by its registration.
TEST(TopologyInitFailures, ARegistryFailureAtAnyCallFailsInitAndLeavesNoEntryOrHandle) {
    SystemVersionScope system(0x0600);
    const NTSTATUS injected = STATUS_ACCESS_DENIED;
    ULONG failures = 0;
    // Raises the failing registry call one step at a time until Init makes none that fails.
    for (ULONG n = 1; n < 100; ++n) {
        SCOPED_TRACE("registry call " + std::to_string(n) + " fails");
        // Reset each round, because a successful round leaves its entries until destruction.
        sim::ResetRegistry();
        sim::RegistryCreateKey(kMediaCategories);
        const std::string before = sim::RegistryText();
        bool done = false;
        {
            TopologyCable rig;
            TopologyFilter port(rig.topology, false);
            const ULONGLONG injectedBefore = sim::RegistryInjectedFailures();
            sim::FailRegistryCall(sim::RegistryCall::Any, nullptr, n, injected);
            NTSTATUS status = port.Init();
            sim::ResetRegistryFaults();
            // Checked before destruction, so Init itself must close every handle it opens, even on
            // failure.
            EXPECT_EQ(sim::RegistryOpenHandles(), 0u) << sim::RegistryHandleReport();
            if (sim::RegistryInjectedFailures() == injectedBefore) {
                ASSERT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(sim::RegistrySubkeys(kMediaCategories).size(), 4u);
                done = true;
            } else {
                ++failures;
                EXPECT_EQ(status, injected);
                // No entry is half-written: each one there has both values.
                for (const std::string& key : sim::RegistrySubkeys(kMediaCategories))
                    EXPECT_EQ(sim::RegistryValueNames(kMediaCategories + "\\" + key).size(), 2u) << key;
            }
        }
        EXPECT_EQ(sim::RegistryText(), before);
        EXPECT_EQ(sim::RegistryOpenHandles(), 0u) << sim::RegistryHandleReport();
        if (done) break;
    }
    // Four lines, each a create and two value writes.
    EXPECT_EQ(failures, 12u);
}

// ---- QueryInterface, intersection, setters --------------------------------------------------------

TEST(TopologyInterfaces, TheMiniportInterfacesAllGiveTheSamePointerWithAReference) {
    TopologyCable rig;
    // other starts non-null, so the test sees a refused query clear it.
    PVOID unknown = nullptr, miniport = nullptr, topology = nullptr, other = (PVOID)1;
    const LONG before = rig.topology->ReferenceCount();
    ASSERT_EQ(rig.topology->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    ASSERT_EQ(rig.topology->QueryInterface(IID_IMiniport, &miniport), STATUS_SUCCESS);
    ASSERT_EQ(rig.topology->QueryInterface(IID_IMiniportTopology, &topology), STATUS_SUCCESS);
    // All three interfaces must answer the IMiniportTopology base pointer, each adding one
    // reference.
    EXPECT_EQ(unknown, static_cast<PVOID>(static_cast<IMiniportTopology*>(rig.topology)));
    EXPECT_EQ(miniport, unknown);
    EXPECT_EQ(topology, unknown);
    EXPECT_EQ(rig.topology->ReferenceCount(), before + 3);
    // A refused interface must leave the reference count unchanged.
    EXPECT_EQ(rig.topology->QueryInterface(IID_IMiniportWavePci, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(rig.topology->ReferenceCount(), before + 3);
    // Drops the three references added above.
    for (int i = 0; i < 3; ++i) static_cast<IMiniportTopology*>(rig.topology)->Release();
    EXPECT_EQ(rig.topology->ReferenceCount(), before);
}

TEST(TopologyInterfaces, DataRangeIntersectionIsLeftToThePort) {
    TopologyCable rig;
    ULONG length = 0;
    // The answer does not depend on the arguments, so null pointers are enough here.
    EXPECT_EQ(rig.topology->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, &length), STATUS_NOT_IMPLEMENTED);
}

TEST(TopologySetters, SourceLineTypesTakeOneToSevenForTheNextInitOnly) {
    SystemVersionScope system(0x0501);
    TopologyCable rig;
    ASSERT_EQ(rig.topology->SetSourceLineTypes(3), STATUS_SUCCESS);
    ASSERT_EQ(rig.Init(), STATUS_SUCCESS);
    // Zero, values above 7, and a high bit set alongside valid low bits are all rejected. The
    // stored mask stays 3.
    for (ULONG bad : {0u, 8u, 9u, 0x80000007u}) {
        EXPECT_EQ(rig.topology->SetSourceLineTypes(bad), STATUS_INVALID_PARAMETER) << bad;
        EXPECT_EQ(rig.topology->sourceLineTypesMask, 3u);
    }
    // A mask accepted after Init is stored but does not rebuild the running description.
    EXPECT_EQ(rig.topology->SetSourceLineTypes(5), STATUS_SUCCESS);
    EXPECT_EQ(rig.topology->sourceLineTypesMask, 5u);
    EXPECT_EQ(rig.topology->filterDescriptor.PinCount, 5u);
    EXPECT_EQ(rig.topology->lines[2].lineType, (ULONG)kLineInput) << "the running description changed";
}

TEST(TopologySetters, ConnectedSourceLinesMustBeANonEmptySubsetOfTheTypes) {
    struct Case {
        ULONG types;
        ULONG connected;
        NTSTATUS expected;
    };
    // The connected mask must be nonzero and have no bit outside the types mask. With types 7, bit
    // 3 (value 8) lies outside every type.
    const Case cases[] = {
        {3, 4, STATUS_INVALID_PARAMETER},  // shares no bit
        {2, 6, STATUS_INVALID_PARAMETER},  // bit 2 outside the types
        {3, 0, STATUS_INVALID_PARAMETER},
        {7, 8, STATUS_INVALID_PARAMETER},
        {3, 1, STATUS_SUCCESS},
        {3, 3, STATUS_SUCCESS},
        {4, 4, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("types " + std::to_string(c.types) + ", connected " + std::to_string(c.connected));
        TopologyCable rig;
        ASSERT_EQ(rig.topology->SetSourceLineTypes(c.types), STATUS_SUCCESS);
        const ULONG before = rig.topology->connectedSourceLinesMask;
        EXPECT_EQ(rig.topology->SetConnectedSourceLines(c.connected), c.expected);
        EXPECT_EQ(rig.topology->connectedSourceLinesMask, c.expected == STATUS_SUCCESS ? c.connected : before);
        // Every path through the setter, rejection included, leaves no mutex held.
        EXPECT_TRUE(sim::HeldMutexes().empty());
    }
}

// ---- Without the cable -------------------------------------------------------------------------------

// The device's start failed after this cable registered its subdevice: the cable is gone, the
// port still holds the miniport. Nothing may reach into the freed cable.
TEST(TopologyWithoutCable, EntryPointsAnswerDeviceNotReady) {
    SystemVersionScope system(0x0501);
    TopologyCable rig;
    // Frees the cable while the miniport lives on, and clears the miniport's cable pointer.
    rig.DeleteCableKeepingMiniport();
    EXPECT_EQ(rig.topology->cable, nullptr);
    EXPECT_EQ(rig.Init(), STATUS_DEVICE_NOT_READY);
    ULONG length = 0;
    // The missing cable is reported ahead of STATUS_NOT_IMPLEMENTED.
    EXPECT_EQ(rig.topology->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, &length), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(rig.topology->SetConnectedSourceLines(2), STATUS_DEVICE_NOT_READY);
    // The description lives in the miniport, not in the cable.
    PPCFILTER_DESCRIPTOR d = nullptr;
    // GetDescription still works, because the description needs nothing from the cable.
    EXPECT_EQ(rig.topology->GetDescription(&d), STATUS_SUCCESS);
    EXPECT_EQ(d, &rig.topology->filterDescriptor);
}

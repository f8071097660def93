// The topology command: a cable's filters through property requests only.
#include "tools/topology_command.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ks.h"
#include "tools/status_text.h"
#include "tools/table_text.h"

namespace tools {

namespace {

// Pairs a GUID's address with the text GuidText prints for it in place of the braced form.
struct KnownGuid {
    const GUID* guid;
    const char* name;
};
// The public names of the GUIDs a cable's filters report.
const KnownGuid kKnownGuids[] = {
    {&KSCATEGORY_AUDIO, "KSCATEGORY_AUDIO"},
    {&KSCATEGORY_RENDER, "KSCATEGORY_RENDER"},
    {&KSCATEGORY_CAPTURE, "KSCATEGORY_CAPTURE"},
    {&PINNAME_CAPTURE, "PINNAME_CAPTURE"},
    {&KSNODETYPE_VOLUME, "volume"},
    {&KSNODETYPE_MUTE, "mute"},
    {&KSNODETYPE_SUPERMIX, "supermix"},
    {&KSNODETYPE_SRC, "rate converter"},
    {&KSNODETYPE_SUM, "sum"},
    {&KSNODETYPE_DAC, "DAC"},
    {&KSNODETYPE_ADC, "ADC"},
    {&KSNODETYPE_SPEAKER, "KSNODETYPE_SPEAKER"},
    {&KSNODETYPE_MICROPHONE, "KSNODETYPE_MICROPHONE"},
    {&KSNODETYPE_LINE_CONNECTOR, "KSNODETYPE_LINE_CONNECTOR"},
    {&KSNODETYPE_SPDIF_INTERFACE, "KSNODETYPE_SPDIF_INTERFACE"},
    {&KSAUDFNAME_MASTER_VOLUME, "KSAUDFNAME_MASTER_VOLUME"},
    {&KSAUDFNAME_MASTER_MUTE, "KSAUDFNAME_MASTER_MUTE"},
    {&KSAUDFNAME_LINE_VOLUME, "KSAUDFNAME_LINE_VOLUME"},
    {&KSAUDFNAME_LINE_MUTE, "KSAUDFNAME_LINE_MUTE"},
    {&KSAUDFNAME_MIC_VOLUME, "KSAUDFNAME_MIC_VOLUME"},
    {&KSAUDFNAME_MIC_MUTE, "KSAUDFNAME_MIC_MUTE"},
};

// Searches kKnownGuids by value; a GUID not in it comes out in the usual braced form, 38
// characters, which the 48-byte buffer holds with its terminator.
std::string GuidText(const GUID& g) {
    for (const KnownGuid& k : kKnownGuids)
        if (IsEqualGUIDAligned(*k.guid, g)) return k.name;
    char text[48];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned)g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The instance bytes of a pin property: the pin number's four bytes in host order, then four zero
// bytes, the PinId and Reserved fields that KSP_PIN adds after KSPROPERTY.
std::vector<UCHAR> PinInstance(ULONG pinId) {
    std::vector<UCHAR> bytes(8, 0);
    std::memcpy(bytes.data(), &pinId, 4);
    return bytes;
}

// A GET of a value of a known size; std::nullopt-like through the status.
template <typename T>
NTSTATUS Get(FilterLink& filter, const GUID& set, ULONG id, const std::vector<UCHAR>& instance, T* value) {
    // Asks for exactly sizeof(T) bytes; a failing status is passed through unchanged.
    host::PropertyResult r = filter.Property(set, id, KSPROPERTY_TYPE_GET, instance, sizeof(T));
    if (!NT_SUCCESS(r.status)) return r.status;
    // Both the count the request reports and the buffer it returned must cover T, so a short reply
    // is refused rather than half copied.
    if (r.bytes < sizeof(T) || r.value.size() < sizeof(T)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(value, r.value.data(), sizeof(T));
    return STATUS_SUCCESS;
}

// A KSMULTIPLE_ITEM list of fixed-size items: asks for the size, then for the list.
template <typename T>
NTSTATUS GetList(FilterLink& filter, const GUID& set, ULONG id, std::vector<T>* items) {
    // A zero-length probe: the filter is expected to answer STATUS_BUFFER_OVERFLOW with the needed
    // size in bytes, which the second request then asks for.
    host::PropertyResult size = filter.Property(set, id, KSPROPERTY_TYPE_GET, {}, 0);
    // A successful probe is let through too; if it reported less than a header, the second reply
    // is refused below as too small.
    if (size.status != STATUS_BUFFER_OVERFLOW && !NT_SUCCESS(size.status)) return size.status;
    host::PropertyResult r = filter.Property(set, id, KSPROPERTY_TYPE_GET, {}, size.bytes);
    if (!NT_SUCCESS(r.status)) return r.status;
    KSMULTIPLE_ITEM header;
    if (r.bytes < sizeof header) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(&header, r.value.data(), sizeof header);
    // Size may not exceed the bytes returned and must cover the header plus Count items, the
    // 64-bit product keeping a huge Count from wrapping; three GUIDs need a Size of at least 8 + 3
    // * 16 = 56.
    if (header.Size > r.bytes || header.Size < sizeof header + (uint64_t)header.Count * sizeof(T)) return STATUS_INVALID_BUFFER_SIZE;
    items->resize(header.Count);
    // With Count 0 the copy is skipped, since data() of an empty vector may be null.
    if (header.Count != 0) std::memcpy(items->data(), r.value.data() + sizeof header, header.Count * sizeof(T));
    return STATUS_SUCCESS;
}

// On failure the cell shows the status name in parentheses, so one unreadable property marks its
// cell and the table still prints.
std::string Answer(NTSTATUS status, const std::string& text) {
    if (NT_SUCCESS(status)) return text;
    std::string answer = "(";
    answer += StatusName(status);
    answer += ')';
    return answer;
}

std::string FlowText(KSPIN_DATAFLOW flow) {
    return flow == KSPIN_DATAFLOW_IN ? "in" : flow == KSPIN_DATAFLOW_OUT ? "out" : std::to_string((int)flow);
}

std::string CommunicationText(KSPIN_COMMUNICATION c) {
    switch (c) {
    case KSPIN_COMMUNICATION_NONE: return "none";
    case KSPIN_COMMUNICATION_SINK: return "sink";
    case KSPIN_COMMUNICATION_SOURCE: return "source";
    case KSPIN_COMMUNICATION_BOTH: return "both";
    case KSPIN_COMMUNICATION_BRIDGE: return "bridge";
    }
    // Reached only for a value no case names; it prints as a decimal number.
    return std::to_string((int)c);
}

std::string JackText(const KSJACK_DESCRIPTION& jack) {
    static const char* const kTypes[] = {"unknown", "3.5 mm", "quarter", "internal", "RCA", "optical", "digital",
                                         "analog", "DIN", "XLR", "RJ11", "combination"};
    // kTypes is indexed by the connection type; a type that is negative or past the 12 entries
    // prints as its number.
    std::string type = jack.ConnectionType >= 0 && jack.ConnectionType < (INT)(sizeof kTypes / sizeof kTypes[0])
                           ? kTypes[jack.ConnectionType]
                           : std::to_string((int)jack.ConnectionType);
    char color[16];
    // Only the low 24 bits are shown, as six hex digits: a Color of 0x00FF8000 prints "#FF8000".
    std::snprintf(color, sizeof color, "#%06X", (unsigned)(jack.Color & 0xFFFFFF));
    return std::string(jack.IsConnected ? "connected" : "not connected") + ", " + type + ", colour " + color;
}

// KSFILTER_NODE marks an end on a filter pin. A from end names only the node ("node 2 out"); a to
// end names the node's input pin too ("node 3 in 1").
std::string End(ULONG node, ULONG pin, bool from) {
    if (node == KSFILTER_NODE) return "pin " + std::to_string(pin);
    return "node " + std::to_string(node) + (from ? " out" : " in " + std::to_string(pin));
}

// Failing to open the filter or read its pin count throws; a failed node or connection list only
// shows its status in the summary line and drops its section.
void ShowFilter(DriverLink& link, const std::string& narrow, bool jacks) {
    std::unique_ptr<FilterLink> filter;
    NTSTATUS status = link.OpenFilter(narrow, &filter);
    if (!NT_SUCCESS(status)) throw CommandError("cannot open the filter " + narrow + " (" + StatusName(status) + ")");

    ULONG pins = 0;
    // The pin count bounds every row below, so nothing is shown without it.
    status = Get(*filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, {}, &pins);
    if (!NT_SUCCESS(status)) throw CommandError(narrow + ": pin count (" + StatusName(status) + ")");
    std::vector<GUID> nodes;
    NTSTATUS nodesStatus = GetList(*filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, &nodes);
    std::vector<KSTOPOLOGY_CONNECTION> connections;
    NTSTATUS connectionsStatus = GetList(*filter, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, &connections);

    std::cout << narrow << ": " << pins << " pins, " << Answer(nodesStatus, std::to_string(nodes.size())) << " nodes, "
              << Answer(connectionsStatus, std::to_string(connections.size())) << " connections\n";

    std::vector<std::string> header = {"  pin", "flow", "communication", "category", "name", "instances"};
    if (jacks) header.push_back("jack");
    TableText pinTable(header);
    for (ULONG p = 0; p < pins; ++p) {
        std::vector<UCHAR> instance = PinInstance(p);
        // Zeroed because each value is formatted even when its Get failed, before Answer sets that
        // text aside.
        KSPIN_DATAFLOW flow{};
        KSPIN_COMMUNICATION communication{};
        GUID category{}, pinName{};
        KSPIN_CINSTANCES instances{};
        NTSTATUS flowStatus = Get(*filter, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, instance, &flow);
        NTSTATUS commStatus = Get(*filter, KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, instance, &communication);
        NTSTATUS categoryStatus = Get(*filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, instance, &category);
        NTSTATUS nameStatus = Get(*filter, KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, instance, &pinName);
        NTSTATUS instancesStatus = Get(*filter, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, instance, &instances);
        std::vector<std::string> row = {
            "  " + std::to_string(p),
            Answer(flowStatus, FlowText(flow)),
            Answer(commStatus, CommunicationText(communication)),
            Answer(categoryStatus, GuidText(category)),
            NT_SUCCESS(nameStatus) ? GuidText(pinName) : "-",  // most pins leave their name to the system
            Answer(instancesStatus, std::to_string(instances.CurrentCount) + " of " + std::to_string(instances.PossibleCount)),
        };
        if (jacks) {
            // The reply is read as a KSMULTIPLE_ITEM header followed by one KSJACK_DESCRIPTION;
            // only that first description is shown.
            host::PropertyResult r = filter->Property(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET,
                                                      instance, sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION));
            KSJACK_DESCRIPTION jack{};
            // A failed request or a reply shorter than header plus one description leaves a "-" in
            // the jack column, keeping the row as wide as the header.
            if (NT_SUCCESS(r.status) && r.bytes >= sizeof(KSMULTIPLE_ITEM) + sizeof jack) {
                std::memcpy(&jack, r.value.data() + sizeof(KSMULTIPLE_ITEM), sizeof jack);
                row.push_back(JackText(jack));
            } else {
                row.push_back("-");
            }
        }
        pinTable.Add(row);
    }
    std::cout << pinTable.Text();

    // An empty or unreadable node list prints no table; its count or status is already in the
    // summary line.
    if (NT_SUCCESS(nodesStatus) && !nodes.empty()) {
        TableText nodeTable({"  node", "type"});
        for (size_t n = 0; n < nodes.size(); ++n) nodeTable.Add({"  " + std::to_string(n), GuidText(nodes[n])});
        std::cout << nodeTable.Text();
    }
    if (NT_SUCCESS(connectionsStatus) && !connections.empty()) {
        std::cout << "  connections:\n";
        for (const KSTOPOLOGY_CONNECTION& c : connections)
            std::cout << "    " << End(c.FromNode, c.FromNodePin, true) << " -> " << End(c.ToNode, c.ToNodePin, false) << "\n";
    }
}

}  // namespace

// cableNumber counts from 1 while the control channel's cable index counts from 0, hence
// cableNumber - 1; cable 2 is index 1 and shows the filters wave2 and topo2.
void TopologyCommand(DriverLink& link, ULONG cableNumber) {
    // The cable count through the control channel, so that a cable that does not exist is named
    // as such and not as a missing filter.
    auto info = link.Control().GetCableInfo(cableNumber - 1);
    if (!NT_SUCCESS(info.status)) {
        // Only not-found means the cable is missing; any other failure is reported as unreadable.
        if (info.status == STATUS_OBJECT_NAME_NOT_FOUND)
            throw CommandError("cable " + std::to_string(cableNumber) + " does not exist (" + StatusName(info.status) + ")");
        throw CommandError("cannot read cable " + std::to_string(cableNumber) + " (" + StatusName(info.status) + ")");
    }
    // The wave filter is shown without jacks and the topology filter with them, a blank line
    // between.
    ShowFilter(link, "wave" + std::to_string(cableNumber), false);
    std::cout << "\n";
    ShowFilter(link, "topo" + std::to_string(cableNumber), true);
}

}  // namespace tools

// Property requests to the stand-in's filters and pins: the one dispatch through the miniport's
// automation tables, and the pin factory, topology and data intersection properties the port
// answers itself.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/port_filter.h"
#include "platform/verifier.h"

namespace sim {
namespace {

// The verbs a request may name. DispatchProperty takes a request only when its verb, with the
// topology bit removed, is exactly one of these bits.
constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_SETSUPPORT |
                         KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_RELATIONS | KSPROPERTY_TYPE_SERIALIZESET |
                         KSPROPERTY_TYPE_UNSERIALIZESET | KSPROPERTY_TYPE_SERIALIZERAW |
                         KSPROPERTY_TYPE_UNSERIALIZERAW | KSPROPERTY_TYPE_SERIALIZESIZE |
                         KSPROPERTY_TYPE_DEFAULTVALUES;

PropertyReply Reply(NTSTATUS status, ULONG bytes = 0) { return PropertyReply{status, bytes}; }

// Rounds up to the next multiple of 8: 13 gives 20 & ~7 = 16, and 16 stays 16.
ULONG AlignUp8(ULONG n) { return (n + 7) & ~7u; }

// A block of exactly `size` bytes (NULL for none) holding a copy of `bytes`: what a handler
// reads past, or keeps, is memory that is not there.
std::unique_ptr<UCHAR[]> ExactCopy(const void* bytes, ULONG size) {
    // A zero size gives a null block even when `bytes` is not null, so a handler sees a null
    // Instance or Value whenever its size is 0.
    if (size == 0) return nullptr;
    std::unique_ptr<UCHAR[]> copy(new UCHAR[size]);
    if (bytes != nullptr) std::memcpy(copy.get(), bytes, size);
    return copy;
}

// The answer of a port-own property: its bytes are built first, then sized against the
// caller's buffer (0: the size query; too small: refused).
PropertyReply Answer(const std::vector<UCHAR>& answer, void* value, ULONG valueSize) {
    // `value` is not null here when valueSize is nonzero, because DispatchProperty refuses a
    // buffer size with no buffer. A too-small buffer gets no size back, unlike the size query.
    ULONG needed = (ULONG)answer.size();
    if (valueSize == 0) return Reply(STATUS_BUFFER_OVERFLOW, needed);
    if (valueSize < needed) return Reply(STATUS_BUFFER_TOO_SMALL);
    std::memcpy(value, answer.data(), needed);
    return Reply(STATUS_SUCCESS, needed);
}

// Copies the record's raw bytes, including any padding inside it.
template <typename T>
void Append(std::vector<UCHAR>& bytes, const T& record) {
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&record);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// A KSMULTIPLE_ITEM followed by `items`, each padded to 8 bytes.
std::vector<UCHAR> MultipleItem(const std::vector<std::vector<UCHAR>>& items) {
    // The header's bytes are reserved first and filled in last, once the total is known. The Size
    // written covers the header and the padding after every item, the last one included. For
    // example, two 12-byte items give 8 + 16 + 16 = 40.
    std::vector<UCHAR> bytes(sizeof(KSMULTIPLE_ITEM));
    for (const std::vector<UCHAR>& item : items) {
        bytes.insert(bytes.end(), item.begin(), item.end());
        bytes.resize(AlignUp8((ULONG)bytes.size()), 0);
    }
    KSMULTIPLE_ITEM header{(ULONG)bytes.size(), (ULONG)items.size()};
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

bool GuidMatches(const GUID& a, const GUID& b) {
    // A wildcard on either side matches any GUID.
    return IsEqualGUIDAligned(a, KSDATAFORMAT_TYPE_WILDCARD) || IsEqualGUIDAligned(b, KSDATAFORMAT_TYPE_WILDCARD) ||
           IsEqualGUIDAligned(a, b);
}

// The client's range against one of the pin's. As at pin creation, the pin's WAVEFORMATEX range
// also takes a client asking for the DirectSound specifier.
bool RangesMatch(const KSDATARANGE& client, const KSDATARANGE& pin) {
    // The DirectSound case is one-way: a client range with the DSOUND specifier matches a pin
    // range with WAVEFORMATEX, but a client asking for WAVEFORMATEX does not match a DSOUND pin
    // range.
    bool specifier = GuidMatches(client.Specifier, pin.Specifier) ||
                     (IsEqualGUIDAligned(pin.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
                      IsEqualGUIDAligned(client.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
    return GuidMatches(client.MajorFormat, pin.MajorFormat) && GuidMatches(client.SubFormat, pin.SubFormat) && specifier;
}

// Looks the item up in a table. *setKnown tells whether any item has the set.
const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id, bool* setKnown) {
    *setKnown = false;
    // With no table there is no item and the set is unknown, so the caller answers
    // STATUS_PROPSET_NOT_FOUND.
    if (table == nullptr) return nullptr;
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(table->Properties);
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        // Items are stepped by the table's own PropertyItemSize, not by sizeof(PCPROPERTY_ITEM),
        // so tables with larger items are walked correctly.
        const PCPROPERTY_ITEM* item = reinterpret_cast<const PCPROPERTY_ITEM*>(bytes + i * table->PropertyItemSize);
        if (!IsEqualGUIDAligned(*item->Set, set)) continue;
        *setKnown = true;
        // The first item with both the set and the id wins; later duplicates are never reached.
        if (item->Id == id) return item;
    }
    return nullptr;
}

// The handler works on private copies of exactly the instance and value sizes, never on the
// caller's buffers. The value is copied back only on success, and never more than the caller gave.
PropertyReply CallHandler(PortCore& core, Pin* pin, const PCPROPERTY_ITEM& item, ULONG flags, ULONG node,
                          const UCHAR* request, ULONG headerSize, ULONG requestSize, void* value, ULONG valueSize) {
    // DispatchProperty has already checked that requestSize is at least headerSize, so this cannot
    // wrap.
    ULONG instanceSize = requestSize - headerSize;
    std::unique_ptr<UCHAR[]> instance = ExactCopy(request + headerSize, instanceSize);
    std::unique_ptr<UCHAR[]> valueCopy = ExactCopy(value, valueSize);
    PCPROPERTY_REQUEST call{};
    call.MajorTarget = core.UnknownMiniport();
    // A request on a pin handle, node requests included, reaches the pin's stream. A request on
    // the filter handle gets no minor target.
    call.MinorTarget = pin != nullptr ? static_cast<PUNKNOWN>(pin->Stream()) : nullptr;
    call.Node = node;
    call.PropertyItem = &item;
    call.Verb = flags;
    call.InstanceSize = instanceSize;
    call.Instance = instance.get();
    call.ValueSize = valueSize;
    call.Value = valueCopy.get();
    call.Irp = nullptr;

    // The count of mutexes held is taken before the call and checked after it, so a handler that
    // returns still holding one is reported.
    ULONG mutexes = port_detail::MutexesHeldHere();
    NTSTATUS status = item.Handler(&call);
    port_detail::CheckReturnedClean("a property handler", mutexes);
    // This dispatch completes every request before returning, so a pending answer is reported and
    // turned into a failure.
    if (status == STATUS_PENDING) {
        VerifierFailure("a property handler answered STATUS_PENDING; the stand-in completes every request at once");
        return Reply(STATUS_UNSUCCESSFUL);
    }
    // On overflow, the handler's ValueSize is the size the caller needs, and it is passed back as
    // the byte count.
    if (status == STATUS_BUFFER_OVERFLOW) return Reply(status, call.ValueSize);
    if (!NT_SUCCESS(status)) return Reply(status);
    ULONG bytes = call.ValueSize;
    if (bytes > valueSize) {
        VerifierFailure("a property handler answered %u bytes into a value buffer of %u", bytes, valueSize);
        bytes = valueSize;
    }
    // `value` is not null here: bytes is at most valueSize, and a nonzero valueSize came with a
    // buffer.
    if (bytes != 0) std::memcpy(value, valueCopy.get(), bytes);
    return Reply(status, bytes);
}

// ---- The data intersection -----------------------------------------------------------------

// What the port proposes when the miniport leaves the choice to it: for a range without a
// wave format (analog, no specifier) the range's own header as the format. Anything else the
// stand-in does not guess at.
NTSTATUS DefaultIntersection(const KSDATARANGE& pinRange, ULONG outputLength, void* result, ULONG* resultLength) {
    // Only a range with no specifier, or a wildcard one, gets a default. Anything else counts as
    // no match, and the search moves on.
    if (!IsEqualGUIDAligned(pinRange.Specifier, KSDATAFORMAT_SPECIFIER_NONE) &&
        !IsEqualGUIDAligned(pinRange.Specifier, KSDATAFORMAT_TYPE_WILDCARD))
        return STATUS_NO_MATCH;
    *resultLength = sizeof(KSDATAFORMAT);
    if (outputLength == 0) return STATUS_BUFFER_OVERFLOW;
    if (outputLength < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
    KSDATAFORMAT format;
    // A KSDATARANGE begins with the same fields as a KSDATAFORMAT, so the range header is copied
    // across. FormatSize is then cut down to the header alone.
    std::memcpy(&format, &pinRange, sizeof format);
    format.FormatSize = sizeof(KSDATAFORMAT);
    std::memcpy(result, &format, sizeof format);
    return STATUS_SUCCESS;
}

// KSPROPERTY_PIN_DATAINTERSECTION: after the KSP_PIN comes a KSMULTIPLE_ITEM of the client's
// ranges, each at an 8-byte boundary. Client range by client range, and for each the pin's own
// ranges that match it in order, the miniport proposes a format; a STATUS_NO_MATCH moves on.
PropertyReply DataIntersection(PortCore& core, const UCHAR* request, ULONG requestSize, void* value,
                               ULONG valueSize) {
    KSP_PIN pinRequest;
    // PortProperty has already checked that the request holds a KSP_PIN and that its PinId is in
    // range.
    std::memcpy(&pinRequest, request, sizeof pinRequest);
    const KSPIN_DESCRIPTOR& pin = core.PinDescriptor(pinRequest.PinId).KsPinDescriptor;
    ULONG listOffset = sizeof(KSP_PIN);
    // requestSize is at least sizeof(KSP_PIN), so the subtraction cannot wrap.
    if (requestSize - listOffset < sizeof(KSMULTIPLE_ITEM)) return Reply(STATUS_INVALID_BUFFER_SIZE);
    KSMULTIPLE_ITEM list;
    std::memcpy(&list, request + listOffset, sizeof list);
    if (list.Size < sizeof(KSMULTIPLE_ITEM) || list.Size > requestSize - listOffset)
        return Reply(STATUS_INVALID_BUFFER_SIZE);

    // The whole list is checked before any of it reaches the miniport.
    std::vector<ULONG> offsets;
    ULONG offset = sizeof(KSMULTIPLE_ITEM);
    // Each range needs room for a full KSDATARANGE header at its offset, and its FormatSize must
    // fit in what is left of the list. The `offset > list.Size` test comes first because rounding
    // up to 8 can step past the end. For example, a 68-byte first range at offset 8 puts the
    // second at 8 + 72 = 80.
    for (ULONG i = 0; i < list.Count; ++i) {
        if (offset > list.Size || list.Size - offset < sizeof(KSDATARANGE)) return Reply(STATUS_INVALID_BUFFER_SIZE);
        ULONG formatSize;
        // FormatSize is the first ULONG of each range.
        std::memcpy(&formatSize, request + listOffset + offset, sizeof formatSize);
        if (formatSize < sizeof(KSDATARANGE) || formatSize > list.Size - offset) return Reply(STATUS_INVALID_BUFFER_SIZE);
        offsets.push_back(offset);
        offset += AlignUp8(formatSize);
    }

    for (ULONG clientOffset : offsets) {
        const UCHAR* rangeBytes = request + listOffset + clientOffset;
        KSDATARANGE clientHeader;
        std::memcpy(&clientHeader, rangeBytes, sizeof clientHeader);
        // The client's range is handed over at exactly its stated size.
        std::unique_ptr<UCHAR[]> clientRange = ExactCopy(rangeBytes, clientHeader.FormatSize);

        // Client ranges form the outer loop and the pin's ranges the inner one, so the first
        // client range that any pin range satisfies decides the answer.
        for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
            PKSDATARANGE pinRange = pin.DataRanges[r];
            if (!RangesMatch(clientHeader, *pinRange)) continue;
            // A size query (valueSize 0) leaves the result buffer null, so the miniport is
            // expected to answer STATUS_BUFFER_OVERFLOW with the length it needs.
            std::unique_ptr<UCHAR[]> result = ExactCopy(value, valueSize);
            ULONG resultLength = 0;
            ULONG mutexes = port_detail::MutexesHeldHere();
            NTSTATUS status = core.Miniport()->DataRangeIntersection(
                pinRequest.PinId, reinterpret_cast<PKSDATARANGE>(clientRange.get()), pinRange, valueSize, result.get(),
                &resultLength);
            port_detail::CheckReturnedClean("IMiniport::DataRangeIntersection", mutexes);
            // A miniport that answers STATUS_NOT_IMPLEMENTED leaves the choice to
            // DefaultIntersection.
            if (status == STATUS_NOT_IMPLEMENTED) status = DefaultIntersection(*pinRange, valueSize, result.get(), &resultLength);
            if (status == STATUS_NO_MATCH) continue;
            // The first pair that reports overflow ends the search, and its length is returned as
            // the size needed.
            if (status == STATUS_BUFFER_OVERFLOW) return Reply(status, resultLength);
            if (!NT_SUCCESS(status)) return Reply(status);
            // A success into no buffer, or one longer than the buffer, is reported and refused
            // rather than copied.
            if (valueSize == 0 || resultLength > valueSize) {
                VerifierFailure("DataRangeIntersection answered a %u-byte format into a buffer of %u", resultLength,
                                valueSize);
                return Reply(STATUS_BUFFER_TOO_SMALL);
            }
            std::memcpy(value, result.get(), resultLength);
            return Reply(status, resultLength);
        }
    }
    // No pair of client and pin ranges produced a format.
    return Reply(STATUS_NO_MATCH);
}

// ---- Properties the port answers itself -----------------------------------------------------

// The pin factory properties of KSPROPSETID_Pin that the port knows from the description, and
// the filter's graph (KSPROPSETID_Topology). GET only. Returns false for any other property.
bool PortProperty(PortCore& core, Filter& filter, const KSPROPERTY& header, const UCHAR* request, ULONG requestSize,
                  void* value, ULONG valueSize, PropertyReply* reply) {
    const PCFILTER_DESCRIPTOR& d = core.Description();
    ULONG verb = header.Flags;
    bool pinSet = IsEqualGUIDAligned(header.Set, KSPROPSETID_Pin);
    bool topologySet = IsEqualGUIDAligned(header.Set, KSPROPSETID_Topology);
    // Any other set goes back to DispatchProperty, which answers that the property is not found.
    if (!pinSet && !topologySet) return false;

    std::vector<UCHAR> answer;
    if (topologySet) {
        std::vector<std::vector<UCHAR>> items;
        // Each topology answer is a KSMULTIPLE_ITEM with one item per record. Three 16-byte
        // category GUIDs, for instance, give 8 + 48 = 56 bytes.
        switch (header.Id) {
        case KSPROPERTY_TOPOLOGY_CATEGORIES:
            for (ULONG i = 0; i < d.CategoryCount; ++i) {
                items.emplace_back();
                Append(items.back(), d.Categories[i]);
            }
            break;
        case KSPROPERTY_TOPOLOGY_NODES:
            for (ULONG i = 0; i < d.NodeCount; ++i) {
                items.emplace_back();
                Append(items.back(), *core.NodeDescriptor(i).Type);
            }
            break;
        case KSPROPERTY_TOPOLOGY_CONNECTIONS:
            for (ULONG i = 0; i < d.ConnectionCount; ++i) {
                const PCCONNECTION_DESCRIPTOR& c = d.Connections[i];
                items.emplace_back();
                Append(items.back(), KSTOPOLOGY_CONNECTION{c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin});
            }
            break;
        default:
            return false;
        }
        // The verb is checked only after the id is recognised, so an unknown id still returns
        // false, while a known one with a verb other than GET is refused.
        if (verb != KSPROPERTY_TYPE_GET) return *reply = Reply(STATUS_INVALID_DEVICE_REQUEST), true;
        *reply = Answer(MultipleItem(items), value, valueSize);
        return true;
    }

    // The pin count needs no pin id, so it is answered before the KSP_PIN size check.
    if (header.Id == KSPROPERTY_PIN_CTYPES) {
        if (verb != KSPROPERTY_TYPE_GET) return *reply = Reply(STATUS_INVALID_DEVICE_REQUEST), true;
        Append(answer, d.PinCount);
        *reply = Answer(answer, value, valueSize);
        return true;
    }
    // These ids all name a pin factory through a KSP_PIN. Any other id in the pin set is not
    // answered here.
    switch (header.Id) {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
    case KSPROPERTY_PIN_DATAFLOW:
    case KSPROPERTY_PIN_COMMUNICATION:
    case KSPROPERTY_PIN_CATEGORY:
    case KSPROPERTY_PIN_DATARANGES:
    case KSPROPERTY_PIN_DATAINTERSECTION:
        break;
    default:
        return false;
    }
    if (verb != KSPROPERTY_TYPE_GET) return *reply = Reply(STATUS_INVALID_DEVICE_REQUEST), true;
    // The KSP_PIN is not read until the request is known to hold one.
    if (requestSize < sizeof(KSP_PIN)) return *reply = Reply(STATUS_INVALID_BUFFER_SIZE), true;
    KSP_PIN pinRequest;
    std::memcpy(&pinRequest, request, sizeof pinRequest);
    if (pinRequest.PinId >= d.PinCount) return *reply = Reply(STATUS_INVALID_PARAMETER), true;
    ULONG pinId = pinRequest.PinId;
    const PCPIN_DESCRIPTOR& pin = core.PinDescriptor(pinId);
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    PinLimits limits = core.Limits(pinId);
    switch (header.Id) {
    case KSPROPERTY_PIN_CINSTANCES:
        // Each KSPIN_CINSTANCES holds the limit and then the current count. Here the count is this
        // factory's pins open on this filter; the global form counts across the port.
        Append(answer, KSPIN_CINSTANCES{limits.maxFilter, filter.OpenPins(pinId)});
        break;
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
        Append(answer, KSPIN_CINSTANCES{limits.maxGlobal, core.GlobalInstances(pinId)});
        break;
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        Append(answer, limits.minFilter);
        break;
    case KSPROPERTY_PIN_DATAFLOW:
        Append(answer, ks.DataFlow);
        break;
    case KSPROPERTY_PIN_COMMUNICATION:
        Append(answer, ks.Communication);
        break;
    case KSPROPERTY_PIN_CATEGORY:
        // A pin factory with no category answers not found rather than an empty GUID.
        if (ks.Category == nullptr) return *reply = Reply(STATUS_NOT_FOUND), true;
        Append(answer, *ks.Category);
        break;
    case KSPROPERTY_PIN_DATARANGES: {
        std::vector<std::vector<UCHAR>> items;
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            const UCHAR* range = reinterpret_cast<const UCHAR*>(ks.DataRanges[r]);
            // Each range is copied at its own FormatSize. MultipleItem then pads it to 8 bytes.
            items.emplace_back(range, range + ks.DataRanges[r]->FormatSize);
        }
        answer = MultipleItem(items);
        break;
    }
    case KSPROPERTY_PIN_DATAINTERSECTION:
        *reply = DataIntersection(core, request, requestSize, value, valueSize);
        return true;
    }
    *reply = Answer(answer, value, valueSize);
    return true;
}

}  // namespace

PropertyReply DispatchProperty(Filter& filter, Pin* pin, const void* request, ULONG requestSize, void* value,
                               ULONG valueSize) {
    // A request above PASSIVE_LEVEL is reported and then still served.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFailure("a property request above PASSIVE_LEVEL");
    if ((request == nullptr && requestSize != 0) || (value == nullptr && valueSize != 0)) {
        VerifierFailure("a property request with a size but no buffer");
        return Reply(STATUS_INVALID_PARAMETER);
    }
    PortCore& core = filter.Core();
    const UCHAR* bytes = static_cast<const UCHAR*>(request);
    if (requestSize < sizeof(KSPROPERTY)) return Reply(STATUS_INVALID_BUFFER_SIZE);
    KSPROPERTY header;
    std::memcpy(&header, bytes, sizeof header);
    ULONG flags = header.Flags;
    bool topology = (flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    // The topology bit means the header is a KSNODEPROPERTY, which carries the node id after the
    // KSPROPERTY. The instance data starts after that header.
    ULONG headerSize = topology ? (ULONG)sizeof(KSNODEPROPERTY) : (ULONG)sizeof(KSPROPERTY);
    if (requestSize < headerSize) return Reply(STATUS_INVALID_BUFFER_SIZE);
    ULONG verb = flags & ~(ULONG)KSPROPERTY_TYPE_TOPOLOGY;
    // Exactly one known verb bit is allowed. For example, GET|SET is 3, and 3 & 2 = 2 is nonzero,
    // so it is refused.
    if (verb == 0 || (verb & ~kVerbs) != 0 || (verb & (verb - 1)) != 0) return Reply(STATUS_INVALID_PARAMETER);

    // The node is -1 whenever the request names no node.
    ULONG node = (ULONG)-1;
    const PCAUTOMATION_TABLE* table;
    if (topology) {
        KSNODEPROPERTY nodeHeader;
        std::memcpy(&nodeHeader, bytes, sizeof nodeHeader);
        node = nodeHeader.NodeId;
        if (node >= core.Description().NodeCount) return Reply(STATUS_NOT_FOUND);
        table = core.NodeDescriptor(node).AutomationTable;
    } else if (pin != nullptr) {
        table = core.PinDescriptor(pin->PinId()).AutomationTable;
    } else {
        table = core.Description().AutomationTable;
    }

    bool setKnown = false;
    const PCPROPERTY_ITEM* item = FindItem(table, header.Set, header.Id, &setKnown);
    if (item == nullptr) {
        PropertyReply reply;
        // The topology bit is already absent from `verb`, so the port's own properties compare
        // against a plain GET.
        header.Flags = verb;
        // The port's own answers are consulted only for filter requests without a node, and only
        // when the table has no item for the property. A miniport item with the same set and id
        // therefore takes precedence.
        if (!topology && pin == nullptr && PortProperty(core, filter, header, bytes, requestSize, value, valueSize, &reply))
            return reply;
        // A table that knows the set but not the id gives STATUS_NOT_FOUND; one that lacks the set
        // entirely gives STATUS_PROPSET_NOT_FOUND.
        return Reply(setKnown ? STATUS_NOT_FOUND : STATUS_PROPSET_NOT_FOUND);
    }
    // The item must list the verb among those it supports.
    if ((item->Flags & verb) == 0) return Reply(STATUS_INVALID_DEVICE_REQUEST);
    // The handler sees the flags as sent, with the topology bit kept.
    return CallHandler(core, pin, *item, flags, node, bytes, headerSize, requestSize, value, valueSize);
}

}  // namespace sim

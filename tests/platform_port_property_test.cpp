// Tests of the stand-in port's property requests: the one dispatch through the automation
// tables (set, id, verb, node, instance and value buffers, targets), the properties the port
// answers itself, the data intersection with its size query, and handlers that come back unclean.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim_port.h"
#include "tests/support/dma_bus_fake.h"
#include "tests/support/harness.h"
#include "tests/support/port_class_doubles.h"

namespace {

using testsupport::HandlerCall;
using testsupport::HandlerFault;
using testsupport::TopologyMiniportDouble;
using Miniport = testsupport::WavePciMiniportDouble;
using Bytes = std::vector<UCHAR>;

// Appends the raw object bytes of `record` to the end of `bytes`, so a request is laid out field
// by field in the order its records are Put.
template <typename T>
void Put(Bytes& bytes, const T& record) {
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&record);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// Copies a `T` out of `bytes` at `offset` with memcpy, which works at offsets that are not aligned
// for `T`, such as a GUID at offset 8 or 24. The caller must keep offset + sizeof(T) within the
// vector.
template <typename T>
T Get(const Bytes& bytes, size_t offset = 0) {
    T record;
    std::memcpy(&record, bytes.data() + offset, sizeof record);
    return record;
}

// Builds a plain property request: a zeroed KSPROPERTY with the given set, id and flags, followed
// by `instance` unchanged. The bytes after the 24-byte header are what the dispatch rows expect
// the handler to receive as its instance.
Bytes Request(const GUID& set, ULONG id, ULONG flags, const Bytes& instance = {}) {
    Bytes bytes;
    KSPROPERTY header{};
    header.Set = set;
    header.Id = id;
    header.Flags = flags;
    Put(bytes, header);
    bytes.insert(bytes.end(), instance.begin(), instance.end());
    return bytes;
}

// Builds a KSNODEPROPERTY request. TOPOLOGY is always ORed into the flags, which is why the node
// rows expect the handler's verb to be the given verb plus KSPROPERTY_TYPE_TOPOLOGY. `instance`
// follows NodeId and its reserved field.
Bytes NodeRequest(const GUID& set, ULONG id, ULONG flags, ULONG node, const Bytes& instance = {}) {
    Bytes bytes;
    KSNODEPROPERTY header{};
    header.Property.Set = set;
    header.Property.Id = id;
    header.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    header.NodeId = node;
    Put(bytes, header);
    bytes.insert(bytes.end(), instance.begin(), instance.end());
    return bytes;
}

// Builds a KSP_PIN GET request for pin `pinId`, with `after` appended, such as the range list of a
// data intersection. PinId and its reserved ULONG follow the KSPROPERTY header, so a handler
// reached with this request sees them as instance bytes: {1,0,0,0,0,0,0,0} for pin 1.
Bytes PinRequest(ULONG id, ULONG pinId, const Bytes& after = {}) {
    Bytes bytes;
    KSP_PIN header{};
    header.Property.Set = KSPROPSETID_Pin;
    header.Property.Id = id;
    header.Property.Flags = KSPROPERTY_TYPE_GET;
    header.PinId = pinId;
    Put(bytes, header);
    bytes.insert(bytes.end(), after.begin(), after.end());
    return bytes;
}

// The 8 bytes that follow a node header for a per-channel audio property: the LONG channel, then a
// reserved ULONG of 0.
Bytes Channel(LONG channel) {
    Bytes bytes;
    Put(bytes, channel);
    Put(bytes, (ULONG)0);
    return bytes;
}

// A 16-bit PCM client range over 8000 to 48000 Hz whose FormatSize covers the whole
// KSDATARANGE_AUDIO. Only the specifier and the channel limit vary; a `maxChannels` of 0 gives the
// range the first intersection row expects to fail.
KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG maxChannels = 2) {
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = specifier;
    range.MaximumChannels = maxChannels;
    range.MinimumBitsPerSample = 16;
    range.MaximumBitsPerSample = 16;
    range.MinimumSampleFrequency = 8000;
    range.MaximumSampleFrequency = 48000;
    return range;
}

// A KSMULTIPLE_ITEM of ranges given as their bytes, each padded to 8.
Bytes RangeList(const std::vector<Bytes>& ranges) {
    // Starts with room for the KSMULTIPLE_ITEM header, which is filled in last, once the total
    // size is known.
    Bytes list(sizeof(KSMULTIPLE_ITEM));
    for (const Bytes& range : ranges) {
        list.insert(list.end(), range.begin(), range.end());
        // Rounds the list up to the next multiple of 8 after each range, e.g. a list of 92 bytes
        // grows to 96. A size already on a multiple of 8 stays as it is.
        list.resize((list.size() + 7) & ~size_t(7), 0);
    }
    // The header's Size counts the header itself, the ranges and their padding; Count is the
    // number of ranges given.
    KSMULTIPLE_ITEM header{(ULONG)list.size(), (ULONG)ranges.size()};
    std::memcpy(list.data(), &header, sizeof header);
    return list;
}

// The first `size` bytes of `record`. A smaller size cuts a record short, as the intersection test
// does to pass a range at sizeof(KSDATARANGE).
template <typename T>
Bytes AsBytes(const T& record, size_t size = sizeof(T)) {
    const UCHAR* p = reinterpret_cast<const UCHAR*>(&record);
    return Bytes(p, p + size);
}

// A pin creation format: a KSDATAFORMAT header for PCM with the WAVEFORMATEX specifier, followed
// by a WAVEFORMATEX left all zero. FormatSize counts both parts.
std::vector<UCHAR> WaveFormat() {
    std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX), 0);
    KSDATAFORMAT header{};
    header.FormatSize = (ULONG)bytes.size();
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
}

// An initialised WavePci port with one filter and one render pin.
class PropertyTest : public testing::Test {
protected:
    // Installs the fake bus before the port is created, then builds the port, filter and render
    // pin in that order, each from the one before. A failed ASSERT stops the remaining steps.
    void SetUp() override {
        sim::SetDmaBus(&bus);
        miniport = Miniport::Create();
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
        ASSERT_EQ(port->Init(nullptr, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(sim::OpenFilter(port, &filter), STATUS_SUCCESS);
        Bytes format = WaveFormat();
        ASSERT_EQ(filter->CreatePin(Miniport::kRenderPin, format.data(), (ULONG)format.size(), &pin), STATUS_SUCCESS);
    }
    // Undoes SetUp in reverse order (pin, filter, port teardown and release, miniport release) and
    // removes the bus last, so nothing still open is left on a bus that has been removed.
    void TearDown() override {
        if (pin != nullptr) pin->Close();
        filter->Close();
        sim::TearDownPort(port);
        port->Release();
        miniport->Release();
        sim::SetDmaBus(nullptr);
    }

    // The request with a value buffer of `valueSize` bytes filled with 0xCD (or `valueIn`).
    sim::PropertyReply Send(sim::Pin* target, const Bytes& request, ULONG valueSize, Bytes* value,
                            const Bytes& valueIn = {}) {
        // Every byte starts as 0xCD, so a test can tell bytes the reply wrote from bytes it left
        // alone. `valueIn` overwrites only the prefix that fits, e.g. 4 bytes into a 4-byte
        // buffer.
        value->assign(valueSize, 0xCD);
        if (!valueIn.empty()) std::memcpy(value->data(), valueIn.data(), std::min(valueIn.size(), value->size()));
        // A null target sends the request to the filter; a pin target sends it to that pin.
        if (target != nullptr)
            return target->Property(request.data(), (ULONG)request.size(), value->data(), valueSize);
        return filter->Property(request.data(), (ULONG)request.size(), value->data(), valueSize);
    }

    // The fake DMA bus the simulated platform uses while the fixture is alive.
    testsupport::DmaBusFake bus;
    Miniport* miniport = nullptr;
    PPORT port = nullptr;
    sim::Filter* filter = nullptr;
    sim::Pin* pin = nullptr;
};

// ---- The dispatch -------------------------------------------------------------------------

TEST_F(PropertyTest, RequestsReachTheRightHandlerWithTheCallersBuffersOrTheDocumentedRefusal) {
    const ULONG get = KSPROPERTY_TYPE_GET;
    // The node a row expects the handler to see when the request carries no node header.
    const ULONG none = (ULONG)-1;
    // The pin's stream. A row expects it as the handler's minor target when the request goes to
    // the pin; requests to the filter expect a null minor target.
    PUNKNOWN stream = pin->Stream();
    struct Row {
        const char* label;
        // True sends the row to the render pin, false to the filter.
        bool toPin;
        Bytes request;
        // Bytes cut from the end of `request` before sending; 1 makes the request shorter than a
        // KSPROPERTY.
        ULONG requestTrim;
        ULONG valueSize;
        NTSTATUS status;
        // Expected bytesReturned. For a size query it is the size the handler needs, 4 here.
        ULONG bytes;
        // When the handler is reached:
        bool reached = false;
        ULONG id = 0;
        PUNKNOWN minor = nullptr;
        ULONG node = 0;
        ULONG verb = 0;
        Bytes instance = {};
    } rows[] = {
        {"shorter than a KSPROPERTY", false, Request(KSPROPSETID_Audio, 33, get), 1, 4, STATUS_INVALID_BUFFER_SIZE, 0},
        {"TOPOLOGY without the node header", false, Request(KSPROPSETID_Audio, 4, get | KSPROPERTY_TYPE_TOPOLOGY), 0, 4,
         STATUS_INVALID_BUFFER_SIZE, 0},
        {"no verb", false, Request(KSPROPSETID_Audio, 33, 0), 0, 4, STATUS_INVALID_PARAMETER, 0},
        {"two verbs", false, Request(KSPROPSETID_Audio, 33, get | KSPROPERTY_TYPE_SET), 0, 4, STATUS_INVALID_PARAMETER, 0},
        {"a verb bit no verb has", false, Request(KSPROPSETID_Audio, 33, 0x4), 0, 4, STATUS_INVALID_PARAMETER, 0},
        {"a set the filter's table lacks", false, Request(KSPROPSETID_Jack, 1, get), 0, 4, STATUS_PROPSET_NOT_FOUND, 0},
        {"an id the filter's table lacks", false, Request(KSPROPSETID_Audio, 4, get), 0, 4, STATUS_NOT_FOUND, 0},
        {"a verb the item lacks", false, Request(KSPROPSETID_Audio, 33, KSPROPERTY_TYPE_SET), 0, 4,
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"a pin-only property asked of the filter", false, Request(KSPROPSETID_Audio, 3, KSPROPERTY_TYPE_SET), 0, 4,
         STATUS_NOT_FOUND, 0},
        {"filter GET", false, Request(KSPROPSETID_Audio, 33, get), 0, 4, STATUS_SUCCESS, 4, true, 33, nullptr, none, get,
         {}},
        {"filter GET with instance bytes", false, Request(KSPROPSETID_Audio, 33, get, {1, 2, 3, 4, 5, 6, 7, 8}), 0, 8,
         STATUS_SUCCESS, 4, true, 33, nullptr, none, get, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"size query", false, Request(KSPROPSETID_Audio, 33, get), 0, 0, STATUS_BUFFER_OVERFLOW, 4, true, 33, nullptr,
         none, get, {}},
        {"value buffer too small", false, Request(KSPROPSETID_Audio, 33, get), 0, 2, STATUS_BUFFER_TOO_SMALL, 0, true,
         33, nullptr, none, get, {}},
        {"basic support", false, Request(KSPROPSETID_Audio, 33, KSPROPERTY_TYPE_BASICSUPPORT), 0, 4, STATUS_SUCCESS, 4,
         true, 33, nullptr, none, KSPROPERTY_TYPE_BASICSUPPORT, {}},
        {"the filter's own item before the port's", false, PinRequest(KSPROPERTY_PIN_CINSTANCES, 1), 0, 8,
         STATUS_SUCCESS, 4, true, KSPROPERTY_PIN_CINSTANCES, nullptr, none, get, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"node GET through the filter", false, NodeRequest(KSPROPSETID_Audio, 4, get, 0, Channel(3)), 0, 4,
         STATUS_SUCCESS, 4, true, 4, nullptr, 0, get | KSPROPERTY_TYPE_TOPOLOGY, Channel(3)},
        {"a node past the last", false, NodeRequest(KSPROPSETID_Audio, 4, get, 3), 0, 4, STATUS_NOT_FOUND, 0},
        {"a node without a table", false, NodeRequest(KSPROPSETID_Audio, 4, get, 2), 0, 4, STATUS_PROPSET_NOT_FOUND, 0},
        {"an id the node's table lacks", false, NodeRequest(KSPROPSETID_Audio, 4, get, 1), 0, 4, STATUS_NOT_FOUND, 0},
        {"pin instance GET", true, Request(KSPROPSETID_Audio, 33, get), 0, 4, STATUS_SUCCESS, 4, true, 33, stream, none,
         get, {}},
        {"pin-only property on the pin", true, Request(KSPROPSETID_Audio, 3, KSPROPERTY_TYPE_SET), 0, 4, STATUS_SUCCESS,
         4, true, 3, stream, none, KSPROPERTY_TYPE_SET, {}},
        {"node through the pin", true, NodeRequest(KSPROPSETID_Audio, 8, get, 1), 0, 4, STATUS_SUCCESS, 4, true, 8,
         stream, 1, get | KSPROPERTY_TYPE_TOPOLOGY, {}},
        {"a filter property asked of the pin", true, Request(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, get), 0, 4,
         STATUS_PROPSET_NOT_FOUND, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Clears the recorder so each row counts only its own handler calls.
        miniport->recorder.calls.clear();
        Bytes request(row.request.begin(), row.request.end() - row.requestTrim);
        Bytes value;
        sim::PropertyReply reply = Send(row.toPin ? pin : nullptr, request, row.valueSize, &value);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.bytesReturned, row.bytes);
        // A wrong count stops the row here, before calls[0] is read from a list that may be empty.
        ASSERT_EQ(miniport->recorder.calls.size(), row.reached ? 1u : 0u);
        if (!row.reached) continue;
        const HandlerCall& call = miniport->recorder.calls[0];
        EXPECT_EQ(call.id, row.id);
        EXPECT_EQ(call.majorTarget, static_cast<PUNKNOWN>(miniport));
        EXPECT_EQ(call.minorTarget, row.minor);
        EXPECT_EQ(call.node, row.node);
        EXPECT_EQ(call.verb, row.verb);
        EXPECT_EQ(call.instanceSize, (ULONG)row.instance.size());
        // An empty instance must arrive as a null pointer, not as a pointer with a length of 0;
        // the same holds for the value buffer below.
        EXPECT_EQ(call.instanceNull, row.instance.empty());
        EXPECT_EQ(call.instance, row.instance);
        EXPECT_EQ(call.valueSize, row.valueSize);
        EXPECT_EQ(call.valueNull, row.valueSize == 0);
        // Bytes past bytesReturned must still hold the 0xCD fill, so neither the port nor the
        // handler wrote past the answer. On a refusal, that is the whole buffer.
        for (ULONG i = reply.bytesReturned; i < row.valueSize; ++i)
            EXPECT_EQ(value[i], 0xCD) << "byte " << i << " past the answer";
    }
}

TEST_F(PropertyTest, ASetHandsTheCallersValueToTheHandlerAndAGetReadsItBack) {
    // The SET goes to node 0 for channel -1 and the GET reads channel 0. The test expects the
    // value written by the SET to come back whole from the GET.
    const Bytes set = NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, Channel(-1));
    Bytes value;
    sim::PropertyReply reply = Send(nullptr, set, 4, &value, {0xBE, 0xBA, 0xFE, 0xCA});
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // valueIn holds what the handler found in the value buffer when it ran: the four bytes Send
    // copied in.
    EXPECT_EQ(miniport->recorder.calls.back().valueIn, (Bytes{0xBE, 0xBA, 0xFE, 0xCA}));
    const Bytes get = NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, Channel(0));
    reply = Send(nullptr, get, 4, &value);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // The same four bytes the SET passed in, read as a ULONG.
    EXPECT_EQ(Get<ULONG>(value), 0xCAFEBABEu);
}

TEST_F(PropertyTest, HandlersThatComeBackUncleanAreReported) {
    // Each row names a fault the handler commits before it returns, the number of verifier reports
    // that fault must cause, and the status and byte count the caller gets.
    struct Row {
        const char* label;
        HandlerFault fault;
        // The spin lock row expects two reports, the others one.
        int reports;
        NTSTATUS status;
        ULONG bytes;
    } rows[] = {
        {"at dispatch level", HandlerFault::ReturnRaised, 1, STATUS_SUCCESS, 4},
        {"holding a spin lock", HandlerFault::ReturnHoldingSpinLock, 2, STATUS_SUCCESS, 4},
        {"holding a mutex", HandlerFault::ReturnHoldingMutex, 1, STATUS_SUCCESS, 4},
        {"claiming more bytes than the buffer has", HandlerFault::ClaimLongerValue, 1, STATUS_SUCCESS, 4},
        {"pending", HandlerFault::Pending, 1, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The fault stays set on the recorder for the one Send below and is replaced by the next
        // row's fault.
        miniport->recorder.fault = row.fault;
        Bytes value;
        sim::PropertyReply reply;
        {
            // The expectation is scoped to the Send alone, so the cleanup calls below fall outside
            // it.
            testsupport::ExpectVerifierFailures reports(row.reports);
            reply = Send(nullptr, Request(KSPROPSETID_Audio, 33, KSPROPERTY_TYPE_GET), 4, &value);
        }
        // The handler left the state it faulted in. The test undoes it here, by lowering the IRQL
        // or releasing the lock or the mutex, so the next row and later tests start at passive
        // level with nothing held.
        if (row.fault == HandlerFault::ReturnRaised) KeLowerIrql(PASSIVE_LEVEL);
        if (row.fault == HandlerFault::ReturnHoldingSpinLock) KfReleaseSpinLock(&miniport->recorder.faultLock, PASSIVE_LEVEL);
        if (row.fault == HandlerFault::ReturnHoldingMutex) KeReleaseMutex(&miniport->recorder.faultMutex, FALSE);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.bytesReturned, row.bytes);
    }
    // Clears the fault so later calls on this recorder run normally.
    miniport->recorder.fault = HandlerFault::None;
}

#if defined(__SANITIZE_ADDRESS__)
// Set when GCC reports the address sanitizer through __SANITIZE_ADDRESS__; the #elif branch covers
// compilers that report it through __has_feature instead.
#define TRELLANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRELLANE_ASAN 1
#endif
#endif

// The handler is told to read past the end of its instance bytes, and the request ends at the last
// instance byte. Under the address sanitizer the test expects the process to die with a
// heap-buffer-overflow report; without the sanitizer the test is skipped, because the bad read
// would go unseen.
TEST_F(PropertyTest, AHandlerReadingPastTheInstanceReadsMemoryThatIsNotThere) {
#if !defined(TRELLANE_ASAN)
    GTEST_SKIP() << "needs the address sanitizer";
#else
    miniport->recorder.readPastInstance = true;
    Bytes request = NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, Channel(0));
    Bytes value(4);
    // The threadsafe death test style runs the dying statement in a newly started child process
    // instead of a fork of the current one.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(filter->Property(request.data(), (ULONG)request.size(), value.data(), 4), "heap-buffer-overflow");
    // Clears the flag in the parent process, where the death statement did not run.
    miniport->recorder.readPastInstance = false;
#endif
}

// ---- What the port answers itself ----------------------------------------------------------

TEST_F(PropertyTest, ThePortAnswersThePinFactoryPropertiesFromTheDescription) {
    // Each row is a request the port answers from the miniport's description. The check after the
    // loop proves that none of them calls the miniport's handlers.
    struct Row {
        const char* label;
        Bytes request;
        ULONG valueSize;
        NTSTATUS status;
        Bytes answer;  // also the size a size query reports
    } rows[] = {
        {"pin factories", Request(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET), 4, STATUS_SUCCESS,
         AsBytes((ULONG)3)},
        {"capture pin's data flow", PinRequest(KSPROPERTY_PIN_DATAFLOW, 0), 4, STATUS_SUCCESS,
         AsBytes(KSPIN_DATAFLOW_OUT)},
        {"bridge pin's communication", PinRequest(KSPROPERTY_PIN_COMMUNICATION, 2), 4, STATUS_SUCCESS,
         AsBytes(KSPIN_COMMUNICATION_NONE)},
        {"capture pin's category", PinRequest(KSPROPERTY_PIN_CATEGORY, 0), 16, STATUS_SUCCESS, AsBytes(PINNAME_CAPTURE)},
        {"render pin's instances in all", PinRequest(KSPROPERTY_PIN_GLOBALCINSTANCES, 1), 8, STATUS_SUCCESS,
         AsBytes(KSPIN_CINSTANCES{2, 1})},
        {"necessary instances", PinRequest(KSPROPERTY_PIN_NECESSARYINSTANCES, 1), 4, STATUS_SUCCESS, AsBytes((ULONG)0)},
        {"size query", PinRequest(KSPROPERTY_PIN_CATEGORY, 0), 0, STATUS_BUFFER_OVERFLOW, AsBytes(PINNAME_CAPTURE)},
        {"buffer too small", PinRequest(KSPROPERTY_PIN_CATEGORY, 0), 15, STATUS_BUFFER_TOO_SMALL, {}},
        {"pin id past the last", PinRequest(KSPROPERTY_PIN_DATAFLOW, 3), 4, STATUS_INVALID_PARAMETER, {}},
        {"no pin id", Request(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET), 4,
         STATUS_INVALID_BUFFER_SIZE, {}},
        {"a set", Request(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_SET), 4,
         STATUS_INVALID_DEVICE_REQUEST, {}},
        {"a pin property nobody answers", PinRequest(KSPROPERTY_PIN_NAME, 0), 64, STATUS_NOT_FOUND, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Bytes value;
        sim::PropertyReply reply = Send(nullptr, row.request, row.valueSize, &value);
        EXPECT_EQ(reply.status, row.status);
        // A refused request must report 0 bytes, since its answer is empty. A size query reports
        // the answer's size with STATUS_BUFFER_OVERFLOW: 16 bytes for the capture category GUID,
        // which makes a 15-byte buffer one byte short.
        EXPECT_EQ(reply.bytesReturned, (ULONG)row.answer.size());
        if (row.status == STATUS_SUCCESS) {
            EXPECT_EQ(Bytes(value.begin(), value.begin() + row.answer.size()), row.answer);
        }
    }
    // None of these requests may reach a miniport property handler.
    EXPECT_TRUE(miniport->recorder.calls.empty());
}

TEST_F(PropertyTest, DataRangesAndTheGraphComeAsMultipleItems) {
    Bytes value;
    // 400 bytes is more than the range list needs, so the reply must say how much it used.
    sim::PropertyReply reply = Send(nullptr, PinRequest(KSPROPERTY_PIN_DATARANGES, 0), 400, &value);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    Bytes expected = RangeList({AsBytes(miniport->dsoundRange), AsBytes(miniport->pcmRange)});
    // An 8-byte KSMULTIPLE_ITEM header followed by two ranges of 88 bytes each, laid out the way
    // RangeList lays them out.
    EXPECT_EQ(reply.bytesReturned, 8u + 88u + 88u);
    EXPECT_EQ(Bytes(value.begin(), value.begin() + reply.bytesReturned), expected);

    // A zero-length buffer is a size query. The port is expected to report 8 header bytes plus 16
    // bytes per node GUID, 56 for three nodes, and 56 is the exact buffer size of the next call.
    reply = Send(nullptr, Request(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET), 0, &value);
    EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reply.bytesReturned, 8u + 3 * 16u);
    reply = Send(nullptr, Request(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET), 56, &value);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(Get<KSMULTIPLE_ITEM>(value).Count, 3u);
    // The GUIDs follow the header in 16-byte steps: offsets 8, 24 and 40 for nodes 0, 1 and 2.
    EXPECT_TRUE(IsEqualGUID(Get<GUID>(value, 8), KSNODETYPE_VOLUME));
    EXPECT_TRUE(IsEqualGUID(Get<GUID>(value, 24), KSNODETYPE_SRC));
    EXPECT_TRUE(IsEqualGUID(Get<GUID>(value, 40), KSNODETYPE_SUM));

    reply = Send(nullptr, Request(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET), 200,
                 &value);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    // Four connections of 16 bytes each after the 8-byte header, 72 bytes in all.
    ASSERT_EQ(reply.bytesReturned, 8u + 4 * 16u);
    for (ULONG i = 0; i < 4; ++i) {
        KSTOPOLOGY_CONNECTION c = Get<KSTOPOLOGY_CONNECTION>(value, 8 + 16 * i);
        const PCCONNECTION_DESCRIPTOR& d = miniport->connections[i];
        // Each KSTOPOLOGY_CONNECTION must match the miniport's connection descriptor byte for byte
        // and in the same order.
        EXPECT_EQ(AsBytes(c), AsBytes(d)) << "connection " << i;
    }
}

// ---- The data intersection ------------------------------------------------------------------

TEST_F(PropertyTest, TheWaveRangeTakesADirectSoundClient) {
    // A single client range with the DirectSound specifier, sent to the render pin. The test
    // expects the miniport to be asked once, with the PCM range as the pin's matching range.
    Bytes request = PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, Miniport::kRenderPin,
                               RangeList({AsBytes(ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND))}));
    Bytes value;
    EXPECT_EQ(Send(nullptr, request, 104, &value).status, STATUS_SUCCESS);
    ASSERT_EQ(miniport->intersections.size(), 1u);
    EXPECT_EQ(miniport->intersections[0].matching, &miniport->pcmRange.DataRange);
}

TEST_F(PropertyTest, TheIntersectionAsksTheMiniportForTheSizeThenTheFormat) {
    Bytes request =
        PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0, RangeList({AsBytes(ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND))}));
    Bytes value;
    // The first call, with a zero-length buffer, is a size query that still reaches the miniport,
    // with a length of 0 and no result buffer, and reports 104 bytes with STATUS_BUFFER_OVERFLOW.
    sim::PropertyReply reply = Send(nullptr, request, 0, &value);
    EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reply.bytesReturned, 104u);
    ASSERT_EQ(miniport->intersections.size(), 1u);
    EXPECT_EQ(miniport->intersections[0].outputLength, 0u);
    EXPECT_TRUE(miniport->intersections[0].resultNull) << "no buffer with a length of 0";

    // The second call gives exactly 104 bytes and is the miniport's second intersection call,
    // recorded as intersections[1].
    reply = Send(nullptr, request, 104, &value);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.bytesReturned, 104u);
    const auto& call = miniport->intersections[1];
    EXPECT_EQ(call.pinId, 0u);
    EXPECT_EQ(call.outputLength, 104u);
    EXPECT_EQ(call.matching, &miniport->dsoundRange.DataRange) << "the pin's own range that matched";
    EXPECT_EQ(call.clientRange, AsBytes(ClientRange(KSDATAFORMAT_SPECIFIER_DSOUND)));
    KSDATAFORMAT format = Get<KSDATAFORMAT>(value);
    EXPECT_EQ(format.FormatSize, 104u);
    EXPECT_TRUE(IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND));
    // The last byte differs from the 0xCD fill Send put there, so the reply wrote the format
    // through all 104 bytes.
    EXPECT_EQ(value[103], 0xA5);

    // A buffer one byte short of the size the query reported is refused, and nothing is returned.
    reply = Send(nullptr, request, 103, &value);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply.bytesReturned, 0u);
}

TEST_F(PropertyTest, TheIntersectionWalksTheClientsRangesAndThePinsMatchingRanges) {
    // A client range whose FormatSize claims only a KSDATARANGE; the row below cuts it to those 64
    // bytes.
    KSDATARANGE_AUDIO shortRange = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    shortRange.DataRange.FormatSize = sizeof(KSDATARANGE);
    KSDATARANGE_AUDIO floating = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    floating.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // KSDATAFORMAT_TYPE_WILDCARD is passed as the specifier, so this client range accepts any
    // specifier.
    KSDATARANGE_AUDIO wildcard = ClientRange(KSDATAFORMAT_TYPE_WILDCARD);
    struct Row {
        const char* label;
        std::vector<Bytes> ranges;
        NTSTATUS status;
        std::vector<ULONG> clientSizes;                  // of the ranges the miniport saw, in order
        // The pin range the miniport was asked to match against each of those client ranges.
        std::vector<const KSDATARANGE*> matching;
    } rows[] = {
        {"no match in the first range, a match in the second",
         {AsBytes(ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0)), AsBytes(ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))},
         STATUS_SUCCESS,
         {88, 88},
         {&miniport->pcmRange.DataRange, &miniport->pcmRange.DataRange}},
        {"a client range cut to a KSDATARANGE is passed at its own size",
         {AsBytes(shortRange, sizeof(KSDATARANGE))},
         STATUS_NO_MATCH,
         {64},
         {&miniport->pcmRange.DataRange}},
        {"a subformat no pin range has never reaches the miniport", {AsBytes(floating)}, STATUS_NO_MATCH, {}, {}},
        {"a wildcard specifier meets the pin's first range first", {AsBytes(wildcard)}, STATUS_SUCCESS, {88},
         {&miniport->dsoundRange.DataRange}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Clears the recorded intersections so each row sees only its own calls.
        miniport->intersections.clear();
        Bytes value;
        sim::PropertyReply reply =
            Send(nullptr, PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0, RangeList(row.ranges)), 104, &value);
        EXPECT_EQ(reply.status, row.status);
        // The row whose subformat no pin range has expects an empty list, because the port filters
        // such a range out before the miniport sees it.
        ASSERT_EQ(miniport->intersections.size(), row.clientSizes.size());
        for (size_t i = 0; i < row.clientSizes.size(); ++i) {
            EXPECT_EQ(miniport->intersections[i].clientRange.size(), row.clientSizes[i]);
            EXPECT_EQ(miniport->intersections[i].matching, row.matching[i]);
        }
    }
}

TEST_F(PropertyTest, AMalformedRangeListIsRefusedBeforeTheMiniportSeesIt) {
    // A well-formed list of one range; each row below corrupts a copy of it.
    Bytes good = RangeList({AsBytes(ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))});
    // Rewrites the KSMULTIPLE_ITEM header with the given size and count and leaves the ranges as
    // they are.
    auto withList = [](Bytes list, ULONG size, ULONG count) {
        KSMULTIPLE_ITEM header{size, count};
        std::memcpy(list.data(), &header, sizeof header);
        return list;
    };
    // Rewrites the FormatSize of the first range, the first ULONG after the 8-byte list header. A
    // value of 63 is one below sizeof(KSDATARANGE), and 89 is one past the 88 bytes the range
    // takes in the list.
    auto withRangeSize = [](Bytes list, ULONG size) {
        std::memcpy(list.data() + 8, &size, sizeof size);
        return list;
    };
    struct Row {
        const char* label;
        Bytes request;
        NTSTATUS status;
    } rows[] = {
        {"no list", PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0), STATUS_INVALID_BUFFER_SIZE},
        {"a list longer than the request",
         PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0, withList(good, (ULONG)good.size() + 8, 1)),
         STATUS_INVALID_BUFFER_SIZE},
        {"more ranges counted than given", PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0, withList(good, (ULONG)good.size(), 2)),
         STATUS_INVALID_BUFFER_SIZE},
        {"a range shorter than a KSDATARANGE", PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0, withRangeSize(good, 63)),
         STATUS_INVALID_BUFFER_SIZE},
        {"a range running past the list", PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0, withRangeSize(good, 89)),
         STATUS_INVALID_BUFFER_SIZE},
        {"a pin id past the last", PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 3, good), STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Bytes value;
        EXPECT_EQ(Send(nullptr, row.request, 104, &value).status, row.status);
    }
    // None of the malformed requests may reach the miniport's intersection handler.
    EXPECT_TRUE(miniport->intersections.empty());
}

TEST_F(PropertyTest, AnIntersectionClaimingMoreThanTheBufferIsReported) {
    // The double claims 200 bytes of a 104-byte buffer. One verifier report is expected, and the
    // caller gets STATUS_BUFFER_TOO_SMALL.
    miniport->claimBytes = 200;
    Bytes value;
    // `once` lives until the end of the test, so its expectation covers everything after it.
    testsupport::ExpectVerifierFailures once(1);
    sim::PropertyReply reply = Send(
        nullptr, PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, 0, RangeList({AsBytes(ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))})),
        104, &value);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
}

// The topology double leaves the intersection to the port: an analog range gets its own header.
TEST(TopologyPropertyTest, ThePortProposesTheAnalogFormatWhenTheMiniportLeavesItTheChoice) {
    // Builds its own topology port and filter instead of using the WavePci fixture, and at the end
    // tears them down in the order TearDown uses.
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    TopologyMiniportDouble* miniport = TopologyMiniportDouble::Create();
    ASSERT_EQ(port->Init(nullptr, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    sim::Filter* filter = nullptr;
    ASSERT_EQ(sim::OpenFilter(port, &filter), STATUS_SUCCESS);

    Bytes request = PinRequest(KSPROPERTY_PIN_DATAINTERSECTION, TopologyMiniportDouble::kLineOutPin,
                               RangeList({AsBytes(miniport->analogRange)}));
    Bytes value(64, 0xCD);
    // A null buffer with a length of 0 is a size query. The port is expected to report the 64
    // bytes of the format it proposes.
    sim::PropertyReply reply = filter->Property(request.data(), (ULONG)request.size(), nullptr, 0);
    EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reply.bytesReturned, 64u);
    reply = filter->Property(request.data(), (ULONG)request.size(), value.data(), 64);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.bytesReturned, 64u);
    // The proposed format equals the miniport's analog range byte for byte.
    EXPECT_EQ(value, AsBytes(miniport->analogRange));
    // The intersection handler runs on both calls: once for the size query and once for the
    // format.
    EXPECT_EQ(miniport->intersectionCalls, 2u);

    // A node property of the topology filter, with the jack description's pin instance on the filter.
    Bytes mute = NodeRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 1, Channel(0));
    // Reads the mute on node 1 for channel 0 through the filter.
    reply = filter->Property(mute.data(), (ULONG)mute.size(), value.data(), 4);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // The jack description request carries a ULONG of 2 as its instance. The handler must see it
    // unchanged, with the miniport as its major target.
    Bytes jack = Request(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, KSPROPERTY_TYPE_GET, AsBytes((ULONG)2));
    reply = filter->Property(jack.data(), (ULONG)jack.size(), value.data(), 36);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // The intersection calls are counted apart from the property handler calls, so only the mute
    // and jack requests are expected in the recorder.
    ASSERT_EQ(miniport->recorder.calls.size(), 2u);
    EXPECT_EQ(miniport->recorder.calls[0].node, 1u);
    EXPECT_EQ(miniport->recorder.calls[1].instance, AsBytes((ULONG)2));
    EXPECT_EQ(miniport->recorder.calls[1].majorTarget, static_cast<PUNKNOWN>(miniport));

    // Closes the filter before the port is torn down and released, as the fixture's TearDown does.
    filter->Close();
    sim::TearDownPort(port);
    port->Release();
    miniport->Release();
}

}  // namespace

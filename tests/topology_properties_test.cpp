// Topology property handlers: every buffer size (size query, too small, basic support at each
// size), volume and mute values and channels, jack descriptions following the connected mask,
// locks after every refusal, a cable that is gone, and the output line's volume and mute
// heard (or not) in the recorded audio.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim.h"
#include "platform/sim_clock.h"
#include "tests/support/audio_model.h"
#include "tests/support/cable_fixture.h"
#include "tests/support/topology_fixture.h"
#include "tests/support/virtual_clock_test.h"
#include "topology/topology_miniport_table.h"
#include "topology/topology_properties.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<UCHAR>;

void Le32(Bytes& b, ULONG v) {
    for (int i = 0; i < 4; ++i) b.push_back((UCHAR)(v >> (8 * i)));
}
Bytes Le32s(std::initializer_list<ULONG> values) {
    Bytes b;
    for (ULONG v : values) Le32(b, v);
    return b;
}
// KSPROPTYPESETID_General {97E99BA0-BDEA-11CF-A5D6-28DB04C10000} as it lies in memory.
const Bytes kGeneralSet = {0xA0, 0x9B, 0xE9, 0x97, 0xEA, 0xBD, 0xCF, 0x11,
                           0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};

// A KSPROPERTY_DESCRIPTION written out: access flags, description size, {General, type, 0},
// members lists, reserved.
Bytes Description(ULONG access, ULONG size, ULONG variantType, ULONG lists) {
    Bytes b = Le32s({access, size});
    b.insert(b.end(), kGeneralSet.begin(), kGeneralSet.end());
    Le32(b, variantType);
    Le32(b, 0);
    Le32(b, lists);
    Le32(b, 0);
    return b;
}
// The volume's members header (stepped ranges, 16-byte members, one) and its range: 1 dB steps
// from -100 dB to 0 dB.
Bytes VolumeRange() { return Le32s({2, 16, 1, 0, 0x00010000, 0, 0xFF9C0000, 0}); }

constexpr ULONG GET = KSPROPERTY_TYPE_GET, SET = KSPROPERTY_TYPE_SET, BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG kNoNode = 0xFFFFFFFF;
constexpr UCHAR kMarker = 0xEE;
constexpr ULONG kValueBuffer = 96;

struct Reply {
    NTSTATUS status;
    ULONG valueSize;
};

// A request handed straight to a handler, as the port would hand it: the item looked up by set
// and id in the table of the node (or of the filter), refused as the port refuses it when the
// item lacks the verb. Shows the ValueSize the handler itself leaves, which the port passes on
// only for an answer or a size query.
Reply AskHandler(TopologyMiniport* t, ULONG node, const GUID& set, ULONG id, ULONG verb, const Bytes& instance, void* value,
          ULONG valueSize) {
    const PCAUTOMATION_TABLE* table =
        node == kNoNode ? t->filterDescriptor.AutomationTable : t->filterDescriptor.Nodes[node].AutomationTable;
    const PCPROPERTY_ITEM* item = nullptr;
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* candidate =
            (const PCPROPERTY_ITEM*)((const UCHAR*)table->Properties + i * table->PropertyItemSize);
        if (IsEqualGUIDAligned(*candidate->Set, set) && candidate->Id == id) item = candidate;
    }
    if (item == nullptr) return {STATUS_NOT_FOUND, valueSize};
    if ((item->Flags & verb) == 0) return {STATUS_INVALID_DEVICE_REQUEST, valueSize};
    Bytes instanceCopy = instance;
    PCPROPERTY_REQUEST request;
    std::memset(&request, 0, sizeof request);
    request.MajorTarget = MajorTargetOf(t);
    request.MinorTarget = nullptr;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = (ULONG)instanceCopy.size();
    request.Instance = instanceCopy.empty() ? nullptr : instanceCopy.data();
    request.ValueSize = valueSize;
    request.Value = valueSize ? value : nullptr;
    NTSTATUS status = item->Handler(&request);
    return {status, request.ValueSize};
}

// The channel (or pin id) and the reserved word after it, as a KSNODEPROPERTY_AUDIO_CHANNEL
// (or KSP_PIN) carries them after the header.
Bytes Instance(LONG first) { return Le32s({(ULONG)first, 0}); }

// The same request as a user-mode caller sends it, through the port's dispatch: Reply's size is
// what the caller gets back as bytes returned.
Reply Ask(TopologyFilter& port, ULONG node, const GUID& set, ULONG id, ULONG verb, const Bytes& instance, void* value,
          ULONG valueSize) {
    sim::PropertyReply r = node == kNoNode ? port.Filter(set, id, verb, instance, value, valueSize)
                                           : port.Node(node, set, id, verb, instance, value, valueSize);
    return {r.status, r.bytesReturned};
}

// A topology of all three source lines on cable 1, initialised by its port as on NT 5.1, with
// one filter open.
class TopologyProperties : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(port_.initStatus, STATUS_SUCCESS); }

    TopologyMiniport* t() { return rig_.topology; }
    TopologyFilter& port() { return port_; }
    Reply Volume(ULONG node, ULONG verb, LONG channel, void* value, ULONG size) {
        return Ask(port(), node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb, Instance(channel), value, size);
    }
    Reply Mute(ULONG node, ULONG verb, LONG channel, void* value, ULONG size) {
        return Ask(port(), node, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, verb, Instance(channel), value, size);
    }
    Reply Jack(ULONG verb, ULONG pin, void* value, ULONG size) {
        return Ask(port(), kNoNode, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, verb, Instance((LONG)pin), value, size);
    }
    NTSTATUS SetVolume(ULONG node, LONG channel, LONG level) {
        return Volume(node, SET, channel, &level, sizeof level).status;
    }
    NTSTATUS SetMute(ULONG node, LONG channel, LONG mute) { return Mute(node, SET, channel, &mute, sizeof mute).status; }
    LONG GetVolume(ULONG node, LONG channel) {
        LONG v = 0x5A5A5A5A;
        EXPECT_EQ(Volume(node, GET, channel, &v, sizeof v).status, STATUS_SUCCESS);
        return v;
    }
    LONG GetMute(ULONG node, LONG channel) {
        LONG v = 0x5A5A5A5A;
        EXPECT_EQ(Mute(node, GET, channel, &v, sizeof v).status, STATUS_SUCCESS);
        return v;
    }

    SystemVersionScope system_{0x0501};
    TopologyCable rig_;
    TopologyFilter port_{rig_.topology};
};

void ExpectLocksFree() {
    EXPECT_EQ(sim::HeldSpinLocks(), 0u) << "a spin lock stayed held";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the IRQL was not restored";
    EXPECT_TRUE(sim::HeldMutexes().empty()) << "a mutex stayed held";
}

}  // namespace

// ---- Buffer sizes -------------------------------------------------------------------------------

// One row per request shape and value buffer size: the status, the ValueSize the handler
// leaves, and the bytes it writes (the rest of the buffer must keep its marker).
TEST_F(TopologyProperties, EveryHandlerAnswersEachBufferSizeAsLaidDown) {
    const ULONG lineIn = 5;  // volume node of the line input (source line 2)
    const Bytes volumeDescription = Description(0x203, 72, 3 /* VT_I4 */, 1);
    Bytes volumeFull = volumeDescription;
    Bytes range = VolumeRange();
    volumeFull.insert(volumeFull.end(), range.begin(), range.end());
    struct Row {
        const char* label;
        std::function<Reply(bool, void*, ULONG)> ask;
        ULONG valueSize;
        NTSTATUS status;
        ULONG valueSizeAfter;
        Bytes written;
    };
    // Each request either through the port or straight to the handler.
    auto ask = [this](ULONG node, const GUID& set, ULONG id, ULONG verb, Bytes instance) {
        return [=, this](bool throughPort, void* v, ULONG n) {
            return throughPort ? Ask(port(), node, set, id, verb, instance, v, n)
                               : AskHandler(t(), node, set, id, verb, instance, v, n);
        };
    };
    auto volume = [&](ULONG verb) { return ask(lineIn, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb, Instance(0)); };
    auto mute = [&](ULONG verb) { return ask(2, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, verb, Instance(0)); };
    auto jack = [&](ULONG verb) { return ask(kNoNode, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, verb, Instance(1)); };
    auto cpuNode = [&](ULONG verb) { return ask(kTopologyNodeSum, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, verb, {}); };
    auto cpuFilter = [&](ULONG verb) { return ask(kNoNode, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, verb, {}); };
    const Bytes jackReply = Le32s({36, 1, 0, 0, 0, 2, 1, 1, 1});
    const Row rows[] = {
        {"volume basic support, size query", volume(BASIC), 0, STATUS_BUFFER_OVERFLOW, 72, {}},
        {"volume basic support, 1 byte", volume(BASIC), 1, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"volume basic support, 3 bytes", volume(BASIC), 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"volume basic support, 4 bytes: access flags", volume(BASIC), 4, STATUS_SUCCESS, 4, Le32s({0x203})},
        {"volume basic support, 39 bytes: access flags", volume(BASIC), 39, STATUS_SUCCESS, 4, Le32s({0x203})},
        {"volume basic support, 40 bytes: description", volume(BASIC), 40, STATUS_SUCCESS, 40, volumeDescription},
        {"volume basic support, 71 bytes: description", volume(BASIC), 71, STATUS_SUCCESS, 40, volumeDescription},
        {"volume basic support, 72 bytes: with the range", volume(BASIC), 72, STATUS_SUCCESS, 72, volumeFull},
        {"volume basic support, 96 bytes", volume(BASIC), 96, STATUS_SUCCESS, 72, volumeFull},
        {"volume get, size query", volume(GET), 0, STATUS_BUFFER_OVERFLOW, 4, {}},
        {"volume get, 3 bytes", volume(GET), 3, STATUS_BUFFER_TOO_SMALL, 3, {}},
        {"volume get, 4 bytes", volume(GET), 4, STATUS_SUCCESS, 4, Le32s({0})},
        {"volume get, 96 bytes", volume(GET), 96, STATUS_SUCCESS, 4, Le32s({0})},
        {"volume set, size query", volume(SET), 0, STATUS_BUFFER_OVERFLOW, 4, {}},
        {"volume set, 2 bytes", volume(SET), 2, STATUS_BUFFER_TOO_SMALL, 2, {}},
        {"mute basic support, size query", mute(BASIC), 0, STATUS_BUFFER_OVERFLOW, 40, {}},
        {"mute basic support, 2 bytes", mute(BASIC), 2, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"mute basic support, 4 bytes", mute(BASIC), 4, STATUS_SUCCESS, 4, Le32s({0x203})},
        {"mute basic support, 40 bytes", mute(BASIC), 40, STATUS_SUCCESS, 40, Description(0x203, 40, 11, 0)},
        {"mute basic support, 96 bytes", mute(BASIC), 96, STATUS_SUCCESS, 40, Description(0x203, 40, 11, 0)},
        {"mute get, size query", mute(GET), 0, STATUS_BUFFER_OVERFLOW, 4, {}},
        {"mute get, 1 byte", mute(GET), 1, STATUS_BUFFER_TOO_SMALL, 1, {}},
        {"mute get, 4 bytes", mute(GET), 4, STATUS_SUCCESS, 4, Le32s({0})},
        {"jack basic support, size query", jack(BASIC), 0, STATUS_BUFFER_OVERFLOW, 40, {}},
        {"jack basic support, 3 bytes", jack(BASIC), 3, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"jack basic support, 4 bytes", jack(BASIC), 4, STATUS_SUCCESS, 4, Le32s({0x201})},
        {"jack basic support, 40 bytes", jack(BASIC), 40, STATUS_SUCCESS, 40, Description(0x201, 40, 11, 0)},
        {"jack get, size query", jack(GET), 0, STATUS_BUFFER_OVERFLOW, 36, {}},
        {"jack get, 20 bytes", jack(GET), 20, STATUS_BUFFER_TOO_SMALL, 20, {}},
        {"jack get, 35 bytes", jack(GET), 35, STATUS_BUFFER_TOO_SMALL, 35, {}},
        {"jack get, 36 bytes", jack(GET), 36, STATUS_SUCCESS, 36, jackReply},
        {"jack get, 96 bytes", jack(GET), 96, STATUS_SUCCESS, 36, jackReply},
        {"cpu resources of a node, basic support, size query", cpuNode(BASIC), 0, STATUS_BUFFER_OVERFLOW, 40, {}},
        {"cpu resources of a node, basic support, 2 bytes", cpuNode(BASIC), 2, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"cpu resources of a node, basic support, 4 bytes", cpuNode(BASIC), 4, STATUS_SUCCESS, 4, Le32s({0x201})},
        {"cpu resources of a node, basic support, 40 bytes", cpuNode(BASIC), 40, STATUS_SUCCESS, 40,
         Description(0x201, 40, 19 /* VT_UI4 */, 0)},
        {"cpu resources of a node, size query", cpuNode(GET), 0, STATUS_BUFFER_OVERFLOW, 4, {}},
        {"cpu resources of a node, 3 bytes", cpuNode(GET), 3, STATUS_BUFFER_TOO_SMALL, 3, {}},
        {"cpu resources of a node, 4 bytes", cpuNode(GET), 4, STATUS_SUCCESS, 4, Le32s({0})},
        {"cpu resources of the filter, 8 bytes", cpuFilter(GET), 8, STATUS_SUCCESS, 4, Le32s({0})},
        {"cpu resources of the filter, size query", cpuFilter(GET), 0, STATUS_BUFFER_OVERFLOW, 4, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        for (bool throughPort : {true, false}) {
            SCOPED_TRACE(throughPort ? "through the port" : "straight to the handler");
            UCHAR value[kValueBuffer];
            std::memset(value, kMarker, sizeof value);
            Reply reply = row.ask(throughPort, value, row.valueSize);
            EXPECT_EQ(reply.status, row.status);
            // The caller learns a size only from an answer or a size query.
            const bool sized = row.status == STATUS_SUCCESS || row.status == STATUS_BUFFER_OVERFLOW;
            EXPECT_EQ(reply.valueSize, throughPort && !sized ? 0u : row.valueSizeAfter);
            EXPECT_EQ(Bytes(value, value + row.written.size()), row.written);
            for (size_t i = row.written.size(); i < sizeof value; ++i)
                ASSERT_EQ(value[i], kMarker) << "byte " << i << " written past the answer";
            ExpectLocksFree();
        }
    }
}

TEST_F(TopologyProperties, NamesAreRefusedForEveryVerbOnEveryPinAndTheSumNode) {
    for (ULONG verb : {GET, BASIC}) {
        UCHAR value[kValueBuffer];
        Reply r = Ask(port(), kTopologyNodeSum, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, verb, {}, value, 64);
        EXPECT_EQ(r.status, STATUS_NOT_IMPLEMENTED);
        // A pin factory's own table is reached only through a pin instance, and no topology
        // pin can be opened; so the pin name goes straight to the handler each pin lists.
        for (ULONG pin = 0; pin < t()->pinCount; ++pin) {
            const PCAUTOMATION_TABLE* table = t()->pins[pin].AutomationTable;
            ASSERT_EQ(table, &CommonPinAutomation);
            for (ULONG i = 0; i < table->PropertyCount; ++i) {
                const PCPROPERTY_ITEM& item = table->Properties[i];
                if (!IsEqualGUIDAligned(*item.Set, KSPROPSETID_Pin) || item.Id != KSPROPERTY_PIN_NAME) continue;
                PCPROPERTY_REQUEST request;
                std::memset(&request, 0, sizeof request);
                request.MajorTarget = MajorTargetOf(t());
                request.Node = kNoNode;
                request.PropertyItem = &item;
                request.Verb = verb;
                request.ValueSize = sizeof value;
                request.Value = value;
                EXPECT_EQ(item.Handler(&request), STATUS_NOT_IMPLEMENTED) << "pin " << pin;
            }
        }
    }
}

// ---- Volume and mute ----------------------------------------------------------------------------

TEST_F(TopologyProperties, VolumeSetStoresTheLevelUnclampedWithItsRatio) {
    struct Case {
        const char* label;
        LONG level;
        GainRatio ratio;
    };
    const Case cases[] = {
        {"-6 dB: 60 steps, near half", (LONG)0xFFFA0000, {16384, 32720}},
        {"0 dB: unity", 0, {1, 1}},
        {"silence", (LONG)0x80000000, {0, 1}},
        {"+6 dB is accepted: above unity", 0x00060000, {32720, 16384}},
        {"-100 dB: 1000 steps", (LONG)0xFF9C0000, {16384, 1666303410}},
        {"-200 dB: beyond the advertised range, still 1000 steps", (LONG)0xFF380000, {16384, 1666303410}},
    };
    TopologyLine& mic = t()->lines[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(SetVolume(3, 1, c.level), STATUS_SUCCESS);
        EXPECT_EQ(mic.level[1], c.level);
        EXPECT_EQ(mic.ratio[1].numerator, c.ratio.numerator);
        EXPECT_EQ(mic.ratio[1].denominator, c.ratio.denominator);
        EXPECT_EQ(GetVolume(3, 1), c.level);
        // The other channels and lines are untouched.
        EXPECT_EQ(mic.level[0], 0);
        EXPECT_EQ(mic.ratio[2].numerator, 1);
        EXPECT_EQ(t()->lines[0].level[1], 0);
    }
}

TEST_F(TopologyProperties, ChannelMinusOneOnASetReachesAllEightChannels) {
    ASSERT_EQ(SetMute(2, -1, 5), STATUS_SUCCESS);
    for (LONG c = 0; c < 8; ++c) EXPECT_EQ(t()->lines[0].mute[c], 1) << c;
    EXPECT_EQ(GetMute(2, 3), 1);
    ASSERT_EQ(SetMute(2, 3, 0), STATUS_SUCCESS);
    EXPECT_EQ(GetMute(2, 3), 0);
    EXPECT_EQ(GetMute(2, 4), 1);

    ASSERT_EQ(SetVolume(1, -1, (LONG)0xFFFA0000), STATUS_SUCCESS);
    for (LONG c = 0; c < 8; ++c) {
        EXPECT_EQ(t()->lines[0].level[c], (LONG)0xFFFA0000) << c;
        EXPECT_EQ(t()->lines[0].ratio[c].denominator, 32720) << c;
    }
}

TEST_F(TopologyProperties, EachVolumeAndMuteNodeReachesItsOwnLine) {
    // Nodes 1/2 the output line, 3/4 microphone, 5/6 line input, 7/8 S/PDIF.
    for (ULONG line = 0; line < 4; ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        ASSERT_EQ(SetVolume(2 * line + 1, 0, (LONG)(0x10000 * (line + 1))), STATUS_SUCCESS);
        ASSERT_EQ(SetMute(2 * line + 2, 7, 1), STATUS_SUCCESS);
    }
    for (ULONG line = 0; line < 4; ++line) {
        EXPECT_EQ(t()->lines[line].level[0], (LONG)(0x10000 * (line + 1)));
        EXPECT_EQ(t()->lines[line].mute[7], 1);
        EXPECT_EQ(t()->lines[line].mute[6], 0);
    }
}

// ---- Refusals, and the locks after them ---------------------------------------------------------------

TEST_F(TopologyProperties, RefusalsChangeNothingAndLeaveTheLocksFreeForTheNextRequest) {
    const TopologyLine before = t()->lines[0];
    LONG value = 0x00050000;
    UCHAR buffer[kValueBuffer];
    struct Row {
        const char* label;
        std::function<Reply()> ask;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"volume get, channel 8", [&] { return Volume(1, GET, 8, &value, 4); }, STATUS_INVALID_PARAMETER},
        {"volume get, channel -1", [&] { return Volume(1, GET, -1, &value, 4); }, STATUS_INVALID_PARAMETER},
        {"volume get, channel -2", [&] { return Volume(1, GET, -2, &value, 4); }, STATUS_INVALID_PARAMETER},
        {"volume set, channel 8", [&] { return Volume(1, SET, 8, &value, 4); }, STATUS_INVALID_PARAMETER},
        {"volume set, channel 0x7fffffff", [&] { return Volume(1, SET, 0x7FFFFFFF, &value, 4); }, STATUS_INVALID_PARAMETER},
        {"volume set, channel -2", [&] { return Volume(1, SET, -2, &value, 4); }, STATUS_INVALID_PARAMETER},
        {"mute get, channel -1", [&] { return Mute(2, GET, -1, &value, 4); }, STATUS_INVALID_PARAMETER},
        {"mute set, channel 8", [&] { return Mute(2, SET, 8, &value, 4); }, STATUS_INVALID_PARAMETER},
        {"volume size query", [&] { return Volume(1, GET, 0, &value, 0); }, STATUS_BUFFER_OVERFLOW},
        {"volume set too small", [&] { return Volume(1, SET, 0, &value, 3); }, STATUS_BUFFER_TOO_SMALL},
        {"mute size query", [&] { return Mute(2, SET, 0, &value, 0); }, STATUS_BUFFER_OVERFLOW},
        {"volume, instance too short",
         [&] { return Ask(port(), 1, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, {1, 0, 0}, &value, 4); },
         STATUS_INVALID_PARAMETER},
        {"volume on the sum node, which has no line",
         [&] { return Ask(port(), 0, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, Instance(0), &value, 4); },
         STATUS_NOT_FOUND},
        {"jack of the capture bridge", [&] { return Jack(GET, 0, buffer, 36); }, STATUS_INVALID_PARAMETER},
        {"jack of the render bridge", [&] { return Jack(GET, 2, buffer, 36); }, STATUS_INVALID_PARAMETER},
        {"jack of pin 6, past the pins", [&] { return Jack(GET, 6, buffer, 36); }, STATUS_INVALID_PARAMETER},
        {"jack of pin 0xffffffff", [&] { return Jack(GET, 0xFFFFFFFF, buffer, 36); }, STATUS_INVALID_PARAMETER},
        {"jack size query", [&] { return Jack(GET, 1, buffer, 0); }, STATUS_BUFFER_OVERFLOW},
        {"jack too small", [&] { return Jack(GET, 1, buffer, 20); }, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.ask().status, row.status);
        ExpectLocksFree();
        EXPECT_EQ(std::memcmp(&t()->lines[0], &before, sizeof before), 0) << "a refused request changed the line";
        ASSERT_TRUE(sim::HeldSpinLocks() == 0 && sim::HeldMutexes().empty()) << "the next request would hang";
        // The next request comes from another processor; it would wait forever on a lock the
        // refusal kept.
        NTSTATUS next = STATUS_UNSUCCESSFUL;
        UCHAR jackValue[36];
        std::thread other([&] {
            LONG level = 0;
            next = SetVolume(3, 0, level);
            if (NT_SUCCESS(next)) next = Jack(GET, 1, jackValue, sizeof jackValue).status;
        });
        other.join();
        EXPECT_EQ(next, STATUS_SUCCESS);
    }
}

// The node-level look-up in the handler refuses a node with no line even when a table would
// lead there (a request the port let through with the wrong node).
TEST_F(TopologyProperties, ANodeWithoutALineIsRefusedByTheHandler) {
    const PCPROPERTY_ITEM* volumeItem = &VolumeNodeAutomation.Properties[1];
    ASSERT_EQ(volumeItem->Id, (ULONG)KSPROPERTY_AUDIO_VOLUMELEVEL);
    for (ULONG node : {0u, 9u, 0xFFFFFFFFu}) {
        Bytes instance = Instance(0);
        LONG value = 0;
        PCPROPERTY_REQUEST request;
        std::memset(&request, 0, sizeof request);
        request.MajorTarget = MajorTargetOf(t());
        request.Node = node;
        request.PropertyItem = volumeItem;
        request.Verb = SET;
        request.InstanceSize = 8;
        request.Instance = instance.data();
        request.ValueSize = 4;
        request.Value = &value;
        EXPECT_EQ(VolumeLevelHandler(&request), STATUS_INVALID_PARAMETER) << node;
        ExpectLocksFree();
    }
}

// ---- Jack descriptions ------------------------------------------------------------------------------

TEST_F(TopologyProperties, JackDescriptionsFollowTheConnectedMask) {
    struct Case {
        ULONG connected;
        LONG lineOut, mic, lineIn, spdif;  // IsConnected of pins 1, 3, 4, 5
    };
    const Case cases[] = {
        {2, 1, 0, 1, 0},  // the default: the line input only
        {1, 1, 1, 0, 0},
        {4, 1, 0, 0, 1},
        {7, 1, 1, 1, 1},
        {5, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("connected mask " + std::to_string(c.connected));
        ASSERT_EQ(t()->SetConnectedSourceLines(c.connected), STATUS_SUCCESS);
        const std::pair<ULONG, LONG> pins[] = {{1, c.lineOut}, {3, c.mic}, {4, c.lineIn}, {5, c.spdif}};
        for (auto [pin, connected] : pins) {
            UCHAR value[36];
            ASSERT_EQ(Jack(GET, pin, value, sizeof value).status, STATUS_SUCCESS) << "pin " << pin;
            EXPECT_EQ(Bytes(value, value + 36), Le32s({36, 1, 0, 0, 0, 2, 1, 1, (ULONG)connected})) << "pin " << pin;
        }
    }
}

TEST(TopologyJack, APinOfAMissingLineTypeKeepsItsOwnType) {
    // Types mask 5: pin 3 is the microphone, pin 4 the S/PDIF input; the connected mask names
    // the S/PDIF input only.
    SystemVersionScope system(0x0501);
    TopologyCable rig;
    ASSERT_EQ(rig.topology->SetSourceLineTypes(5), STATUS_SUCCESS);
    TopologyFilter port(rig.topology);
    ASSERT_EQ(port.initStatus, STATUS_SUCCESS);
    ASSERT_EQ(rig.topology->SetConnectedSourceLines(4), STATUS_SUCCESS);
    UCHAR value[36];
    ASSERT_EQ(Ask(port, kNoNode, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET, Instance(3), value, 36).status,
              STATUS_SUCCESS);
    EXPECT_EQ(value[32], 0) << "microphone";
    ASSERT_EQ(Ask(port, kNoNode, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET, Instance(4), value, 36).status,
              STATUS_SUCCESS);
    EXPECT_EQ(value[32], 1) << "S/PDIF input";
    EXPECT_EQ(Ask(port, kNoNode, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, GET, Instance(5), value, 36).status,
              STATUS_INVALID_PARAMETER)
        << "a filter of five pins has no pin 5";
}

// ---- Without the cable --------------------------------------------------------------------------------

TEST(TopologyPropertiesWithoutCable, CableStateHandlersAnswerDeviceNotReady) {
    SystemVersionScope system(0x0501);
    TopologyCable rig;
    TopologyFilter port(rig.topology);
    ASSERT_EQ(port.initStatus, STATUS_SUCCESS);
    rig.DeleteCableKeepingMiniport();
    UCHAR value[kValueBuffer];
    for (ULONG verb : {GET, SET, BASIC}) {
        SCOPED_TRACE("verb " + std::to_string(verb));
        EXPECT_EQ(Ask(port, 1, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, verb, Instance(0), value, 4).status,
                  STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(Ask(port, 2, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, verb, Instance(0), value, 4).status,
                  STATUS_DEVICE_NOT_READY);
        ExpectLocksFree();
    }
    for (ULONG verb : {GET, BASIC})
        EXPECT_EQ(Ask(port, kNoNode, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, verb, Instance(1), value, 36).status,
                  STATUS_DEVICE_NOT_READY);
    // The CPU resources touch no cable state and still answer.
    EXPECT_EQ(Ask(port, 1, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GET, {}, value, 4).status,
              STATUS_SUCCESS);
}

// ---- The output line in the recorded audio ----------------------------------------------------------

namespace {

using TopologyAudio = VirtualClockTest;

constexpr ULONG kTickFrames = 336;  // 7 ms at 48 kHz

// A cable limited to 48 kHz 16-bit stereo whose topology has all its lines, with the given
// volume control setting.
struct AudioRig {
    explicit AudioRig(bool volumeControl) {
        if (port.initStatus != STATUS_SUCCESS) ADD_FAILURE() << "topology Init";
        CableBus& bus = rig.bus();
        bus.minRate = bus.maxRate = 48000;
        bus.minBits = bus.maxBits = 16;
        bus.minChannels = bus.maxChannels = 2;
        bus.volumeControl = volumeControl;
    }
    NTSTATUS Set(ULONG node, ULONG id, LONG channel, LONG value) {
        return Ask(port, node, KSPROPSETID_Audio, id, SET, Instance(channel), &value, sizeof value).status;
    }
    CableRig rig;
    TopologyFilter port{rig.topology};
};

// In place, from frame `from` on: the cable gain as the model applies it.
void ApplyFrom(std::vector<uint8_t>& audio, const model::Layout& layout, ULONG from, const GainRatio* gains) {
    std::vector<uint8_t> tail(audio.begin() + from * layout.FrameBytes(), audio.end());
    model::ApplyCableGain(tail, layout, gains);
    std::copy(tail.begin(), tail.end(), audio.begin() + from * layout.FrameBytes());
}

}  // namespace

// -6 dB on the left channel and the right channel muted, set through the properties before the
// streams run: heard with volume control on, not heard with it off.
TEST_F(TopologyAudio, OutputLineVolumeAndMuteShapeTheRecordingOnlyWithVolumeControl) {
    for (bool volumeControl : {false, true}) {
        SCOPED_TRACE(volumeControl ? "volume control on" : "volume control off");
        sim::UseVirtualClock();
        AudioRig a(volumeControl);
        ASSERT_EQ(a.Set(kTopologyNodeMasterVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, (LONG)0xFFFA0000), STATUS_SUCCESS);
        ASSERT_EQ(a.Set(kTopologyNodeMasterMute, KSPROPERTY_AUDIO_MUTE, 1, 1), STATUS_SUCCESS);
        // A source line's controls act on no audio.
        ASSERT_EQ(a.Set(3, KSPROPERTY_AUDIO_VOLUMELEVEL, -1, (LONG)0x80000000), STATUS_SUCCESS);

        const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
        const model::Layout l = model::LayoutOf(f);
        // More to play than is recorded: a converter applying gains may hold back the last
        // frame it has until the next one arrives.
        const std::vector<uint8_t> signal = model::Ramp(l, 11 * kTickFrames, 21);
        auto pair = a.rig.OpenRunningPair(f, signal, f, {10 * kTickFrames * 4});
        for (int tick = 0; tick < 10; ++tick) sim::Advance(sim::Ms(7));

        std::vector<uint8_t> expected(signal.begin(), signal.begin() + 10 * kTickFrames * 4);
        if (volumeControl) {
            const GainRatio gains[8] = {{16384, 32720}, {0, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
            model::ApplyCableGain(expected, l, gains);
        }
        const std::vector<uint8_t> got = Captured(pair.capture);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "first difference at byte " << i;
    }
}

// The writers hold the data path: while a tick is inside its body (which reads the output line
// without a lock), a volume or mute set waits for it to leave, and only then changes the line.
TEST_F(TopologyAudio, VolumeAndMuteSetsWaitForATickInsideItsBody) {
    struct Case {
        const char* label;
        ULONG node, id;
        LONG value;
    };
    const Case cases[] = {
        {"volume", kTopologyNodeMasterVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, (LONG)0xFFFA0000},
        {"mute", kTopologyNodeMasterMute, KSPROPERTY_AUDIO_MUTE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AudioRig a(true);
        TopologyLine& out = a.rig.topology->lines[0];
        const LONG sequence = out.gainSequence;
        // As the tick does once it has counted itself in under the cable spin lock.
        InterlockedExchange(&a.rig.bus().tickBusy, 1);
        const ULONGLONG spinsBefore = sim::SpinWaitCount();
        std::atomic<bool> done{false};
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::thread writer([&] {
            status = a.Set(c.node, c.id, 0, c.value);
            done = true;
        });
        // Until the writer either finishes or is seen waiting.
        while (!done && sim::SpinWaitCount() == spinsBefore) std::this_thread::yield();
        EXPECT_FALSE(done) << "the set did not wait for the tick";
        EXPECT_EQ(out.level[0], 0);
        EXPECT_EQ(out.mute[0], 0);
        InterlockedExchange(&a.rig.bus().tickBusy, 0);
        writer.join();
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(c.id == KSPROPERTY_AUDIO_MUTE ? (LONG)out.mute[0] : out.level[0], c.value);
        // Through the line's consistent write, which the tick's lock-free read relies on: the
        // sequence has moved on and is even again.
        EXPECT_GT(out.gainSequence, sequence);
        EXPECT_EQ(out.gainSequence % 2, 0);
    }
}

// A change made while the streams run reaches the recording from the next tick on, whole: every
// frame of a tick carries either the old or the new gain.
TEST_F(TopologyAudio, AChangeWhileRunningAppliesFromTheNextTick) {
    AudioRig a(true);
    const WAVEFORMATEXTENSIBLE f = Pcm(48000, 16, 2);
    const model::Layout l = model::LayoutOf(f);
    const std::vector<uint8_t> signal = model::Ramp(l, 13 * kTickFrames, 22);
    auto pair = a.rig.OpenRunningPair(f, signal, f, {12 * kTickFrames * 4});
    for (int tick = 0; tick < 4; ++tick) sim::Advance(sim::Ms(7));
    ASSERT_EQ(a.Set(kTopologyNodeMasterVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, -1, (LONG)0xFFF40000), STATUS_SUCCESS);
    for (int tick = 0; tick < 4; ++tick) sim::Advance(sim::Ms(7));
    ASSERT_EQ(a.Set(kTopologyNodeMasterMute, KSPROPERTY_AUDIO_MUTE, -1, 1), STATUS_SUCCESS);
    for (int tick = 0; tick < 4; ++tick) sim::Advance(sim::Ms(7));

    // -12 dB: 120 steps of 16574/16384, each rounded in Q14 (worked out by hand from the rule).
    const GainRatio minus12 = {16384, 65350};
    const GainRatio quiet[8] = {minus12, minus12, minus12, minus12, minus12, minus12, minus12, minus12};
    const GainRatio muted[8] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
    std::vector<uint8_t> expected(signal.begin(), signal.begin() + 12 * kTickFrames * 4);
    ApplyFrom(expected, l, 8 * kTickFrames, muted);
    std::vector<uint8_t> middle(expected.begin() + 4 * kTickFrames * 4, expected.begin() + 8 * kTickFrames * 4);
    model::ApplyCableGain(middle, l, quiet);
    std::copy(middle.begin(), middle.end(), expected.begin() + 4 * kTickFrames * 4);

    const std::vector<uint8_t> got = Captured(pair.capture);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "first difference at byte " << i;
}
